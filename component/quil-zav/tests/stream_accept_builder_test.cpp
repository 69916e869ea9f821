// The accept stream builder between two in-process stacks: B listens on vport 80 with
// the real stream manager; A plays the caller with its own packages (a UDP tunnel to B,
// connections it opens, a listener B dials) and counts every answer B sends it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/stream/package/stream.h"
#include "quil_zav/tunnel/builder/accept_stream.h"
#include "quil_zav/tunnel/builder/proxy.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "builder_support.h"
#include "stream_support.h"

namespace stream_accept_builder_test {

namespace {

using quil_testing::eventually;
using quil_testing::kEventLimit;
using namespace stream_test;
using namespace tunnel_test;
namespace history = quil_zav::history;
namespace interface = quil_zav::interface;
namespace protocol = quil_zav::protocol;
namespace tunnel = quil_zav::tunnel;
using quil_base::Result;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using quil_zav::history::Keystore;
using quil_zav::protocol::AckProxy;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionSynInfo;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::TcpAckAckConnection;
using quil_zav::protocol::TcpAckConnection;
using quil_zav::protocol::TcpSynConnection;
using zav_test::Bytes;
using zav_test::endpoint;
using namespace std::chrono_literals;
namespace qb = quil_zav::tunnel::builder;
using qb::AcceptStreamBuilder;
using qt::TcpTunnel;
using qt::TcpTunnelStateKind;
using quil_base::ErrorCode;
using quil_base::base::ScopedManualClock;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_zav::interface::PackageInterface;
using quil_zav::interface::TcpInterface;

using R = quil_base::Result<void>;
using BoxResult = quil_base::Result<std::shared_ptr<PackageBox>>;

constexpr uint32_t kSeq = 7;
constexpr uint32_t kCallerId = 9;
constexpr uint16_t kPort = 80;

// The caller's view: what B answered, and how the caller answers a connection B opens
// with its TcpAckConnection.
class CallerSeam : public qt::StreamSeam {
 public:
  explicit CallerSeam(TestStack* s) : s_(s) {}
  R on_session_data(const std::shared_ptr<TunnelContainer>&, const SessionData& pkg,
                         const DynamicTunnel&) override {
    if (pkg.syn_info && (pkg.flags & SessionData::kAck)) {
      std::lock_guard l(mu);
      syn_acks.push_back(pkg.clone_without_payload());
      syn_ack_payloads.push_back(pkg.payload.data);
    }
    return {};
  }
  R on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>&, const TcpSynConnection&,
                               const DynamicTunnel&) override {
    return {};
  }
  R on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>&, const TcpSynConnection&,
                               std::shared_ptr<quil_zav::interface::AcceptInterface>) override {
    return {};
  }
  R on_tcp_ack_connection(const std::shared_ptr<TunnelContainer>&, const TcpAckConnection& pkg,
                               std::shared_ptr<quil_zav::interface::AcceptInterface> iface) override {
    auto conn = PackageInterface::from(*iface);
    std::vector<DynamicPackage> reply;
    {
      std::lock_guard l(mu);
      tcp_acks.push_back(pkg.payload.data);
      connections.push_back(conn);
      if (answer) reply = answer();
    }
    // The send holds the connection: the seam may go (the case ends) while it writes.
    if (!reply.empty())
      asio::co_spawn(
          s_->io,
          [conn, reply = std::move(reply)]() mutable -> asio::awaitable<R> {
            co_return co_await conn->send_package(std::move(reply));
          },
          [](std::exception_ptr, R) {});
    return {};
  }
  std::optional<AcceptStream> accept_stream_builder(const DeviceId&, TempSeq) override { return std::nullopt; }

  size_t syn_ack_count() const {
    std::lock_guard l(mu);
    return syn_acks.size();
  }
  size_t tcp_ack_count() const {
    std::lock_guard l(mu);
    return tcp_acks.size();
  }

  mutable std::mutex mu;
  std::vector<SessionData> syn_acks;
  std::vector<Bytes> syn_ack_payloads;
  std::vector<Bytes> tcp_acks;
  std::vector<std::shared_ptr<PackageInterface>> connections;
  // The packages of the caller's answer box; none: the caller stays silent.
  std::function<std::vector<DynamicPackage>()> answer;

 private:
  TestStack* s_;
};

SessionData syn_data(std::string_view question = "hi") {
  SessionData d;
  d.session_id = IncreaseId(kCallerId);
  d.send_time = quil_base::base::time::node_time_now();
  d.syn_info = quil_zav::protocol::SessionSynInfo{TempSeq(kSeq), IncreaseId(kCallerId), kPort};
  d.payload.data = bytes(question);
  d.flags = SessionData::kSyn;
  return d;
}

TcpSynConnection tcp_syn(const TestStack& from, const TestStack& to,
                         std::optional<std::vector<Endpoint>> reverse = std::nullopt, uint32_t seq = kSeq) {
  return TcpSynConnection{TempSeq(seq),  0, kPort, IncreaseId(kCallerId), to.id(), from.shared_device(),
                          std::move(reverse), {bytes("hi")}};
}

// The local port of every established TCP connection `ss` lists with local port `port`.
// The established TCP sockets of this network namespace that `filter` (an ss filter)
// selects, one line each.
std::vector<std::string> ss_established_where(const std::string& filter) {
  std::string cmd = "ss -Htn state established " + filter + " 2>/dev/null";
  std::vector<std::string> lines;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) lines.emplace_back(buf);
    pclose(f);
  }
  return lines;
}
// The connections accepted on a listening port (no other socket can hold that port).
std::vector<std::string> ss_established(uint16_t listening_port) {
  return ss_established_where("'( sport = :" + std::to_string(listening_port) + " )'");
}
// The one connection from `local` to `remote`, named by both ends: an outgoing socket's
// ephemeral port alone is no name, as Linux gives the same port to another process's
// connection to another destination.
std::vector<std::string> ss_established(const quil_base::base::SocketAddr& local, const quil_base::base::SocketAddr& remote) {
  return ss_established_where("src " + local.to_string() + " dst " + remote.to_string());
}

class AcceptStreamTest : public ::testing::Test {
 protected:
  void open(bool manual) {
    if (manual) clock.emplace();
    a = StreamStack::open("sacc-a");
    b = StreamStack::open("sacc-b");
    caller = std::make_shared<CallerSeam>(a.stack.get());
    a->set_streams(caller);
    listener = b.streams->listen(kPort).value();
    link = connect_udp(a, b);
    ASSERT_TRUE(link.has_value());
    a_to_b = link->from_container.container();
  }
  void TearDown() override {
    // Connections the caller kept live on A's io_context: drop them before it goes.
    if (caller) {
      std::lock_guard l(caller->mu);
      caller->connections.clear();
    }
    caller.reset();
    link.reset();
    a_to_b.reset();
    listener.reset();
    b.close();
    a.close();
  }

  // A sends `pkg` to B through its tunnel.
  template <class P>
  void send(P pkg) {
    std::vector<DynamicPackage> pkgs;
    pkgs.push_back(DynamicPackage::from(std::move(pkg)));
    ASSERT_TRUE(a_to_b->send_packages(std::move(pkgs)).has_value());
  }
  // B's accepting stream for the caller's sequence and its builder, once it exists.
  bool find_stream() {
    if (!eventually([&] { return b.streams->stream_of_remote_sequence({a->id(), TempSeq(kSeq)}) != nullptr; }))
      return false;
    stream = b.streams->stream_of_remote_sequence({a->id(), TempSeq(kSeq)});
    auto ab = stream->accept_builder();
    if (!ab) return false;
    builder = std::dynamic_pointer_cast<AcceptStreamBuilder>(ab->builder);
    return builder != nullptr;
  }
  // Opens the accepting stream with the caller's SYN.
  void accept_by_syn() {
    send(syn_data());
    ASSERT_TRUE(find_stream());
    ASSERT_TRUE(eventually([&] { return builder->package_action() != nullptr; }));
  }
  std::future<R> confirm_async(std::string_view answer) {
    return b->spawn(stream->confirm(bytes(answer)));
  }
  // A opens a connection to B's listener whose first box is a TcpSynConnection, and
  // waits for B's answer box on it.
  std::future<BoxResult> syn_connection(std::shared_ptr<TcpInterface>* opened = nullptr) {
    auto key = a->keystore().get_key_by_remote(b->id(), false).value().key;
    auto connected = a->spawn(TcpInterface::connect(*b->tcp_endpoint(), b->id(), b->device().desc, key, 5000ms)).get();
    EXPECT_TRUE(connected.has_value());
    auto iface = *connected;
    if (opened) *opened = iface;
    std::vector<DynamicPackage> pkgs;
    pkgs.push_back(DynamicPackage::from(tcp_syn(*a, *b)));
    auto exchange = [](std::shared_ptr<TcpInterface> iface, quil_zav::history::Keystore ks,
                       std::vector<DynamicPackage> pkgs) -> asio::awaitable<BoxResult> {
      auto op = iface->confirm_connect(ks, std::move(pkgs), 5000ms);
      QUIL_CO_TRY(auto r, co_await std::move(op));
      co_return std::make_shared<PackageBox>(std::move(r));
    };
    return a->spawn(exchange(iface, a->keystore(), std::move(pkgs)));
  }
  // Lets every task of the builder end (the manual clock past every time-out).
  void drain_tasks() {
    if (clock) (*clock)->advance(11s);
    EXPECT_TRUE(eventually([&] { return builder->running_tasks() == 0; })) << builder->running_tasks();
  }

  std::optional<ScopedManualClock> clock;
  StreamStack a, b;
  std::shared_ptr<CallerSeam> caller;
  std::optional<StreamListenerGuard> listener;
  std::optional<UdpLink> link;
  std::shared_ptr<TunnelContainer> a_to_b;
  StreamContainerPtr stream;
  std::shared_ptr<AcceptStreamBuilder> builder;
};

// ---- state ----

TEST_F(AcceptStreamTest, ConfirmOnceThenEverythingAfterTheEndIsRefused) {
  open(false);
  accept_by_syn();
  EXPECT_EQ(builder->state_text(), "Connecting(Unconfirmed)");
  EXPECT_EQ(builder->state(), qb::TunnelBuilderState::Connecting);

  // A wait registered before the confirm gets the confirmed answers.
  auto waiting = b->spawn(builder->wait_confirm());
  b.drain();  // the wait has started and waits
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(b->run([&] { return builder->confirm(bytes("yes")); }).has_value());
  EXPECT_EQ(builder->state_text(), "Connecting(Confirmed)");
  auto answer = waiting.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  const auto& syn_ack = (*answer)->session_data;
  EXPECT_EQ(syn_ack.flags, SessionData::kSyn | SessionData::kAck);
  EXPECT_EQ(syn_ack.flags, 12);
  EXPECT_EQ(syn_ack.session_id, IncreaseId(kCallerId));
  EXPECT_EQ(syn_ack.to_session_id, IncreaseId(kCallerId));
  EXPECT_EQ(syn_ack.syn_info->sequence, TempSeq(kSeq));
  EXPECT_EQ(syn_ack.syn_info->from_session_id, stream->local_id());
  EXPECT_EQ(syn_ack.payload.data, bytes("yes"));
  const auto& ack = (*answer)->tcp_ack;
  EXPECT_EQ(ack.sequence, TempSeq(kSeq));
  EXPECT_EQ(ack.to_session_id, IncreaseId(kCallerId));
  EXPECT_EQ(ack.result, 0);
  EXPECT_EQ(ack.to_device_desc.id(), b->id());
  EXPECT_EQ(ack.payload.data, bytes("yes"));

  auto second = b->run([&] { return builder->confirm(bytes("again")); });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(second.error().msg(), "stream has confirmed");

  // The stream ends: the builder follows it and refuses what comes later.
  ASSERT_TRUE(b->run([&] { return stream->cancel_connecting_with(quil_base::Error(ErrorCode::Failed, "x")); }));
  ASSERT_TRUE(eventually([&] { return builder->state() == qb::TunnelBuilderState::Closed; }));
  EXPECT_EQ(builder->state_text(), "Closed");
  EXPECT_EQ(builder->package_action(), nullptr);

  struct Case {
    const char* what;
    std::function<quil_base::Result<void>()> run;
    ErrorCode code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"confirm", [&] { return builder->confirm(bytes("late")); }, ErrorCode::ErrorState, "stream not connecting"},
      {"wait_confirm",
       [&]() -> quil_base::Result<void> {
         auto r = b->spawn(builder->wait_confirm()).get();
         if (r) return {};
         return std::unexpected(r.error());
       },
       ErrorCode::ErrorState, "builder not connecting"},
      {"wait_establish", [&] { return b->spawn(builder->wait_establish()).get(); }, ErrorCode::Failed,
       "builder failed"},
      {"reverse request", [&] { return b->run([&] { return builder->on_reverse_tcp_syn_connection(
                                                         tcp_syn(*a, *b, std::vector{*a->tcp_endpoint()})); }); },
       ErrorCode::ErrorState, "not connecting"},
      {"ack proxy", [&] { return builder->on_ack_proxy(AckProxy{TempSeq(kSeq), b->id()}, a->id()); },
       ErrorCode::ErrorState, "proxy builder not exists"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    EXPECT_EQ(r.error().msg(), c.text) << c.what;
  }
  // A SYN after the end creates no action.
  EXPECT_TRUE(b->run([&] { return builder->on_session_data(syn_data()); }).has_value());
  EXPECT_EQ(builder->package_action(), nullptr);
  drain_tasks();
}

TEST_F(AcceptStreamTest, WaitersForTheConfirmLearnTheEndOfTheStream) {
  open(false);
  accept_by_syn();
  auto confirm_wait = b->spawn(builder->wait_confirm());
  auto establish_wait = b->spawn(builder->wait_establish());
  b.drain();  // both waits have started
  ASSERT_TRUE(b->run([&] { return stream->cancel_connecting_with(quil_base::Error(ErrorCode::Failed, "x")); }));
  ASSERT_EQ(confirm_wait.wait_for(kEventLimit), std::future_status::ready);
  auto c = confirm_wait.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().msg(), "builder not connecting");
  ASSERT_EQ(establish_wait.wait_for(kEventLimit), std::future_status::ready);
  auto e = establish_wait.get();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().msg(), "builder failed");
  drain_tasks();
}

// ---- nothing before the confirm ----

TEST_F(AcceptStreamTest, NothingIsAnsweredOnAnyPathBeforeTheConfirm) {
  ScopedCapture log(Level::Debug);
  open(true);
  const uint16_t a_port = a->tcp_endpoint()->addr().port();
  const size_t connected_before = ss_established(a_port).size();
  accept_by_syn();
  // The accepted connection's request, and a reverse request naming A's listener.
  auto answered = syn_connection();
  send(tcp_syn(*a, *b, std::vector{*a->tcp_endpoint()}));
  ASSERT_TRUE(eventually([&] { return builder->reverse_connecting(); }));
  // B dials A's listener at once, but
  // sends nothing on the connection yet: what it sends first is the confirmed answer
  // (checked below).
  ASSERT_TRUE(eventually([&] { return ss_established(a_port).size() >= connected_before + 1; }, kEventLimit));
  b.drain();
  EXPECT_EQ(caller->syn_ack_count(), 0u);
  EXPECT_EQ(caller->tcp_ack_count(), 0u);
  EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout);
  // A repeated SYN is not answered either: B drops it for the missing confirm.
  const size_t ignored = log.capture().count(" ingore syn session data for not confirmed", Level::Debug);
  send(syn_data());
  ASSERT_TRUE(eventually(
      [&] { return log.capture().count(" ingore syn session data for not confirmed", Level::Debug) > ignored; },
      kEventLimit));
  EXPECT_EQ(caller->syn_ack_count(), 0u);

  auto confirmed = confirm_async("ok");
  // Every path answers now: the SYN|ACK, the TcpAckConnection on A's connection, the
  // TcpAckConnection as the first box of B's reverse connection.
  ASSERT_TRUE(eventually([&] { return caller->syn_ack_count() >= 1; }));
  ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
  auto box = answered.get();
  ASSERT_TRUE(box.has_value()) << box.error().to_string();
  auto pkgs = (*box)->packages_after_exchange();
  ASSERT_EQ(pkgs.size(), 1u);
  ASSERT_TRUE(pkgs[0].is<TcpAckConnection>());
  EXPECT_EQ(pkgs[0].as_ref<TcpAckConnection>().payload.data, bytes("ok"));
  EXPECT_EQ(pkgs[0].as_ref<TcpAckConnection>().sequence, TempSeq(kSeq));
  ASSERT_TRUE(eventually([&] { return caller->tcp_ack_count() >= 1; }));
  {
    std::lock_guard l(caller->mu);
    EXPECT_EQ(caller->syn_ack_payloads.front(), bytes("ok"));
    EXPECT_EQ(caller->tcp_acks.front(), bytes("ok"));
  }
  // The connection A opened carries the stream.
  ASSERT_EQ(confirmed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(confirmed.get().has_value());
  EXPECT_EQ(stream->state().kind, qs::StreamState::Kind::Establish);
  ASSERT_TRUE(eventually([&] { return builder->state() == qb::TunnelBuilderState::Establish; }));
  drain_tasks();
}

// ---- timers on the manual clock ----

TEST_F(AcceptStreamTest, SynAckEvery200msUntilTheStreamLeavesConnecting) {
  ScopedCapture log(Level::Debug);
  open(true);
  accept_by_syn();
  // The builder is visible before its receive thread is done with the first SYN: that
  // SYN is either dropped for the missing confirm or, when the thread ends after the
  // confirm, answered at once, as a repeated one is.
  const auto first_syn_answered = [&] { return log.capture().count(" send session data with ack", Level::Debug); };
  const auto first_syn_done = [&] {
    return first_syn_answered() + log.capture().count(" ingore syn session data for not confirmed", Level::Debug);
  };
  auto confirmed = confirm_async("ok");
  ASSERT_TRUE(eventually([&] { return first_syn_done() >= 1; }, kEventLimit));
  // The resend loop sends at once, then waits 200 ms for its next copy.
  ASSERT_TRUE((*clock)->wait_deadline(200ms));
  ASSERT_TRUE(eventually([&] { return caller->syn_ack_count() == 1 + first_syn_answered(); }, kEventLimit))
      << caller->syn_ack_count();
  for (int i = 0; i < 4; ++i) {
    const size_t before = caller->syn_ack_count();
    ASSERT_TRUE((*clock)->wait_deadline(200ms)) << "step " << i;
    ASSERT_TRUE((*clock)->advance_and_wake(150ms));
    // The loop still waits for the rest of its interval: nothing was sent.
    ASSERT_TRUE((*clock)->wait_deadline(50ms)) << "step " << i;
    EXPECT_EQ(caller->syn_ack_count(), before) << "step " << i;
    ASSERT_TRUE((*clock)->advance_and_wake(50ms));
    ASSERT_TRUE(eventually([&] { return caller->syn_ack_count() == before + 1; }, kEventLimit))
        << "step " << i << ": " << caller->syn_ack_count();
  }
  // A repeated SYN after the confirm is answered at once, beside the loop's copies.
  const size_t before = caller->syn_ack_count();
  send(syn_data());
  ASSERT_TRUE(eventually([&] { return caller->syn_ack_count() == before + 1; }));

  // The stream leaves Connecting: no SYN|ACK any more.
  ASSERT_TRUE(b->run([&] { return stream->cancel_connecting_with(quil_base::Error(ErrorCode::Failed, "x")); }));
  ASSERT_TRUE(eventually([&] { return builder->state() == qb::TunnelBuilderState::Closed; }));
  const size_t last = caller->syn_ack_count();
  // The loop wakes, finds the stream left Connecting and ends without a copy.
  ASSERT_TRUE(advance_when_waited(**clock, 200ms));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*clock)->advance_and_wake(200ms));
  EXPECT_TRUE(eventually([&] { return builder->running_tasks() == 0; }, kEventLimit)) << builder->running_tasks();
  b.drain();
  EXPECT_EQ(caller->syn_ack_count(), last);
}


TEST_F(AcceptStreamTest, WithoutConfirmTheStreamFailsAt5sAndEveryTaskEnds) {
  open(true);
  accept_by_syn();
  std::shared_ptr<TcpInterface> opened;
  auto answered = syn_connection(&opened);
  send(tcp_syn(*a, *b, std::vector{*a->tcp_endpoint()}));
  ASSERT_TRUE(eventually([&] { return builder->reverse_connecting(); }));
  ASSERT_TRUE(eventually([&] { return builder->running_tasks() >= 4; })) << builder->running_tasks();
  const quil_base::base::SocketAddr a_end = opened->local().addr();
  const quil_base::base::SocketAddr b_end = opened->remote().addr();
  EXPECT_EQ(ss_established(a_end, b_end).size(), 1u);

  // The stream's connect time-out is the last to fall due: just before it, everything
  // still waits.
  ASSERT_TRUE((*clock)->wait_deadline(5s));
  ASSERT_TRUE((*clock)->advance_and_wake(4900ms));
  ASSERT_TRUE((*clock)->wait_deadline(100ms));
  EXPECT_EQ(stream->state().kind, qs::StreamState::Kind::Connecting);
  EXPECT_EQ(builder->state(), qb::TunnelBuilderState::Connecting);
  ASSERT_TRUE((*clock)->advance_and_wake(100ms));
  ASSERT_TRUE(eventually([&] { return stream->phase() == StreamPhase::Closed; }));
  ASSERT_TRUE(eventually([&] { return builder->state() == qb::TunnelBuilderState::Closed; }));
  EXPECT_TRUE(eventually([&] { return builder->running_tasks() == 0; })) << builder->running_tasks();
  EXPECT_EQ(caller->syn_ack_count(), 0u);
  EXPECT_EQ(caller->tcp_ack_count(), 0u);
  // B let A's connection go unanswered.
  ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(answered.get().has_value());
  opened.reset();
  EXPECT_TRUE(eventually([&] { return ss_established(a_end, b_end).empty(); }));
}

// ---- reverse TCP ----

TEST_F(AcceptStreamTest, ReverseTaskJudgesTheCallersAnswer) {
  using Pkgs = std::vector<DynamicPackage>;
  auto ackack = [](uint32_t seq, uint8_t result) { return DynamicPackage::from(TcpAckAckConnection{TempSeq(seq), result}); };
  struct Case {
    const char* what;
    std::function<Pkgs()> answer;
    // Empty: the task succeeds.
    std::string error;
    TcpTunnelStateKind tunnel;
  };
  const std::vector<Case> cases = {
      {"result 1", [&] { Pkgs p; p.push_back(ackack(kSeq, 1)); return p; }, "remote rejected",
       TcpTunnelStateKind::PreActive},
      {"result 2", [&] { Pkgs p; p.push_back(ackack(kSeq, 2)); return p; }, "invalid response",
       TcpTunnelStateKind::Dead},
      {"two packages", [&] { Pkgs p; p.push_back(ackack(kSeq, 0)); p.push_back(ackack(kSeq, 0)); return p; },
       "invalid response", TcpTunnelStateKind::Dead},
      {"another stream", [&] { Pkgs p; p.push_back(ackack(kSeq + 1, 0)); return p; }, "invalid response",
       TcpTunnelStateKind::Dead},
      {"result 0", [&] { Pkgs p; p.push_back(ackack(kSeq, 0)); return p; }, "", TcpTunnelStateKind::PreActive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(false);
    caller->answer = c.answer;
    accept_by_syn();
    ASSERT_TRUE(b->run([&] { return builder->confirm(bytes("ok")); }).has_value());
    const Endpoint ep = *a->tcp_endpoint();
    // The tunnel the task gets (a dead one leaves the container's table).
    auto made = b->manager->container_of(a->id())->container()->create_tunnel_as<TcpTunnel>(
        EndpointPair(Endpoint::default_tcp(ep), ep), ProxyType::none());
    ASSERT_TRUE(made.has_value());
    auto tunnel = made->first;
    qb::AcceptStreamBuilder::ReverseTarget target{ep, a->device(), 100,
                                                  b->keystore().get_key_by_remote(a->id(), false)->key};
    auto r = b->spawn(AcceptStreamBuilder::reverse_tcp_task(builder, target)).get();
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(stream->state().kind, qs::StreamState::Kind::Establish);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().msg(), c.error);
      // The stream is left to its other paths.
      EXPECT_EQ(stream->state().kind, qs::StreamState::Kind::Connecting);
      EXPECT_EQ(tunnel->state_kind(), c.tunnel);
    }
    EXPECT_EQ(caller->tcp_ack_count(), 1u);
    ASSERT_TRUE(b->run([&] { return stream->cancel_connecting_with(quil_base::Error(ErrorCode::Failed, "x")); }) ||
                c.error.empty());
    drain_tasks();
    TearDown();
  }
}

Device tampered(Device d) {
  // A body that no longer matches its signature.
  d.body->update_time += 1;
  return d;
}

TEST_F(AcceptStreamTest, ReverseRequestsDialOnlyWhatTheyMay) {
  ScopedCapture log(Level::Info);
  open(false);
  accept_by_syn();
  const Endpoint good = *a->tcp_endpoint();
  auto other = SilentPeer::make("sacc-other");
  auto with_port = [&](std::string_view text) { return endpoint(std::string(text)); };

  struct Case {
    const char* what;
    TcpSynConnection pkg;
    std::string error;
  };
  auto from = [&](Device d, std::optional<std::vector<Endpoint>> eps) {
    auto pkg = tcp_syn(*a, *b, std::move(eps));
    pkg.from_device_desc = SharedDevice::make(d).value();
    return pkg;
  };
  const std::vector<Case> cases = {
      {"no endpoints", tcp_syn(*a, *b, std::nullopt), "reverse connect request without endpoints"},
      {"empty endpoints", tcp_syn(*a, *b, std::vector<Endpoint>{}), "reverse connect request without endpoints"},
      {"only refused endpoints",
       tcp_syn(*a, *b, std::vector{with_port("L4tcp0.0.0.0:4000"), with_port("L4tcp224.0.0.1:4000"),
                                   with_port("L4tcp127.0.0.1:0"), with_port("L4udp127.0.0.1:4000")}),
       "no reverse endpoint allowed"},
      {"another device", from(other.id.device, std::vector{good}),
       "reverse connect request without verified caller device"},
      {"unverified body", from(tampered(a->device()), std::vector{good}),
       "reverse connect request without verified caller device"},
  };
  for (const auto& c : cases) {
    auto r = b->run([&] { return builder->on_reverse_tcp_syn_connection(c.pkg); });
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput) << c.what;
    EXPECT_EQ(r.error().msg(), c.error) << c.what;
    EXPECT_FALSE(builder->reverse_connecting()) << c.what;
  }
  const size_t before = ss_established(good.addr().port()).size();

  // Six endpoints named: four are dialled (each dial task is started by the request).
  std::vector<Endpoint> six(6, good);
  ASSERT_TRUE(b->run([&] { return builder->on_reverse_tcp_syn_connection(tcp_syn(*a, *b, six)); }).has_value());
  EXPECT_TRUE(builder->reverse_connecting());
  EXPECT_EQ(log.capture().count(" will reverse connect to ", Level::Info), 4u);
  // Each dial ends as one connection on A's listener port (seen from A's side).
  EXPECT_TRUE(eventually([&] { return ss_established(good.addr().port()).size() == before + 4; }, kEventLimit))
      << ss_established(good.addr().port()).size();

  auto again = b->run([&] { return builder->on_reverse_tcp_syn_connection(tcp_syn(*a, *b, std::vector{good})); });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().msg(), "reverse connecting");
  ASSERT_TRUE(b->run([&] { return stream->cancel_connecting_with(quil_base::Error(ErrorCode::Failed, "x")); }));
  drain_tasks();
}

TEST_F(AcceptStreamTest, ASynOnAnAcceptedConnectionCountsOnlyFromTheStreamsRemote) {
  open(false);
  accept_by_syn();
  auto other = SilentPeer::make("sacc-other");
  auto key = b->keystore().get_key_by_remote(a->id(), false)->key;
  auto make_iface = [&](const DeviceId& remote) {
    auto sock = std::make_shared<asio::ip::tcp::socket>(b->io);
    return std::make_shared<quil_zav::interface::AcceptInterface>(sock, *b->tcp_endpoint(), *a->tcp_endpoint(),
                                                                  remote, key);
  };
  auto from_other = tcp_syn(*a, *b);
  from_other.from_device_desc = other.shared;
  struct Case {
    const char* what;
    TcpSynConnection pkg;
    DeviceId iface_remote;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"connection of another device", tcp_syn(*a, *b), other.id.id, false},
      {"package of another device", from_other, a->id(), false},
      {"another stream", tcp_syn(*a, *b, std::nullopt, kSeq + 1), a->id(), false},
      {"the stream's remote", tcp_syn(*a, *b), a->id(), true},
  };
  for (const auto& c : cases) {
    const uint32_t tasks = builder->running_tasks();
    auto r = b->run([&] { return builder->on_tcp_syn_connection(c.pkg, make_iface(c.iface_remote)); });
    EXPECT_EQ(r.has_value(), c.taken) << c.what;
    if (!c.taken) {
      EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput) << c.what;
    }
    b.drain();  // a task taken waits for the confirm
    EXPECT_EQ(builder->running_tasks(), tasks + (c.taken ? 1 : 0)) << c.what;
  }
  ASSERT_TRUE(b->run([&] { return stream->cancel_connecting_with(quil_base::Error(ErrorCode::Failed, "x")); }));
  drain_tasks();
}

// ---- no unsigned Exchange ----

TEST(AcceptStreamSigning, AReverseConnectionWhoseExchangeCannotBeSignedSendsNothing) {
  std::string why;
  auto signer = builder_test::failing_signer(&why);
  if (!signer) GTEST_SKIP() << why;
  auto a = StreamStack::open("sacc-sign-a");
  auto b = StreamStack::open("sacc-sign-b");
  auto caller = std::make_shared<CallerSeam>(a.stack.get());
  a->set_streams(caller);
  auto caller_guard = a->container_for(*b);
  // B's stream layer signs with a key store whose every signature fails.
  auto resigned = std::make_shared<builder_test::ResignedHost>(b.stack.shared(), *signer);
  resigned->manager = b->manager;
  auto host = qs::BasicStreamHost::create(std::weak_ptr<qt::TunnelHost>(resigned), StreamConfig{});
  auto guard = b->container_for(*a);
  auto stream = StreamContainer::create(host, guard.container(), kPort, IncreaseId(3), TempSeq(kSeq));
  b->run([&] {
    stream->accept(IncreaseId(kCallerId));
    return 0;
  });
  auto builder = std::dynamic_pointer_cast<AcceptStreamBuilder>(stream->accept_builder()->builder);
  ASSERT_NE(builder, nullptr);
  ASSERT_TRUE(b->run([&] { return builder->confirm(bytes("ok")); }).has_value());
  // A new key: the first box needs a signed Exchange in front.
  auto key = host->keystore().create_key(a->device(), true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->encrypted.is_unconfirmed());
  const Endpoint ep = *a->tcp_endpoint();
  AcceptStreamBuilder::ReverseTarget target{ep, a->device(), 100, key->key};
  const uint16_t a_port = ep.addr().port();
  auto r = b->spawn(AcceptStreamBuilder::reverse_tcp_task(builder, target)).get();
  ASSERT_FALSE(r.has_value());
  // The task dropped its connection: A's end sees it close, after whatever B sent on it.
  EXPECT_TRUE(eventually([&] { return ss_established(a_port).empty(); }, kEventLimit));
  a.drain();
  EXPECT_EQ(caller->tcp_ack_count(), 0u);
  EXPECT_EQ(stream->state().kind, qs::StreamState::Kind::Connecting);
  ASSERT_TRUE(b->run([&] { return stream->cancel_connecting_with(quil_base::Error(ErrorCode::Failed, "x")); }));
  EXPECT_TRUE(eventually([&] { return builder->running_tasks() == 0; })) << builder->running_tasks();
  {
    std::lock_guard l(caller->mu);
    caller->connections.clear();
  }
}

// ---- the SN hand-off ----

DeviceId other_id() { return SilentPeer::make("sacc-sn").id.id; }

TEST(AcceptStreamBuild, AnSnCallIsAnsweredOverNewTunnelsOnlyOnceConfirmed) {
  auto a = StreamStack::open("sacc-call-a");
  // B's accepting stream gives up after its connect time-out, on the real clock; the
  // steps before the confirm (a key, the call, both tasks started) can take longer than
  // the 5 s default on a loaded machine, so only a hang may reach it here.
  StreamStack::Options patient;
  patient.stream.stream_connect_timeout = kEventLimit;
  auto b = StreamStack::open("sacc-call-b", patient);
  auto caller = std::make_shared<CallerSeam>(a.stack.get());
  // A rejects B's reverse connection, so that task ends at once.
  caller->answer = [] {
    std::vector<DynamicPackage> p;
    p.push_back(DynamicPackage::from(TcpAckAckConnection{TempSeq(kSeq), 1}));
    return p;
  };
  a->set_streams(caller);
  auto listener = b.streams->listen(kPort).value();
  // B knows A's device (as an SN call delivers it) but has no tunnel to it; A, which
  // placed the call, has its container for B, and its connect builder in charge waits
  // for the answer to its first box (B answers from an endpoint A never dialled).
  auto guard = b->container_for(*a);
  auto caller_guard = a->container_for(*b);
  auto calling = std::make_shared<FakeBuilder>(BuilderKind::ConnectStream, TempSeq(kSeq));
  ASSERT_TRUE(caller_guard->install_stream_builder(fake_slot(calling)).has_value());
  auto stream = b.streams->accept_stream(guard, kPort, TempSeq(kSeq), IncreaseId(kCallerId), bytes("hi"));
  ASSERT_NE(stream, nullptr);
  auto builder = std::dynamic_pointer_cast<AcceptStreamBuilder>(stream->accept_builder()->builder);
  ASSERT_NE(builder, nullptr);

  // The caller's box: a signed Exchange for a new key, its SynTunnel, its SYN.
  // As B opens it from the SN's payload: the box's remote is the caller.
  PackageBox sent = first_box(*a, *b, kSeq);
  caller_guard->expect_answer(calling, sent);
  PackageBox box(a->id(), sent.key());
  for (const auto& p : sent.packages()) box.push_dynamic(p);
  box.push(syn_data());
  b->keystore().add_key(box.key(), a->id());
  SnCalled called{TempSeq(1), other_id(), b->id(), {}, {}, a->shared_device(), TempSeq(1), 0, {}};
  b->run([&] {
    builder->on_called(called, box);
    return 0;
  });
  // The build and its reverse TCP task wait for the confirm; what B sends first once
  // confirmed carries the answer (checked below).
  ASSERT_TRUE(eventually([&] { return builder->running_tasks() >= 2u; }, kEventLimit)) << builder->running_tasks();
  b.drain();
  EXPECT_EQ(caller->syn_ack_count(), 0u);
  EXPECT_EQ(caller->tcp_ack_count(), 0u);

  auto confirmed = b->spawn(stream->confirm(bytes("ok")));
  // [SynTunnel, SYN|ACK] on a new UDP tunnel to A, and the TcpAckConnection on B's
  // connection to A's listener.
  ASSERT_TRUE(eventually([&] { return caller->syn_ack_count() >= 1; }));
  ASSERT_TRUE(eventually([&] { return caller->tcp_ack_count() >= 1; }));
  {
    std::lock_guard l(caller->mu);
    EXPECT_EQ(caller->syn_ack_payloads.front(), bytes("ok"));
    // The decoded word also carries the wire's field marks.
    const auto& f = caller->syn_acks.front().flags;
    EXPECT_EQ(f & (SessionData::kSyn | SessionData::kAck | SessionData::kFin | SessionData::kReset), 12) << f;
  }
  EXPECT_TRUE(eventually([&] { return builder->proxy_builder() != nullptr; }));
  ASSERT_TRUE(b->run([&] { return stream->cancel_connecting_with(quil_base::Error(ErrorCode::Failed, "x")); }));
  EXPECT_TRUE(eventually([&] { return builder->running_tasks() == 0; }, 8000ms)) << builder->running_tasks();
  (void)confirmed.wait_for(3s);
}

// ---- the caller's data before the stream exists ----

// Data of the caller's stream at `pos`; a non-SYN package names the receiving stream by
// its local id.
SessionData caller_data(uint64_t pos, std::string_view text, IncreaseId to = IncreaseId(kCallerId)) {
  SessionData d;
  d.session_id = to;
  d.stream_pos = pos;
  d.send_time = quil_base::base::time::node_time_now();
  d.payload.data = bytes(text);
  return d;
}

TEST(EarlySessionData, KeepsInOrderWithinItsCapsThenForwards) {
  using Kept = qb::EarlySessionData::Kept;
  struct Case {
    const char* what;
    uint64_t max_packages, max_bytes;
    std::vector<std::string> sent;
    std::vector<Kept> kept;
  };
  const std::vector<Case> cases = {
      {"within both caps", 4, 100, {"a", "bb", "ccc"}, {Kept::Held, Kept::Held, Kept::Held}},
      {"package cap", 2, 100, {"a", "b", "c"}, {Kept::Held, Kept::Held, Kept::Dropped}},
      // A package over the byte cap is dropped, a smaller one after it still fits.
      {"byte cap", 10, 5, {"abc", "def", "gh"}, {Kept::Held, Kept::Dropped, Kept::Held}},
      {"byte cap exactly", 10, 6, {"abc", "def", ""}, {Kept::Held, Kept::Held, Kept::Held}},
      {"nothing kept", 0, 0, {"a"}, {Kept::Dropped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qb::EarlySessionData early(c.max_packages, c.max_bytes);
    std::vector<std::string> held;
    uint64_t pos = 0;
    for (size_t i = 0; i < c.sent.size(); ++i) {
      EXPECT_EQ(early.keep(caller_data(pos, c.sent[i])), c.kept[i]) << i;
      if (c.kept[i] == Kept::Held) held.push_back(c.sent[i]);
      pos += c.sent[i].size();
    }
    EXPECT_EQ(early.packages(), held.size());
    EXPECT_LE(early.bytes(), c.max_bytes);
    EXPECT_FALSE(early.forwarding());
    auto taken = early.take();
    ASSERT_EQ(taken.size(), held.size());
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(taken[i].payload.data, bytes(held[i])) << i;
    EXPECT_EQ(early.packages(), 0u);
    EXPECT_EQ(early.bytes(), 0u);
    // What comes between two batches goes in the next one; an empty batch ends the
    // hand-over, and from then on everything is forwarded.
    if (c.max_packages > 0) {
      EXPECT_EQ(early.keep(caller_data(pos, "")), Kept::Held);
      EXPECT_EQ(early.take().size(), 1u);
    }
    EXPECT_TRUE(early.take().empty());
    EXPECT_TRUE(early.forwarding());
    EXPECT_EQ(early.keep(caller_data(pos, "late")), Kept::Forward);
    EXPECT_EQ(early.packages(), 0u);
  }
}

TEST(EarlySessionData, ClearFreesEverythingAndHoldsAgain) {
  qb::EarlySessionData early(8, 1024);
  ASSERT_EQ(early.keep(caller_data(0, "abc")), qb::EarlySessionData::Kept::Held);
  ASSERT_EQ(early.keep(caller_data(3, "def")), qb::EarlySessionData::Kept::Held);
  early.clear();
  EXPECT_EQ(early.packages(), 0u);
  EXPECT_EQ(early.bytes(), 0u);
  // Back to holding: a later establishment gets only what came after.
  EXPECT_EQ(early.keep(caller_data(6, "g")), qb::EarlySessionData::Kept::Held);
  auto taken = early.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].stream_pos, 6u);
  // A clear after the hand-over started also returns to holding.
  EXPECT_TRUE(early.take().empty());
  early.clear();
  EXPECT_FALSE(early.forwarding());
}

// The caller's data sent before the confirm is kept and, once the stream is a package
// stream, lands in its reader in order, without the caller sending anything again.
TEST_F(AcceptStreamTest, DataBeforeTheStreamExistsIsHandedToIt) {
  open(false);
  accept_by_syn();
  // The second half first: the reader puts it in place behind the first.
  send(caller_data(5, " world", stream->local_id()));
  send(caller_data(0, "hello", stream->local_id()));
  ASSERT_TRUE(eventually([&] {
    auto action = builder->package_action();
    return action && action->early_data().packages() == 2;
  }));
  EXPECT_EQ(builder->package_action()->early_data().bytes(), 11u);
  auto confirmed = confirm_async("ok");
  ASSERT_EQ(confirmed.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(confirmed.get().has_value());
  ASSERT_TRUE(eventually([&] { return stream->state().kind == qs::StreamState::Kind::Establish; }));
  auto pkg = std::dynamic_pointer_cast<qs::package::PackageStream>(stream->provider());
  ASSERT_NE(pkg, nullptr);
  ASSERT_TRUE(eventually([&] { return pkg->reader()->readable() == 11u; })) << pkg->reader()->readable();
  // What the user reads is the caller's bytes in stream order.
  auto read = b->spawn(receive_hash(qs::StreamGuard::from(stream), 11));
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(read.get(), sha256sum(bytes("hello world")));
  drain_tasks();
}

// A stream that never gets established holds nothing afterwards.
TEST_F(AcceptStreamTest, DataKeptForAStreamThatFailsIsFreed) {
  open(false);
  accept_by_syn();
  send(caller_data(0, "hello", stream->local_id()));
  ASSERT_TRUE(eventually([&] {
    auto action = builder->package_action();
    return action && action->early_data().packages() == 1;
  }));
  std::weak_ptr<qb::AcceptPackageStream> action = builder->package_action();
  ASSERT_TRUE(b->run([&] { return stream->cancel_connecting_with(quil_base::Error(ErrorCode::Failed, "x")); }));
  ASSERT_TRUE(eventually([&] { return builder->state() == qb::TunnelBuilderState::Closed; }));
  drain_tasks();
  EXPECT_TRUE(eventually([&] { return action.expired(); }));
  EXPECT_EQ(builder->package_action(), nullptr);
}

}  // namespace

}  // namespace stream_accept_builder_test
