// The stream manager: routing of the four package kinds (only a stream of the delivering
// container's remote counts), the reset that answers a session package without stream,
// the reserved caches (retain time on the manual clock, LRU cap), local ids, duplicate
// accepting streams, connect's question limit, and the tunnel container's stream-connect
// step (routes, builders, waiting on another builder).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "quil_base/async/recv_batch.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/overloaded.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/tunnel/builder/connect_stream/builder.h"
#include "stream_support.h"

namespace stream_manager_test {

namespace {
using quil_testing::eventually;
using quil_testing::kEventLimit;
using namespace stream_test;
using namespace tunnel_test;
namespace interface = quil_zav::interface;
namespace protocol = quil_zav::protocol;
namespace types = quil_zav::types;
using quil_base::Result;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using quil_zav::protocol::AckProxy;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::SessionSynInfo;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::TcpAckConnection;
using quil_zav::protocol::TcpSynConnection;
using zav_test::Bytes;
using zav_test::encode_one;
using zav_test::endpoint;
using zav_test::hex;
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using qs::OnPackageResult;
using Res = quil_base::Result<OnPackageResult>;

// Records what the stream hands its accept builder or connector.
class Recorder : public qs::SessionDataHandler, public qs::TcpSynHandler, public qs::TcpAckHandler {
 public:
  Res on_package(const SessionData& p, const std::shared_ptr<quil_zav::interface::AcceptInterface>&) override {
    std::lock_guard l(mu);
    session_data.push_back(p.clone_without_payload());
    return OnPackageResult::Handled;
  }
  Res on_package(const TcpSynConnection& p, const std::shared_ptr<quil_zav::interface::AcceptInterface>& i) override {
    std::lock_guard l(mu);
    tcp_syn.emplace_back(p.sequence, i != nullptr);
    return OnPackageResult::Handled;
  }
  Res on_package(const TcpAckConnection& p, const std::shared_ptr<quil_zav::interface::AcceptInterface>&) override {
    std::lock_guard l(mu);
    tcp_ack.push_back(p.to_session_id);
    return OnPackageResult::Handled;
  }
  size_t total() const {
    std::lock_guard l(mu);
    return session_data.size() + tcp_syn.size() + tcp_ack.size();
  }
  mutable std::mutex mu;
  std::vector<SessionData> session_data;
  std::vector<std::pair<TempSeq, bool>> tcp_syn;
  std::vector<IncreaseId> tcp_ack;
};

// Accepting streams get recording handlers instead of the stack's accept builder.
qs::AcceptBuilderFactory recording_factory(std::shared_ptr<Recorder> rec) {
  return [rec](const StreamContainerPtr& s, const std::shared_ptr<TunnelContainer>&) {
    qs::AcceptingBuilder b;
    b.on_session_data = rec;
    b.on_tcp_syn = rec;
    b.confirm = [](std::span<const uint8_t>) { return quil_base::Result<void>{}; };
    b.builder = std::make_shared<FakeBuilder>(BuilderKind::AcceptStream, s->sequence());
    b.on_called = [](const SnCalled&, const PackageBox&) {};
    return b;
  };
}

SessionData syn(uint32_t seq, uint32_t session, uint16_t vport, Bytes question = {}) {
  SessionData d;
  d.session_id = IncreaseId(session);
  d.send_time = quil_base::base::time::node_time_now();
  d.syn_info = quil_zav::protocol::SessionSynInfo{TempSeq(seq), IncreaseId(session), vport};
  d.payload.data = std::move(question);
  d.flags = SessionData::kSyn;
  return d;
}
SessionData syn_ack(std::optional<uint32_t> to, uint32_t session = 9) {
  SessionData d = syn(7, session, 0);
  if (to) d.to_session_id = IncreaseId(*to);
  d.flags = SessionData::kSyn | SessionData::kAck;
  return d;
}
SessionData data(uint32_t session, uint16_t flags = 0) {
  SessionData d;
  d.session_id = IncreaseId(session);
  d.send_time = quil_base::base::time::node_time_now();
  d.stream_pos = 100;
  d.flags = flags;
  return d;
}

std::string error_of(const quil_base::Result<void>& r) {
  return r ? std::string("ok") : std::string(r.error().code().name()) + ": " + r.error().msg();
}

// B is the stack under test; A and C dial it over TCP and record what reaches their
// own stream seam (B's resets).
class ManagerRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    StreamStack::Options o;
    o.id_seed = 1000;
    b = StreamStack::open("route-b", o);
    a = StreamStack::open("route-a");
    c = StreamStack::open("route-c");
    a->set_streams(a->stream_recorder);
    c->set_streams(c->stream_recorder);
    // Session packages (the resets among them) travel over UDP tunnels only.
    link_a = connect_udp(a, b);
    link_c = connect_udp(c, b);
    ASSERT_TRUE(link_a && link_c);
    from_a = link_a->to_container->container();
    from_c = link_c->to_container->container();
    rec = std::make_shared<Recorder>();
    b.streams->set_accept_builder_factory(recording_factory(rec));
  }
  // Resets that reached `s` so far.
  static std::vector<SessionData> resets(StreamStack& s) {
    std::lock_guard l(s->stream_recorder->mu);
    std::vector<SessionData> out;
    for (auto& [p, via] : s->stream_recorder->session_data)
      if (p.flags & SessionData::kReset) out.push_back(p);
    return out;
  }

  // B sends `to` a marker over `via` and waits for it: what B sent `to` before it has
  // arrived too (one socket pair on loopback keeps the order).
  static bool flushed(StreamStack& to, const std::shared_ptr<TunnelContainer>& via) {
    static uint32_t next = 0x7f000000;
    const uint32_t marker = next++;
    (void)via->send_package(DynamicPackage::from(data(marker)));
    return eventually(
        [&] {
          std::lock_guard l(to->stream_recorder->mu);
          for (auto& [p, v] : to->stream_recorder->session_data)
            if (p.session_id == IncreaseId(marker)) return true;
          return false;
        },
        kEventLimit);
  }

  StreamStack a, b, c;
  std::optional<UdpLink> link_a, link_c;
  std::shared_ptr<TunnelContainer> from_a, from_c;
  std::shared_ptr<Recorder> rec;
};

TEST_F(ManagerRouting, PackagesReachOnlyStreamsOfTheDeliveringRemote) {
  auto listener = b.streams->listen(80).value();
  ASSERT_TRUE(b.streams->on_session_data(from_a, syn(7, 42, 80, bytes("hi")), nullptr));
  auto accepted = b.streams->stream_of_remote_sequence({a->id(), TempSeq(7)});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->phase(), StreamPhase::Accepting);
  EXPECT_EQ(accepted->remote_device(), a->id());
  EXPECT_EQ(accepted->port(), 80);
  const uint32_t x = accepted->local_id().value;
  EXPECT_EQ(x, 1001u) << "the first id of the stack's generator";
  auto queued = next_incoming(b, listener);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->question, bytes("hi"));
  EXPECT_EQ(queued->stream.stream(), accepted);

  // A connecting stream of A's container whose connector is a builder.
  auto connecting = StreamContainer::create(b.host, from_a, 90, IncreaseId(5000), TempSeq(3));
  connecting->enter_connecting({});
  ASSERT_TRUE(connecting->set_connector(qs::ConnectorBuilder{rec, rec}));
  b.streams->register_stream(connecting);
  const uint32_t y = 5000;

  auto iface_of = [](const TestStack& remote) {
    return std::make_shared<quil_zav::interface::AcceptInterface>(
        nullptr, endpoint("L4tcp127.0.0.1:5000"), endpoint("L4tcp127.0.0.1:6000"), remote.id(),
        quil_zav::protocol::SessionKey{});
  };

  enum class From { A, C };
  struct Case {
    std::string name;
    From from;
    std::function<quil_base::Result<void>(const std::shared_ptr<TunnelContainer>&)> deliver;
    std::string result;
    size_t handled;                       // packages the recorder got
    std::optional<uint32_t> reset_to{};  // to_session_id of the reset the sender gets
  };
  auto sd = [&](SessionData p) {
    return [&, p](const std::shared_ptr<TunnelContainer>& from) { return b.streams->on_session_data(from, p, nullptr); };
  };
  auto ack = [&](uint32_t to, const TestStack& via) {
    TcpAckConnection p{TempSeq(3), IncreaseId(to), 0, via.shared_device(), {}};
    auto iface = iface_of(via);
    return [&, p, iface](const std::shared_ptr<TunnelContainer>& from) {
      return b.streams->on_tcp_ack_connection(from, p, iface);
    };
  };
  const std::string not_found = "NotFound: stream of id not found";
  const std::vector<Case> cases = {
      {"repeated syn reaches the first stream", From::A, sd(syn(7, 42, 80)), "ok", 1},
      {"data by local id", From::A, sd(data(x)), "ok", 1},
      {"data for a local id of another remote's stream", From::C, sd(data(x)), not_found, 0, x},
      {"syn-ack to a connecting stream", From::A, sd(syn_ack(y)), "ok", 1},
      {"syn-ack to another remote's connecting stream", From::C, sd(syn_ack(y, 11)), not_found, 0, 11},
      {"syn-ack to an accepting stream", From::A, sd(syn_ack(x)), "ErrorState: syn ack session data on error state",
       0},
      {"syn-ack without to_session_id", From::A, sd(syn_ack(std::nullopt, 12)), not_found, 0, 12},
      {"data for no stream", From::A, sd(data(x + 100)), not_found, 0, x + 100},
      {"a reset for no stream is not answered", From::A, sd(data(x + 101, SessionData::kReset)), not_found, 0},
      {"syn on a vport nobody listens", From::A, sd(syn(8, 43, 81)), not_found, 0, 43},
      {"tcp ack of the stream's remote", From::A, ack(y, *a), "ok", 1},
      {"tcp ack on a connection of another device", From::A, ack(y, *c), not_found, 0},
      {"tcp ack through another remote's container", From::C, ack(y, *c), not_found, 0},
      {"tcp ack for no stream", From::A, ack(y + 1, *a), not_found, 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto& sender = cs.from == From::A ? a : c;
    const size_t resets_before = resets(sender).size();
    const size_t before = rec->total();
    EXPECT_EQ(error_of(cs.deliver(cs.from == From::A ? from_a : from_c)), cs.result);
    EXPECT_EQ(rec->total() - before, cs.handled);
    if (cs.reset_to) {
      ASSERT_TRUE(eventually([&] { return resets(sender).size() == resets_before + 1; }));
      auto r = resets(sender).back();
      EXPECT_EQ(r.to_session_id, IncreaseId(*cs.reset_to));
      EXPECT_EQ(r.session_id, IncreaseId(0));
      EXPECT_FALSE(r.syn_info);
      EXPECT_EQ(r.stream_pos, 0u);
      EXPECT_EQ(r.ack_stream_pos, 0u);
    } else {
      ASSERT_TRUE(flushed(sender, cs.from == From::A ? from_a : from_c));
      EXPECT_EQ(resets(sender).size(), resets_before);
    }
  }
  EXPECT_EQ(b.streams->statistic(), "StreamCount: 2") << "no stream was created by any of them";

  // The same sequence from another remote is another stream.
  ASSERT_TRUE(b.streams->on_session_data(from_c, syn(7, 42, 80), nullptr));
  auto other = b.streams->stream_of_remote_sequence({c->id(), TempSeq(7)});
  ASSERT_TRUE(other);
  EXPECT_NE(other, accepted);
  EXPECT_EQ(b.streams->statistic(), "StreamCount: 3");
}

// Within one receive batch every data package reaches the stream of its own id and
// remote, whichever stream the package before it reached: another stream of the same
// remote, or none for the same id from another remote (answered with a reset).
TEST_F(ManagerRouting, PackagesOfOneReceiveBatchReachTheStreamOfTheirIdAndRemote) {
  // A recorder of its own for each accepting stream.
  auto per_stream = std::make_shared<std::map<const StreamContainer*, std::shared_ptr<Recorder>>>();
  b.streams->set_accept_builder_factory([per_stream](const StreamContainerPtr& s,
                                                     const std::shared_ptr<TunnelContainer>& t) {
    auto own = std::make_shared<Recorder>();
    (*per_stream)[s.get()] = own;
    return recording_factory(own)(s, t);
  });
  auto listener = b.streams->listen(80).value();
  ASSERT_TRUE(b.streams->on_session_data(from_a, syn(7, 42, 80), nullptr));
  ASSERT_TRUE(b.streams->on_session_data(from_a, syn(8, 43, 80), nullptr));
  const auto s1 = b.streams->stream_of_remote_sequence({a->id(), TempSeq(7)});
  const auto s2 = b.streams->stream_of_remote_sequence({a->id(), TempSeq(8)});
  ASSERT_TRUE(s1 && s2);
  const auto& rec1 = per_stream->at(s1.get());
  const auto& rec2 = per_stream->at(s2.get());
  const size_t before1 = rec1->total(), before2 = rec2->total();
  const uint32_t x1 = s1->local_id().value, x2 = s2->local_id().value;

  enum class From { A, C };
  struct Step {
    From from;
    uint32_t id;
    const std::shared_ptr<Recorder>* reaches;  // none: not found
  };
  const std::vector<Step> steps = {{From::A, x1, &rec1}, {From::A, x2, &rec2}, {From::A, x1, &rec1},
                                   {From::C, x1, nullptr}, {From::A, x1, &rec1}, {From::A, x2, &rec2}};
  std::vector<const std::shared_ptr<Recorder>*> reached;
  {
    const quil_base::async::RecvBatch batch;
    for (size_t i = 0; i < steps.size(); ++i) {
      const size_t at1 = rec1->total(), at2 = rec2->total();
      auto d = data(steps[i].id);
      d.stream_pos = i;
      const auto r = b.streams->on_session_data(steps[i].from == From::A ? from_a : from_c, d, nullptr);
      EXPECT_EQ(error_of(r), steps[i].reaches ? "ok" : "NotFound: stream of id not found") << i;
      reached.push_back(rec1->total() > at1 ? &rec1 : rec2->total() > at2 ? &rec2 : nullptr);
    }
  }
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(reached[i], steps[i].reaches) << i;
  EXPECT_EQ(rec1->total() - before1, 3u);
  EXPECT_EQ(rec2->total() - before2, 2u);
  ASSERT_TRUE(eventually([&] { return resets(c).size() == 1; }));
  EXPECT_EQ(resets(c).back().to_session_id, IncreaseId(x1));
}

// The stream a batch's package reached is held for the packages after it until the batch
// ends, and no longer; the next batch looks it up again.
TEST_F(ManagerRouting, ABatchLetsGoOfTheStreamItReachedWhenItEnds) {
  auto listener = b.streams->listen(80).value();
  ASSERT_TRUE(b.streams->on_session_data(from_a, syn(7, 42, 80), nullptr));
  const auto s = b.streams->stream_of_remote_sequence({a->id(), TempSeq(7)});
  ASSERT_TRUE(s);
  const uint32_t id = s->local_id().value;
  const size_t before = rec->total();
  const long held = s.use_count();
  {
    const quil_base::async::RecvBatch batch;
    ASSERT_EQ(error_of(b.streams->on_session_data(from_a, data(id), nullptr)), "ok");
    EXPECT_EQ(s.use_count(), held + 1) << "held for the rest of the batch";
    ASSERT_EQ(error_of(b.streams->on_session_data(from_a, data(id), nullptr)), "ok");
    EXPECT_EQ(s.use_count(), held + 1) << "no further hold for the next package";
  }
  EXPECT_EQ(s.use_count(), held) << "the batch's end lets go of it";
  {
    const quil_base::async::RecvBatch next;
    ASSERT_EQ(error_of(b.streams->on_session_data(from_a, data(id), nullptr)), "ok");
  }
  EXPECT_EQ(s.use_count(), held);
  EXPECT_EQ(rec->total() - before, 3u);
}

TEST_F(ManagerRouting, TcpSynConnectionsCreateOrFindAcceptingStreams) {
  auto listener = b.streams->listen(80).value();
  TcpSynConnection syn_pkg{TempSeq(21), 0, 80, IncreaseId(77), b->id(), a->shared_device(), std::nullopt, {}};
  syn_pkg.payload.data = bytes("question");
  auto iface = std::make_shared<quil_zav::interface::AcceptInterface>(
      nullptr, endpoint("L4tcp127.0.0.1:5000"), endpoint("L4tcp127.0.0.1:6000"), a->id(),
      quil_zav::protocol::SessionKey{});
  ASSERT_TRUE(b.streams->on_tcp_syn_connection(from_a, syn_pkg, iface));
  auto s = b.streams->stream_of_remote_sequence({a->id(), TempSeq(21)});
  ASSERT_TRUE(s);
  auto queued = next_incoming(b, listener);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->question, bytes("question"));

  // The reverse form needs endpoints; with them it reaches the same stream without an
  // interface.
  EXPECT_EQ(error_of(b.streams->on_tcp_syn_connection(from_a, syn_pkg, DynamicTunnel{})),
            "InvalidInput: tcp syn connection should has reverse endpoints");
  auto reverse = syn_pkg;
  reverse.reverse_endpoint = std::vector<Endpoint>{*a->tcp_endpoint()};
  ASSERT_TRUE(b.streams->on_tcp_syn_connection(from_a, reverse, DynamicTunnel{}));
  {
    std::lock_guard l(rec->mu);
    ASSERT_EQ(rec->tcp_syn.size(), 2u);
    EXPECT_TRUE(rec->tcp_syn[0].second) << "the connection's request comes with its interface";
    EXPECT_FALSE(rec->tcp_syn[1].second) << "the reverse request comes without";
  }
  EXPECT_EQ(b.streams->stream_count(), 1u);

  // Nobody listens on 81: no stream.
  auto unlistened = syn_pkg;
  unlistened.sequence = TempSeq(22);
  unlistened.to_vport = 81;
  EXPECT_EQ(error_of(b.streams->on_tcp_syn_connection(from_a, unlistened, iface)), "NotFound: stream of id not found");
  EXPECT_EQ(b.streams->stream_count(), 1u);
}

// A remote draws the sequence of a stream closed here again for a new stream (its
// container was made again within the same second: sequences start from the clock):
// the SYN from another remote stream id starts a new stream, over SessionData and over
// TCP alike, while a late copy of the old stream's own SYN still finds the closed one.
TEST_F(ManagerRouting, ASynReusingTheSequenceOfAClosedStreamStartsANewOne) {
  auto listener = b.streams->listen(80).value();
  auto close_accepted = [&](TempSeq seq) {
    auto s = b.streams->stream_of_remote_sequence({a->id(), seq});
    EXPECT_TRUE(s);
    if (!s) return StreamContainerPtr{};
    // Dropping the listener's guard may have closed it already.
    (void)s->cancel_connecting_with(quil_base::Error(ErrorCode::Timeout, "test end"));
    EXPECT_TRUE(eventually([&] { return s->phase() == StreamPhase::Closed; }));
    b.streams->remove_stream(s, true);
    return s;
  };

  ASSERT_TRUE(b.streams->on_session_data(from_a, syn(7, 42, 80, bytes("first")), nullptr));
  ASSERT_TRUE(next_incoming(b, listener));
  auto old = close_accepted(TempSeq(7));
  ASSERT_TRUE(old);
  ASSERT_EQ(b.streams->stream_of_remote_sequence({a->id(), TempSeq(7)}), old) << "reserved";

  // A late copy of the old SYN: the closed stream answers, nothing new is queued.
  EXPECT_EQ(error_of(b.streams->on_session_data(from_a, syn(7, 42, 80, bytes("first")), nullptr)),
            "ErrorState: syn session data on error state");
  EXPECT_EQ(b.streams->stream_count(), 0u);

  // The same sequence from another remote stream: a new stream reaches the listener.
  ASSERT_TRUE(b.streams->on_session_data(from_a, syn(7, 43, 80, bytes("second")), nullptr));
  auto fresh = b.streams->stream_of_remote_sequence({a->id(), TempSeq(7)});
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->phase(), StreamPhase::Accepting);
  EXPECT_EQ(fresh->accepted_remote_id(), IncreaseId(43));
  auto queued = next_incoming(b, listener);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->question, bytes("second"));

  // The TCP form of the first package takes the same rule.
  auto iface = std::make_shared<quil_zav::interface::AcceptInterface>(
      nullptr, endpoint("L4tcp127.0.0.1:5000"), endpoint("L4tcp127.0.0.1:6000"), a->id(),
      quil_zav::protocol::SessionKey{});
  TcpSynConnection tcp{TempSeq(30), 0, 80, IncreaseId(90), b->id(), a->shared_device(), std::nullopt, {}};
  ASSERT_TRUE(b.streams->on_tcp_syn_connection(from_a, tcp, iface));
  ASSERT_TRUE(next_incoming(b, listener));
  auto old_tcp = close_accepted(TempSeq(30));
  ASSERT_TRUE(old_tcp);
  tcp.from_session_id = IncreaseId(91);
  ASSERT_TRUE(b.streams->on_tcp_syn_connection(from_a, tcp, iface));
  auto fresh_tcp = b.streams->stream_of_remote_sequence({a->id(), TempSeq(30)});
  ASSERT_TRUE(fresh_tcp);
  EXPECT_NE(fresh_tcp, old_tcp);
  EXPECT_TRUE(next_incoming(b, listener));
}

// A stream opening reaches the listener once. A closed stream leaves the registry (a
// TCP stream's at once, a reserved one after the retain time); its first package, seen
// again whenever and however it comes (a SYN over a tunnel, a TcpSynConnection on a
// connection, the reverse form), opens nothing, while the remote's new streams (a new
// sequence, or a new session id under an old one) are taken, and so is a remote whose
// clock is 5 minutes off. A first package whose send time lies out of the window opens
// nothing either.
TEST_F(ManagerRouting, AStreamOpeningReachesTheListenerOnce) {
  auto listener = b.streams->listen(80).value();
  const uint64_t now = quil_base::base::time::node_time_now();
  constexpr uint64_t kMinute = 60'000'000;
  auto iface_at = [&](uint64_t sent_at) {
    return std::make_shared<quil_zav::interface::AcceptInterface>(
        nullptr, endpoint("L4tcp127.0.0.1:5000"), endpoint("L4tcp127.0.0.1:6000"), a->id(),
        quil_zav::protocol::SessionKey{}, sent_at);
  };
  auto tcp_syn = [&](uint32_t seq, uint32_t from) {
    return TcpSynConnection{TempSeq(seq), 0, 80, IncreaseId(from), b->id(), a->shared_device(), std::nullopt, {}};
  };
  auto syn_at = [&](uint32_t seq, uint32_t session, uint64_t at) {
    SessionData d = syn(seq, session, 80, bytes("q"));
    d.send_time = at;
    return d;
  };
  auto over_udp = [&](uint32_t seq, uint32_t session, uint64_t at) {
    return [&, seq, session, at] { return b.streams->on_session_data(from_a, syn_at(seq, session, at), nullptr); };
  };
  auto over_tcp = [&](uint32_t seq, uint32_t from, uint64_t at) {
    return [&, seq, from, at] { return b.streams->on_tcp_syn_connection(from_a, tcp_syn(seq, from), iface_at(at)); };
  };
  auto reverse = [&](uint32_t seq, uint32_t from) {
    return [&, seq, from] {
      auto p = tcp_syn(seq, from);
      p.reverse_endpoint = std::vector<Endpoint>{*a->tcp_endpoint()};
      return b.streams->on_tcp_syn_connection(from_a, p, DynamicTunnel{});
    };
  };
  struct Case {
    const char* what;
    std::function<quil_base::Result<void>()> deliver;
    // Whether a new stream reaches the listener.
    bool opens;
    std::string result = "ok";
  };
  const std::string seen = "InvalidInput: stream opening refused: seen";
  const std::string stale = "InvalidInput: stream opening refused: stale";
  const Case cases[] = {
      {"a SYN", over_udp(100, 1, now), true},
      {"its copy, the stream gone", over_udp(100, 1, now + 1), false, seen},
      {"its copy with the sequence's TCP form", over_tcp(100, 1, now), false, seen},
      {"a new sequence", over_udp(101, 2, now), true},
      {"the old sequence under a new session id", over_udp(100, 3, now), true},
      {"a TcpSynConnection", over_tcp(200, 4, now), true},
      {"its replay on another connection", over_tcp(200, 4, now), false, seen},
      {"its replay as a reverse request", reverse(200, 4), false, seen},
      {"a reverse request", reverse(300, 5), true},
      {"its copy", reverse(300, 5), false, seen},
      {"a remote clock 5 minutes behind", over_udp(400, 6, now - 5 * kMinute), true},
      {"a remote clock 5 minutes ahead", over_tcp(401, 7, now + 5 * kMinute), true},
      {"a SYN sent 20 minutes ago", over_udp(402, 8, now - 20 * kMinute), false, stale},
      {"a connection whose first box is 20 minutes old", over_tcp(403, 9, now - 20 * kMinute), false, stale},
  };
  for (const auto& c : cases) {
    const size_t before = b.streams->stream_count();
    EXPECT_EQ(error_of(c.deliver()), c.result) << c.what;
    if (!c.opens) {
      EXPECT_EQ(b.streams->stream_count(), before) << c.what;
      continue;
    }
    auto queued = next_incoming(b, listener);
    ASSERT_TRUE(queued) << c.what;
    // The stream closes as a TCP stream does: it leaves the registry at once.
    queued->stream.stream()->on_closed(false);
    EXPECT_EQ(b.streams->stream_count(), 0u) << c.what;
    EXPECT_EQ(b.streams->reserved_count(), std::make_pair(size_t(0), size_t(0))) << c.what;
  }
}

TEST_F(ManagerRouting, AcceptBuilderIsOfferedWhileAccepting) {
  auto listener = b.streams->listen(80).value();
  EXPECT_FALSE(b.streams->accept_stream_builder(a->id(), TempSeq(7)));
  ASSERT_TRUE(b.streams->on_session_data(from_a, syn(7, 42, 80), nullptr));
  auto offered = b.streams->accept_stream_builder(a->id(), TempSeq(7));
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->builder->sequence(), TempSeq(7));
  EXPECT_FALSE(b.streams->accept_stream_builder(c->id(), TempSeq(7))) << "another remote's sequence";
  auto s = b.streams->stream_of_remote_sequence({a->id(), TempSeq(7)});
  ASSERT_TRUE(s->cancel_connecting_with(quil_base::Error(ErrorCode::Failed, "test")));
  EXPECT_FALSE(b.streams->accept_stream_builder(a->id(), TempSeq(7))) << "no longer accepting";

  // The cancelled stream left the registry but stays reserved: late packages meet it
  // Closed instead of creating a new stream or drawing a reset.
  EXPECT_EQ(b.streams->statistic(), "StreamCount: 0");
  EXPECT_EQ(b.streams->reserved_count(), std::make_pair(size_t(1), size_t(1)));
  const size_t resets_before = resets(a).size();
  EXPECT_EQ(error_of(b.streams->on_session_data(from_a, data(s->local_id().value), nullptr)), "ok");
  EXPECT_EQ(error_of(b.streams->on_session_data(from_a, syn(7, 42, 80), nullptr)),
            "ErrorState: syn session data on error state");
  EXPECT_EQ(b.streams->stream_count(), 0u);
  ASSERT_TRUE(flushed(a, from_a));
  EXPECT_EQ(resets(a).size(), resets_before);
}

TEST_F(ManagerRouting, TunnelReleasedBeforeTheStreamIsCreated) {
  auto listener = b.streams->listen(80).value();
  // A container the tunnel manager does not hold.
  auto stray = TunnelContainer::create(std::weak_ptr<qt::TunnelHost>(b.stack.shared()), a->shared_device(), {});
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Error);
  b->manager->release_all();
  EXPECT_EQ(error_of(b.streams->on_session_data(stray, syn(9, 1, 80), nullptr)), "NotFound: stream of id not found");
  EXPECT_EQ(cap.capture().count(" tunnel released, pkg="), 1u);
  EXPECT_EQ(b.streams->stream_count(), 0u);
}

// ---- the reset on the wire ----

TEST(StreamManagerBytes, NoStreamResetLayout) {
  auto p = data(0x2a);
  auto reset = qs::no_stream_reset(p);
  reset.send_time = 0x0102030405060708ull;
  // cmd 64, flags Reset | send_time | to_session_id, stream_pos, ack_pos, session_id 0,
  // send_time, to_session_id 42, empty payload.
  EXPECT_EQ(hex(encode_one(reset)), "40" "5040" "0000000000000000" "0000000000000000" "00000000"
                                    "0102030405060708" "0000002a");
}

TEST(StreamManagerBytes, SynLayout) {
  auto s = syn(7, 42, 80, bytes("hi"));
  s.send_time = 0x1112131415161718ull;
  EXPECT_EQ(hex(encode_one(s)), "40" "0044" "00000000000000000000000000000000" "0000002a" "1112131415161718"
                                "00000007" "0000002a" "0050" "6869");
}

// ---- registry: reserved caches and ids ----

class ManagerRegistry : public ::testing::Test {
 protected:
  void open(StreamConfig config = {}, uint32_t seed = 0) {
    StreamStack::Options o;
    o.stream = config;
    o.id_seed = seed;
    o.stack.recycle = false;
    b = StreamStack::open("reg-b", o);
    peer = std::make_unique<SilentPeer>(SilentPeer::make("reg-peer"));
    container = b->manager->create_container(peer->shared);
  }
  // A stream of the peer registered as accepted (both maps).
  StreamContainerPtr accepted(uint32_t id, uint32_t seq) {
    auto s = StreamContainer::create(b.host, container->container(), 80, IncreaseId(id), TempSeq(seq));
    EXPECT_FALSE(b.streams->register_accepted(s, container));
    return s;
  }

  quil_base::base::ScopedManualClock clock;
  StreamStack b;
  std::unique_ptr<SilentPeer> peer;
  std::optional<TunnelGuard> container;
};

TEST_F(ManagerRegistry, ReservedStreamsStayFindableForTheRetainTime) {
  open();
  auto kept = accepted(11, 101);
  auto dropped = accepted(12, 102);
  EXPECT_EQ(b.streams->statistic(), "StreamCount: 2");
  b.streams->remove_stream(kept, true);
  b.streams->remove_stream(dropped, false);
  EXPECT_EQ(b.streams->statistic(), "StreamCount: 0") << "reserved streams are not counted";
  EXPECT_EQ(b.streams->reserved_count(), std::make_pair(size_t(1), size_t(1)));
  EXPECT_FALSE(b.streams->stream_of_id(IncreaseId(12)));
  EXPECT_FALSE(b.streams->stream_of_remote_sequence({peer->id.id, TempSeq(102)}));

  // Each lookup renews the 60 s.
  for (int i = 0; i < 3; ++i) {
    clock->advance(59s);
    EXPECT_EQ(b.streams->stream_of_id(IncreaseId(11)), kept) << i;
    EXPECT_EQ(b.streams->stream_of_remote_sequence({peer->id.id, TempSeq(101)}), kept) << i;
  }
  // A lookup of another remote neither finds nor renews.
  clock->advance(30s);
  EXPECT_FALSE(b.streams->stream_of_remote_sequence({b->id(), TempSeq(101)}));
  clock->advance(31s);
  EXPECT_FALSE(b.streams->stream_of_id(IncreaseId(11)));
  EXPECT_FALSE(b.streams->stream_of_remote_sequence({peer->id.id, TempSeq(101)}));
  EXPECT_EQ(b.streams->reserved_count(), std::make_pair(size_t(0), size_t(0)));
}

TEST_F(ManagerRegistry, ReservedCachesDropTheLeastRecentlyUsedBeyondTheCap) {
  StreamConfig config;
  config.max_reserved_streams = 2;
  open(config);
  auto s1 = accepted(1, 201), s2 = accepted(2, 202), s3 = accepted(3, 203);
  b.streams->remove_stream(s1, true);
  clock->advance(1s);
  b.streams->remove_stream(s2, true);
  clock->advance(1s);
  // s1 is used again, so s2 is now the least recently used.
  EXPECT_EQ(b.streams->stream_of_id(IncreaseId(1)), s1);
  EXPECT_EQ(b.streams->stream_of_remote_sequence({peer->id.id, TempSeq(201)}), s1);
  b.streams->remove_stream(s3, true);
  EXPECT_EQ(b.streams->reserved_count(), std::make_pair(size_t(2), size_t(2)));
  EXPECT_EQ(b.streams->stream_of_id(IncreaseId(1)), s1);
  EXPECT_FALSE(b.streams->stream_of_id(IncreaseId(2)));
  EXPECT_EQ(b.streams->stream_of_id(IncreaseId(3)), s3);
  EXPECT_FALSE(b.streams->stream_of_remote_sequence({peer->id.id, TempSeq(202)}));
}

TEST_F(ManagerRegistry, RemovalTouchesOnlyTheStreamsOwnEntries) {
  open();
  auto first = accepted(1, 301);
  // Another stream with the same key (a duplicate that lost, or a connecting stream of
  // the same remote that drew the same sequence) and another id.
  auto twin = StreamContainer::create(b.host, container->container(), 80, IncreaseId(2), TempSeq(301));
  b.streams->remove_stream(twin, true);
  EXPECT_EQ(b.streams->stream_of_remote_sequence({peer->id.id, TempSeq(301)}), first);
  EXPECT_EQ(b.streams->stream_of_id(IncreaseId(1)), first);
  EXPECT_EQ(b.streams->reserved_count(), std::make_pair(size_t(0), size_t(0))) << "nothing of the twin was held";
}

// A stream removed with its reservation is found by its id all the way through: the
// reserved entry is in place before the live one is gone from sight, so no package of it
// goes unmatched and no new stream draws its id in between.
TEST_F(ManagerRegistry, AStreamBeingReservedIsFoundThroughoutItsRemoval) {
  open();
  std::atomic<uint32_t> watched{0};
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread watcher([&] {
    while (!stop) {
      const uint32_t id = watched.load();
      if (id != 0 && !b.streams->stream_of_id(IncreaseId(id))) ++misses;
    }
  });
  for (uint32_t id = 1; id <= 2000; ++id) {
    auto s = accepted(id, 1000 + id);
    watched = id;
    b.streams->remove_stream(s, true);
  }
  stop = true;
  watcher.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(b.streams->reserved_count(), std::make_pair(size_t(2000), size_t(2000)));
}

TEST_F(ManagerRegistry, LocalIdsSkipZeroAndIdsInUse) {
  struct Case {
    std::string name;
    uint32_t seed;
    std::vector<uint32_t> live;
    std::vector<uint32_t> reserved;
    std::vector<uint32_t> expect;
  };
  const std::vector<Case> cases = {
      {"counts up from the seed", 0, {}, {}, {1, 2, 3}},
      {"wraps past 0", 0xfffffffe, {}, {}, {0xffffffff, 1, 2}},
      {"skips live and reserved ids", 4, {5, 8}, {6}, {7, 9, 10}},
      {"skips a live id after the wrap", 0xffffffff, {1}, {}, {2, 3}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    open({}, cs.seed);
    uint32_t seq = 1;
    for (auto id : cs.live) accepted(id, seq++);
    for (auto id : cs.reserved) b.streams->remove_stream(accepted(id, seq++), true);
    std::vector<uint32_t> got;
    for (size_t i = 0; i < cs.expect.size(); ++i) got.push_back(b.streams->new_local_id().value);
    EXPECT_EQ(got, cs.expect);
    b.close();
  }
}

TEST_F(ManagerRegistry, DuplicateFirstPackageFindsTheRegisteredStream) {
  open();
  auto rec = std::make_shared<Recorder>();
  b.streams->set_accept_builder_factory(recording_factory(rec));
  auto listener = b.streams->listen(80).value();
  auto s1 = b.streams->accept_stream(*container, 80, TempSeq(5), IncreaseId(50), bytes("one"));
  auto s2 = b.streams->accept_stream(*container, 80, TempSeq(5), IncreaseId(50), bytes("two"));
  ASSERT_TRUE(s1);
  EXPECT_EQ(s2, s1);
  EXPECT_EQ(b.streams->stream_count(), 1u);
  auto q = next_incoming(b, listener);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->question, bytes("one"));
  // The next one queued is another stream's: the duplicate queued nothing.
  auto s3 = b.streams->accept_stream(*container, 80, TempSeq(6), IncreaseId(51), bytes("three"));
  auto q3 = next_incoming(b, listener);
  ASSERT_TRUE(q3);
  EXPECT_EQ(q3->stream.stream(), s3);
  EXPECT_EQ(q3->question, bytes("three"));
}

// ---- connect ----

TEST(StreamConnect, QuestionLongerThanTheLimitFailsBeforeAnything) {
  auto a = StreamStack::open("q-a");
  auto b = StreamStack::open("q-b");
  auto r = a.await(a.streams->connect(80, Bytes(25601, 1), b->params()));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().code(), ErrorCode::Failed);
  EXPECT_EQ(r->error().msg(), "question's length large than 25600");
  EXPECT_FALSE(a->manager->container_of(b->id())) << "no container was created";
  EXPECT_EQ(a.streams->stream_count(), 0u);
  EXPECT_EQ(a.host->sequence_generator().generate().value, 1u) << "no id was drawn";

  // Exactly the limit (and an empty question) goes on to connecting.
  for (size_t len : {size_t(25600), size_t(0)}) {
    auto peer = SilentPeer::make("q-peer-" + std::to_string(len));
    qt::builder::BuildTunnelParams params{peer.id.device.desc, std::nullopt, peer.id.device};
    auto fut = a->spawn(a.streams->connect(80, Bytes(len, 1), params));
    EXPECT_TRUE(eventually([&] { return a.streams->stream_count() == 1; })) << len;
    a.streams->close();
    EXPECT_EQ(fut.wait_for(5s), std::future_status::ready) << len;
  }
}

TEST(StreamConnect, NoEstablishmentWithinTheLimitTimesOutAndIsRemoved) {
  quil_base::base::ScopedManualClock clock;
  auto a = StreamStack::open("timeout-a");
  // A remote that never answers: its device names no endpoint, and A has no SN.
  auto peer = SilentPeer::make("timeout-peer");
  qt::builder::BuildTunnelParams params{peer.id.device.desc, std::nullopt, peer.id.device};
  auto fut = a->spawn(a.streams->connect(80, bytes("q"), params));
  ASSERT_TRUE(eventually([&] { return a.streams->stream_count() == 1; }));
  EXPECT_EQ(a.streams->statistic(), "StreamCount: 1");
  // The limit counts from the stream's connect, which has begun once it is Connecting:
  // only then may the clock move.
  ASSERT_TRUE(eventually([&] {
    auto s = a.streams->stream_of_id(IncreaseId(1));
    return s && s->phase() == StreamPhase::Connecting;
  }));
  ASSERT_TRUE(clock->wait_deadline(5s));
  ASSERT_TRUE(clock->advance_and_wake(4900ms));
  ASSERT_TRUE(clock->wait_deadline(100ms));
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout) << "still inside the 5 s";
  ASSERT_TRUE(clock->advance_and_wake(100ms));
  ASSERT_EQ(fut.wait_for(kEventLimit), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(r.error().msg(), "future has timed out");
  EXPECT_EQ(a.streams->statistic(), "StreamCount: 0") << "a failed connect is removed";
  EXPECT_EQ(a.streams->reserved_count(), std::make_pair(size_t(1), size_t(0))) << "and reserved by its id";
  auto closed = a.streams->stream_of_id(IncreaseId(1));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->phase(), StreamPhase::Closed);
}

// ---- the tunnel container's stream-connect step ----

// A builder in charge of a container whose wait ends when the test opens its gate.
class GateBuilder : public qt::builder::TunnelBuilder {
 public:
  GateBuilder() {
    auto [signal, waiter] = quil_zav::types::WaiterSignal::make();
    signal_.emplace(std::move(signal));
    waiter_.emplace(std::move(waiter));
  }
  TempSeq sequence() const override { return TempSeq(1); }
  qt::builder::TunnelBuilderState state() const override { return qt::builder::TunnelBuilderState::Connecting; }
  asio::awaitable<quil_base::Result<void>> wait_establish() override {
    co_await waiter_->wait();
    if (ok_) co_return quil_base::Result<void>{};
    co_return quil_base::err(ErrorCode::Failed, "builder failed");
  }
  std::string to_string() const override { return "GateBuilder"; }
  quil_base::Result<void> on_ack_proxy(const AckProxy&, const DeviceId&) override { return {}; }
  void open(bool ok) {
    ok_ = ok;
    signal_->signal();
  }

 private:
  std::atomic<bool> ok_{false};
  std::optional<quil_zav::types::WaiterSignal> signal_;
  std::optional<quil_zav::types::Waiter> waiter_;
};

struct RouteSeen {
  std::string kind;  // "Package", "Tcp", "Builder" or the error
  std::shared_ptr<qt::TcpTunnel> tcp{};
};
RouteSeen seen(const quil_base::Result<qs::StreamRoute>& r) {
  if (!r) return {std::string(r.error().code().name()) + ": " + r.error().msg()};
  return std::visit(quil_base::base::Overloaded{
                        [](const qs::StreamRoute::Package&) { return RouteSeen{"Package"}; },
                        [](const qs::StreamRoute::Tcp& t) { return RouteSeen{"Tcp", t.tunnel}; },
                        [](const qs::StreamRoute::Builder& b) { return RouteSeen{b.builder ? "Builder" : "null"}; },
                    },
                    r->value);
}

// The step run on the stack's io thread, its result as seen.
asio::awaitable<RouteSeen> step(std::shared_ptr<TunnelContainer> container, qt::builder::BuildTunnelParams params,
                               StreamContainerPtr stream) {
  auto op = qs::connect_stream(container, std::move(params), std::move(stream));
  auto r = co_await std::move(op);
  co_return seen(r);
}

RouteSeen route_of(StreamStack& s, const std::shared_ptr<TunnelContainer>& container, const TestStack& remote) {
  auto stream = StreamContainer::create(s.host, container, 80, s.streams->new_local_id(), TempSeq(1));
  auto r = s.await(step(container, remote.params(), stream));
  if (!r) return {"no result"};
  return *r;
}

TEST(StreamRouteStep, ActiveContainersGiveTheirTunnel) {
  auto a = StreamStack::open("step-a");
  auto b = StreamStack::open("step-b");
  auto tcp = connect_tcp(a, b);
  ASSERT_TRUE(tcp);
  auto dialled = route_of(a, tcp->from_container.container(), *b);
  EXPECT_EQ(dialled.kind, "Tcp");
  EXPECT_EQ(dialled.tcp, tcp->dialled) << "the tunnel with the remote's port";
  auto accepted = route_of(b, tcp->to_container->container(), *a);
  EXPECT_EQ(accepted.kind, "Tcp");
  EXPECT_EQ(accepted.tcp, tcp->accepted);
  EXPECT_EQ(accepted.tcp->remote().port(), 0) << "the reverse path's tunnel";

  auto c = StreamStack::open("step-c");
  auto udp = connect_udp(c, b);
  ASSERT_TRUE(udp);
  EXPECT_EQ(route_of(c, udp->from_container.container(), *b).kind, "Package");
  EXPECT_TRUE(udp->from_container->state().is_active()) << "an active route leaves the container as it is";
}

TEST(StreamRouteStep, NewBuilderTakesTheContainerAndForgetsTheRemote) {
  auto a = StreamStack::open("step-new-a");
  auto peer = SilentPeer::make("step-new-peer");
  struct Case {
    std::string name;
    std::function<void(TunnelContainer&)> prepare;
  };
  const std::vector<Case> cases = {
      {"connecting without builder", [](TunnelContainer&) {}},
      {"dead", [](TunnelContainer& c) { c.release(); }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto container = TunnelContainer::create(std::weak_ptr<qt::TunnelHost>(a.stack.shared()), peer.shared, {});
    cs.prepare(*container);
    a->device_cache()->add(peer.id.id, peer.id.device);
    auto key = a->keystore().create_key(peer.id.device, true);
    ASSERT_TRUE(key);
    // The remote confirmed the key: a box under it decrypted.
    ASSERT_TRUE(a->keystore().get_key_by_mix_hash(key->key.mix_key.mix_hash(), false, true));
    ASSERT_FALSE(a->keystore().get_key_by_remote(peer.id.id, false)->encrypted.is_unconfirmed());
    EXPECT_EQ(route_of(a, container, *a).kind, "Builder");
    EXPECT_TRUE(container->state().is_connecting());
    EXPECT_EQ(container->builder_kind(), BuilderKind::ConnectStream);
    auto after = a->keystore().get_key_by_remote(peer.id.id, false);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->encrypted.is_unconfirmed()) << "the remote's keys were reset";
    EXPECT_FALSE(a->device_cache()->get_inner(peer.id.id)) << "and its cached device dropped";
    container->release();
  }
}

TEST(StreamRouteStep, ABuilderInChargeIsWaitedFor) {
  auto a = StreamStack::open("step-wait-a");
  auto b = StreamStack::open("step-wait-b");
  struct Case {
    std::string name;
    bool ok;
    bool bring_up;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"its failure is the result", false, false, "Failed: builder failed"},
      {"success without an active container", true, false, "ErrorState: tunnel's dead"},
      {"success with an active container gives its tunnel", true, true, "Package"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto container = a->container_for(*b);
    auto gate = std::make_shared<GateBuilder>();
    ASSERT_TRUE(container->install_stream_builder(BuilderSlot{BuilderKind::ConnectTunnel, gate, nullptr, {}}));
    auto stream = StreamContainer::create(a.host, container.container(), 80, a.streams->new_local_id(), TempSeq(2));
    auto fut = a->spawn(step(container.container(), b->params(), stream));
    a.drain();
    EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout) << "waits for the builder";
    EXPECT_EQ(container->builder(), gate) << "the builder in charge stays";
    if (cs.bring_up) {
      ASSERT_TRUE(connect_udp(a, b));
    }
    gate->open(cs.ok);
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get().kind, cs.expect);
    container->release();
    a->manager->release_all();
  }
}

}  // namespace

}  // namespace stream_manager_test
