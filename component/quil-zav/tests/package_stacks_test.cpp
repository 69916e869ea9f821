// Package streams between two in-process stacks on 127.0.0.1: a stream connected over
// an active UDP tunnel establishes as a package stream and carries a large random
// transfer (its SHA-256, computed by sha256sum over what was sent, equals that of what
// arrived), closes with FIN and FinAck on both sides, leaves "StreamCount: 0", and its
// reserved entries go once the retain time has passed on the manual clock. Then the
// connect stream builder's package action: stacks that publish only UDP endpoints and
// have no tunnel yet, so the builder's SYN brings up the tunnel and the package stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/async/timer.h"
#include "quil_testing/eventually.h"
#include "quil_zav/interface/udp_box.h"
#include "stream_support.h"

namespace package_stacks_test {

namespace {
using quil_testing::eventually;
using quil_testing::kEventLimit;
using namespace stream_test;
using namespace tunnel_test;
namespace stream = quil_zav::stream;
namespace tunnel = quil_zav::tunnel;
using zav_test::Bytes;
using namespace std::chrono_literals;
using quil_zav::stream::package::PackageStream;

// Every segment is a box of its own (encrypted, sent, decrypted, acknowledged): the
// default keeps the suite fast under the sanitizers; QUIL_BIG=1 moves 256 MiB.
size_t transfer_size() {
  const char* big = std::getenv("QUIL_BIG");
  return (big && std::string_view(big) == "1") ? size_t(256) << 20 : size_t(16) << 20;
}

// Reads to the end of the stream: the bytes that came before it, or the error.
asio::awaitable<std::string> read_to_end(StreamGuard g) {
  Bytes buf(4096);
  size_t got = 0;
  for (;;) {
    auto op = g.read_some(std::span<uint8_t>(buf));
    auto r = co_await std::move(op);
    if (!r) co_return "read: " + qs::to_string(r.error());
    if (*r == 0) co_return "eof after " + std::to_string(got);
    got += *r;
  }
}

// `from` connects to vport 80 of `to` with a question, `to` confirms it with an answer;
// both ends check the first bytes of the other and run a package stream. On a manual
// `clock` the clock runs on while the connect finishes.
std::optional<Established> establish(StreamStack& from, StreamStack& to, const StreamListenerGuard& listener,
                                     quil_base::base::ScopedManualClock* clock = nullptr) {
  auto connecting = from.connect_async(to, 80, bytes("question"));
  auto pre = next_incoming(to, listener);
  if (!pre) {
    ADD_FAILURE() << "no stream reached the listener";
    return std::nullopt;
  }
  EXPECT_EQ(pre->question, bytes("question"));
  if (clock) {
    auto confirmed = to->spawn(pre->stream.stream()->confirm(bytes("answer")));
    SettledClock settled{**clock, 10ms, 1000};
    EXPECT_TRUE(settled.wait(confirmed) && confirmed.get().has_value()) << "confirm did not finish";
  } else {
    auto confirmed = confirm(to, pre->stream, bytes("answer"));
    EXPECT_TRUE(confirmed) << confirmed.error().to_string();
  }
  const bool finished = clock ? SettledClock{**clock, 10ms, 1000}.wait(connecting)
                              : connecting.wait_for(10s) == std::future_status::ready;
  if (!finished) {
    ADD_FAILURE() << "connect did not finish";
    return std::nullopt;
  }
  auto guard = connected_with_answer(from, connecting, "answer");
  if (!guard) return std::nullopt;
  for (auto* g : {&*guard, &pre->stream}) {
    auto provider = g->stream()->provider();
    EXPECT_TRUE(provider && std::dynamic_pointer_cast<PackageStream>(provider))
        << (provider ? provider->to_string() : "no provider");
  }
  return Established{std::move(*guard), std::move(pre->stream)};
}

// Both ends close their write direction; each reads the other's end (FIN, answered by
// FinAck), then the guards go: both streams end Closed and leave the managers. On a
// manual `clock` the clock runs on meanwhile (the streams' ticks close them).
void close_both(Established& e, StreamStack& x, StreamStack& y, quil_base::base::ScopedManualClock* clock = nullptr) {
  const auto until = [clock](const std::function<bool()>& done) {
    return clock ? SettledClock{**clock, 10ms, 3000}.until(done) : eventually(done);
  };
  auto px = package_of(e.connector), py = package_of(e.acceptor);
  ASSERT_TRUE(px && py);
  auto end_x = x->spawn(read_to_end(e.connector));
  auto end_y = y->spawn(read_to_end(e.acceptor));
  ASSERT_TRUE(e.connector.shutdown(qs::ShutdownHow::Write));
  ASSERT_TRUE(e.acceptor.shutdown(qs::ShutdownHow::Write));
  const auto ready = [](auto& f) { return [&f] { return f.wait_for(0s) == std::future_status::ready; }; };
  ASSERT_TRUE(until(ready(end_x)));
  ASSERT_TRUE(until(ready(end_y)));
  EXPECT_EQ(end_x.get(), "eof after 0");
  EXPECT_EQ(end_y.get(), "eof after 0");
  // The FinAck of each FIN closed each writer.
  EXPECT_TRUE(until([&] {
    return px->writer().state() == quil_zav::stream::package::WriterState::Closed &&
           py->writer().state() == quil_zav::stream::package::WriterState::Closed;
  }));
  auto cx = e.connector.stream(), cy = e.acceptor.stream();
  e = Established{};
  EXPECT_TRUE(until([&] { return cx->phase() == StreamPhase::Closed && cy->phase() == StreamPhase::Closed; }))
      << to_string(cx->phase()) << " " << to_string(cy->phase());
  EXPECT_TRUE(until([&] { return x.streams->statistic() == "StreamCount: 0"; })) << x.streams->statistic();
  EXPECT_TRUE(until([&] { return y.streams->statistic() == "StreamCount: 0"; })) << y.streams->statistic();
}

// Waits for every future while the transfer moves: a stall (no byte newly confirmed
// for 20 s of real time) fails at once with both streams' figures.
template <class... F>
bool wait_moving(const PackageStream& from, const PackageStream& to, F&... futures) {
  uint64_t last = 0;
  auto last_move = std::chrono::steady_clock::now();
  bool stalled = false;
  // The stall is the bound here; the hour only a hang past every stall check reaches.
  const bool done = eventually(
      [&] {
        if ((... && (futures.wait_for(0s) == std::future_status::ready))) return true;
        const uint64_t now = from.writer().confirmed() + to.writer().confirmed();
        if (now != last) {
          last = now;
          last_move = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_move > 20s) {
          stalled = true;
        }
        return stalled;
      },
      std::chrono::hours(1));
  if (stalled) {
    ADD_FAILURE() << "transfer stalled: " << progress(from, to) << " | back: " << progress(to, from);
    return false;
  }
  return done;
}

// The retain time passes in steps on a manual clock (installed now: it starts at the
// real clock's time), so the tunnels' pings keep up. A wait begun on the real clock
// moves to the manual one when it next looks at the clock, so the caches empty once
// their timers have looked.
void pass_retain_time(StreamStack& x, StreamStack& y) {
  quil_base::base::ScopedManualClock clock;
  ASSERT_TRUE((SettledClock{*clock, 1s}.pass(62s)));
  const auto none = std::make_pair(size_t(0), size_t(0));
  EXPECT_TRUE(eventually([&] { return x.streams->reserved_count() == none; }, kEventLimit));
  EXPECT_TRUE(eventually([&] { return y.streams->reserved_count() == none; }, kEventLimit));
  EXPECT_EQ(x.streams->statistic(), "StreamCount: 0");
  EXPECT_EQ(y.streams->statistic(), "StreamCount: 0");
}

TEST(PackageStacks, UdpTunnelCarriesALargeTransferAndCloses) {
  auto a = StreamStack::open("pkg-stacks-a");
  auto b = StreamStack::open("pkg-stacks-b");
  auto link = connect_udp(a, b);
  ASSERT_TRUE(link);
  auto listener = b.streams->listen(80).value();
  auto e = establish(a, b, listener);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->connector.stream()->provider()->remote_endpoint(), *b->udp_endpoint());

  const auto data = std::make_shared<const Bytes>(random_bytes(transfer_size(), 11));
  const auto back = std::make_shared<const Bytes>(random_bytes(3 * 1024 * 1024 + 17, 12));
  auto sent = a->spawn(send_all(e->connector, data));
  auto sent_back = b->spawn(send_all(e->acceptor, back));
  auto got = b->spawn(receive_hash(e->acceptor, data->size()));
  auto got_back = a->spawn(receive_hash(e->connector, back->size()));
  auto pa = package_of(e->connector), pb = package_of(e->acceptor);
  ASSERT_TRUE(pa && pb);
  ASSERT_TRUE(wait_moving(*pa, *pb, sent, sent_back, got, got_back));
  EXPECT_EQ(sent.get(), "ok");
  EXPECT_EQ(sent_back.get(), "ok");
  EXPECT_EQ(got.get(), sha256sum(*data));
  EXPECT_EQ(got_back.get(), sha256sum(*back));
  EXPECT_EQ(pa->writer().confirmed(), data->size()) << "every byte acknowledged";

  close_both(*e, a, b);
  EXPECT_EQ(a.streams->reserved_count().first, 1u) << "the closed stream stays findable";
  pass_retain_time(a, b);
}

// A connect resumes as soon as its stream is established: one turn of the executor it
// runs on, not a race against its limit that hands back only once the timer's
// cancellation has gone round that executor too (a turn each, milliseconds each while a
// crowd of established streams keeps it busy). The connect runs on an executor the test
// turns by hand, which stands still while the stacks establish the stream.
TEST(PackageStacks, AConnectReturnsWithinATurnOfItsEstablishment) {
  auto a = StreamStack::open("pkg-turn-a");
  auto b = StreamStack::open("pkg-turn-b");
  auto link = connect_udp(a, b);
  ASSERT_TRUE(link);
  auto listener = b.streams->listen(80).value();
  asio::io_context loop;
  auto connecting = asio::co_spawn(loop, a.streams->connect(80, bytes("question"), b->params()), asio::use_future);
  // The connect has sent its SYN once the remote holds the stream: it waits from then on.
  ASSERT_TRUE(eventually([&] {
    (void)loop.poll();
    return b.streams->stream_count() == 1;
  }));
  while (loop.poll() > 0) {
  }
  auto pre = next_incoming(b, listener);
  ASSERT_TRUE(pre);
  auto confirmed = b->spawn(pre->stream.stream()->confirm(bytes("answer")));
  auto ours = a.streams->stream_of_id(quil_zav::IncreaseId(1u));
  ASSERT_TRUE(ours);
  ASSERT_TRUE(eventually([&] { return ours->phase() == StreamPhase::Establish; }));
  ASSERT_EQ(connecting.wait_for(0s), std::future_status::timeout) << "the connect's executor stood still";

  size_t turns = 0;
  while (connecting.wait_for(0s) != std::future_status::ready && loop.run_one_for(kEventLimit) > 0) ++turns;
  ASSERT_EQ(connecting.wait_for(0s), std::future_status::ready);
  EXPECT_LE(turns, 2u) << "turns of the connect's executor between the establishment and the connect's return";
  auto guard = connecting.get();
  ASSERT_TRUE(guard) << guard.error().to_string();
  EXPECT_EQ(guard->stream(), ours);
  EXPECT_EQ(confirmed.wait_for(kEventLimit), std::future_status::ready);
}

// Messages of 8 KiB written 256 bytes at a time (a message built field by field), each
// answered by one byte once it has arrived whole: every message starts on a clear line,
// so only corking merges its writes. The first write of each message leaves at once; the
// writes behind it wait while the task keeps writing and leave as whole segments when it
// yields for the answer: 8 packages a message, where one per write would be 32 (and
// were: 2,091-2,135 for the 64 messages before writes corked, against 538-540).
constexpr size_t kWrite = 256;
constexpr size_t kMessage = 32 * kWrite;

TEST(PackageStacks, ShortWritesInARowLeaveAsWholeSegments) {
  auto a = StreamStack::open("pkg-short-a");
  auto b = StreamStack::open("pkg-short-b");
  auto link = connect_udp(a, b);
  ASSERT_TRUE(link);
  auto listener = b.streams->listen(80).value();
  auto e = establish(a, b, listener);
  ASSERT_TRUE(e);
  constexpr size_t kMessages = 64;
  const auto data = std::make_shared<const Bytes>(random_bytes(kMessages * kMessage, 21));
  auto ask = [](StreamGuard g, std::shared_ptr<const Bytes> d) -> asio::awaitable<std::string> {
    for (size_t m = 0; m < d->size() / kMessage; ++m) {
      for (size_t at = m * kMessage; at < (m + 1) * kMessage; at += kWrite) {
        auto op = g.write_all(std::span<const uint8_t>(*d).subspan(at, kWrite));
        if (auto w = co_await std::move(op); !w) co_return "write: " + qs::to_string(w.error());
      }
      uint8_t answer = 0;
      auto rd = g.read_some(std::span<uint8_t>(&answer, 1));
      if (auto r = co_await std::move(rd); !r || *r != 1 || answer != uint8_t(m))
        co_return "no answer to message " + std::to_string(m);
    }
    co_return "ok";
  };
  auto answer = [](StreamGuard g, size_t total) -> asio::awaitable<std::string> {
    quil_base::crypto::Sha256Hasher hasher;
    Bytes buf(kMessage);
    for (size_t m = 0; m < total / kMessage; ++m) {
      size_t got = 0;
      while (got < kMessage) {
        auto op = g.read_some(std::span<uint8_t>(buf.data() + got, kMessage - got));
        auto r = co_await std::move(op);
        if (!r || *r == 0) co_return "read failed in message " + std::to_string(m);
        got += *r;
      }
      hasher.update(std::span<const uint8_t>(buf));
      const uint8_t a = uint8_t(m);
      auto wr = g.write_all(std::span<const uint8_t>(&a, 1));
      if (auto w = co_await std::move(wr); !w) co_return "write: " + qs::to_string(w.error());
    }
    co_return hasher.finish().to_string();
  };
  auto pa = package_of(e->connector), pb = package_of(e->acceptor);
  ASSERT_TRUE(pa && pb);
  const uint64_t b0 = pb->packages_received();
  auto asked = a->spawn(ask(e->connector, data));
  auto answered = b->spawn(answer(e->acceptor, data->size()));
  ASSERT_TRUE(wait_moving(*pa, *pb, asked, answered));
  EXPECT_EQ(asked.get(), "ok");
  EXPECT_EQ(answered.get(), sha256sum(*data));
  const uint64_t packages = pb->packages_received() - b0;
  constexpr uint64_t M = quil_zav::stream::package::kMss;
  const uint64_t merged = 1 + (kMessage - kWrite + M - 1) / M;
  RecordProperty("packages", int(packages));
  // A tick that ends a cork (it splits a message in two) or a resend now and then on a
  // loaded machine fits within half as many again.
  EXPECT_LE(packages, kMessages * merged * 3 / 2) << kMessages << " messages of " << kMessage / kWrite << " writes";
  close_both(*e, a, b);
}

// Requests of a few bytes and their replies between two stacks on real sockets: each
// reply carries the acknowledgement of its request and each next request that of the
// reply, so each end receives one package per round trip (a bare Ack for each data
// package would make it two). The reader's task is resumed on its stack's io thread
// within the receive batch's hand-over, so no reply waits for a tick either.
// The exchange runs on a manual clock that stands still: no tick, delayed-ack timer or
// estimate interval falls due while it runs, so what the ends send is what the exchange
// itself calls for, however long it takes in real time. Only the packages of the
// opening (the first estimate and its answer, the acknowledgement the first request
// finds owed) come on top of one a round.
TEST(PackageStacks, RequestAndReplyCarryEachOthersAcknowledgement) {
  quil_base::base::ScopedManualClock clock;
  auto a = StreamStack::open("pkg-rr-a");
  auto b = StreamStack::open("pkg-rr-b");
  auto link = connect_udp(a, b);
  ASSERT_TRUE(link);
  auto listener = b.streams->listen(80).value();
  auto e = establish(a, b, listener, &clock);
  ASSERT_TRUE(e);
  auto pa = package_of(e->connector), pb = package_of(e->acceptor);
  ASSERT_TRUE(pa && pb);
  constexpr int kRounds = 300;
  auto ask = [](StreamGuard g, int rounds) -> asio::awaitable<std::string> {
    uint8_t buf[64];
    for (int i = 0; i < rounds; ++i) {
      const uint8_t req[3] = {uint8_t(i), uint8_t(i >> 8), 0x5a};
      auto wr = g.write_all(std::span<const uint8_t>(req, 3));
      auto w = co_await std::move(wr);
      if (!w) co_return "write: " + qs::to_string(w.error());
      size_t got = 0;
      while (got < 3) {
        auto rd = g.read_some(std::span<uint8_t>(buf + got, sizeof buf - got));
        auto r = co_await std::move(rd);
        if (!r || *r == 0) co_return "read failed in round " + std::to_string(i);
        got += *r;
      }
      if (got != 3 || !std::equal(buf, buf + 3, req)) co_return "wrong reply in round " + std::to_string(i);
    }
    co_return "ok";
  };
  auto echoed = b->spawn(echo_reads(e->acceptor));
  const uint64_t a0 = pa->packages_received(), b0 = pb->packages_received();
  auto asked = a.await(ask(e->connector, kRounds), 120000ms);
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, "ok");
  const uint64_t at_a = pa->packages_received() - a0, at_b = pb->packages_received() - b0;
  constexpr uint64_t kOpening = 4;
  EXPECT_GE(at_a, uint64_t(kRounds));
  EXPECT_GE(at_b, uint64_t(kRounds));
  EXPECT_LE(at_a, kRounds + kOpening) << "replies come with bare acks";
  EXPECT_LE(at_b, kRounds + kOpening) << "requests come with bare acks";
  RecordProperty("packages_received_connector", int(at_a));
  RecordProperty("packages_received_acceptor", int(at_b));
  EXPECT_TRUE(eventually([&] { return pa->writer().pending() == 0; })) << "the last reply acknowledged the request";
  // The connector's end stops the echo; then both close.
  ASSERT_TRUE(e->connector.shutdown(qs::ShutdownHow::Write));
  ASSERT_TRUE((SettledClock{*clock, 10ms, 3000}.wait(echoed)));
  EXPECT_EQ(echoed.get(), kRounds);
  close_both(*e, a, b, &clock);
}

// The connector's tunnel dies under an open stream: its pending read fails "tunnel dead"
// at once and its stream leaves the manager. Then the connector's node goes. The
// acceptor's stream is idle and owes nothing, so no read time-out ends it; its tunnel's
// pings go unanswered, and the read, still waiting for the connector's end, fails
// "tunnel dead" once the tunnel's ping time-out has passed on the manual clock (within
// one ping interval more); its manager's count is what it was. (While the connector's
// node is up it answers pings under the key, as a node proving a new path must, so its
// tunnel is not dead to the acceptor then.)
TEST(PackageStacks, PeerGoneEndsBothReadsAndTheCountsReturn) {
  auto a = StreamStack::open("pkg-gone-a");
  auto b = StreamStack::open("pkg-gone-b");
  auto link = connect_udp(a, b);
  ASSERT_TRUE(link);
  auto listener = b.streams->listen(80).value();
  const size_t count_a = a.streams->stream_count(), count_b = b.streams->stream_count();
  auto e = establish(a, b, listener);
  ASSERT_TRUE(e);
  EXPECT_EQ(a.streams->stream_count(), count_a + 1);
  EXPECT_EQ(b.streams->stream_count(), count_b + 1);
  auto pa = package_of(e->connector);
  ASSERT_TRUE(pa);
  auto read_a = a->spawn(read_to_end(e->connector));
  auto read_b = b->spawn(read_to_end(e->acceptor));
  auto udp = std::dynamic_pointer_cast<quil_zav::stream::package::UdpPackageTunnel>(pa->tunnel());
  ASSERT_TRUE(udp);
  udp->tunnel()->reset();
  ASSERT_EQ(read_a.wait_for(kEventLimit), std::future_status::ready) << "a's read still waits on a dead tunnel";
  const std::string why_a = read_a.get();
  EXPECT_NE(why_a.find("tunnel dead"), std::string::npos) << why_a;
  EXPECT_TRUE(eventually([&] { return a.streams->stream_count() == count_a; })) << a.streams->statistic();
  EXPECT_EQ(read_b.wait_for(0s), std::future_status::timeout) << "b's read ended before its time-out";
  e->connector = {};
  a.close();

  quil_base::base::ScopedManualClock clock;
  const auto t0 = clock->mono_now();
  const auto& tunnels = b->tunnel_config();
  const auto bound = tunnels.udp_ping_timeout + tunnels.udp_ping_interval + 1s;
  ASSERT_TRUE((SettledClock{*clock, 1s, int(bound / 1s)}.wait(read_b))) << "b's read never ended";
  const auto took = clock->mono_now() - t0;
  const std::string why_b = read_b.get();
  EXPECT_NE(why_b.find("tunnel dead"), std::string::npos) << why_b;
  EXPECT_GE(took, tunnels.udp_ping_timeout - tunnels.udp_ping_interval) << "before the ping time-out";
  EXPECT_TRUE(eventually([&] { return b.streams->stream_count() == count_b; })) << b.streams->statistic();
}

// The connector's tunnel dies under an idle stream and its stream goes with it, but its
// node stays up and makes no new tunnel of its own: it still answers the acceptor's
// tunnel pings under the key (a node proving a new path must), so the acceptor's tunnel
// stays up. The acceptor's keep-alive reaches the node (the first one only proves the
// path again), the node answers that it has no such stream on the tunnel it came by, and
// the acceptor's read fails "stream reset by remote" within two keep-alive intervals on
// the manual clock, long before any ping time-out; its manager's count is what it was.
TEST(PackageStacks, StreamOfAPeerThatDroppedItsTunnelButStaysUpEndsOnItsReset) {
  auto a = StreamStack::open("pkg-dropped-a");
  auto b = StreamStack::open("pkg-dropped-b");
  auto link = connect_udp(a, b);
  ASSERT_TRUE(link);
  auto listener = b.streams->listen(80).value();
  const size_t count_a = a.streams->stream_count(), count_b = b.streams->stream_count();
  auto e = establish(a, b, listener);
  ASSERT_TRUE(e);
  auto pa = package_of(e->connector);
  ASSERT_TRUE(pa);
  auto read_a = a->spawn(read_to_end(e->connector));
  auto read_b = b->spawn(read_to_end(e->acceptor));
  auto udp = std::dynamic_pointer_cast<quil_zav::stream::package::UdpPackageTunnel>(pa->tunnel());
  ASSERT_TRUE(udp);
  udp->tunnel()->reset();
  ASSERT_EQ(read_a.wait_for(kEventLimit), std::future_status::ready) << "a's read still waits on a dead tunnel";
  EXPECT_NE(read_a.get().find("tunnel dead"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return a.streams->stream_count() == count_a; })) << a.streams->statistic();
  e->connector = {};

  quil_base::base::ScopedManualClock clock;
  const auto t0 = clock->mono_now();
  const auto& cfg = b.streams->host()->config();
  // The first keep-alive meets an endpoint a no longer holds proven: a pings it back and
  // drops the box; the next one is answered.
  const auto bound = 2 * cfg.keep_alive_interval + 2s;
  ASSERT_TRUE((SettledClock{*clock, 100ms, int(bound / 100ms)}.wait(read_b)))
      << "b's read did not end within two keep-alive intervals";
  const std::string why_b = read_b.get();
  EXPECT_NE(why_b.find("stream reset by remote"), std::string::npos) << why_b;
  EXPECT_LT(clock->mono_now() - t0, b->tunnel_config().udp_ping_timeout) << "it ended by the ping time-out";
  EXPECT_TRUE(eventually([&] { return b.streams->stream_count() == count_b; })) << b.streams->statistic();
}

// B gives up on its container for A, as a stream's write break or connect time-out makes
// it do (the container Dead, its tunnels reset), while A's tunnel to B is still up and A
// knows nothing of it. First a stranger sends B a copy of a box under A's key (all a
// capture gives it) from an address of its own: B pings that address, nobody there
// holds the key, and the container stays dead. Then A's next stream goes over its
// tunnel: B proves A's endpoint with a ping, A answers under the session key, and the
// container is back with a tunnel at that endpoint, so the stream connects without A
// having to wait out a time-out first.
TEST(PackageStacks, AContainerGivenUpComesBackWhenItsRemoteProvesItsTunnel) {
  quil_base::base::ScopedManualClock clock;
  auto a = StreamStack::open("pkg-back-a");
  auto b = StreamStack::open("pkg-back-b");
  auto link = connect_udp(a, b);
  ASSERT_TRUE(link && link->to_container);
  auto listener = b.streams->listen(80).value();
  auto first = establish(a, b, listener, &clock);
  ASSERT_TRUE(first);
  auto& b_container = *link->to_container;
  const auto before = b_container->state();
  ASSERT_TRUE(before.is_active());
  ASSERT_TRUE(b_container->mark_dead(before.remote_timestamp, std::numeric_limits<uint64_t>::max()));
  ASSERT_TRUE(b_container->state().is_dead());
  EXPECT_TRUE(link->tunnel->state().is_active()) << "A's tunnel";

  {
    auto key = a->keystore().get_key_by_remote(b->id(), false);
    ASSERT_TRUE(key);
    quil_zav::protocol::PackageBox copy(b->id(), key->key);
    quil_zav::protocol::SessionData keep_alive;
    keep_alive.flags = quil_zav::protocol::SessionData::kAck;
    keep_alive.session_id = quil_zav::IncreaseId(uint32_t(1));
    copy.push(keep_alive);
    Bytes datagram(2048);
    auto rest = quil_zav::interface::encode_udp_box(copy, datagram);
    ASSERT_TRUE(rest);
    datagram.resize(datagram.size() - rest->size());
    asio::io_context io;
    asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto b_at = b->udp_endpoint();
    ASSERT_TRUE(b_at);
    stranger.send_to(asio::buffer(datagram),
                     asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), b_at->addr().port()));
    ASSERT_TRUE(eventually([&] { return stranger.available() > 0; })) << "B did not ping the copy's address";
    ASSERT_TRUE((SettledClock{*clock, 10ms, 100}.pass(1s)));
    EXPECT_TRUE(b_container->state().is_dead()) << "a copy from a stranger's address brought the container back";
  }

  const auto t0 = clock->mono_now();
  auto second = establish(a, b, listener, &clock);
  ASSERT_TRUE(second) << "A's stream over its tunnel to B did not connect";
  EXPECT_TRUE(b_container->state().is_active()) << b_container->state().to_string();
  EXPECT_LT(clock->mono_now() - t0, a.streams->host()->config().stream_connect_timeout) << "it waited out a time-out";
}

// One end's stack forgets an idle stream (it leaves its manager without a trace) and
// sends nothing, as a peer that does nothing on an idle stream. The other end's
// keep-alive reaches it, it answers that it has no such stream, and the other end's read
// fails "stream reset by remote" within one keep-alive interval on the manual clock,
// while the tunnel stays up; that end's manager count is what it was. The answer names
// the forgetting end's own id (all a package of the stream tells it), so the other end
// finds its stream by the remote's id, whether or not the two ends drew the same one,
// and whether it accepted the stream or connected it.
TEST(PackageStacks, StreamTheRemoteNoLongerHasEndsOnItsReset) {
  struct Case {
    const char* name;
    uint32_t a_seed, b_seed;
    bool connector_forgets;
  };
  for (const Case& c : {Case{"the same ids at both ends", 0, 0, true}, Case{"ids of their own", 1000, 5000, true},
                        Case{"ids of their own, the acceptor forgets", 1000, 5000, false}}) {
    SCOPED_TRACE(c.name);
    quil_base::base::ScopedManualClock clock;
    StreamStack::Options a_options, b_options;
    a_options.id_seed = c.a_seed;
    b_options.id_seed = c.b_seed;
    // The forgetting end sends no keep-alive of its own.
    (c.connector_forgets ? a_options : b_options).stream.keep_alive_interval = 0ms;
    auto a = StreamStack::open("pkg-forgot-a", a_options);
    auto b = StreamStack::open("pkg-forgot-b", b_options);
    auto link = connect_udp(a, b);
    ASSERT_TRUE(link);
    auto listener = b.streams->listen(80).value();
    StreamStack& keeper = c.connector_forgets ? b : a;
    StreamStack& forgetter = c.connector_forgets ? a : b;
    const size_t count_kept = keeper.streams->stream_count();
    auto e = establish(a, b, listener, &clock);
    ASSERT_TRUE(e);
    auto& kept = c.connector_forgets ? e->acceptor : e->connector;
    auto& forgot = c.connector_forgets ? e->connector : e->acceptor;
    auto read_kept = keeper->spawn(read_to_end(kept));
    ASSERT_TRUE((SettledClock{*clock, 10ms, 100}.pass(1s)));
    forgetter.streams->remove_stream(forgot.stream(), false);
    const auto t0 = clock->mono_now();
    const auto interval = keeper.streams->host()->config().keep_alive_interval;
    ASSERT_TRUE((SettledClock{*clock, 100ms, int((interval + 1s) / 100ms)}.wait(read_kept)))
        << "the kept end's read never ended";
    const std::string why = read_kept.get();
    EXPECT_NE(why.find("stream reset by remote"), std::string::npos) << why;
    EXPECT_GE(clock->mono_now() - t0, interval - 1s);
    EXPECT_TRUE(link->tunnel->state().is_active());
    EXPECT_TRUE(eventually([&] { return keeper.streams->stream_count() == count_kept; }))
        << keeper.streams->statistic();
  }
}

// A wall clock stepped an hour ahead, then two hours back, under a live UDP tunnel with
// a package stream on it: after each step the clock runs on past two ping intervals,
// the tunnel stays active on both sides (its keys and its idle time are monotonic) and
// the stream still carries bytes both ways.
TEST(PackageStacks, WallClockStepsKillNeitherTheUdpTunnelNorItsStream) {
  quil_base::base::ScopedManualClock clock;
  auto a = StreamStack::open("pkg-wall-a");
  auto b = StreamStack::open("pkg-wall-b");
  auto link = connect_udp(a, b);
  ASSERT_TRUE(link);
  auto listener = b.streams->listen(80).value();
  auto e = establish(a, b, listener, &clock);
  ASSERT_TRUE(e);
  const auto interval = a->tunnel_config().udp_ping_interval;
  uint64_t seed = 20;
  for (const auto step : {1h, -2h}) {
    SCOPED_TRACE(step.count());
    clock->set_wall(clock->wall_now() + step);
    // 1 s steps: the pings and their answers keep up with the clock.
    ASSERT_TRUE((SettledClock{*clock, 1s}.pass(2 * interval + 5s)));
    EXPECT_TRUE(link->tunnel->state().is_active()) << "A's tunnel";
    EXPECT_TRUE(link->from_container->state().is_active());
    EXPECT_TRUE((*link->to_container)->state().is_active());
    const auto there = std::make_shared<const Bytes>(random_bytes(64 * 1024 + 3, ++seed));
    const auto back = std::make_shared<const Bytes>(random_bytes(32 * 1024 + 5, ++seed));
    auto sent = a->spawn(send_all(e->connector, there));
    auto sent_back = b->spawn(send_all(e->acceptor, back));
    auto got = b->spawn(receive_hash(e->acceptor, there->size()));
    auto got_back = a->spawn(receive_hash(e->connector, back->size()));
    SettledClock settled{*clock, 10ms, 6000};
    ASSERT_TRUE(settled.wait(got) && settled.wait(got_back)) << "the stream stalled";
    ASSERT_TRUE(settled.wait(sent) && settled.wait(sent_back));
    EXPECT_EQ(sent.get(), "ok");
    EXPECT_EQ(sent_back.get(), "ok");
    EXPECT_EQ(got.get(), sha256sum(*there));
    EXPECT_EQ(got_back.get(), sha256sum(*back));
  }
}

// No tunnel, UDP endpoints only: the connect stream builder's package action sends the
// SYN in the first box, the remote's SYN|ACK establishes a package stream, and bytes
// cross both ways.
// The connector writes its first window the moment its connect returns, while the
// acceptor may still be turning its accepting stream into a package stream: that
// window is kept and handed over, so it arrives without a resend time-out, far within
// the initial RTO. Many new streams, since each opens the race anew (the acceptor is
// often established before the window's second package arrives).
TEST(PackageStacks, ANewStreamsFirstWindowArrivesWithoutAResendTimeOut) {
  auto a = StreamStack::open("pkg-first-a");
  auto b = StreamStack::open("pkg-first-b");
  auto link = connect_udp(a, b);
  ASSERT_TRUE(link);
  auto listener = b.streams->listen(80).value();
  constexpr size_t kWindow = 12 * 1024;
  const auto rto = std::chrono::microseconds(qs::StreamConfig{}.cc.init_rto.count());
  struct Written {
    std::string result;
    StreamGuard guard;
    quil_base::async::MonoTime started{};
  };
  auto connect_and_write = [](std::shared_ptr<qs::StreamManager> streams, quil_zav::tunnel::builder::BuildTunnelParams params,
                              std::shared_ptr<const Bytes> data) -> asio::awaitable<Written> {
    auto op = streams->connect(80, bytes("question"), std::move(params));
    auto g = co_await std::move(op);
    if (!g) co_return Written{"connect: " + g.error().to_string(), {}, {}};
    Written w{"", std::move(*g), quil_base::async::mono_now()};
    auto wr = w.guard.write_all(std::span<const uint8_t>(*data));
    auto r = co_await std::move(wr);
    w.result = r ? "ok" : "write: " + qs::to_string(r.error());
    co_return w;
  };
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto data = std::make_shared<const Bytes>(random_bytes(kWindow, 100 + round));
    auto written = a->spawn(connect_and_write(a.streams, b->params(), data));
    auto pre = next_incoming(b, listener);
    ASSERT_TRUE(pre);
    auto received = b->spawn(receive_hash(pre->stream, kWindow));
    ASSERT_TRUE(confirm(b, pre->stream, bytes("answer")));
    ASSERT_EQ(written.wait_for(30s), std::future_status::ready);
    auto w = written.get();
    ASSERT_EQ(w.result, "ok");
    ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
    const auto took = quil_base::async::mono_now() - w.started;
    EXPECT_EQ(received.get(), sha256sum(*data));
    auto pa = package_of(w.guard);
    ASSERT_TRUE(pa);
    const auto stats = pa->writer().stats();
    // A clean loopback loses nothing: a time-out or a block judged lost means the
    // acceptor threw data away. (A resend alone is no such sign: on a loaded machine an
    // acknowledgement late by a few round trips draws a tail probe.)
    EXPECT_EQ(stats.timeouts, 0u) << stats.timeout_us << " us within";
    // (No bound on the time it took: the counts above show no resend time-out, and a
    // loaded machine stretches real time.)
    EXPECT_EQ(stats.fast_lost + stats.overdue_lost, 0u)
        << stats.resent << " resent, " << stats.probes << " probes, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST(PackageStacks, BuilderPackageActionEstablishesAPackageStream) {
  StreamStack::Options options;
  options.stack.endpoints = {"L4udp127.0.0.1:0"};
  auto a = StreamStack::open("pkg-builder-a", options);
  auto b = StreamStack::open("pkg-builder-b", options);
  auto listener = b.streams->listen(80).value();
  auto e = establish(a, b, listener);
  ASSERT_TRUE(e);
  const auto ab = std::make_shared<const Bytes>(random_bytes(1 << 20, 21));
  const auto ba = std::make_shared<const Bytes>(random_bytes(1 << 20, 22));
  auto s1 = a->spawn(send_all(e->connector, ab));
  auto s2 = b->spawn(send_all(e->acceptor, ba));
  auto r1 = b->spawn(receive_hash(e->acceptor, ab->size()));
  auto r2 = a->spawn(receive_hash(e->connector, ba->size()));
  auto pa = package_of(e->connector), pb = package_of(e->acceptor);
  ASSERT_TRUE(pa && pb);
  ASSERT_TRUE(wait_moving(*pa, *pb, s1, s2, r1, r2));
  EXPECT_EQ(s1.get(), "ok");
  EXPECT_EQ(s2.get(), "ok");
  EXPECT_EQ(r1.get(), sha256sum(*ab));
  EXPECT_EQ(r2.get(), sha256sum(*ba));
  close_both(*e, a, b);
}

}  // namespace

}  // namespace package_stacks_test
