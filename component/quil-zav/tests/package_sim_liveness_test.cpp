// Package streams that lose their peer, in the virtual-time simulator with the shipped
// stream configuration and tunnels that keep themselves alive with pings as kept UDP
// tunnels do: a partition longer than the break time breaks the writer with "write
// break" 60 s after the last package it heard (the resends backing off meanwhile), and
// the reader on the other end either with "read break" 60 s after its last one, when it
// held bytes behind a hole, or with "tunnel dead" once its tunnel's pings time out; a
// dead tunnel ends the stream on the next tick, failing the blocked write and the pending
// read, with one send error in the log; a reader whose sender went away with its FIN lost
// ends with its tunnel; an idle stream lives for an hour whether or not its ends send
// keep-alives (an end built to send nothing on an idle stream among them), and a
// partition ends such a stream by its tunnel's ping time-out; a 10 s partition costs
// nothing but time, every byte arrives exact.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_zav/stream/package/read.h"
#include "quil_zav/stream/package/stream.h"
#include "quil_zav/tunnel/config.h"
#include "quil_zav/stream/package/write.h"
#include "sim_net.h"

namespace package_sim_liveness_test {

namespace {
using namespace std::chrono_literals;
using sim_net::LinkFaults;
using sim_net::Nanos;
using sim_net::Net;
using ::testing::HasSubstr;

constexpr auto kTick = 10ms;
constexpr auto kBreak = 60s;
// The shipped keep-alive of a kept UDP tunnel.
const Nanos kPingInterval = quil_zav::tunnel::TunnelConfig{}.udp_ping_interval;
const Nanos kPingTimeout = quil_zav::tunnel::TunnelConfig{}.udp_ping_timeout;

// A link of `rate` bytes per second each way, 25 ms one way, a queue of 16 KiB.
LinkFaults link_of(uint64_t rate) {
  return LinkFaults{.delay = 25ms, .rate = rate, .queue_limit = 16 << 10};
}

// The shipped stream configuration, with a fixed seed for BBR's draw of its first
// ProbeBw phase: the same run every time for the same seed.
quil_zav::stream::StreamConfig shipped(uint64_t seed) {
  quil_zav::stream::StreamConfig config;
  if (auto* bbr = std::get_if<quil_zav::cc::BbrConfig>(&config.cc.variant)) bbr->rng_seed = seed;
  return config;
}

// The same for an end that sends nothing on an idle stream, as a peer built only to
// the package stream's rules: no keep-alive of ours.
quil_zav::stream::StreamConfig silent(uint64_t seed) {
  auto config = shipped(seed);
  config.keep_alive_interval = 0ms;
  return config;
}

// One package stream from a to b: a bulk writer at a (`total` bytes, 0 for endless), a
// checking reader at b, and a reader at a that waits for what b never sends.
struct Scene {
  Net net;
  int a = net.add_end("a");
  int b = net.add_end("b");
  LinkFaults faults;
  sim_net::StreamPair pair;
  std::shared_ptr<sim_net::BulkWriter> writer;
  std::shared_ptr<sim_net::PatternReader> reader, back;

  Scene(uint64_t rate, uint64_t total, bool close_at_end = true, uint64_t seed = 5) : faults(link_of(rate)) {
    net.connect(a, b, faults, faults, uint32_t(seed));
    pair = sim_net::StreamPair::open(net, a, b, 0, shipped(seed));
    writer = std::make_shared<sim_net::BulkWriter>(pair.a, 7, total, close_at_end);
    reader = std::make_shared<sim_net::PatternReader>(pair.b, 7, /*close_at_end=*/true);
    back = std::make_shared<sim_net::PatternReader>(pair.a, 9);
    writer->start();
    reader->start();
    back->start();
  }
  // Every datagram from `from` to `to` is lost from now on (or the link is whole again).
  void cut(int from, int to, bool on) {
    LinkFaults f = faults;
    if (on) f.loss = 1.0;
    net.set_faults(from, to, f);
  }
  void partition(bool on) {
    cut(a, b, on);
    cut(b, a, on);
  }
  // Runs until `done` or `limit` of virtual time from now.
  bool run(const std::function<bool()>& done, Nanos limit) { return net.run_until(done, net.now() + limit); }
  void run_for(Nanos d) { net.run_until(net.now() + d); }
};

std::string ms(Nanos d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms"; }

// The break came within two ticks after the break time since `last`.
void expect_break_after(Nanos broke, Nanos last) {
  EXPECT_GT(broke - last, Nanos(kBreak)) << "broke at " << ms(broke) << ", last heard at " << ms(last);
  EXPECT_LE(broke - last, Nanos(kBreak + 2 * kTick)) << "broke at " << ms(broke) << ", last heard at " << ms(last);
}

// The end's tunnel died of its ping time-out, counted from `last` (when the peer was
// last heard on it), within one keep-alive pass, and the stream ended on its next tick.
void expect_tunnel_death_after(const sim_net::SimStream& s, Nanos last) {
  const auto& r = s.report();
  ASSERT_EQ(r.breaks, std::vector<std::string>{"tunnel dead"});
  ASSERT_TRUE(s.tunnel().died_at()) << "the tunnel was killed, not timed out";
  const Nanos died = *s.tunnel().died_at();
  EXPECT_GT(died - last, kPingTimeout) << "died at " << ms(died) << ", last heard at " << ms(last);
  EXPECT_LE(died - last, kPingTimeout + kPingInterval) << "died at " << ms(died) << ", last heard at " << ms(last);
  EXPECT_LE(r.break_times[0] - died, Nanos(kTick)) << "broke at " << ms(r.break_times[0]) << ", died at " << ms(died);
}

// A long partition under a blocked bulk writer: the writer breaks "write break" 60 s
// after the last package it heard, although it kept resending; its resends back off (the
// gaps between them grow to the RTO cap and never shrink). The reader at b breaks "read
// break" 60 s after the last package it got when it holds bytes behind a hole (the
// writer owes it the hole), else it ends with its tunnel ("tunnel dead", by the ping
// time-out). Both ends end, and nothing waits for ever. Over sixteen seeds (of the link
// and of BBR's draw), each one fixed run.
class LongPartition : public ::testing::TestWithParam<uint64_t> {};

TEST_P(LongPartition, BreaksWriterAndReaderAtTheBreakTime) {
  Scene r(8000, 0, /*close_at_end=*/true, GetParam());
  r.run_for(10s);
  ASSERT_GT(r.reader->bytes(), 20'000u) << "the transfer runs before the partition";
  const Nanos cut_at = r.net.elapsed();
  r.partition(true);
  // What was on its way when the cut came has arrived or is lost: what b holds now it
  // holds until the end.
  r.run_for(1s);
  const bool owed = r.pair.b->stream().reader()->owes();
  const Nanos limit = kPingTimeout + kPingInterval + 1s;
  const bool both = r.run([&] { return !r.pair.a->report().breaks.empty() && !r.pair.b->report().breaks.empty(); },
                          limit);
  ASSERT_TRUE(both) << "a breaks " << r.pair.a->report().breaks.size() << ", b breaks "
                    << r.pair.b->report().breaks.size() << " within " << ms(limit) << " of partition";
  r.run_for(1ms);  // the woken writers and readers run
  const auto& ra = r.pair.a->report();
  const auto& rb = r.pair.b->report();
  ASSERT_EQ(ra.breaks, std::vector<std::string>{"write break"});
  expect_break_after(ra.break_times[0], ra.last_received_at);
  const std::string b_reason = owed ? "read break" : "tunnel dead";
  if (owed) {
    ASSERT_EQ(rb.breaks, std::vector<std::string>{"read break"});
    expect_break_after(rb.break_times[0], rb.last_received_at);
  } else {
    expect_tunnel_death_after(*r.pair.b, rb.last_received_at);
  }
  ASSERT_TRUE(r.writer->error());
  EXPECT_THAT(*r.writer->error(), HasSubstr("write closed"));
  ASSERT_TRUE(r.reader->error());
  EXPECT_THAT(*r.reader->error(), HasSubstr(b_reason));
  ASSERT_TRUE(r.back->error()) << "a's pending read ended with the break";
  EXPECT_THAT(*r.back->error(), HasSubstr("stream broken"));

  // The resends into the partition: instants at which data sent before left again (new
  // data the pacer held from before the cut may still leave after it), each with at most
  // the time-out window, not the controller's.
  std::vector<Nanos> resends;
  std::vector<uint64_t> bytes;
  uint64_t sent_end = 0;
  for (const auto& s : ra.sends) {
    const bool again = s.stream_pos < sent_end;
    sent_end = std::max(sent_end, s.stream_pos + s.len);
    if (!again || s.at <= cut_at || s.at > ra.break_times[0]) continue;
    if (resends.empty() || resends.back() != s.at) {
      resends.push_back(s.at);
      bytes.push_back(0);
    }
    bytes.back() += s.len;
  }
  for (size_t i = 0; i < bytes.size(); ++i)
    EXPECT_LE(bytes[i], quil_zav::stream::package::PackageWriter::kTimeoutWindow)
        << "resend " << i << " at " << ms(resends[i]);
  ASSERT_GE(resends.size(), 4u) << "the writer kept resending";
  const auto cap = std::chrono::duration_cast<Nanos>(
      quil_zav::stream::package::PackageWriter::max_rto(quil_zav::stream::StreamConfig{}));
  Nanos widest{};
  for (size_t i = 1; i < resends.size(); ++i) {
    const Nanos gap = resends[i] - resends[i - 1];
    const Nanos before = i > 1 ? resends[i - 1] - resends[i - 2] : Nanos{};
    EXPECT_GE(gap + Nanos(kTick), before) << "resend gap " << i << " shrank: " << ms(before) << " then " << ms(gap);
    EXPECT_LE(gap, cap + 2 * Nanos(kTick)) << "resend gap " << i << " beyond the RTO cap";
    widest = std::max(widest, gap);
  }
  EXPECT_GE(widest, cap) << "the RTO backed off to its cap";

  // Both ends have ended: no ticks, nothing sent any more.
  const auto sent_a = ra.packages_sent, sent_b = rb.packages_sent;
  r.run_for(30s);
  EXPECT_TRUE(ra.ended);
  EXPECT_TRUE(rb.ended);
  EXPECT_EQ(ra.packages_sent, sent_a);
  EXPECT_EQ(rb.packages_sent, sent_b);
}

INSTANTIATE_TEST_SUITE_P(PackageSimLiveness, LongPartition, ::testing::Range<uint64_t>(1, 17));

// a's tunnel dies while its writer is blocked on a full queue and its reader waits: the
// next tick ends the stream "tunnel dead", the write fails "write closed", the read fails
// "tunnel dead", and the send error is logged at most once; nothing is sent after.
TEST(PackageSimLiveness, DeadTunnelFailsTheWriteAndTheReadOnTheNextTick) {
  quil_base::log::ScopedCapture log(quil_base::log::Level::Info);
  Scene r(100'000, 0);
  r.run_for(3s);
  ASSERT_GT(r.reader->bytes(), 100'000u);
  ASSERT_FALSE(r.writer->error());
  ASSERT_FALSE(r.back->error());
  Nanos killed_at{};
  r.net.after(0ns, r.a, [&] {
    killed_at = r.net.elapsed();
    r.pair.a->tunnel().kill();
  });
  ASSERT_TRUE(r.run([&] { return !r.pair.a->report().breaks.empty(); }, 5s)) << "no break after the tunnel died";
  const auto& ra = r.pair.a->report();
  EXPECT_EQ(ra.breaks, std::vector<std::string>{"tunnel dead"});
  EXPECT_LE(ra.break_times[0] - killed_at, Nanos(kTick)) << "broke " << ms(ra.break_times[0] - killed_at) << " late";
  r.run_for(1ms);  // the woken reader and writer run
  ASSERT_TRUE(r.writer->error()) << "the blocked write still waits";
  EXPECT_THAT(*r.writer->error(), HasSubstr("write closed"));
  ASSERT_TRUE(r.back->error()) << "the pending read still waits";
  EXPECT_THAT(*r.back->error(), HasSubstr("tunnel dead"));

  const uint64_t sent = ra.packages_sent;
  r.run_for(10s);
  EXPECT_TRUE(ra.ended);
  EXPECT_EQ(ra.packages_sent, sent);
  EXPECT_LE(log.capture().count("stream send_package err="), 1u);
  EXPECT_EQ(log.capture().count(r.pair.a->stream().to_string() + " break for"), 1u);
}

// The sender writes, its FIN is lost and it goes away (its tunnel dies, it sends nothing
// more): the reader, which has every byte but not the end, owes nothing to wait for and
// is not broken by the read break time; its tunnel's pings go unanswered and the stream
// ends "tunnel dead" by the ping time-out.
TEST(PackageSimLiveness, ReaderWhoseSenderLeftWithoutFinEndsWithItsTunnel) {
  constexpr uint64_t kBytes = 64 << 10;
  Scene r(100'000, kBytes, /*close_at_end=*/false);
  ASSERT_TRUE(r.run([&] { return r.reader->bytes() == kBytes; }, 10s));
  r.cut(r.a, r.b, true);
  auto closed = r.pair.a->stream().close([] {});
  ASSERT_FALSE(closed) << "the FIN waits for its acknowledgement";
  r.run_for(1s);
  r.net.after(0ns, r.a, [&] { r.pair.a->tunnel().kill(); });
  ASSERT_TRUE(r.run([&] { return !r.pair.b->report().breaks.empty(); }, kPingTimeout + kPingInterval + 1s))
      << "the reader never ended";
  r.run_for(1ms);  // the woken reader runs
  const auto& rb = r.pair.b->report();
  expect_tunnel_death_after(*r.pair.b, rb.last_received_at);
  ASSERT_TRUE(r.reader->error());
  EXPECT_THAT(*r.reader->error(), HasSubstr("tunnel dead"));
  EXPECT_FALSE(r.reader->at_end());
  EXPECT_EQ(r.reader->bytes(), kBytes);
  EXPECT_FALSE(r.reader->mismatch());
  r.run_for(1s);
  EXPECT_TRUE(rb.ended);
}

// A sender that starts a run of packages and goes silent before it delivers its start:
// a bulk writer at a whose block at 3 x 1292 is lost, then a is cut off from b. b holds
// the blocks after the hole and owes them to its user; with nothing more arriving, b
// breaks "read break" 60 s after the last package it got, long before its tunnel's ping
// time-out. Its own end sends no keep-alive, so nothing of the rule depends on one.
TEST(PackageSimLiveness, ReaderOwedAHoleBreaksAtTheReadBreakTime) {
  using quil_zav::stream::package::kMss;
  Net net;
  const int a = net.add_end("a"), b = net.add_end("b");
  const auto faults = link_of(100'000);
  net.connect(a, b, faults, faults, 11);
  auto pair = sim_net::StreamPair::open(net, a, b, 0, shipped(3), silent(3));
  constexpr uint64_t kHole = 3 * kMss;
  pair.a->tunnel().lose = [](const quil_zav::protocol::SessionData& p) {
    return p.stream_pos == kHole && !p.payload.data.empty();
  };
  auto writer = std::make_shared<sim_net::BulkWriter>(pair.a, 7, 10 * kMss, false);
  auto reader = std::make_shared<sim_net::PatternReader>(pair.b, 7);
  writer->start();
  reader->start();
  ASSERT_TRUE(net.run_until([&] { return pair.b->stream().reader()->queued_out_of_order() == 6 * kMss; },
                            net.now() + 5s));
  ASSERT_TRUE(pair.b->stream().reader()->owes());
  LinkFaults cut = faults;
  cut.loss = 1.0;
  net.set_faults(a, b, cut);
  ASSERT_TRUE(net.run_until([&] { return !pair.b->report().breaks.empty(); }, net.now() + 120s))
      << "b never broke; it owes " << pair.b->stream().reader()->queued_out_of_order() << " bytes, last heard at "
      << ms(pair.b->report().last_received_at);
  net.run_for(1ms);
  const auto& rb = pair.b->report();
  EXPECT_EQ(rb.breaks, std::vector<std::string>{"read break"});
  expect_break_after(rb.break_times[0], rb.last_received_at);
  EXPECT_FALSE(pair.b->tunnel().dead()) << "the read break came before the tunnel's ping time-out";
  EXPECT_EQ(reader->bytes(), kHole);
  ASSERT_TRUE(reader->error());
  EXPECT_THAT(*reader->error(), HasSubstr("read break"));
}

// An idle stream between ends of which none, one or both send keep-alives: for an hour
// of simulated time nobody writes, and neither end breaks; the tunnels' pings keep the
// tunnels alive. An end without keep-alive sends nothing at all on the stream meanwhile;
// one with it sends a bare Ack now and then, not one per tick. Then the stream still
// carries bytes both ways.
TEST(PackageSimLiveness, IdleStreamLivesAnHourWithOrWithoutKeepAlives) {
  struct Case {
    const char* name;
    bool a_keeps_alive, b_keeps_alive;
  };
  for (const auto& c : {Case{"both keep alive", true, true}, Case{"b sends nothing", true, false},
                        Case{"neither sends anything", false, false}}) {
    SCOPED_TRACE(c.name);
    constexpr uint64_t kBytes = 5000;
    Net net;
    const int a = net.add_end("a"), b = net.add_end("b");
    const auto faults = link_of(100'000);
    net.connect(a, b, faults, faults, 21);
    auto pair = sim_net::StreamPair::open(net, a, b, 0, c.a_keeps_alive ? shipped(6) : silent(6),
                                          c.b_keeps_alive ? shipped(6) : silent(6));
    auto at_b = std::make_shared<sim_net::PatternReader>(pair.b, 3);
    auto at_a = std::make_shared<sim_net::PatternReader>(pair.a, 4);
    at_b->start();
    at_a->start();
    net.run_for(1s);  // the first acknowledgements
    const uint64_t sent_a = pair.a->report().packages_sent, sent_b = pair.b->report().packages_sent;
    net.run_for(1h);
    for (auto* s : {pair.a.get(), pair.b.get()}) {
      EXPECT_TRUE(s->report().breaks.empty()) << s->report().breaks.front();
      EXPECT_FALSE(s->tunnel().dead());
    }
    const uint64_t idle_a = pair.a->report().packages_sent - sent_a;
    const uint64_t idle_b = pair.b->report().packages_sent - sent_b;
    // A keep-alive every 15 s is 240 an hour.
    EXPECT_EQ(idle_a == 0, !c.a_keeps_alive) << idle_a << " packages from a";
    EXPECT_EQ(idle_b == 0, !c.b_keeps_alive) << idle_b << " packages from b";
    EXPECT_LE(idle_a, 300u);
    EXPECT_LE(idle_b, 300u);
    auto to_b = std::make_shared<sim_net::BulkWriter>(pair.a, 3, kBytes, false);
    auto to_a = std::make_shared<sim_net::BulkWriter>(pair.b, 4, kBytes, false);
    to_b->start();
    to_a->start();
    ASSERT_TRUE(net.run_until([&] { return at_b->bytes() == kBytes && at_a->bytes() == kBytes; }, net.now() + 10s));
    EXPECT_FALSE(at_b->mismatch());
    EXPECT_FALSE(at_a->mismatch());
  }
}

// An idle stream whose ends send nothing (as a peer built to the stream's rules), cut
// off for good after ten minutes: each end's tunnel pings go unanswered, the tunnel dies
// of its ping time-out, and the stream ends "tunnel dead" on the next tick, failing the
// pending read; no end waits for ever.
TEST(PackageSimLiveness, PartitionEndsAnIdleStreamByItsTunnel) {
  Net net;
  const int a = net.add_end("a"), b = net.add_end("b");
  const auto faults = link_of(100'000);
  net.connect(a, b, faults, faults, 31);
  auto pair = sim_net::StreamPair::open(net, a, b, 0, silent(8), silent(8));
  auto at_b = std::make_shared<sim_net::PatternReader>(pair.b, 3);
  auto at_a = std::make_shared<sim_net::PatternReader>(pair.a, 4);
  at_b->start();
  at_a->start();
  net.run_for(10min);
  ASSERT_TRUE(pair.a->report().breaks.empty());
  ASSERT_TRUE(pair.b->report().breaks.empty());
  LinkFaults cut = faults;
  cut.loss = 1.0;
  net.set_faults(a, b, cut);
  net.set_faults(b, a, cut);
  const Nanos cut_at = net.elapsed();
  ASSERT_TRUE(net.run_until([&] { return !pair.a->report().breaks.empty() && !pair.b->report().breaks.empty(); },
                            net.now() + kPingTimeout + kPingInterval + 1s))
      << "an end still waits " << ms(net.elapsed() - cut_at) << " after the cut";
  net.run_for(1ms);
  for (auto* s : {pair.a.get(), pair.b.get()}) {
    SCOPED_TRACE(net.end_name(s->end()));
    ASSERT_EQ(s->report().breaks, std::vector<std::string>{"tunnel dead"});
    ASSERT_TRUE(s->tunnel().died_at());
    // The pings answered before the cut kept the tunnel alive until it: it dies within
    // one pass after the ping time-out past the cut.
    EXPECT_GT(*s->tunnel().died_at() - cut_at, kPingTimeout - kPingInterval);
    EXPECT_LE(*s->tunnel().died_at() - cut_at, kPingTimeout + kPingInterval);
    EXPECT_LE(s->report().break_times[0] - *s->tunnel().died_at(), Nanos(kTick));
    EXPECT_GT(s->tunnel().pings_sent(), 0u);
  }
  ASSERT_TRUE(at_a->error());
  EXPECT_THAT(*at_a->error(), HasSubstr("tunnel dead"));
  ASSERT_TRUE(at_b->error());
  EXPECT_THAT(*at_b->error(), HasSubstr("tunnel dead"));
}

// A 10 s partition in the middle of a 2 MiB transfer: the stream waits it out, every
// byte arrives exact, both ends close without a break.
TEST(PackageSimLiveness, TenSecondPartitionLosesNothing) {
  constexpr uint64_t kBytes = 2 << 20;
  Scene r(100'000, kBytes);
  r.run_for(5s);
  ASSERT_GT(r.reader->bytes(), 0u);
  ASSERT_LT(r.reader->bytes(), kBytes);
  r.partition(true);
  r.run_for(10s);
  const uint64_t before = r.reader->bytes();
  const Nanos healed = r.net.elapsed();
  r.partition(false);
  // The next time-out's resend gets through: within the longest back-off, and the flow
  // goes on from the first acknowledgement.
  ASSERT_TRUE(r.run([&] { return r.reader->bytes() > before; }, 30s));
  const Nanos resumed = r.net.elapsed() - healed;
  EXPECT_LE(resumed, std::chrono::duration_cast<Nanos>(
                         quil_zav::stream::package::PackageWriter::max_rto(quil_zav::stream::StreamConfig{})))
      << "resumed " << ms(resumed) << " after the partition";
  ASSERT_TRUE(r.run([&] { return r.reader->at_end(); }, 120s)) << "read " << r.reader->bytes() << " of " << kBytes;
  EXPECT_EQ(r.reader->bytes(), kBytes);
  EXPECT_FALSE(r.reader->mismatch()) << "first wrong byte at " << *r.reader->mismatch();
  ASSERT_TRUE(r.writer->digest() && r.reader->digest());
  EXPECT_EQ(r.reader->digest()->to_string(), r.writer->digest()->to_string());
  r.run([&] { return r.pair.a->report().closed && r.pair.b->report().closed; }, 30s);
  for (auto* s : {r.pair.a.get(), r.pair.b.get()}) {
    EXPECT_EQ(s->report().closed, 1);
    EXPECT_TRUE(s->report().breaks.empty()) << s->report().breaks.front();
  }
}

}  // namespace

}  // namespace package_sim_liveness_test
