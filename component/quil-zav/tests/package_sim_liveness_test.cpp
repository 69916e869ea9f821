// Package streams that lose their peer, in the virtual-time simulator with the shipped
// stream configuration: a partition longer than the break time breaks the writer with
// "write break" 60 s after the last package it heard (the resends backing off meanwhile)
// and the reader on the other end with "read break" 60 s after its last one; a dead
// tunnel ends the stream on the next tick, failing the blocked write and the pending read,
// with one send error in the log; a reader whose sender went away with its FIN lost ends
// by the read break time; an idle stream outlives that time (its ends keep each other
// alive); a 10 s partition costs nothing but time, every byte arrives exact.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_zav/stream/package/stream.h"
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

// A 200 s partition under a blocked bulk writer: the writer breaks "write break" 60 s
// after the last package it heard, although it kept resending; its resends back off (the
// gaps between them grow to the RTO cap and never shrink); the reader at b breaks "read
// break" 60 s after the last package it got. Both ends end, and nothing waits for ever.
// Over sixteen seeds (of the link and of BBR's draw), each one fixed run.
class LongPartition : public ::testing::TestWithParam<uint64_t> {};

TEST_P(LongPartition, BreaksWriterAndReaderAtTheBreakTime) {
  Scene r(8000, 0, /*close_at_end=*/true, GetParam());
  r.run_for(10s);
  ASSERT_GT(r.reader->bytes(), 20'000u) << "the transfer runs before the partition";
  const Nanos cut_at = r.net.elapsed();
  r.partition(true);
  const bool both = r.run([&] { return !r.pair.a->report().breaks.empty() && !r.pair.b->report().breaks.empty(); },
                          200s);
  ASSERT_TRUE(both) << "a breaks " << r.pair.a->report().breaks.size() << ", b breaks "
                    << r.pair.b->report().breaks.size() << " within 200 s of partition";
  r.run_for(1ms);  // the woken writers and readers run
  const auto& ra = r.pair.a->report();
  const auto& rb = r.pair.b->report();
  ASSERT_EQ(ra.breaks, std::vector<std::string>{"write break"});
  expect_break_after(ra.break_times[0], ra.last_received_at);
  ASSERT_EQ(rb.breaks, std::vector<std::string>{"read break"});
  expect_break_after(rb.break_times[0], rb.last_received_at);
  ASSERT_TRUE(r.writer->error());
  EXPECT_THAT(*r.writer->error(), HasSubstr("write closed"));
  ASSERT_TRUE(r.reader->error());
  EXPECT_THAT(*r.reader->error(), HasSubstr("read break"));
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
// more): the reader, which has every byte but not the end, breaks "read break" 60 s after
// the last package it got, and its stream ends.
TEST(PackageSimLiveness, ReaderWhoseSenderLeftWithoutFinEndsByTheReadBreakTime) {
  constexpr uint64_t kBytes = 64 << 10;
  Scene r(100'000, kBytes, /*close_at_end=*/false);
  ASSERT_TRUE(r.run([&] { return r.reader->bytes() == kBytes; }, 10s));
  r.cut(r.a, r.b, true);
  auto closed = r.pair.a->stream().close([] {});
  ASSERT_FALSE(closed) << "the FIN waits for its acknowledgement";
  r.run_for(1s);
  r.net.after(0ns, r.a, [&] { r.pair.a->tunnel().kill(); });
  ASSERT_TRUE(r.run([&] { return !r.pair.b->report().breaks.empty(); }, 120s)) << "the reader never ended";
  r.run_for(1ms);  // the woken reader runs
  const auto& rb = r.pair.b->report();
  EXPECT_EQ(rb.breaks, std::vector<std::string>{"read break"});
  expect_break_after(rb.break_times[0], rb.last_received_at);
  ASSERT_TRUE(r.reader->error());
  EXPECT_THAT(*r.reader->error(), HasSubstr("read break"));
  EXPECT_FALSE(r.reader->at_end());
  EXPECT_EQ(r.reader->bytes(), kBytes);
  EXPECT_FALSE(r.reader->mismatch());
  r.run_for(1s);
  EXPECT_TRUE(rb.ended);
}

// Nothing written for 200 s: neither end breaks (each sends a bare Ack now and then,
// which the other answers with nothing), and the stream still carries bytes after.
TEST(PackageSimLiveness, IdleStreamOutlivesTheReadBreakTime) {
  constexpr uint64_t kBytes = 5000;
  Scene r(100'000, 0);
  // No bulk: a second stream on its own flow, written only at the end.
  auto pair = sim_net::StreamPair::open(r.net, r.a, r.b, 1, shipped(6));
  auto reader = std::make_shared<sim_net::PatternReader>(pair.b, 3);
  reader->start();
  const auto sent_before = pair.a->report().packages_sent;
  r.run_for(200s);
  EXPECT_TRUE(pair.a->report().breaks.empty()) << pair.a->report().breaks.front();
  EXPECT_TRUE(pair.b->report().breaks.empty()) << pair.b->report().breaks.front();
  // Keep-alives only: a handful, not one per tick.
  EXPECT_GT(pair.a->report().packages_sent, sent_before);
  EXPECT_LT(pair.a->report().packages_sent - sent_before, 40u);
  auto writer = std::make_shared<sim_net::BulkWriter>(pair.a, 3, kBytes, true);
  writer->start();
  ASSERT_TRUE(r.run([&] { return reader->bytes() == kBytes; }, 10s));
  EXPECT_FALSE(reader->mismatch());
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
