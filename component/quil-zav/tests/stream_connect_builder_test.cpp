// The connect stream builder: the arbiter over ready actions (scripted actions), the
// routing of SYN|ACKs and reverse connections, the first box, the direct first pass to
// a remote's WAN endpoints (a stream established over TCP against B's accepting peer),
// and the SN path on the manual clock against a fake SN that relays to a callee.
#include <gtest/gtest.h>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/tunnel/builder/connect_stream/builder.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_base/async/timer.h"
#include "builder_support.h"
#include "sn_call_stack.h"
#include "stream_connect_support.h"

namespace stream_connect_builder_test {

namespace {

using quil_testing::eventually;
using quil_testing::kEventLimit;
using namespace tunnel_test;
namespace finder = quil_zav::finder;
namespace history = quil_zav::history;
namespace interface = quil_zav::interface;
namespace protocol = quil_zav::protocol;
namespace sn = quil_zav::sn;
namespace tunnel = quil_zav::tunnel;
namespace types = quil_zav::types;
using iface_test::Identity;
using iface_test::signed_identity;
using quil_base::Result;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using quil_zav::history::Keystore;
using quil_zav::protocol::AckProxy;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionSynInfo;
using quil_zav::protocol::SnCallResp;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::TcpAckConnection;
using quil_zav::protocol::verify_package;
using zav_test::endpoint;
using zav_test::secp_key;
using namespace std::chrono_literals;
using namespace connect_stream_test;
namespace cs = quil_zav::tunnel::builder::connect_stream;
namespace qb = quil_zav::tunnel::builder;
namespace sc = quil_zav::sn::client;
using cs::StreamActionState;
using quil_base::log::Level;

// An action whose readiness and outcome the test decides.
class ScriptedAction : public cs::StreamBuildAction, public std::enable_shared_from_this<ScriptedAction> {
 public:
  ScriptedAction(std::string name, Endpoint remote) : name_(std::move(name)), remote_(std::move(remote)) {
    auto [s, w] = quil_zav::types::WaiterSignal::make();
    release_.emplace(std::move(s));
    released_ = w;
  }
  std::string to_string() const override { return name_; }
  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  std::shared_ptr<cs::StreamBuildAction> clone_as_action() override { return shared_from_this(); }
  StreamActionState state() const override { return cell_.state(); }
  asio::awaitable<StreamActionState> wait_pre_establish() override { return cell_.wait_pre_establish(); }
  asio::awaitable<quil_base::Result<qs::ProviderSpec>> continue_connect() override {
    auto self = shared_from_this();
    continues++;
    co_await released_->wait();
    if (!succeed.load()) co_return quil_base::err(quil_base::ErrorCode::Failed, name_ + " failed");
    co_return qs::ProviderSpec::package(quil_zav::IncreaseId(9));
  }
  void ready() { (void)cell_.pre_establish(1); }
  void fail_closed() { (void)cell_.close(); }
  // Lets a running continue_connect finish, with success when `ok`.
  void finish(bool ok) {
    succeed = ok;
    release_.reset();
  }

  std::atomic<int> continues{0};
  std::atomic<bool> succeed{false};

 private:
  std::string name_;
  Endpoint local_ = endpoint("L4tcp0.0.0.0:0");
  Endpoint remote_;
  cs::ActionStateCell<int> cell_;
  std::optional<quil_zav::types::WaiterSignal> release_;
  std::optional<quil_zav::types::Waiter> released_;
};

struct BuilderTest : ::testing::Test {
  void SetUp() override {
    pair = StreamPair::open();
    stream = pair.connecting_stream({'q'});
    // No remote device and no SN: a build ends at once ("no sn and unkown remote").
    builder = cs::ConnectStreamBuilder::create(pair.host, {pair.b->device().desc, std::nullopt, std::nullopt}, stream,
                                               pair.container());
    stream->set_connector(builder->connector());
  }
  std::shared_ptr<ScriptedAction> scripted(std::string name, uint16_t port) {
    auto a = std::make_shared<ScriptedAction>(std::move(name), endpoint("L4tcp127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(builder->add_action(a));
    builder->spawn_arbiter(a);
    made.push_back(a);
    return a;
  }
  void run_build() {
    auto f = pair.a->spawn(builder->build());
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  }
  SessionData syn_ack() const {
    SessionData s;
    s.syn_info = quil_zav::protocol::SessionSynInfo{stream->sequence(), quil_zav::IncreaseId(5), 0};
    s.flags = SessionData::kSyn | SessionData::kAck;
    return s;
  }

  void TearDown() override {
    // Their arbiters end with them (real actions close with their stream).
    for (const auto& a : made) a->fail_closed();
    if (HasFailure())
      for (const auto& e : logs.capture().entries())
        if (e.target.find("connect_stream") != std::string::npos || e.target.find("stream") != std::string::npos)
          std::cerr << e.target << ": " << e.message.substr(0, 300) << "\n";
  }

  quil_base::log::ScopedCapture logs{Level::Debug};
  StreamPair pair;
  qs::StreamContainerPtr stream;
  std::shared_ptr<cs::ConnectStreamBuilder> builder;
  std::vector<std::shared_ptr<ScriptedAction>> made;
};

TEST_F(BuilderTest, TwoReadyActionsOnlyTheFirstContinuesAndItsFailureHandsOver) {
  auto first = scripted("first", 1);
  auto second = scripted("second", 2);
  auto third = scripted("third", 3);
  first->ready();
  ASSERT_TRUE(eventually([&] { return first->continues.load() == 1; }));
  second->ready();
  ASSERT_TRUE(eventually([&] { return builder->pending_actions().size() == 2; }));
  drain(*pair.a);  // the second's arbiter is done with its turn
  EXPECT_EQ(second->continues.load(), 0) << "the second waits behind the first";
  // A path that fails before it is ready never joins the queue.
  third->fail_closed();
  drain(*pair.a);  // the third's arbiter has woken
  EXPECT_EQ(builder->pending_actions().size(), 2u);

  first->finish(false);
  ASSERT_TRUE(eventually([&] { return second->continues.load() == 1; })) << "the failure hands over";
  EXPECT_EQ(first->continues.load(), 1);
  ASSERT_TRUE(eventually([&] { return builder->pending_actions().size() == 1; }));
  EXPECT_EQ(builder->pending_actions().front().get(), second.get());

  // The second succeeds: its `ProviderSpec` goes to the stream (which waits for its tunnel
  // container) and nothing else is continued.
  second->finish(true);
  auto late = scripted("late", 4);
  late->ready();
  // The late one queues behind the second, which keeps the head.
  ASSERT_TRUE(eventually([&] { return builder->pending_actions().size() == 2; }));
  drain(*pair.a);
  EXPECT_EQ(late->continues.load(), 0);
  EXPECT_EQ(builder->pending_actions().size(), 2u) << "the queue stays until the builder leaves Connecting";
  EXPECT_EQ(second->continues.load(), 1);
  EXPECT_EQ(first->continues.load(), 1);
}

TEST_F(BuilderTest, OnlyTheWatcherLeavesConnectingAndThenNothingIsQueued) {
  run_build();
  EXPECT_EQ(logs.capture().count("no sn and unkown remote"), 1u);
  EXPECT_EQ(builder->state(), qb::TunnelBuilderState::Connecting);
  auto waiting = pair.a->spawn(builder->wait_establish());
  ASSERT_TRUE(stream->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Timeout, "future has timed out")));
  ASSERT_EQ(waiting.wait_for(kEventLimit), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "builder failed");
  EXPECT_EQ(builder->state(), qb::TunnelBuilderState::Closed);
  EXPECT_EQ(logs.capture().count("connecting1 => closed"), 1u);
  EXPECT_TRUE(builder->actions().empty());
  // An action that becomes ready now is not queued, nor continued.
  auto a = std::make_shared<ScriptedAction>("after", endpoint("L4tcp127.0.0.1:7"));
  EXPECT_EQ(builder->add_action(a).error().code(), quil_base::ErrorCode::ErrorState);
  builder->spawn_arbiter(a);
  a->ready();
  drain(*pair.a);  // its arbiter has woken and found the builder closed
  EXPECT_EQ(a->continues.load(), 0);
  // A build run again does nothing.
  run_build();
  EXPECT_EQ(builder->build_count(), 2u);
  EXPECT_EQ(logs.capture().count("no sn and unkown remote"), 1u);
}

TEST_F(BuilderTest, SynAckGoesToThePackageActionOnlyWhileConnecting) {
  auto r = builder->on_session_data(syn_ack());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "got syn ack while package stream not connecting");
  // Only TCP actions: the same.
  scripted("tcp", 1);
  EXPECT_EQ(builder->on_session_data(syn_ack()).error().msg(), "got syn ack while package stream not connecting");

  auto pkg = cs::ConnectPackageStream::create(stream);
  ASSERT_TRUE(builder->add_action(pkg));
  // One package action per builder: its key is the pair of two default endpoints.
  auto second = cs::ConnectPackageStream::create(stream);
  EXPECT_EQ(builder->add_action(second).error().code(), quil_base::ErrorCode::AlreadyExists);
  EXPECT_EQ(builder->add_action(second).error().msg(), "action on endpoint pair exists");
  ASSERT_TRUE(builder->on_session_data(syn_ack()));
  EXPECT_EQ(pkg->state(), StreamActionState::PreEstablish);
  EXPECT_EQ(second->state(), StreamActionState::Connecting1);
  // Through the stream's handler slot too (a repeated answer: Handled, ignored).
  auto via = builder->on_package(syn_ack(), nullptr);
  ASSERT_TRUE(via);
  EXPECT_EQ(*via, qs::OnPackageResult::Handled);

  run_build();
  ASSERT_TRUE(stream->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Failed, "x")));
  ASSERT_TRUE(eventually([&] { return builder->state() == qb::TunnelBuilderState::Closed; }));
  EXPECT_EQ(builder->on_session_data(syn_ack()).error().msg(), "got syn ack  in no connecting1 state");
  EXPECT_TRUE(eventually([&] { return pkg->state() == StreamActionState::Closed; }));
}

TEST_F(BuilderTest, ReverseConnectionsOnlyFromTheRemoteOncePerPair) {
  TcpAckConnection ack{stream->sequence(), stream->local_id(), 0, pair.b->shared_device(), {}};
  auto stranger = TestStack::open("stranger");
  auto foreign = SocketLink::open(*pair.a, *stranger);
  auto r = builder->on_tcp_ack_connection(ack, foreign.accepted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidInput);
  EXPECT_TRUE(builder->actions().empty()) << "no action for a connection of another device";

  auto link = SocketLink::open(*pair.a, *pair.b);
  ASSERT_TRUE(builder->on_tcp_ack_connection(ack, link.accepted));
  ASSERT_EQ(builder->actions().size(), 1u);
  auto action = builder->actions().front();
  EXPECT_EQ(action->local(), link.accepted->local());
  EXPECT_EQ(action->remote(), link.accepted->remote());
  // The arbiter continued it (it was ready at once): B got TcpAckAckConnection 0.
  auto got = link.read_ack_ack();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->result, 0);
  EXPECT_TRUE(eventually([&] { return action->state() == StreamActionState::Establish; }));

  auto again = builder->on_tcp_ack_connection(ack, link.accepted);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), quil_base::ErrorCode::AlreadyExists);
  EXPECT_EQ(logs.capture().count("ingore tcp ack connection for not in connecting1"), 1u);
}

TEST_F(BuilderTest, FirstBoxCarriesTheSynBehindASynTunnelWithItsSequenceAndTime) {
  auto made = builder->first_box(pair.a->device());
  ASSERT_TRUE(made && *made);
  const auto syn = stream->syn_session_data();
  ASSERT_TRUE(syn);
  {
    const auto& pkgs = (*made)->packages();
    ASSERT_EQ(pkgs.size(), 3u) << "a new key: Exchange first";
    ASSERT_TRUE(pkgs[0].is<Exchange>());
    ASSERT_TRUE(pkgs[1].is<SynTunnel>());
    ASSERT_TRUE(pkgs[2].is<SessionData>());
    const auto& ex = pkgs[0].as_ref<Exchange>();
    const auto& st = pkgs[1].as_ref<SynTunnel>();
    const auto& sd = pkgs[2].as_ref<SessionData>();
    EXPECT_TRUE(quil_zav::protocol::verify_package(ex, pair.b->id())) << "the Exchange is signed";
    EXPECT_EQ(st.sequence, stream->sequence());
    EXPECT_EQ(st.sequence, sd.syn_info->sequence);
    EXPECT_EQ(st.send_time, sd.send_time);
    EXPECT_EQ(st.to_device_id, pair.b->id());
    EXPECT_EQ(st.from_device_desc.id(), pair.a->id());
    EXPECT_TRUE(sd.flags & SessionData::kSyn);
    EXPECT_EQ(sd.payload.data, (std::vector<uint8_t>{'q'}));
  }
  // Once the remote confirmed the key: no Exchange.
  auto key = pair.a->keystore().create_key(pair.b->device(), false).value();
  ASSERT_TRUE(pair.a->keystore().get_key_by_mix_hash(quil_zav::history::minute_mix_hash(key.key), true, true));
  auto confirmed = builder->first_box(pair.a->device());
  ASSERT_TRUE(confirmed && *confirmed);
  ASSERT_EQ((*confirmed)->packages().size(), 2u);
  EXPECT_TRUE((*confirmed)->packages()[0].is<SynTunnel>());
  // A stream no longer connecting gives no first box.
  ASSERT_TRUE(stream->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Failed, "x")));
  auto none = builder->first_box(pair.a->device());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// ---- the PN hand-offs ----

// An SnCalled from B, as the SN relays it when B is called for this stream.
SnCalled called_from(const TestStack& b) {
  return SnCalled{.seq = TempSeq(3), .sn_peer_id = b.id(), .to_peer_id = b.id(), .peer_info = b.shared_device()};
}

TEST_F(BuilderTest, SnCalledMakesOneProxyBuilderThatAckProxiesReachWhileConnecting) {
  run_build();
  const auto pn = Identity::make("pn", secp_key());
  AckProxy ack{TempSeq(3), pair.b->id(), std::nullopt, std::nullopt};
  EXPECT_EQ(builder->on_ack_proxy(ack, pn.id).error().msg(), "proxy builder not exists");

  ASSERT_TRUE(builder->on_sn_called(called_from(*pair.b)));
  ASSERT_TRUE(eventually([&] { return builder->proxy_builder() != nullptr; }));
  const auto proxy = builder->proxy_builder();
  // The answers now reach the proxy builder, which knows no attempt through this PN, and
  // none for another peer.
  EXPECT_EQ(builder->on_ack_proxy(ack, pn.id).error().msg(), "action not exists");
  AckProxy other = ack;
  other.to_peer_id = pair.a->id();
  EXPECT_EQ(builder->on_ack_proxy(other, pn.id).error().msg(), "ack proxy for another peer");
  // A second call keeps the one proxy builder.
  ASSERT_TRUE(builder->on_sn_called(called_from(*pair.b)));
  drain(*pair.a);
  EXPECT_EQ(builder->proxy_builder(), proxy);

  // The builder follows the stream out of Connecting: the proxy builder goes, and a later
  // call makes none.
  ASSERT_TRUE(stream->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Failed, "end")));
  ASSERT_TRUE(eventually([&] { return builder->state() == qb::TunnelBuilderState::Closed; }));
  EXPECT_EQ(builder->proxy_builder(), nullptr);
  ASSERT_TRUE(builder->on_sn_called(called_from(*pair.b)));
  drain(*pair.a);
  EXPECT_EQ(builder->proxy_builder(), nullptr);
  EXPECT_EQ(builder->on_ack_proxy(ack, pn.id).error().msg(), "proxy builder not exists");
}

// ---- no unsigned Exchange ----

TEST(BuilderSigning, ASigningFailureGivesNoFirstBoxSoNothingIsSentOnAnyPath) {
  std::string why;
  auto signer = builder_test::failing_signer(&why);
  if (!signer) GTEST_SKIP() << why;
  quil_base::log::ScopedCapture logs{Level::Debug};
  // B is reachable on static WAN endpoints: a first box would go out at once.
  TestStack::Options wan;
  wan.endpoints = {"W4udp127.0.0.1:0", "W4tcp127.0.0.1:0"};
  auto pair = StreamPair::open(wan);
  // A's stream layer signs with a key store whose every signature fails.
  auto resigned = std::make_shared<builder_test::ResignedHost>(pair.a.shared(), *signer);
  resigned->manager = pair.a->manager;
  auto host = qs::BasicStreamHost::create(std::weak_ptr<qt::TunnelHost>(resigned), {});
  auto stream = qs::StreamContainer::create(std::weak_ptr<qs::StreamHost>(host), pair.container(), 80,
                                            quil_zav::IncreaseId(7), TempSeq(77));
  ASSERT_TRUE(stream->enter_connecting({'q'}));
  auto builder = cs::ConnectStreamBuilder::create(host, pair.b->params(), stream, pair.container());
  ASSERT_TRUE(stream->set_connector(builder->connector()));

  auto made = builder->first_box(pair.a->device());
  ASSERT_FALSE(made) << "an Exchange that cannot be signed makes no box";
  auto built = pair.a->spawn(builder->build());
  ASSERT_EQ(built.wait_for(kEventLimit), std::future_status::ready);
  EXPECT_EQ(logs.capture().count("build failed for"), 1u);
  EXPECT_TRUE(builder->actions().empty());
  EXPECT_EQ(logs.capture().count("call nearest sn"), 0u);
  // The PN hand-off makes no box either, so no proxy builder.
  ASSERT_TRUE(builder->on_sn_called(called_from(*pair.b)));
  EXPECT_TRUE(eventually([&] { return logs.capture().count("make first box for proxy failed") == 1; }));
  EXPECT_EQ(builder->proxy_builder(), nullptr);
  drain(*pair.a);
  drain(*pair.b);
  EXPECT_EQ(pair.b->stream_recorder->session_data_count(), 0u) << "nothing reached B";
  EXPECT_EQ(pair.container()->tunnels().size(), 0u) << "no path was started";
  (void)stream->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Failed, "end"));
}

// ---- the direct first pass ----

TEST(BuilderFirstPass, WanEndpointsGetATcpActionAndOnePackageActionAndTheStreamComesUpOverTcp) {
  TestStack::Options wan;
  wan.endpoints = {"W4udp127.0.0.1:0", "W4tcp127.0.0.1:0"};
  quil_base::log::ScopedCapture logs{Level::Debug};
  auto pair = StreamPair::open(wan);
  auto acceptor = TcpAcceptPeer::install(*pair.b);
  auto stream = pair.connecting_stream({'h', 'e', 'l', 'l', 'o'});
  auto builder = cs::ConnectStreamBuilder::create(pair.host, pair.b->params(), stream, pair.container());
  stream->set_connector(builder->connector());
  auto built = pair.a->spawn(builder->build());
  ASSERT_EQ(built.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(logs.capture().count("call nearest sn"), 0u) << "the first pass started paths: no SN call";

  auto established = pair.a->spawn(stream->wait_establish());
  ASSERT_EQ(established.wait_for(5s), std::future_status::ready);
  auto r = established.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(acceptor->syns(), 1u);
  EXPECT_TRUE(eventually([&] { return builder->state() == qb::TunnelBuilderState::Establish; }));
  EXPECT_EQ(logs.capture().count("connecting => establish"), 1u);
  std::vector<uint8_t> answer(8);
  EXPECT_EQ(stream->read_answer(answer), acceptor->answer.size());
  // Both paths were registered: the TCP action under (unspecified, B's TCP endpoint) and
  // the package action under the default pair; the package action sent its SYNs to B.
  EXPECT_GE(pair.b->stream_recorder->session_data_count(), 1u);
  // A SYN|ACK after the stream is up is refused by the builder.
  SessionData late;
  late.syn_info = quil_zav::protocol::SessionSynInfo{stream->sequence(), quil_zav::IncreaseId(5), 0};
  late.flags = SessionData::kSyn | SessionData::kAck;
  EXPECT_EQ(builder->on_session_data(late).error().msg(), "got syn ack  in no connecting1 state");
}

// ---- the SN path ----

class SnHostOf : public sc::SnClientHost {
 public:
  explicit SnHostOf(std::shared_ptr<TestStack> s) : s_(std::move(s)) {}
  asio::any_io_executor executor() const override { return s_->io.get_executor(); }
  quil_zav::history::Keystore keystore() const override { return s_->keystore(); }
  DeviceId local_device_id() const override { return s_->id(); }
  Device local_device() const override { return s_->device(); }
  quil_base::crypto::Signer signer() const override { return s_->keystore().signer(); }
  std::shared_ptr<quil_zav::interface::NetListener> net_listener() const override { return s_->listener; }
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override { return s_->device_cache(); }
  const sc::SnPingConfig& sn_ping_config() const override { return ping; }
  const sc::SnCallConfig& sn_call_config() const override { return call; }
  sc::SnCalledHandoff called_handoff() const override { return {}; }
  sc::SnPingConfig ping;
  sc::SnCallConfig call;

 private:
  std::shared_ptr<TestStack> s_;
};

struct SnSeam : qb::BuilderSnSeam {
  std::shared_ptr<sc::call::CallManager> calls;
  std::shared_ptr<sc::SnCache> cache = std::make_shared<sc::SnCache>();
  Device local;
  std::shared_ptr<sc::call::CallManager> call_manager() const override { return calls; }
  std::shared_ptr<sc::SnCache> sn_cache() const override { return cache; }
  Device local_device() const override { return local; }
  std::vector<DeviceId> active_pn_list() const override { return {}; }
  std::vector<DeviceId> passive_pn_list() const override { return {}; }
};

// A with its SN call manager and two SNs; B a callee stack that only records what the
// SN relays to it. B's device lists a LAN port where nobody answers.
struct SnPathTest : ::testing::Test {
  void SetUp() override {
    seam = std::make_shared<SnSeam>();
    pair = StreamPair::open({}, {}, seam);
    sn_host = std::make_shared<SnHostOf>(pair.a.shared());
    seam->local = pair.a->device();
    seam->calls = sc::call::CallManager::create(sn_host, seam->cache);
    auto calls = seam->calls;
    pair.a->on_sn_box = [calls](PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> iface,
                                const Endpoint& from) -> quil_base::Result<void> {
      for (const auto& p : box.packages_after_exchange())
        if (p.is<SnCallResp>()) calls->on_call_resp(p.as_ref<SnCallResp>(), box.remote(), iface, from);
      return {};
    };
    for (auto* s : {&sn1, &sn2}) {
      s->id = sn_call_test::signed_identity("sn", quil_base::crypto::PrivateKey::generate_secp256k1());
      s->sn = sn_call_test::CallSn::start(s->id);
      s->sn->answer = sn_call_test::CallSn::Answer::Silent;
      pair.a->device_cache()->add(s->id.id, s->sn->device(false));
    }
    callee = sn_call_test::CallStack::open(pair.b->identity());
    const auto near = sc::nearest_of({sn1.id.id, sn2.id.id}, pair.b->id()).value();
    if (near != sn1.id.id) std::swap(sn1, sn2);
    stream = pair.connecting_stream({'s', 'n'});
    builder = cs::ConnectStreamBuilder::create(
        pair.host, {pair.b->device().desc, std::vector<DeviceId>{sn1.id.id, sn2.id.id}, std::nullopt}, stream,
        pair.container());
    stream->set_connector(builder->connector());
  }
  // Moves the clock in 50 ms steps, driving the call manager's tick like the SN client.
  // Each step comes once what the last one started on A's io thread has run.
  void advance_to(std::chrono::milliseconds t) {
    while (elapsed < t) {
      ASSERT_TRUE(clock->advance_and_wake(50ms));
      elapsed += 50ms;
      seam->calls->on_time_escape(quil_base::async::mono_now_us());
      drain(*pair.a);
    }
  }
  size_t count(std::string_view text) { return logs.capture().count(text); }
  void TearDown() override {
    (void)stream->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Failed, "end"));
    advance_to(elapsed + 7600ms);
  }

  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture logs{Level::Debug};
  std::chrono::milliseconds elapsed{0};
  std::shared_ptr<SnSeam> seam;
  StreamPair pair;
  std::shared_ptr<SnHostOf> sn_host;
  struct Sn {
    Identity id = Identity::make("sn0", quil_base::crypto::PrivateKey::generate_secp256k1());
    std::shared_ptr<sn_call_test::CallSn> sn;
  } sn1, sn2;
  std::shared_ptr<sn_call_test::CallStack> callee;
  qs::StreamContainerPtr stream;
  std::shared_ptr<cs::ConnectStreamBuilder> builder;
};

TEST_F(SnPathTest, SilentNearestSnWaits2sThenTheOthersAndTheStreamLimitEndsTheBuild) {
  auto built = pair.a->spawn(builder->build());
  ASSERT_TRUE(eventually([&] { return sn1.sn->calls_seen.load() >= 1; }));
  EXPECT_EQ(count("call nearest sn, sn="), 1u);
  advance_to(1900ms);
  EXPECT_EQ(count("call nearest sn timeout"), 0u);
  EXPECT_EQ(sn2.sn->calls_seen.load(), 0);
  advance_to(2100ms);
  ASSERT_TRUE(eventually([&] { return count("call nearest sn timeout") == 1; }));
  ASSERT_TRUE(eventually([&] { return count("retry sn list call") == 1; }));
  EXPECT_TRUE(eventually([&] { return sn2.sn->calls_seen.load() >= 1; }));
  // The stream's own 5 s limit ends the stream; the builder follows and its calls stop.
  advance_to(4900ms);
  EXPECT_EQ(builder->state(), qb::TunnelBuilderState::Connecting);
  ASSERT_TRUE(stream->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Timeout, "future has timed out")));
  ASSERT_TRUE(eventually([&] { return builder->state() == qb::TunnelBuilderState::Closed; }));
  advance_to(5100ms);
  EXPECT_TRUE(eventually([&] { return count("call sn interrupted") >= 1; }, kEventLimit));
  ASSERT_EQ(built.wait_for(kEventLimit), std::future_status::ready);
}

TEST_F(SnPathTest, TheSnCallCarriesTheFirstBoxWithTheSynInside) {
  sn1.sn->learn(pair.b->identity(), callee->udp_reach());
  sn1.sn->answer = sn_call_test::CallSn::Answer::Device;
  auto built = pair.a->spawn(builder->build());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(callee->mu);
    return !callee->called.empty();
  }));
  const auto syn = stream->syn_session_data();
  std::lock_guard l(callee->mu);
  const auto& opened = callee->called.front().opened;
  ASSERT_TRUE(opened) << opened.error().to_string();
  const auto& pkgs = opened->packages();
  ASSERT_EQ(pkgs.size(), 3u);
  EXPECT_TRUE(pkgs[0].is<Exchange>());
  ASSERT_TRUE(pkgs[1].is<SynTunnel>());
  ASSERT_TRUE(pkgs[2].is<SessionData>());
  const auto& sd = pkgs[2].as_ref<SessionData>();
  EXPECT_EQ(pkgs[1].as_ref<SynTunnel>().sequence, stream->sequence());
  EXPECT_EQ(pkgs[1].as_ref<SynTunnel>().send_time, sd.send_time);
  ASSERT_TRUE(sd.syn_info);
  EXPECT_EQ(sd.syn_info->from_session_id, stream->local_id());
  EXPECT_EQ(sd.payload.data, (std::vector<uint8_t>{'s', 'n'}));
}

}  // namespace

}  // namespace stream_connect_builder_test
