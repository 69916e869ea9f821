// The connect actions of a stream: the action state record, the package action's SYN
// resend and SYN|ACK handling on the manual clock (SYNs observed at the remote stack),
// the TCP action against a small accepting peer speaking the wire format over loopback,
// and the reverse action on an accepted connection.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/tunnel/builder/connect_stream/package.h"
#include "quil_zav/tunnel/builder/connect_stream/tcp.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "stream_connect_support.h"

namespace stream_actions_test {

namespace {

using quil_testing::eventually;
using quil_testing::kEventLimit;
using namespace tunnel_test;
namespace protocol = quil_zav::protocol;
namespace stream = quil_zav::stream;
namespace tunnel = quil_zav::tunnel;
using quil_zav::IncreaseId;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionSynInfo;
using quil_zav::protocol::TcpAckConnection;
using zav_test::endpoint;
using namespace std::chrono_literals;
using namespace connect_stream_test;
namespace cs = quil_zav::tunnel::builder::connect_stream;
using cs::StreamActionState;
using quil_base::log::Level;

// ---- the state record ----

// Every action keeps one record; the table walks it from each state through each event.
TEST(ActionStateCell, TransitionTable) {
  enum class Ev { Pre, TakeTo2, TakeToEst, Est2, Close, OkOutcome, FailOutcome, OkKeep, FailKeep };
  struct Case {
    std::vector<Ev> path;  // how the start state is reached
    Ev event;
    StreamActionState after;
    bool yields;  // the event hands back the PreEstablish value
  };
  using S = StreamActionState;
  const std::vector<Case> cases = {
      {{}, Ev::Pre, S::PreEstablish, false},
      {{}, Ev::TakeTo2, S::Connecting1, false},
      {{}, Ev::Close, S::Closed, false},
      {{}, Ev::OkOutcome, S::Closed, false},
      {{}, Ev::FailKeep, S::Closed, false},
      {{Ev::Pre}, Ev::Pre, S::PreEstablish, true},  // refused: the value comes back
      {{Ev::Pre}, Ev::TakeTo2, S::Connecting2, true},
      {{Ev::Pre}, Ev::TakeToEst, S::Establish, true},
      {{Ev::Pre}, Ev::Est2, S::PreEstablish, false},
      {{Ev::Pre}, Ev::Close, S::Closed, true},
      {{Ev::Pre}, Ev::OkOutcome, S::Closed, true},
      {{Ev::Pre}, Ev::FailOutcome, S::Closed, true},
      {{Ev::Pre}, Ev::OkKeep, S::PreEstablish, true},  // the reverse action refuses, keeps state
      {{Ev::Pre}, Ev::FailKeep, S::PreEstablish, true},
      {{Ev::Pre, Ev::TakeTo2}, Ev::Est2, S::Establish, false},
      {{Ev::Pre, Ev::TakeTo2}, Ev::TakeTo2, S::Connecting2, false},
      {{Ev::Pre, Ev::TakeTo2}, Ev::OkOutcome, S::Closed, false},
      {{Ev::Pre, Ev::TakeTo2}, Ev::Pre, S::Connecting2, true},
      {{Ev::Pre, Ev::TakeToEst}, Ev::OkOutcome, S::Establish, false},
      {{Ev::Pre, Ev::TakeToEst}, Ev::OkKeep, S::Establish, false},
      {{Ev::Pre, Ev::TakeToEst}, Ev::FailOutcome, S::Closed, false},
      {{Ev::Pre, Ev::TakeToEst}, Ev::Est2, S::Establish, false},
      {{Ev::Close}, Ev::Pre, S::Closed, true},
      {{Ev::Close}, Ev::OkOutcome, S::Closed, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    cs::ActionStateCell<int> cell;
    auto apply = [&](Ev e) -> bool {
      switch (e) {
        case Ev::Pre: return cell.pre_establish(int(i)).has_value();
        case Ev::TakeTo2: return cell.take_pre_establish(S::Connecting2).has_value();
        case Ev::TakeToEst: return cell.take_pre_establish(S::Establish).has_value();
        case Ev::Est2: cell.establish_from_connecting2(); return false;
        case Ev::Close: return cell.close().second.has_value();
        case Ev::OkOutcome: return cell.on_stream_outcome(true, false).has_value();
        case Ev::FailOutcome: return cell.on_stream_outcome(false, false).has_value();
        case Ev::OkKeep: return cell.on_stream_outcome(true, true).has_value();
        case Ev::FailKeep: return cell.on_stream_outcome(false, true).has_value();
      }
      return false;
    };
    for (Ev e : c.path) apply(e);
    EXPECT_EQ(apply(c.event), c.yields) << "case " << i;
    EXPECT_EQ(cell.state(), c.after) << "case " << i << ": " << cs::to_string(cell.state());
  }
}

TEST(ActionStateCell, WaitersWakeOnEveryWayOutOfConnecting1) {
  asio::io_context io;
  for (int way = 0; way < 3; ++way) {
    cs::ActionStateCell<int> cell;
    auto f = asio::co_spawn(io, cell.wait_pre_establish(), asio::use_future);
    io.poll();
    io.restart();
    EXPECT_NE(f.wait_for(0ms), std::future_status::ready);
    if (way == 0) (void)cell.pre_establish(1);
    if (way == 1) (void)cell.close();
    if (way == 2) (void)cell.on_stream_outcome(true, false);
    io.poll();
    io.restart();
    ASSERT_EQ(f.wait_for(0ms), std::future_status::ready) << way;
    EXPECT_EQ(f.get(), way == 0 ? StreamActionState::PreEstablish : StreamActionState::Closed);
  }
  // Past Connecting1 the wait yields at once.
  cs::ActionStateCell<int> cell;
  (void)cell.pre_establish(1);
  (void)cell.take_pre_establish(StreamActionState::Establish);
  auto f = asio::co_spawn(io, cell.wait_pre_establish(), asio::use_future);
  io.poll();
  EXPECT_EQ(f.get(), StreamActionState::Establish);
}

// ---- the package action ----

struct PackageActionTest : ::testing::Test {
  void SetUp() override {
    pair = StreamPair::open();
    bring_up_udp(*pair.a, *pair.b);
    stream = pair.connecting_stream({'q', '?'});
  }
  // The SYNs B received from A, in order.
  std::vector<SessionData> syns_at_b() const {
    std::vector<SessionData> out;
    std::lock_guard l(pair.b->stream_recorder->mu);
    for (const auto& [pkg, via] : pair.b->stream_recorder->session_data)
      if (pkg.syn_info && (pkg.flags & SessionData::kSyn)) out.push_back(pkg);
    return out;
  }
  SessionData syn_ack(uint32_t remote_id, std::vector<uint8_t> answer = {'o', 'k'}) const {
    SessionData s;
    s.syn_info = quil_zav::protocol::SessionSynInfo{stream->sequence(), quil_zav::IncreaseId(remote_id), 0};
    s.to_session_id = stream->local_id();
    s.flags = SessionData::kSyn | SessionData::kAck;
    s.payload.data = std::move(answer);
    return s;
  }

  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture logs{Level::Trace};
  StreamPair pair;
  quil_zav::stream::StreamContainerPtr stream;
};

TEST_F(PackageActionTest, SynAtOnceThenEvery100msIdenticalUntilTheSynAck) {
  auto action = cs::ConnectPackageStream::create(stream);
  EXPECT_EQ(action->to_string(), "ConnectPackageStream {stream:" + stream->to_string() + "}");
  auto ready = pair.a->spawn(action->wait_pre_establish());
  action->start();
  // B may see a SYN before the loop has counted it: both must be in before the clock moves.
  ASSERT_TRUE(eventually([&] { return syns_at_b().size() == 1 && action->syn_sent() == 1; }, kEventLimit));
  for (size_t n = 2; n <= 5; ++n) {
    ASSERT_TRUE(clock->wait_deadline(100ms)) << n;
    ASSERT_TRUE(clock->advance_and_wake(99ms));
    // The loop still waits for the last millisecond of its interval.
    ASSERT_TRUE(clock->wait_deadline(1ms)) << n;
    EXPECT_EQ(action->syn_sent(), n - 1) << "not before 100 ms";
    ASSERT_TRUE(clock->advance_and_wake(1ms));
    ASSERT_TRUE(eventually([&] { return syns_at_b().size() == n && action->syn_sent() == n; }, kEventLimit)) << n;
  }
  auto syns = syns_at_b();
  for (const auto& s : syns) {
    EXPECT_EQ(s.send_time, syns.front().send_time) << "every resend is the same SYN";
    EXPECT_EQ(s.syn_info, syns.front().syn_info);
  }
  EXPECT_EQ(syns.front().syn_info->sequence, stream->sequence());
  EXPECT_EQ(syns.front().syn_info->from_session_id, stream->local_id());

  // Not a SYN|ACK: refused, nothing changes.
  SessionData plain = syn_ack(9);
  plain.flags = SessionData::kSyn;
  EXPECT_FALSE(action->on_session_data(plain));
  plain.syn_info.reset();
  plain.flags = SessionData::kAck;
  EXPECT_FALSE(action->on_session_data(plain));
  EXPECT_EQ(action->state(), StreamActionState::Connecting1);

  ASSERT_TRUE(action->on_session_data(syn_ack(77)));
  ASSERT_EQ(ready.wait_for(kEventLimit), std::future_status::ready);
  EXPECT_EQ(ready.get(), StreamActionState::PreEstablish);
  // A second SYN|ACK (answering a resend) is dropped and still Ok.
  ASSERT_TRUE(action->on_session_data(syn_ack(78, {'x'})));
  const size_t sent = action->syn_sent();
  // The loop wakes once more, finds Connecting1 left and ends.
  ASSERT_TRUE(advance_when_waited(*clock, 100ms));
  pair.a->run([] { return 0; });
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(clock->advance_and_wake(100ms));
  EXPECT_EQ(action->syn_sent(), sent) << "the loop stopped with Connecting1";

  auto spec = continue_now(*pair.a, action);
  ASSERT_TRUE(spec) << spec.error().to_string();
  auto* pkg = std::get_if<quil_zav::stream::ProviderSpec::Package>(&spec->value);
  ASSERT_TRUE(pkg);
  EXPECT_EQ(pkg->remote_session_id, quil_zav::IncreaseId(77)) << "the first answer counts";
  ASSERT_TRUE(pkg->answer);
  EXPECT_EQ(*pkg->answer, (std::vector<uint8_t>{'o', 'k'}));
  EXPECT_EQ(action->state(), StreamActionState::Establish);
  auto again = continue_now(*pair.a, action);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg(), "continue connect on package stream not pre establish");
  EXPECT_EQ(pair.a->spawn(action->wait_pre_establish()).get(), StreamActionState::Establish);
}

TEST_F(PackageActionTest, StreamCancelledClosesTheActionAndStopsTheResend) {
  auto action = cs::ConnectPackageStream::create(stream);
  auto ready = pair.a->spawn(action->wait_pre_establish());
  action->start();
  ASSERT_TRUE(eventually([&] { return syns_at_b().size() == 1; }));
  ASSERT_TRUE(stream->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Timeout, "future has timed out")));
  ASSERT_EQ(ready.wait_for(kEventLimit), std::future_status::ready);
  EXPECT_EQ(ready.get(), StreamActionState::Closed);
  ASSERT_TRUE(advance_when_waited(*clock, 100ms));
  pair.a->run([] { return 0; });
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(clock->advance_and_wake(100ms));
  EXPECT_EQ(action->syn_sent(), 1u);
  EXPECT_EQ(syns_at_b().size(), 1u);
  // A late SYN|ACK finds it closed: dropped, and nothing to continue.
  EXPECT_TRUE(action->on_session_data(syn_ack(5)));
  auto spec = continue_now(*pair.a, action);
  ASSERT_FALSE(spec);
}

TEST_F(PackageActionTest, StartOnAStreamNoLongerConnectingSendsNothing) {
  ASSERT_TRUE(stream->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Failed, "gone")));
  auto action = cs::ConnectPackageStream::create(stream);
  action->start();
  // start() refuses at once, before any loop could run.
  EXPECT_EQ(logs.capture().count("ingore sync sync session data proc for stream not in connecting state"), 1u);
  pair.a->run([] { return 0; });
  EXPECT_EQ(action->syn_sent(), 0u);
  EXPECT_TRUE(syns_at_b().empty());
  EXPECT_TRUE(eventually([&] { return action->state() == StreamActionState::Closed; }));
}

// ---- the TCP action ----

struct TcpActionTest : ::testing::Test {
  void SetUp() override {
    pair = StreamPair::open();
    acceptor = TcpAcceptPeer::install(*pair.b);
    stream = pair.connecting_stream({'h', 'i'});
    container = pair.a->container_for(*pair.b).container();
  }
  std::shared_ptr<quil_zav::tunnel::TcpTunnel> tcp_tunnel(std::optional<Endpoint> to = std::nullopt) {
    auto remote = to ? *to : *pair.b->tcp_endpoint();
    auto t = container->create_tunnel_as<quil_zav::tunnel::TcpTunnel>(EndpointPair(Endpoint::default_tcp(remote), remote),
                                                                       ProxyType::none());
    EXPECT_TRUE(t.has_value());
    return t ? t->first : nullptr;
  }
  StreamPair pair;
  std::shared_ptr<TcpAcceptPeer> acceptor;
  quil_zav::stream::StreamContainerPtr stream;
  std::shared_ptr<TunnelContainer> container;
};

TEST_F(TcpActionTest, DialsThenSendsTheSynBehindAnExchangeAndYieldsTheAnswer) {
  auto tunnel = tcp_tunnel();
  auto action = cs::ConnectTcpStream::create(pair.host, stream, tunnel);
  EXPECT_EQ(action->local(), tunnel->local());
  EXPECT_EQ(action->remote(), tunnel->remote());
  auto ready = pair.a->spawn(action->wait_pre_establish());
  ASSERT_EQ(ready.wait_for(3s), std::future_status::ready);
  ASSERT_EQ(ready.get(), StreamActionState::PreEstablish);
  EXPECT_EQ(acceptor->syns(), 0u) << "nothing is sent before the action is continued";

  auto spec = continue_now(*pair.a, action);
  ASSERT_TRUE(spec) << spec.error().to_string();
  EXPECT_EQ(action->state(), StreamActionState::Establish);
  auto* tcp = std::get_if<quil_zav::stream::ProviderSpec::Tcp>(&spec->value);
  ASSERT_TRUE(tcp && tcp->interface);
  ASSERT_TRUE(tcp->answer);
  EXPECT_EQ(*tcp->answer, acceptor->answer);
  auto seen = acceptor->last();
  ASSERT_TRUE(seen);
  // The key was new: B learned it from the Exchange in front of the SYN.
  auto learned = pair.b->keystore().get_key_by_remote(pair.a->id(), false);
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->key, tcp->interface->key());
  EXPECT_EQ(seen->syn.sequence, stream->sequence());
  EXPECT_EQ(seen->syn.from_session_id, stream->local_id());
  EXPECT_EQ(seen->syn.payload.data, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(seen->syn.to_device_id, pair.b->id());
  // The answer showed the remote alive: the tunnel is PreActive with its timestamp.
  EXPECT_TRUE(tunnel->state().is_active());
  EXPECT_EQ(tunnel->state().remote_timestamp, pair.b->device().body->update_time);
}

TEST_F(TcpActionTest, AnswersThatAreNotOneAckFromTheRemoteCloseTheAction) {
  using Mode = TcpAcceptPeer::Mode;
  struct Case {
    Mode mode;
    quil_base::ErrorCode code;
  };
  const std::vector<Case> cases = {
      {Mode::TwoPackages, quil_base::ErrorCode::InvalidInput},
      {Mode::WrongKind, quil_base::ErrorCode::InvalidInput},
      {Mode::OtherDevice, quil_base::ErrorCode::InvalidInput},
      {Mode::OtherSequence, quil_base::ErrorCode::InvalidInput},
      {Mode::UnsignedDevice, quil_base::ErrorCode::InvalidData},
      {Mode::Refuse, quil_base::ErrorCode::Reject},
      {Mode::Silent, quil_base::ErrorCode::Timeout},
  };
  quil_base::base::ScopedManualClock clock;
  for (const auto& c : cases) {
    acceptor->mode = c.mode;
    auto s = pair.connecting_stream({'h'});
    auto t = pair.a->container_for(*pair.b)->create_tunnel_as<quil_zav::tunnel::TcpTunnel>(
        EndpointPair(Endpoint::default_tcp(*pair.b->tcp_endpoint()), *pair.b->tcp_endpoint()), ProxyType::none());
    ASSERT_TRUE(t);
    auto action = cs::ConnectTcpStream::create(pair.host, s, t->first);
    ASSERT_EQ(pair.a->spawn(action->wait_pre_establish()).get(), StreamActionState::PreEstablish);
    auto fut = continue_async(*pair.a, action);
    if (c.mode == Mode::Silent) {
      ASSERT_TRUE(eventually([&] { return acceptor->syns() > 0 && acceptor->last()->mode == Mode::Silent; }));
      ASSERT_TRUE(clock->wait_deadline(5s));
      ASSERT_TRUE(clock->advance_and_wake(4900ms));
      ASSERT_TRUE(clock->wait_deadline(100ms));
      EXPECT_NE(fut.wait_for(0ms), std::future_status::ready) << "confirm waits 5 s";
      ASSERT_TRUE(clock->advance_and_wake(200ms));
    }
    ASSERT_EQ(fut.wait_for(kEventLimit), std::future_status::ready);
    auto r = *fut.get();
    ASSERT_FALSE(r) << int(c.mode);
    EXPECT_EQ(r.error().code(), c.code) << int(c.mode) << " " << r.error().to_string();
    EXPECT_EQ(action->state(), StreamActionState::Closed);
    ASSERT_TRUE(s->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Failed, "next")));
  }
}

TEST_F(TcpActionTest, RefusedDialMarksTheTunnelDeadAndCloses) {
  // A port nobody listens on.
  uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  auto tunnel = tcp_tunnel(endpoint("L4tcp127.0.0.1:" + std::to_string(port)));
  quil_base::log::ScopedCapture logs{Level::Debug};
  auto action = cs::ConnectTcpStream::create(pair.host, stream, tunnel);
  auto ready = pair.a->spawn(action->wait_pre_establish());
  ASSERT_EQ(ready.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(ready.get(), StreamActionState::Closed);
  EXPECT_TRUE(tunnel->state().is_dead());
  EXPECT_EQ(logs.capture().count("Connecting1=>Closed"), 1u);
  auto r = continue_now(*pair.a, action);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "continue connect on tcp stream not pre establish");
}

TEST_F(TcpActionTest, AConnectionNotContinuedGoesToItsTunnel) {
  // B answers SynTunnel on TCP with its real tunnel layer; the TcpAcceptPeer passes a
  // connection whose first box is a SynTunnel on to B's tunnel manager.
  auto tunnel = tcp_tunnel();
  auto action = cs::ConnectTcpStream::create(pair.host, stream, tunnel);
  ASSERT_EQ(pair.a->spawn(action->wait_pre_establish()).get(), StreamActionState::PreEstablish);
  EXPECT_TRUE(tunnel->state().is_connecting());
  ASSERT_TRUE(stream->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Failed, "other path")));
  EXPECT_TRUE(eventually([&] { return action->state() == StreamActionState::Closed; }));
  EXPECT_TRUE(eventually([&] { return tunnel->state().is_active(); })) << tunnel->state().to_string();
  EXPECT_EQ(acceptor->syns(), 0u);
}

// ---- the reverse action ----

struct ReverseActionTest : ::testing::Test {
  void SetUp() override {
    pair = StreamPair::open();
    stream = pair.connecting_stream({'r'});
  }
  TcpAckConnection ack_from(const TestStack& who) const {
    TcpAckConnection ack{stream->sequence(), stream->local_id(), 0, who.shared_device(), {}};
    ack.payload.data = {'a', 'n'};
    return ack;
  }
  StreamPair pair;
  quil_zav::stream::StreamContainerPtr stream;
};

TEST_F(ReverseActionTest, TakesOnlyTheRemotesConnectionAndConfirmsWithResult0) {
  auto link = SocketLink::open(*pair.a, *pair.b);
  auto action = cs::AcceptReverseTcpStream::create(stream, link.accepted->local(), link.accepted->remote());
  auto stranger = TestStack::open("stranger");
  // The connection's remote id or the package's device must be the stream's remote.
  auto other_iface = SocketLink::open(*pair.a, *stranger);
  EXPECT_EQ(action->on_tcp_ack_connection(ack_from(*pair.b), other_iface.accepted).error().code(),
            quil_base::ErrorCode::InvalidInput);
  EXPECT_EQ(action->on_tcp_ack_connection(ack_from(*stranger), link.accepted).error().code(),
            quil_base::ErrorCode::InvalidInput);
  EXPECT_EQ(action->state(), StreamActionState::Connecting1);

  ASSERT_TRUE(action->on_tcp_ack_connection(ack_from(*pair.b), link.accepted));
  EXPECT_EQ(action->state(), StreamActionState::PreEstablish);
  auto second = SocketLink::open(*pair.a, *pair.b);
  auto r2 = action->on_tcp_ack_connection(ack_from(*pair.b), second.accepted);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().msg(), "not in connecting1");

  auto spec = continue_now(*pair.a, action);
  ASSERT_TRUE(spec) << spec.error().to_string();
  EXPECT_EQ(action->state(), StreamActionState::Establish);
  // The remote's answer came in its TcpAckConnection: the stream gets it.
  auto* tcp = std::get_if<qs::ProviderSpec::Tcp>(&spec->value);
  ASSERT_TRUE(tcp && tcp->interface);
  EXPECT_EQ(tcp->answer, std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{'a', 'n'}));
  auto got = link.read_ack_ack();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->sequence, stream->sequence());
  EXPECT_EQ(got->result, 0);
}

TEST_F(ReverseActionTest, StreamUpOtherwiseRefusesTheHeldConnectionWithResult1) {
  auto link = SocketLink::open(*pair.a, *pair.b);
  auto action = cs::AcceptReverseTcpStream::create(stream, link.accepted->local(), link.accepted->remote());
  ASSERT_TRUE(action->on_tcp_ack_connection(ack_from(*pair.b), link.accepted));
  ASSERT_TRUE(stream->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Failed, "other path")));
  auto got = link.read_ack_ack();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->result, 1);
  EXPECT_EQ(action->state(), StreamActionState::PreEstablish) << "the refusal keeps the state";
}

}  // namespace

}  // namespace stream_actions_test
