// Streams between two in-process stacks on the paths where the stream builders do the
// work: each side announces a UDP relay towards it (partitioned by the test) and a TCP
// port, so a test decides what can reach what.
//  - SN call: A reaches nothing of B's; the SN (a fake on loopback) carries A's first box
//    with the SYN inside to B, B connects back to A's listener, and the stream comes up
//    over that connection.
//  - PN: neither side reaches the other; the tunnel comes up through the relaying fake
//    PN and the stream runs over it.
//  - reverse: A's only tunnel is one B dialled, and A cannot dial B's TCP: A asks B to
//    connect back, and the stream runs over B's new connection.
// Every path moves 1 MB each way (SHA-256 of what was sent, by sha256sum, equals that of
// what arrived). Time is the manual clock, stepped while the test waits on a result.
#include <gtest/gtest.h>

#include <cstdlib>

// First: its helpers name `eventually` before fake_sn.h brings a second one.
#include "quil_testing/eventually.h"
#include "stream_support.h"
//
#include "builder_support.h"
#include "fake_pn.h"
#include "fake_sn.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/guard.h"
#include "quil_zav/stream/listener.h"
#include "quil_zav/tunnel/tcp.h"
#include "lo_capture.h"
#include "quil_testing/command.h"
#include "stream_connect_support.h"
#include "quil_zav/stream/package/common.h"
#include "quil_zav/stream/package/read.h"
#include "quil_zav/stream/package/stream.h"
#include "quil_zav/stream/package/write.h"

#include <future>
#include <thread>

namespace stream_paths_test {

namespace {

using namespace tunnel_test;
namespace stream = quil_zav::stream;
using iface_test::Identity;
using iface_test::LoCapture;
using quil_base::Result;
using quil_testing::eventually;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using tunnel_test::eventually;
using zav_test::endpoint;
using zav_test::secp_key;
using namespace std::chrono_literals;
using builder_test::StreamRouteSide;
using connect_stream_test::SettledClock;
using connect_stream_test::exchange_both_ways;
using iface_test::FakePn;
using iface_test::FakeSn;
namespace qs = quil_zav::stream;
using quil_base::log::Level;

constexpr size_t kTransfer = size_t(1) << 20;

// Room for the build on a loaded machine: the manual clock moves only while the test
// waits, so this bounds steps, not real time.
qs::StreamConfig path_config(qs::StreamConfig c = {}) {
  c.stream_connect_timeout = std::chrono::milliseconds(20000);
  return c;
}

using quil_zav::stream::package::PackageStream;

std::shared_ptr<PackageStream> package_of(const qs::StreamGuard& g) {
  return std::dynamic_pointer_cast<PackageStream>(g.stream()->provider());
}

// What a package stream's writer and its peer's reader show, for a stall's message.
std::string progress(const PackageStream& from, const PackageStream& to) {
  const auto& w = from.writer();
  return "confirmed:" + std::to_string(w.confirmed()) + " on_air:" + std::to_string(w.on_air()) +
         " cwnd:" + std::to_string(w.cwnd()) + " pending:" + std::to_string(w.pending()) +
         " srtt_us:" + std::to_string(w.srtt().count()) + " rto_us:" + std::to_string(w.rto().count()) +
         " peer_end:" + std::to_string(to.reader()->contiguous_end()) +
         " peer_readable:" + std::to_string(to.reader()->readable());
}

struct Established {
  qs::StreamGuard connector;
  qs::StreamGuard acceptor;
};

// B runs as one of ours and as an end that does what the rules promise and no more.
class StreamPaths : public ::testing::TestWithParam<tunnel_test::PeerKind> {
 protected:
  void SetUp() override {
    sn = FakeSn::start(sn_id);
  }
  // Opens both sides (A announcing its own TCP listener when `a_tcp`), puts the SN in
  // both SN caches, B online at it and listening on vport 80.
  void open(bool a_tcp) {
    a.open("paths-a", 31, a_tcp, path_config());
    if (GetParam() == tunnel_test::PeerKind::PromisedOnly)
      b.open("paths-b", 32, false, path_config(stream_test::promised_only_streams()), tunnel_test::promised_only());
    else
      b.open("paths-b", 32, false, path_config());
    for (auto* s : {&a, &b}) s->use_sn(sn_id.id, sn->device());
    auto set = b.sn->ping({sn->device()});
    ASSERT_TRUE(step.until([&] { return set->is_online(); })) << "B online at the SN";
    auto l = b.streams->listen(80);
    ASSERT_TRUE(l) << l.error().to_string();
    listener.emplace(std::move(*l));
  }
  void TearDown() override {
    if (HasFailure() || std::getenv("PATHS_LOG"))
      for (const auto& e : logs.capture().entries())
        if (e.target.find("builder") != std::string::npos || e.target.find("stream") != std::string::npos)
          std::cerr << e.target << ": " << e.message.substr(0, 300) << "\n";
    listener.reset();
    a.close();
    b.close();
    if (pn) pn->stop();
  }

  // A connects to B's vport 80 with the SN list `sns`; B confirms what reaches its
  // listener. The error of whichever side failed.
  quil_base::Result<Established> connect(std::vector<DeviceId> sns) {
    auto connecting = a.stack->spawn(a.streams->connect(80, connect_stream_test::bytes("question"), b.params(sns)));
    auto incoming = b.stack->spawn((*listener)->next_pre_accepted());
    if (!step.wait(incoming)) {
      if (connecting.wait_for(0s) == std::future_status::ready) {
        auto r = connecting.get();
        if (!r) return std::unexpected(r.error());
      }
      return quil_base::err(quil_base::ErrorCode::Timeout, "no stream reached the listener");
    }
    auto pre = incoming.get();
    if (!pre) return quil_base::err(quil_base::ErrorCode::Failed, "listener ended");
    EXPECT_EQ(pre->question, connect_stream_test::bytes("question"));
    auto confirmed = b.stack->spawn(pre->stream.stream()->confirm(connect_stream_test::bytes("answer")));
    if (!step.wait(connecting)) return quil_base::err(quil_base::ErrorCode::Timeout, "connect did not finish");
    auto guard = connecting.get();
    if (!guard) return std::unexpected(guard.error());
    if (!step.wait(confirmed)) return quil_base::err(quil_base::ErrorCode::Timeout, "confirm did not finish");
    if (auto c = confirmed.get(); !c) return std::unexpected(c.error());
    return Established{std::move(*guard), std::move(pre->stream)};
  }

  // The answer B confirmed with comes first on A's side, then 1 MB each way; then
  // both ends close and neither manager keeps a stream.
  void move_data_and_close(Established& e) {
    auto r = exchange_both_ways(*a.stack, e.connector, *b.stack, e.acceptor, kTransfer, "answer", &step);
    EXPECT_TRUE(r.empty()) << r;
    close_both(e);
  }

  // The same over package streams, with the clock stepped (each step once the process is
  // quiet) while either writer gets bytes confirmed: a stall (nothing newly confirmed on
  // either side for 20 s of the clock, a third of the write break time) shuts both
  // streams down at once and fails with both writers' figures, rather than waiting out
  // the transfer's limits.
  void move_package_data_and_close(Established& e) {
    auto pa = package_of(e.connector), pb = package_of(e.acceptor);
    ASSERT_TRUE(pa && pb) << "not package streams";
    auto done = std::async(std::launch::async, [&] {
      return exchange_both_ways(*a.stack, e.connector, *b.stack, e.acceptor, kTransfer, "answer", nullptr);
    });
    uint64_t last = 0;
    auto last_move = clock->mono_now();
    std::string stalled;
    const bool ended = step.until([&] {
      if (done.wait_for(0s) == std::future_status::ready) return true;
      const uint64_t now = pa->writer().confirmed() + pb->writer().confirmed();
      if (now != last) {
        last = now;
        last_move = clock->mono_now();
      } else if (stalled.empty() && clock->mono_now() - last_move > 20s) {
        stalled = "A " + progress(*pa, *pb) + " | B " + progress(*pb, *pa);
        (void)e.connector.shutdown(qs::ShutdownHow::Both);
        (void)e.acceptor.shutdown(qs::ShutdownHow::Both);
      }
      return false;
    });
    ASSERT_TRUE(ended && done.wait_for(quil_testing::kEventLimit) == std::future_status::ready) << "the transfer never ended";
    const std::string r = done.get();
    ASSERT_TRUE(stalled.empty()) << "package stream transfer stalled over the relay: " << stalled << " (" << r << ")";
    EXPECT_TRUE(r.empty()) << r;
    close_both(e);
  }

  // Both ends close; neither manager keeps a stream.
  void close_both(Established& e) {
    auto cs = e.connector.stream(), as = e.acceptor.stream();
    e = Established{};
    EXPECT_TRUE(step.until([&] { return cs->phase() == qs::StreamPhase::Closed && as->phase() == qs::StreamPhase::Closed; }))
        << qs::to_string(cs->phase()) << " " << qs::to_string(as->phase());
    EXPECT_TRUE(step.until([&] { return a.streams->statistic() == "StreamCount: 0"; })) << a.streams->statistic();
    EXPECT_TRUE(step.until([&] { return b.streams->statistic() == "StreamCount: 0"; })) << b.streams->statistic();
  }

  quil_base::base::ScopedManualClock clock;
  SettledClock step{*clock, 10ms, 100000};
  quil_base::log::ScopedCapture logs{Level::Debug};
  Identity sn_id = Identity::make("paths-sn", secp_key());
  std::shared_ptr<FakeSn> sn;
  std::shared_ptr<FakePn> pn;
  StreamRouteSide a, b;
  std::optional<qs::StreamListenerGuard> listener;
};

TEST_P(StreamPaths, SnCallCarriesTheSynAndBConnectsBackOverTcp) {
  open(true);
  // Nothing of A's reaches B; B reaches A only on A's TCP listener.
  a.inbound->partition(true);
  b.inbound->partition(true);
  auto e = connect({sn_id.id});
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_GE(b.sn->handed.load(), 1) << "the SN relayed A's call to B";
  EXPECT_EQ(b.inbound->stats(true).sent + a.inbound->stats(true).sent, 0u) << "nothing passed the relays";
  // The stream runs on the connection B opened to A's listener.
  auto pa = e->connector.stream()->provider();
  auto pb = e->acceptor.stream()->provider();
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->local_endpoint().port(), a.stack->tcp_endpoint()->port()) << pa->to_string();
  EXPECT_EQ(pb->remote_endpoint().port(), a.stack->tcp_endpoint()->port()) << pb->to_string();
  EXPECT_EQ(pa->remote_endpoint().port(), pb->local_endpoint().port());
  move_data_and_close(*e);
}

TEST_P(StreamPaths, ProxiedTunnelThroughThePnCarriesTheStream) {
  open(false);
  a.inbound->partition(true);
  b.inbound->partition(true);
  auto pn_id = Identity::make("paths-pn", secp_key());
  pn = FakePn::start(pn_id, true);
  for (auto* s : {&a, &b}) ASSERT_TRUE(s->use_pn(pn->device()));
  a.seam->active = {pn_id.id};
  b.seam->passive = {pn_id.id};

  auto connecting = a.stack->spawn(a.streams->connect(80, connect_stream_test::bytes("question"), b.params({sn_id.id})));
  auto incoming = b.stack->spawn((*listener)->next_pre_accepted());
  ASSERT_TRUE(step.wait(incoming)) << "no stream reached the listener";
  auto pre = incoming.get();
  ASSERT_TRUE(pre);
  auto confirmed = b.stack->spawn(pre->stream.stream()->confirm(connect_stream_test::bytes("answer")));
  // The tunnel both sides hold is the proxied one, through the PN's relay.
  ASSERT_TRUE(step.until([&] {
    auto x = a.default_of(*b.stack), y = b.default_of(*a.stack);
    return x && y;
  }));
  auto ta = a.default_of(*b.stack), tb = b.default_of(*a.stack);
  EXPECT_EQ(ta->proxy(), qt::ProxyType::active(pn_id.id)) << ta->to_string();
  EXPECT_EQ(tb->proxy(), qt::ProxyType::passive(pn_id.id)) << tb->to_string();
  auto link = pn->link(a.stack->id(), b.stack->id());
  ASSERT_TRUE(link);
  EXPECT_EQ(ta->remote().port(), link->port());
  // A's package action got B's SYN|ACK through the relay and runs a package stream.
  ASSERT_TRUE(step.wait(connecting));
  auto guard = connecting.get();
  ASSERT_TRUE(guard) << guard.error().to_string();
  ASSERT_TRUE(step.wait(confirmed));
  ASSERT_TRUE(confirmed.get());
  const uint64_t from_a = link->forwarded_from(a.stack->id()), from_b = link->forwarded_from(b.stack->id());
  Established e{std::move(*guard), std::move(pre->stream)};
  move_package_data_and_close(e);
  // The bytes went through the relay both ways (the relay counts datagrams, each
  // carrying at most one segment), and nothing passed directly.
  const uint64_t segments = kTransfer / quil_zav::stream::package::kMss;
  EXPECT_GE(link->forwarded_from(a.stack->id()), from_a + segments);
  EXPECT_GE(link->forwarded_from(b.stack->id()), from_b + segments);
  EXPECT_EQ(a.inbound->stats(true).sent + b.inbound->stats(true).sent, 0u);
}

TEST_P(StreamPaths, WithoutATcpPathToBTheStreamRunsOnTheConnectionBOpensBack) {
  open(true);
  // What A knows of B: a UDP relay and a TCP relay, both dropping everything.
  sim_link::TcpRelay b_tcp(b.stack->tcp_endpoint()->port());
  b_tcp.partition(true);
  b.inbound->partition(true);
  const Device b_dropped = builder_test::announced(
      *b.stack, {endpoint("L4udp127.0.0.1:" + std::to_string(b.inbound->a_port())),
                 endpoint("L4tcp127.0.0.1:" + std::to_string(b_tcp.port()))});
  // The one tunnel: B dialled A's listener, so A holds only the accepted end.
  auto bc = b.stack->container_for(*a.stack);
  auto created = bc->create_tunnel_as<qt::TcpTunnel>(b.stack->tcp_pair_to(*a.stack), qt::ProxyType::none());
  ASSERT_TRUE(created) << created.error().to_string();
  auto dialled = created->first;
  ASSERT_TRUE(dialled->connect());
  std::optional<TunnelGuard> ac;
  ASSERT_TRUE(step.until([&] {
    ac = a.stack->manager->container_of(b.stack->id());
    return bc->state().is_active() && ac && (*ac)->state().is_active();
  }));
  ASSERT_EQ(a.default_of(*b.stack)->remote().port(), 0) << "A's end was accepted";

  auto connecting = a.stack->spawn(
      a.streams->connect(80, connect_stream_test::bytes("question"), {b_dropped.desc, std::nullopt, b_dropped}));
  auto incoming = b.stack->spawn((*listener)->next_pre_accepted());
  ASSERT_TRUE(step.wait(incoming));
  auto pre = incoming.get();
  ASSERT_TRUE(pre);
  auto confirmed = b.stack->spawn(pre->stream.stream()->confirm(connect_stream_test::bytes("answer")));
  ASSERT_TRUE(step.wait(connecting));
  auto guard = connecting.get();
  ASSERT_TRUE(guard) << guard.error().to_string();
  ASSERT_TRUE(step.wait(confirmed));
  ASSERT_TRUE(confirmed.get());
  EXPECT_EQ(b_tcp.accepted() + b.inbound->stats(true).sent, 0u) << "A never reached B";

  // B's new connection to A's listener carries the stream, not the tunnel's.
  auto pa = guard->stream()->provider();
  auto pb = pre->stream.stream()->provider();
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->local_endpoint().port(), a.stack->tcp_endpoint()->port());
  EXPECT_EQ(pa->remote_endpoint().port(), pb->local_endpoint().port());
  auto tunnel_iface = dialled->current_interface();
  ASSERT_TRUE(tunnel_iface);
  EXPECT_NE(pb->local_endpoint().port(), tunnel_iface->local().port()) << pb->to_string();
  Established e{std::move(*guard), std::move(pre->stream)};
  move_data_and_close(e);
  ac.reset();
}

// ---- nothing leaves before the confirm, on the wire ----

// What crossed in a capture: per packet with a payload the protocol, ports and payload
// length, as scapy reads the file (an independent parser).
struct Sent {
  std::string proto;
  uint16_t sport = 0, dport = 0;
  size_t len = 0;
};
std::vector<Sent> payload_packets(const iface_test::LoCapture& cap) {
  const std::string script = std::string(QUIL_PYTHON) +
                             " -c \"import sys\n"
                             "from scapy.all import rdpcap, UDP, TCP\n"
                             "for p in rdpcap(sys.argv[1]):\n"
                             "  for k in (UDP, TCP):\n"
                             "    if k in p and len(bytes(p[k].payload)) > 0:\n"
                             "      print(k.__name__, p[k].sport, p[k].dport, len(bytes(p[k].payload)))\" " +
                             (cap.dir() / "lo.pcap").string();
  std::vector<Sent> out;
  auto text = quil_testing::command_output(script);
  if (!text) return out;
  std::istringstream lines(*text);
  Sent x;
  while (lines >> x.proto >> x.sport >> x.dport >> x.len) out.push_back(x);
  return out;
}

// B listens; A opens one stream over its UDP tunnel (SYN in a SessionData) and one over
// its TCP tunnel's path (a new connection with a TcpSynConnection). Until B confirms,
// nothing with a payload leaves B's UDP port or its TCP listener's port; after the
// confirm the SYN|ACK and the TcpAckConnection do, and both streams come up. The manual
// clock stands still, so no timer of either side sends anything meanwhile.
INSTANTIATE_TEST_SUITE_P(Peers, StreamPaths,
                         ::testing::Values(tunnel_test::PeerKind::Ours, tunnel_test::PeerKind::PromisedOnly),
                         [](const ::testing::TestParamInfo<tunnel_test::PeerKind>& i) {
                           return tunnel_test::peer_kind_name(i.param);
                         });

TEST(StreamPathsCapture, TheAcceptingSideSendsNoAnswerBeforeTheConfirm) {
  if (auto why = iface_test::LoCapture::unavailable()) GTEST_SKIP() << *why;
  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture logs{Level::Debug};
  struct DumpOnFailure {
    quil_base::log::ScopedCapture& logs;
    ~DumpOnFailure() {
      if (::testing::Test::HasFailure())
        for (const auto& e : logs.capture().entries())
          if (e.target.find("builder") != std::string::npos || e.target.find("stream") != std::string::npos)
            std::cerr << e.target << ": " << e.message.substr(0, 300) << "\n";
    }
  } dump{logs};
  auto a = stream_test::StreamStack::open("cap-a"), b = stream_test::StreamStack::open("cap-b");
  auto udp = stream_test::connect_udp(a, b);
  ASSERT_TRUE(udp);
  auto l = b.streams->listen(80);
  ASSERT_TRUE(l);
  const uint16_t b_udp = b->udp_endpoint()->port(), b_tcp = b->tcp_endpoint()->port();
  // Both ways of B's UDP port and TCP listener.
  const std::string filter = "(udp port " + std::to_string(b_udp) + ") or (tcp port " + std::to_string(b_tcp) + ")";
  auto from_b = [&](const Sent& p) { return p.sport == (p.proto == "UDP" ? b_udp : b_tcp); };

  auto via_udp = a.connect_async(b, 80, connect_stream_test::bytes("u"));
  auto first = stream_test::next_incoming(b, *l);
  ASSERT_TRUE(first);
  // Now a TCP tunnel too: the next stream dials B for a connection of its own.
  auto tcp = stream_test::connect_tcp(a, b);
  ASSERT_TRUE(tcp);

  std::optional<iface_test::LoCapture> before(std::in_place, filter);
  ASSERT_TRUE(before->ready()) << before->log_text();
  auto via_tcp = a.connect_async(b, 80, connect_stream_test::bytes("t"));
  auto second = stream_test::next_incoming(b, *l);
  ASSERT_TRUE(second);
  // A resends its SYN: B drops each for the missing confirm, and answers nothing.
  const auto dropped = [&] { return logs.capture().count(" ingore syn session data for not confirmed", Level::Debug); };
  const size_t dropped_before = dropped();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock_test::advance_when_waited(*clock, 100ms)) << "resend " << i;
  ASSERT_TRUE(clock_test::eventually([&] { return dropped() >= dropped_before + 3; })) << dropped();
  // A's SYNs are answered by nothing of B's, on either path (the TCP handshake itself
  // carries no payload).
  before->stop();
  size_t syns_udp = 0, syns_tcp = 0;
  for (const auto& p : payload_packets(*before)) {
    if (from_b(p))
      ADD_FAILURE() << "before the confirm B sent " << p.proto << " from " << p.sport << ", " << p.len << " bytes";
    else
      (p.proto == "UDP" ? syns_udp : syns_tcp)++;
  }
  // The capture saw A's side: the SYN resends on UDP, the TcpSynConnection on TCP.
  EXPECT_GE(syns_udp, 1u);
  EXPECT_GE(syns_tcp, 1u);
  before.reset();
  EXPECT_EQ(via_udp.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(via_tcp.wait_for(0s), std::future_status::timeout);

  iface_test::LoCapture after(filter);
  ASSERT_TRUE(after.ready());
  const stream_test::StreamGuard* by_question[2] = {nullptr, nullptr};
  for (auto* pre : {&*first, &*second}) by_question[pre->question == connect_stream_test::bytes("t")] = &pre->stream;
  ASSERT_TRUE(by_question[0] && by_question[1]);
  std::vector<std::future<quil_base::Result<void>>> confirmed;
  for (auto* g : by_question) confirmed.push_back(b->spawn(g->stream()->confirm(connect_stream_test::bytes("ok"))));
  // The package stream's acks go on its tick: the clock moves again.
  SettledClock step{*clock, 10ms, 2000};
  ASSERT_TRUE(step.wait(via_udp));
  ASSERT_TRUE(step.wait(via_tcp));
  for (auto& c : confirmed) {
    ASSERT_TRUE(step.wait(c));
    EXPECT_TRUE(c.get());
  }
  auto su = via_udp.get(), st = via_tcp.get();
  ASSERT_TRUE(su) << su.error().to_string();
  ASSERT_TRUE(st) << st.error().to_string();
  after.stop();
  size_t udp_out = 0, tcp_out = 0;
  for (const auto& p : payload_packets(after))
    if (from_b(p)) (p.proto == "UDP" ? udp_out : tcp_out)++;
  EXPECT_GE(udp_out, 1u) << "the SYN|ACK";
  EXPECT_GE(tcp_out, 1u) << "the TcpAckConnection";
  EXPECT_EQ(st->stream()->provider()->remote_endpoint().port(), b_tcp) << "the TCP stream's own connection";
}

}  // namespace

}  // namespace stream_paths_test
