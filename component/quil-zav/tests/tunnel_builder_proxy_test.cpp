// The proxy builder against a PN on loopback that records what it gets, and the accept
// tunnel builder between two test stacks.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/tunnel/builder/accept_tunnel.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/builder/proxy.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/tunnel/udp.h"
#include "builder_support.h"
#include "tunnel_support.h"

namespace tunnel_builder_proxy_test {

namespace {

using quil_testing::eventually;
using namespace tunnel_test;
namespace interface = quil_zav::interface;
namespace tunnel = quil_zav::tunnel;
using iface_test::FakeHost;
using iface_test::Identity;
using iface_test::io_round_trip;
using iface_test::random_session_key;
using quil_base::Result;
using quil_zav::TempSeq;
using quil_zav::protocol::AckProxy;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SynProxy;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::verify_package;
using zav_test::device_id;
using zav_test::endpoint;
using zav_test::secp_key;
using namespace std::chrono_literals;
namespace qb = quil_zav::tunnel::builder;
using builder_test::TestSnSeam;
using qb::ProxyBuilder;
using quil_base::ErrorCode;
using quil_base::log::Level;

// A proxy node on loopback: records every box with the project time it arrived.
class RecordingPn : public FakeHost {
 public:
  explicit RecordingPn(const Identity& me) : FakeHost(me), me_(me) {}
  static std::shared_ptr<RecordingPn> start(const Identity& me) {
    auto pn = std::make_shared<RecordingPn>(me);
    pn->iface_ = quil_zav::interface::UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {})
                     .value();
    pn->iface_->start(pn);
    return pn;
  }
  ~RecordingPn() override { stop(); }
  // Stops receiving; called by the test's thread so the receive thread is never the one
  // that drops the last handle (and would join itself).
  void stop() {
    if (iface_) iface_->stop();
    // What the interface posted (signature checks) holds the host while it runs: drain it.
    std::promise<void> drained;
    asio::post(io_, [&] { drained.set_value(); });
    drained.get_future().wait();
  }
  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> via,
                                             const Endpoint& from) override {
    {
      std::lock_guard l(times_mu);
      times.push_back(quil_base::base::clock().mono_now());
    }
    return FakeHost::on_udp_package_box(std::move(box), via, from);
  }
  Endpoint reach() const { return endpoint("L4udp127.0.0.1:" + std::to_string(iface_->bound_port())); }
  // The PN's device as a stack caches it: signed, its first endpoint `first`.
  Device device(std::vector<Endpoint> eps) const {
    auto d = me_.device;
    d.body->content.mut_endpoints() = std::move(eps);
    return sign_device_body(std::move(d), me_.key);
  }
  size_t box_count() {
    std::lock_guard l(mu);
    return udp_boxes.size();
  }

  std::mutex times_mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  Identity me_;

 private:
  std::shared_ptr<quil_zav::interface::UdpInterface> iface_;
};

AckProxy ack(TempSeq seq, const DeviceId& to, std::optional<Endpoint> ep, std::optional<ErrorCode> e = std::nullopt) {
  return AckProxy{seq, to, std::move(ep), e};
}

struct ProxyFixture : ::testing::Test {
  void SetUp() override {
    a = TestStack::open("a");
    b = TestStack::open("b");
    pn_id = Identity::make("pn", quil_base::crypto::PrivateKey::generate_secp256k1());
    pn = RecordingPn::start(pn_id);
    // A proxy interface must know its outer endpoint.
    a->udp_interface()->update_outer(*a->udp_endpoint());
    a->device_cache()->add(pn_id.id, pn->device({pn->reach()}));
    sn = std::make_shared<TestSnSeam>(a->device());
    container = a->container_for(*b).container();
    box = first_box(*a, *b, 77);
    builder = ProxyBuilder::create(container, 5, *box, sn).value();
  }
  void TearDown() override { pn->stop(); }
  quil_base::Result<void> syn(ProxyType p) { return a->spawn(builder->syn_proxy(p)).get(); }

  StackHandle a, b;
  Identity pn_id = Identity::make("pn0", quil_base::crypto::PrivateKey::generate_secp256k1());
  std::shared_ptr<RecordingPn> pn;
  std::shared_ptr<TestSnSeam> sn;
  std::shared_ptr<TunnelContainer> container;
  std::optional<PackageBox> box;
  std::shared_ptr<ProxyBuilder> builder;
};

TEST_F(ProxyFixture, SynProxyNamesTheRemoteWithItsMixKeyUnderASignedExchange) {
  ASSERT_TRUE(syn(ProxyType::active(pn_id.id)));
  ASSERT_TRUE(pn->wait_for([&] { return !pn->udp_boxes.empty(); }));
  PackageBox got = [&] {
    std::lock_guard l(pn->mu);
    return pn->udp_boxes.front().box;
  }();
  ASSERT_EQ(got.packages().size(), 2u);
  ASSERT_TRUE(got.packages()[0].is<Exchange>());
  EXPECT_TRUE(verify_package(got.packages()[0].as_ref<Exchange>(), pn_id.id));
  const auto& sp = got.packages()[1].as_ref<SynProxy>();
  EXPECT_EQ(sp.seq, TempSeq(77));
  EXPECT_EQ(sp.to_device_id, b->id());
  EXPECT_EQ(sp.from_device_desc.id(), a->id());
  EXPECT_EQ(sp.to_peer_timestamp, 5u);
  EXPECT_EQ(sp.mix_key, box->key().mix_key) << "the mix part of the key shared with the remote";
  // One attempt per PN.
  auto again = syn(ProxyType::active(pn_id.id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::AlreadyExists);
  EXPECT_EQ(again.error().msg(), "action to proxy exists");
}

// The PN's relay port: a plain socket that reads what the proxied tunnel sends.
struct RelayPort {
  asio::io_context io;
  asio::ip::udp::socket sock{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  RelayPort() { sock.non_blocking(true); }
  Endpoint endpoint() const { return zav_test::endpoint("L4udp127.0.0.1:" + std::to_string(sock.local_endpoint().port())); }
  // The SynTunnel in the next datagram, opened by `b`, which is given the first box's key
  // from `sender` as its own PN exchange would give it (a proxied tunnel sends no
  // Exchange).
  std::optional<SynTunnel> next_syn(TestStack& b, const PackageBox& first, const DeviceId& sender) {
    std::vector<uint8_t> buf(65536);
    size_t n = 0;
    if (!eventually([&] {
          std::error_code ec;
          asio::ip::udp::endpoint from;
          n = sock.receive_from(asio::buffer(buf), from, 0, ec);
          return !ec && n > 0;
        })) {
      ADD_FAILURE() << "nothing came through the relay";
      return std::nullopt;
    }
    buf.resize(n);
    b.keystore().add_key(first.key(), sender);
    auto opened = quil_zav::interface::decode_udp_box(buf, {b.keystore(), true, buf, nullptr});
    if (!opened) {
      ADD_FAILURE() << opened.error().to_string();
      return std::nullopt;
    }
    auto* st = quil_zav::tunnel::builder::syn_tunnel_of(*opened);
    if (!st) {
      ADD_FAILURE() << "no SynTunnel through the relay";
      return std::nullopt;
    }
    return *st;
  }
};

// An unmarked UDP tunnel on the relay's pair brought up Active, as the remote's box
// through the relay brings it up: the container's default then. None when it did not
// come up so.
std::shared_ptr<quil_zav::tunnel::UdpTunnel> relay_tunnel_up(TunnelContainer& container, const Endpoint& local,
                                                              const Endpoint& relay) {
  auto made = container.create_tunnel_as<quil_zav::tunnel::UdpTunnel>(EndpointPair(local, relay), ProxyType::none());
  if (!made || !made->second || !made->first->active(random_session_key(), false, 10).has_value()) return nullptr;
  return container.state().is_active() ? made->first : nullptr;
}

TEST_F(ProxyFixture, AckProxySequences) {
  ASSERT_TRUE(syn(ProxyType::active(pn_id.id)));
  auto action = builder->actions().front();
  ASSERT_TRUE(eventually([&] { return action->state().index() == 1; }));
  RelayPort relay_port;
  const Endpoint relay = relay_port.endpoint();
  const DeviceId stranger = device_id("stranger");
  struct Step {
    const char* name;
    AckProxy ack;
    DeviceId from;
    std::optional<ErrorCode> error;
    const char* state;
  };
  const std::vector<Step> steps{
      {"from a PN never tried", ack(TempSeq(77), b->id(), relay), stranger, ErrorCode::NotFound, "SynProxy"},
      {"for another peer", ack(TempSeq(77), stranger, relay), pn_id.id, ErrorCode::InvalidInput, "SynProxy"},
      {"stale sequence kept alive", ack(TempSeq(76), b->id(), relay), pn_id.id, ErrorCode::InvalidInput, "SynProxy"},
      {"relay endpoint of port 0", ack(TempSeq(77), b->id(), endpoint("L4udp127.0.0.1:0")), pn_id.id,
       ErrorCode::InvalidInput, "SynProxy"},
      {"the answer", ack(TempSeq(77), b->id(), relay), pn_id.id, std::nullopt, "SynTunnel"},
      {"after the answer", ack(TempSeq(77), b->id(), relay), pn_id.id, ErrorCode::ErrorState, "SynTunnel"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = builder->on_ack_proxy(s.ack, s.from);
    EXPECT_EQ(r.has_value(), !s.error);
    if (s.error && !r) {
      EXPECT_EQ(r.error().code(), *s.error) << r.error().to_string();
    }
    EXPECT_EQ(qb::state_name(action->state()), s.state);
  }
  // The proxied tunnel: the PN's relay endpoint, named by the PN, started with the box.
  auto t = container->tunnel_of(EndpointPair(a->udp_interface()->local(), relay));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->proxy(), ProxyType::active(pn_id.id));
  // Through the relay goes the builder's first box, which only the remote can open.
  auto st = relay_port.next_syn(*b, *box, a->id());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sequence, TempSeq(77));
  EXPECT_EQ(st->from_device_desc.id(), a->id());
}

// The remote's box came through the PN's relay before the PN's answer, and the relay's
// endpoint was proven then: the container made a tunnel there, which no one dialled. The
// answer still sends the first box through it, or nothing would go out there, the
// remote would never get the SynTunnel, and the tunnel would stay Connecting until the
// connect timed out.
TEST_F(ProxyFixture, AnswerDialsTheRelayTunnelTheRemotesBoxMadeFirst) {
  ASSERT_TRUE(syn(ProxyType::active(pn_id.id)));
  auto action = builder->actions().front();
  ASSERT_TRUE(eventually([&] { return action->state().index() == 1; }));
  RelayPort relay_port;
  const Endpoint relay = relay_port.endpoint();
  const EndpointPair pair(a->udp_interface()->local(), relay);
  auto made = container->create_tunnel_as<quil_zav::tunnel::UdpTunnel>(pair, ProxyType::none());
  ASSERT_TRUE(made && made->second);
  ASSERT_TRUE(made->first->awaits_first_box());
  ASSERT_TRUE(builder->on_ack_proxy(ack(TempSeq(77), b->id(), relay), pn_id.id));
  EXPECT_EQ(qb::state_name(action->state()), "SynTunnel");
  auto st = relay_port.next_syn(*b, *box, a->id());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sequence, TempSeq(77));
  EXPECT_FALSE(made->first->awaits_first_box());
  EXPECT_EQ(made->first->proxy(), ProxyType::active(pn_id.id)) << "it runs through the relay: it carries the mark";
}

// The remote's box through the relay brought the tunnel there up (the default) before
// the PN's answer: the answer gives it the proxy's mark, so the direct path, once it
// comes up, becomes the default.
TEST_F(ProxyFixture, AnswerMarksTheRelayTunnelThatCameUpFirst) {
  ASSERT_TRUE(syn(ProxyType::active(pn_id.id)));
  auto action = builder->actions().front();
  ASSERT_TRUE(eventually([&] { return action->state().index() == 1; }));
  RelayPort relay_port;
  const Endpoint relay = relay_port.endpoint();
  auto made = relay_tunnel_up(*container, a->udp_interface()->local(), relay);
  ASSERT_TRUE(made);
  ASSERT_TRUE(builder->on_ack_proxy(ack(TempSeq(77), b->id(), relay), pn_id.id));
  EXPECT_EQ(made->proxy(), ProxyType::active(pn_id.id));

  auto direct = container->create_tunnel_as<quil_zav::tunnel::UdpTunnel>(
      EndpointPair(a->udp_interface()->local(), endpoint("L4udp127.0.0.1:9")), ProxyType::none());
  ASSERT_TRUE(direct && direct->second);
  ASSERT_TRUE(direct->first->active(random_session_key(), false, 10).has_value());
  auto d = container->default_tunnel();
  ASSERT_TRUE(d);
  EXPECT_TRUE((*d)->ptr_eq(direct->first)) << (*d)->to_string();
}

// The remote's box through the relay made the container Active before the PN's answer
// came, so no builder is left to take it: the container gives the relay's tunnel the
// mark of the stack's own PN. An answer from a device that is not one of the stack's
// active PNs, for another peer, or naming an endpoint no tunnel runs on marks nothing,
// and is refused as before: the container is not connecting.
TEST(ProxyAnswerAfterActive, MarksTheRelayTunnelOfTheStacksOwnPnOnly) {
  const Identity pn = Identity::make("pn-late", secp_key());
  const DeviceId stranger = device_id("stranger-pn");
  struct Case {
    const char* name;
    DeviceId from;
    bool for_the_remote;
    bool on_the_relay;
    bool marks;
  };
  const Case cases[] = {
      {"the stack's PN", pn.id, true, true, true},
      {"a device that is no PN of the stack", stranger, true, true, false},
      {"for another peer", pn.id, false, true, false},
      {"an endpoint no tunnel runs on", pn.id, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestStack::Options o;
    o.active_pns = {pn.id};
    auto a = TestStack::open("late-a", o);
    auto b = TestStack::open("late-b");
    auto container = a->container_for(*b).container();
    RelayPort relay_port;
    const Endpoint relay = relay_port.endpoint();
    auto made = relay_tunnel_up(*container, a->udp_interface()->local(), relay);
    ASSERT_TRUE(made);
    const Endpoint named = c.on_the_relay ? relay : endpoint("L4udp127.0.0.1:9");
    auto r = container->on_package(ack(TempSeq(77), c.for_the_remote ? b->id() : stranger, named), c.from);
    EXPECT_EQ(r.has_value(), c.marks);
    if (!c.marks && !r) {
      EXPECT_EQ(r.error().msg(), "not connecting");
    }
    EXPECT_EQ(made->proxy(), c.marks ? ProxyType::active(pn.id) : ProxyType::none());
  }
}

TEST_F(ProxyFixture, AckProxyWithoutEndpointCancelsWithThePnsCode) {
  ASSERT_TRUE(syn(ProxyType::passive(pn_id.id)));
  auto action = builder->actions().front();
  ASSERT_TRUE(eventually([&] { return action->state().index() == 1; }));
  auto r = builder->on_ack_proxy(ack(TempSeq(77), b->id(), std::nullopt, ErrorCode::NotFound), pn_id.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "no proxy endpoint");
  auto st = action->state();
  ASSERT_EQ(qb::state_name(st), "Canceled");
  EXPECT_EQ(std::get<qb::SynProxyCanceled>(st).error.code(), ErrorCode::NotFound);
  auto later = builder->on_ack_proxy(ack(TempSeq(77), b->id(), pn->reach()),
                                     pn_id.id);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().msg(), "tunnel's not syn proxy");
}

TEST_F(ProxyFixture, UnusableProxiesFailWithoutSending) {
  const auto tcp_first = Identity::make("pn-tcp", quil_base::crypto::PrivateKey::generate_secp256k1());
  {
    auto d = tcp_first.device;
    d.body->content.mut_endpoints() = {endpoint("L4tcp127.0.0.1:9"), pn->reach()};
    a->device_cache()->add(tcp_first.id, sign_device_body(std::move(d), tcp_first.key));
  }
  const auto unsigned_pn = Identity::make("pn-unsigned", quil_base::crypto::PrivateKey::generate_secp256k1());
  {
    auto d = unsigned_pn.device;
    d.body->content.mut_endpoints() = {pn->reach()};
    d.signs = {};
    a->device_cache()->add_static(unsigned_pn.id, d);
  }
  struct Case {
    const char* name;
    ProxyType proxy;
    ErrorCode code;
  };
  for (const auto& c : {Case{"none", ProxyType::none(), ErrorCode::InvalidInput},
                        Case{"unknown", ProxyType::active(device_id("nobody")), ErrorCode::NotFound},
                        Case{"first endpoint tcp", ProxyType::active(tcp_first.id), ErrorCode::InvalidInput},
                        Case{"body not signed", ProxyType::active(unsigned_pn.id), ErrorCode::InvalidInput}}) {
    SCOPED_TRACE(c.name);
    auto r = syn(c.proxy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
  }
  EXPECT_TRUE(builder->actions().empty());
  // Each was refused before anything went out; what the attempts left on A's io thread
  // has run.
  ASSERT_TRUE(io_round_trip(a->io));
  EXPECT_EQ(pn->box_count(), 0u);
  // Without an interface that knows its outer endpoint there is no proxy path at all.
  auto c = TestStack::open("c");
  auto lone = ProxyBuilder::create(c->container_for(*b).container(), 0, first_box(*c, *b), sn).value();
  auto r = c->spawn(lone->syn_proxy(ProxyType::active(pn_id.id))).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "no local interface");
}

// A signer that fails: the SynProxy box that opens the PN's key cannot be signed, so the
// attempt ends with the error and the PN gets nothing.
TEST_F(ProxyFixture, SigningFailureEndsTheAttemptWithNothingSent) {
  std::string why;
  auto signer = builder_test::failing_signer(&why);
  if (!signer) GTEST_SKIP() << why;
  quil_base::log::ScopedCapture logs(Level::Debug);
  auto host = std::make_shared<builder_test::ResignedHost>(a.shared(), *signer);
  host->manager = TunnelManager::create(host);
  auto resigned = host->manager->create_container(b->shared_device()).container();
  auto pb = ProxyBuilder::create(resigned, 0, *box, sn).value();
  auto r = a->spawn(pb->syn_proxy(ProxyType::active(pn_id.id))).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::UnSupport) << r.error().to_string();
  EXPECT_EQ(logs.capture().count("failed for", Level::Error), 1u);
  // The attempt failed where it would have sent; what it left on A's io thread has run.
  ASSERT_TRUE(io_round_trip(a->io));
  EXPECT_EQ(pn->box_count(), 0u);
  for (const auto& action : pb->actions()) EXPECT_EQ(action->sent_count(), 0u);
  host->manager->release_all();
}

TEST(ProxyBuilderClock, UnansweredSynProxyEvery200msFor5sThenThePnKeysReset) {
  quil_base::base::ScopedManualClock clock;
  auto a = TestStack::open("a");
  auto b = TestStack::open("b");
  auto pn_id = Identity::make("pn", quil_base::crypto::PrivateKey::generate_secp256k1());
  auto pn = RecordingPn::start(pn_id);
  a->udp_interface()->update_outer(*a->udp_endpoint());
  a->device_cache()->add(pn_id.id, pn->device({pn->reach()}));
  auto sn = std::make_shared<TestSnSeam>(a->device());
  auto builder = ProxyBuilder::create(a->container_for(*b).container(), 0, first_box(*a, *b), sn).value();
  const auto start = quil_base::base::clock().mono_now();
  ASSERT_TRUE(a->spawn(builder->syn_proxy(ProxyType::active(pn_id.id))).get());
  ASSERT_TRUE(pn->wait_for([&] { return !pn->udp_boxes.empty(); }));
  // The PN confirmed its key meanwhile (as its answers would).
  auto key = a->keystore().get_key_by_remote(pn_id.id, false);
  ASSERT_TRUE(key);
  ASSERT_TRUE(a->keystore().get_key_by_mix_hash(key->key.mix_key.mix_hash(), true, true));
  ASSERT_FALSE(a->keystore().get_key_by_remote(pn_id.id, false)->encrypted.is_unconfirmed());
  auto action = builder->actions().front();
  // The clock moves in lock-step with the sender: a step is taken only once every send
  // due by then has gone out and reached the PN and the sender sleeps until its next
  // one, so the times below are exact however loaded the machine is.
  for (;;) {
    const auto now = clock->mono_now();
    const auto elapsed = now - start;
    const size_t due = elapsed < 5s ? size_t(elapsed / 200ms) + 1 : 25;
    ASSERT_TRUE(eventually([&] { return action->sent_count() >= due && pn->box_count() >= due; }))
        << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    if (elapsed >= 5s) break;
    const auto next = std::min(start + 200ms * int64_t(due), start + 5s);
    ASSERT_TRUE(clock->wait_deadline(next - now))
        << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    ASSERT_TRUE(clock->advance_and_wake(50ms));
  }
  // The sender's end: past its deadline it resets the PN's keys and stops.
  ASSERT_TRUE(eventually([&] { return a->keystore().get_key_by_remote(pn_id.id, false)->encrypted.is_unconfirmed(); }));
  // 25 in 5 s: the first at once, then one every 200 ms, none at or after the deadline.
  EXPECT_EQ(action->sent_count(), 25u);
  {
    std::lock_guard l(pn->times_mu);
    ASSERT_EQ(pn->times.size(), 25u);
    for (size_t i = 0; i < pn->times.size(); ++i)
      EXPECT_EQ(pn->times[i] - start, 200ms * int64_t(i)) << "send " << i;
  }
  // No answer in time: the PN's key is back to unconfirmed; a late answer still counts.
  EXPECT_TRUE(a->keystore().get_key_by_remote(pn_id.id, false)->encrypted.is_unconfirmed());
  EXPECT_EQ(qb::state_name(action->state()), "SynProxy");
  pn->stop();
}

// ---- accept tunnel builder ----

TEST(AcceptTunnelBuilder, AnswersTheCallerWithItsSequenceOnEveryPath) {
  quil_base::log::ScopedCapture logs(Level::Debug);
  auto a = TestStack::open("a");
  auto b = TestStack::open("b");
  auto sn = std::make_shared<TestSnSeam>(b->device());
  b->set_builders(qb::make_builder_seam(b.shared(), sn));
  auto caller = first_box(*a, *b, 4242);
  // As B opened it: the box's remote is the key's owner.
  caller.set_remote(a->id());
  // B learned A's key from the caller box (as the SN call hand-off does).
  b->keystore().add_key(caller.key(), a->id());
  auto container = b->container_for(*a).container();
  auto builder = qb::AcceptTunnelBuilder::create(b.shared(), sn, container, TempSeq(4242));

  auto answer = builder->first_box(caller, b->device());
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->packages().size(), 1u) << "no Exchange: the caller holds the key";
  const auto& syn = answer->packages()[0].as_ref<SynTunnel>();
  EXPECT_EQ(syn.sequence, TempSeq(4242));
  EXPECT_EQ(syn.send_time, 0u);
  EXPECT_EQ(syn.to_device_id, a->id());
  EXPECT_EQ(answer->key(), caller.key());

  auto done = b->spawn(builder->build(caller, {}));
  ASSERT_TRUE(eventually([&] { return container->state().is_active(); })) << container->state().to_string();
  ASSERT_TRUE(eventually([&] { return builder->state() == qb::TunnelBuilderState::Establish; }));
  // Both of the caller's endpoints were answered on.
  int udp = 0, tcp = 0;
  for (const auto& t : container->tunnels()) (t->local().is_udp() ? udp : tcp)++;
  EXPECT_EQ(udp, 1);
  EXPECT_EQ(tcp, 1);
  EXPECT_EQ(logs.capture().count("build with key"), 1u);
}

TEST(AcceptTunnelBuilder, CallerWithoutVerifiedBodyGetsNoTunnels) {
  auto a = TestStack::open("a");
  auto b = TestStack::open("b");
  auto sn = std::make_shared<TestSnSeam>(b->device());
  // A's device as presented: endpoints, but its body signature stripped.
  auto forged = a->device();
  forged.signs = {};
  auto key = a->keystore().create_key(b->device(), true).value();
  PackageBox caller(a->id(), key.key);
  caller.push(SynTunnel{0, 0, TempSeq(5), b->id(), SharedDevice::make(forged).value(), 1});
  auto container = b->container_for(*a).container();
  auto builder = qb::AcceptTunnelBuilder::create(b.shared(), sn, container, TempSeq(5));
  auto done = b->spawn(builder->build(caller, {}));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(container->tunnels().empty());
  // A box whose SynTunnel names another sender than the box's key owner is ignored too.
  auto other = TestStack::open("c");
  PackageBox spoofed(a->id(), key.key);
  spoofed.push(SynTunnel{0, 0, TempSeq(6), b->id(), other->shared_device(), 1});
  auto done2 = b->spawn(builder->build(spoofed, {}));
  ASSERT_EQ(done2.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(container->tunnels().empty());
}

}  // namespace

}  // namespace tunnel_builder_proxy_test
