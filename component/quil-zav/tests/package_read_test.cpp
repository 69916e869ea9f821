// The receive side of a package stream: the direction's states, when acknowledgements and
// Resets go out, read coalescing with its time-out (driven through the stream's
// run_after on the manual clock), wake-ups on shutdown and break, and the log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/cc/cc.h"
#include "quil_testing/command.h"
#include "quil_zav/stream/package/read.h"
#include "quil_zav/stream/package/stream.h"
#include "zav_test_util.h"

namespace package_read_test {

namespace {
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using quil_base::IoErrorKind;
using quil_zav::protocol::SessionData;
using quil_zav::stream::StreamConfig;
using quil_zav::stream::Waker;
using namespace quil_zav::stream::package;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kAck = SessionData::kAck;
constexpr uint16_t kFin = SessionData::kFin;

uint8_t byte_at(uint64_t pos) { return static_cast<uint8_t>((pos * 131 + 7) % 251); }
Bytes pattern(uint64_t pos, uint64_t len) {
  Bytes b(len);
  for (uint64_t i = 0; i < len; ++i) b[i] = byte_at(pos + i);
  return b;
}

SessionData seg(uint64_t pos, uint64_t len, uint16_t flags = kPayloadFlag) {
  SessionData p;
  p.stream_pos = pos;
  p.payload.data = pattern(pos, len);
  p.flags = flags;
  return p;
}

// The stream as the reader sees it; the test runs the delayed calls itself.
class TestCtx : public PackageStreamCtx {
 public:
  explicit TestCtx(StreamConfig c = {}) : config_(c) {}
  const std::string& name() const override { return name_; }
  const StreamConfig& config() const override { return config_; }
  void run_after(std::chrono::microseconds delay, std::function<void()> fn) const override {
    timers.push_back({delay, std::move(fn)});
  }
  struct Timer {
    std::chrono::microseconds delay;
    std::function<void()> fn;
  };
  mutable std::vector<Timer> timers;
  void arm_delayed_ack(std::chrono::microseconds delay) const override { ack_timers.push_back(delay); }
  mutable std::vector<std::chrono::microseconds> ack_timers;

 private:
  std::string name_ = "PackageStream{stream:t, remote_id:7}";
  StreamConfig config_;
};

struct WakeCount {
  int n = 0;
  Waker waker() {
    return [this] { ++n; };
  }
};

class ReaderTest : public ::testing::Test {
 protected:
  explicit ReaderTest(StreamConfig c = {}) : ctx(c), reader(PackageReader::create(c)) {}

  Packages feed(const SessionData& p, Packages out = {}) {
    EXPECT_TRUE(reader->on_package(ctx, p, out));
    return out;
  }
  Packages tick() {
    Packages out;
    EXPECT_TRUE(reader->on_time_escape(ctx, quil_zav::cc::mono_now_us(), out));
    return out;
  }
  // Reads with a buffer of `len`; nullopt while pending.
  std::optional<Bytes> read(size_t len, WakeCount& w) {
    Bytes buf(len);
    auto r = reader->poll_read(ctx, w.waker(), buf);
    if (!r) return std::nullopt;
    EXPECT_TRUE(r->has_value()) << (r->has_value() ? "" : r->error().text);
    if (!r->has_value()) return Bytes{};
    buf.resize(**r);
    return buf;
  }
  std::optional<Bytes> read(size_t len) {
    WakeCount w;
    return read(len, w);
  }

  quil_base::base::ScopedManualClock clock;
  TestCtx ctx;
  std::shared_ptr<PackageReader> reader;
};

std::vector<uint16_t> flags_of(const Packages& out) {
  std::vector<uint16_t> f;
  for (const auto& p : out) f.push_back(p.flags);
  return f;
}

// ---- states ----

enum class Setup { Open, RemoteClosedWithData, RemoteClosedEmpty, ClosedByShutdown, ClosedByBreak };
enum class Event { FinInOrder, Tick, ReadEverything, ReadNothingMore, Shutdown, Break };
enum class Kind { Open, RemoteClosed, Closed };

struct StateCase {
  const char* name;
  Setup setup;
  Event event;
  Kind want;
  uint64_t want_final = 0;
  bool want_error = false;
};

Kind kind_of(const ReaderState& s) {
  if (std::holds_alternative<ReaderOpen>(s)) return Kind::Open;
  if (std::holds_alternative<ReaderRemoteClosed>(s)) return Kind::RemoteClosed;
  return Kind::Closed;
}

class ReaderStates : public ReaderTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ReaderStates, Transitions) {
  const auto& c = GetParam();
  feed(seg(0, 100));
  switch (c.setup) {
    case Setup::Open:
      break;
    case Setup::RemoteClosedWithData:
      feed(seg(100, 0, kFin));
      break;
    case Setup::RemoteClosedEmpty:
      ASSERT_EQ(read(100)->size(), 100u);
      feed(seg(100, 0, kFin));
      break;
    case Setup::ClosedByShutdown:
      reader->shutdown();
      break;
    case Setup::ClosedByBreak:
      reader->break_with();
      break;
  }
  const uint64_t t0 = quil_zav::cc::mono_now_us();
  switch (c.event) {
    case Event::FinInOrder:
      feed(seg(100, 20, kFin | kPayloadFlag));
      break;
    case Event::Tick:
      clock->advance(10ms);
      {
        Packages out;
        auto r = reader->on_time_escape(ctx, quil_zav::cc::mono_now_us(), out);
        EXPECT_EQ(r.has_value(), c.setup != Setup::ClosedByShutdown && c.setup != Setup::ClosedByBreak);
      }
      break;
    case Event::ReadEverything:
      read(4096);
      break;
    case Event::ReadNothingMore:
      read(4096);
      read(4096);
      break;
    case Event::Shutdown:
      reader->shutdown();
      break;
    case Event::Break:
      reader->break_with();
      break;
  }
  const auto s = reader->state();
  ASSERT_EQ(kind_of(s), c.want);
  if (const auto* closed = std::get_if<ReaderClosed>(&s)) {
    EXPECT_EQ(closed->final_pos, c.want_final);
    ASSERT_EQ(closed->error.has_value(), c.want_error);
    if (c.want_error) {
      EXPECT_EQ(closed->error->kind, IoErrorKind::BrokenPipe);
      EXPECT_EQ(closed->error->text, "stream broken");
    }
  }
  // The time the peer's FIN was reached, on the local monotonic clock.
  if (const auto* rc = std::get_if<ReaderRemoteClosed>(&s)) {
    EXPECT_EQ(rc->at, t0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderStates,
    ::testing::Values(
        StateCase{"open_fin_in_order", Setup::Open, Event::FinInOrder, Kind::RemoteClosed},
        StateCase{"open_tick_stays", Setup::Open, Event::Tick, Kind::Open},
        StateCase{"open_read_stays", Setup::Open, Event::ReadEverything, Kind::Open},
        StateCase{"open_shutdown", Setup::Open, Event::Shutdown, Kind::Closed, 100},
        StateCase{"open_break", Setup::Open, Event::Break, Kind::Closed, 100, true},
        StateCase{"remote_closed_tick_with_data_stays", Setup::RemoteClosedWithData, Event::Tick, Kind::RemoteClosed},
        StateCase{"remote_closed_tick_empty_closes", Setup::RemoteClosedEmpty, Event::Tick, Kind::Closed, 100},
        StateCase{"remote_closed_read_rest_stays", Setup::RemoteClosedWithData, Event::ReadEverything,
                  Kind::RemoteClosed},
        StateCase{"remote_closed_empty_read_closes", Setup::RemoteClosedWithData, Event::ReadNothingMore,
                  Kind::Closed, 100},
        StateCase{"remote_closed_more_data_not_placed", Setup::RemoteClosedWithData, Event::FinInOrder,
                  Kind::RemoteClosed},
        StateCase{"remote_closed_shutdown", Setup::RemoteClosedWithData, Event::Shutdown, Kind::Closed, 100},
        StateCase{"remote_closed_break", Setup::RemoteClosedEmpty, Event::Break, Kind::Closed, 100, true},
        StateCase{"closed_is_final_break", Setup::ClosedByShutdown, Event::Break, Kind::Closed, 100, false},
        StateCase{"closed_is_final_shutdown", Setup::ClosedByBreak, Event::Shutdown, Kind::Closed, 100, true},
        StateCase{"closed_is_final_fin", Setup::ClosedByShutdown, Event::FinInOrder, Kind::Closed, 100},
        StateCase{"closed_tick_fails", Setup::ClosedByShutdown, Event::Tick, Kind::Closed, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, TouchAckAndTickErrors) {
  EXPECT_EQ(reader->touch_ack(), (std::pair<uint64_t, bool>{0, false}));
  feed(seg(0, 50));
  EXPECT_EQ(reader->touch_ack(), (std::pair<uint64_t, bool>{50, false}));
  feed(seg(50, 0, kFin));
  EXPECT_EQ(reader->touch_ack(), (std::pair<uint64_t, bool>{50, true}));
  reader->shutdown();
  EXPECT_EQ(reader->touch_ack(), (std::pair<uint64_t, bool>{50, true}));
  Packages out;
  auto r = reader->on_time_escape(ctx, quil_zav::cc::mono_now_us() + 1, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(r.error().msg(), "read closed");
  EXPECT_TRUE(out.empty());
}

// ---- acknowledgements ----

struct AckCase {
  const char* name;
  std::vector<SessionData> before;  // fed first; then the pending ack is taken
  bool shutdown = false;
  SessionData pkg;
  Packages out_before{};  // what the send side already queued for the same package
  std::vector<uint16_t> want_flags;
  bool want_pending = false;
};

class ReaderAcks : public ReaderTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(ReaderAcks, AnswersPackages) {
  const auto& c = GetParam();
  for (const auto& p : c.before) feed(p);
  reader->touch_ack();
  ASSERT_FALSE(reader->ack_pending());
  if (c.shutdown) reader->shutdown();
  clock->advance(3ms);
  const auto out = feed(c.pkg, c.out_before);
  auto want = flags_of(c.out_before);
  want.insert(want.end(), c.want_flags.begin(), c.want_flags.end());
  EXPECT_EQ(flags_of(out), want);
  for (size_t i = c.out_before.size(); i < out.size(); ++i) {
    EXPECT_TRUE(out[i].payload.data.empty());
    EXPECT_EQ(out[i].send_time, quil_base::base::time::node_time_now());
    EXPECT_FALSE(out[i].syn_info || out[i].sack || out[i].id_part);
  }
  EXPECT_EQ(reader->ack_pending(), c.want_pending);
}

SessionData from_writer(uint16_t flags) {
  SessionData p;
  p.flags = flags;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderAcks,
    ::testing::Values(
        AckCase{"short_segment_acked_at_once", {}, false, seg(0, 100), {}, {kAck}, true},
        AckCase{"full_segment_waits_for_tick", {}, false, seg(0, 1292), {}, {}, true},
        AckCase{"larger_segment_waits_for_tick", {}, false, seg(0, 1400), {}, {}, true},
        AckCase{"old_segment_leaves_ack_pending", {seg(0, 100)}, false, seg(0, 100), {}, {}, true},
        AckCase{"out_of_order_leaves_ack_pending", {}, false, seg(100, 100), {}, {}, true},
        AckCase{"bare_ack_needs_nothing", {seg(0, 100)}, false, from_writer(kAck), {}, {}, false},
        AckCase{"fin_acked_at_once", {seg(0, 1292)}, false, seg(1292, 1292, kFin | kPayloadFlag), {}, {kAck}, true},
        AckCase{"empty_fin_acked_at_once", {seg(0, 10)}, false, seg(10, 0, kFin), {}, {kAck}, true},
        AckCase{"no_second_ack", {}, false, seg(0, 100), {from_writer(kAck)}, {}, true},
        AckCase{"ack_after_other_package", {}, false, seg(0, 100), {from_writer(kPayloadFlag)}, {kAck}, true},
        AckCase{"after_fin_data_is_only_pending",
                {seg(0, 10, kFin | kPayloadFlag)},
                false,
                seg(0, 10, kFin | kPayloadFlag),
                {},
                {},
                true},
        // Closed: data beyond the final position is answered by exactly Reset.
        AckCase{"closed_data_beyond_end_resets", {seg(0, 100)}, true, seg(100, 10), {}, {0x1000}},
        AckCase{"closed_data_straddling_end_resets", {seg(0, 100)}, true, seg(90, 20), {}, {0x1000}},
        AckCase{"closed_reset_even_after_ack", {seg(0, 100)}, true, seg(100, 10), {from_writer(kAck)}, {0x1000}},
        AckCase{"closed_resend_within_end_acked", {seg(0, 100)}, true, seg(0, 100), {}, {kAck}},
        AckCase{"closed_fin_resend_acked", {seg(0, 100, kFin | kPayloadFlag)}, true, seg(0, 100, kFin | kPayloadFlag),
                {}, {kAck}},
        AckCase{"closed_no_second_ack", {seg(0, 100)}, true, seg(0, 100), {from_writer(kAck)}, {}},
        AckCase{"closed_bare_ack_unanswered", {seg(0, 100)}, true, from_writer(kAck), {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, DelayedAckGoesOutOnTheNextTick) {
  // Pending since creation: a tick at the same instant sends nothing, a later one sends.
  EXPECT_TRUE(tick().empty());
  clock->advance(10ms);
  EXPECT_EQ(flags_of(tick()), std::vector<uint16_t>{kAck});
  // The flag clears only when an Ack is sent.
  EXPECT_EQ(flags_of(tick()), std::vector<uint16_t>{kAck});
  EXPECT_EQ(reader->touch_ack().first, 0u);
  clock->advance(10ms);
  EXPECT_TRUE(tick().empty());
  feed(seg(0, 1292));
  EXPECT_TRUE(tick().empty());  // same instant
  clock->advance(10ms);
  EXPECT_EQ(flags_of(tick()), std::vector<uint16_t>{kAck});
  EXPECT_EQ(reader->touch_ack(), (std::pair<uint64_t, bool>{1292, false}));
}

// While data flows an ack does not wait for the tick: every second full segment since
// the last ack went out is acknowledged at once, a lone one arms the delayed-ack timer
// (once while it runs) and goes out when it runs, and a segment that fills a hole is
// acknowledged at once. The stream sends each Ack at once, which takes the pending ack.
TEST_F(ReaderTest, FullSegmentsAreAckedEverySecondOrOnTheDelayedAckTimer) {
  const uint64_t M = kMss;
  struct Step {
    const char* what;
    std::function<Packages()> act;
    size_t acks;    // Ack packages queued by the step
    size_t timers;  // delayed-ack timers armed so far
  };
  auto fed = [this](SessionData p) { return [this, p] { return feed(p); }; };
  auto timer_runs = [this] {
    Packages out;
    reader->on_delayed_ack(ctx, out);
    return out;
  };
  const std::vector<Step> steps = {
      {"a lone full segment arms the timer", fed(seg(0, M)), 0, 1},
      {"the second is acked at once", fed(seg(M, M)), 1, 1},
      {"a third, lone again: the timer still runs", fed(seg(2 * M, M)), 0, 1},
      {"the timer sends the pending ack", timer_runs, 1, 1},
      {"a timer with nothing pending sends nothing", timer_runs, 0, 1},
      {"the next lone segment arms it again", fed(seg(3 * M, M)), 0, 2},
      {"the timer runs", timer_runs, 1, 2},
      {"a segment past a hole: counted like a full one, the timer", fed(seg(5 * M, M)), 0, 3},
      {"the segment that fills the hole is acked at once", fed(seg(4 * M, M)), 1, 3},
      {"past a new hole, lone: the timer armed before still runs", fed(seg(7 * M, M)), 0, 3},
      {"the second past it is acked at once", fed(seg(8 * M, M)), 1, 3},
      {"a copy of one already held: nothing", fed(seg(8 * M, M)), 0, 3},
      {"the hole filled", fed(seg(6 * M, M)), 1, 3},
  };
  reader->touch_ack();
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    const Packages out = st.act();
    EXPECT_EQ(flags_of(out), std::vector<uint16_t>(st.acks, kAck));
    EXPECT_EQ(ctx.ack_timers.size(), st.timers);
    if (!out.empty()) reader->touch_ack();  // the stream sends it at once
  }
  for (auto d : ctx.ack_timers) EXPECT_EQ(d, std::chrono::microseconds(1000));
  EXPECT_EQ(reader->contiguous_end(), 9 * M);
  EXPECT_EQ(reader->touch_ack().first, 9 * M);
}

// Within a receive batch every acknowledgement (full segments, a short one, a filled
// hole, the FIN) and every wake-up waits for the batch's end: then one Ack and one wake
// cover the burst, and no delayed-ack timer is armed.
TEST_F(ReaderTest, AReceiveBatchIsAcknowledgedAndWokenOnceAtItsEnd) {
  struct BatchCtx : TestCtx {
    bool in_batch = true;
    bool defer_to_batch_end() const override { return in_batch; }
  } bctx;
  const uint64_t M = kMss;
  reader->touch_ack();
  WakeCount rw;
  ASSERT_FALSE(reader->poll_readable(rw.waker()));
  const std::vector<SessionData> burst = {seg(0, M), seg(M, M), seg(3 * M, M), seg(2 * M, M), seg(4 * M, 10),
                                          seg(4 * M + 10, 0, kPayloadFlag | SessionData::kFin)};
  for (const auto& p : burst) {
    Packages out;
    ASSERT_TRUE(reader->on_package(bctx, p, out));
    EXPECT_TRUE(out.empty()) << "nothing leaves inside the batch";
  }
  EXPECT_EQ(rw.n, 0) << "the reader is not woken inside the batch";
  EXPECT_TRUE(bctx.ack_timers.empty());
  bctx.in_batch = false;
  Packages out;
  reader->on_batch_end(bctx, out);
  EXPECT_EQ(flags_of(out), std::vector<uint16_t>{kAck});
  EXPECT_EQ(rw.n, 1);
  const auto [pos, fin] = reader->touch_ack();
  EXPECT_EQ(pos, 4 * M + 10);
  EXPECT_TRUE(fin);
  // A second end without new packages sends and wakes nothing.
  Packages again;
  reader->on_batch_end(bctx, again);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(rw.n, 1);
  // A batch whose ack went out with another package meanwhile (touch_ack) adds none.
  bctx.in_batch = true;
  Packages none;
  ASSERT_TRUE(reader->on_package(bctx, seg(0, M), none));
  EXPECT_TRUE(none.empty());
  reader->touch_ack();
  reader->on_batch_end(bctx, none);
  EXPECT_TRUE(none.empty());
}

// The peer's FIN is acknowledged however the reader closes before that ack went out: a
// tick (on another thread, at the instant the FIN came), the application's last read or
// its shutdown of a stream it dropped closes it while the ack waits for the end of the
// receive batch or the nagle time-out. Lost, the peer resends its FIN to a stream that
// has gone, and its write breaks.
TEST(ReaderFinAck, GoesOutWhenTheReaderClosesBeforeIt) {
  struct BatchCtx : TestCtx {
    using TestCtx::TestCtx;
    bool in_batch = true;
    bool defer_to_batch_end() const override { return in_batch; }
  };
  enum class Closer : uint8_t { Tick, LastRead, Shutdown };
  struct Case {
    const char* name;
    bool in_batch;
    std::chrono::milliseconds nagle;
    Closer closer;
  };
  for (const Case& c : {Case{"tick inside the batch", true, 0ms, Closer::Tick},
                        Case{"last read inside the batch", true, 0ms, Closer::LastRead},
                        Case{"shutdown inside the batch", true, 0ms, Closer::Shutdown},
                        Case{"tick within the nagle time-out", false, 50ms, Closer::Tick}}) {
    SCOPED_TRACE(c.name);
    quil_base::base::ScopedManualClock clock;
    StreamConfig config;
    config.nagle_timeout = c.nagle;
    BatchCtx ctx(config);
    ctx.in_batch = c.in_batch;
    auto reader = PackageReader::create(config);
    reader->touch_ack();
    Packages none;
    ASSERT_TRUE(reader->on_package(ctx, seg(0, 0, kFin), none));
    Packages sent;
    if (c.closer == Closer::Tick) {
      ASSERT_TRUE(reader->on_time_escape(ctx, quil_zav::cc::mono_now_us(), sent));
    } else if (c.closer == Closer::Shutdown) {
      reader->shutdown();
    } else {
      Bytes buf(64);
      ctx.in_batch = false;  // the read runs on the application's thread
      auto r = reader->poll_read(ctx, [] {}, buf);
      ASSERT_TRUE(r && r->has_value() && **r == 0) << "end of stream";
      ctx.in_batch = true;
    }
    ASSERT_TRUE(std::holds_alternative<ReaderClosed>(reader->state()));
    if (c.in_batch) {
      ctx.in_batch = false;
      reader->on_batch_end(ctx, sent);
    }
    sent.insert(sent.end(), none.begin(), none.end());
    EXPECT_EQ(flags_of(sent), std::vector<uint16_t>{kAck});
    EXPECT_EQ(reader->touch_ack(), (std::pair<uint64_t, bool>{0, true})) << "the ack carries the FIN's";
    // Nothing more for it: a second end or tick adds no ack.
    Packages again;
    reader->on_batch_end(ctx, again);
    EXPECT_TRUE(again.empty());
  }
}

// An acknowledgement names what waits beyond a hole: the lowest runs of out-of-order
// data, adjacent segments joined, at most kSackRanges of them; nothing once the holes
// are filled.
TEST_F(ReaderTest, AcksCarryTheRunsWaitingBehindHoles) {
  const uint64_t M = kMss;
  using quil_zav::protocol::StreamRange;
  std::optional<quil_zav::protocol::StreamRanges> sack;
  reader->touch_ack(sack);
  EXPECT_FALSE(sack);
  feed(seg(0, M));
  for (uint64_t i : {2, 3, 5}) feed(seg(i * M, M));
  EXPECT_EQ(reader->touch_ack(sack).first, M);
  ASSERT_TRUE(sack);
  EXPECT_EQ(sack->ranges, (std::vector<StreamRange>{{2 * M, uint32_t(2 * M)}, {5 * M, uint32_t(M)}}));
  // More runs than an acknowledgement carries: the lowest ones.
  for (uint64_t i = 0; i < PackageReader::kSackRanges + 5; ++i) feed(seg((7 + 2 * i) * M, M));
  reader->touch_ack(sack);
  ASSERT_TRUE(sack);
  ASSERT_EQ(sack->ranges.size(), PackageReader::kSackRanges);
  EXPECT_EQ(sack->ranges.front(), (StreamRange{2 * M, uint32_t(2 * M)}));
  EXPECT_EQ(sack->ranges.back().pos, (7 + 2 * (PackageReader::kSackRanges - 3)) * M);
  // The holes filled: the in-order end moves past them and no range is left.
  for (uint64_t i = 1; i < 7 + 2 * (PackageReader::kSackRanges + 5) - 1; ++i) feed(seg(i * M, M));
  EXPECT_EQ(reader->touch_ack(sack).first, (7 + 2 * (PackageReader::kSackRanges + 5) - 1) * M);
  EXPECT_FALSE(sack);
}

// `ack_every` 1 acknowledges every full segment at once; 0 with no delayed-ack timer
// leaves them all to the tick.
TEST(ReaderAckDelay, AckEveryAndNoTimer) {
  struct Case {
    const char* name;
    uint32_t every;
    std::chrono::milliseconds delay;
    size_t acks_per_segment;
    size_t timers;
  };
  for (const auto& c : {Case{"every segment", 1, 1ms, 1, 0}, Case{"none, no timer", 0, 0ms, 0, 0},
                        Case{"none, the timer", 0, 1ms, 0, 1}}) {
    SCOPED_TRACE(c.name);
    quil_base::base::ScopedManualClock clock;
    StreamConfig cfg;
    cfg.ack_every = c.every;
    cfg.delayed_ack = c.delay;
    TestCtx ctx(cfg);
    auto reader = PackageReader::create(cfg);
    reader->touch_ack();
    for (uint64_t i = 0; i < 3; ++i) {
      Packages out;
      ASSERT_TRUE(reader->on_package(ctx, seg(i * kMss, kMss), out));
      EXPECT_EQ(flags_of(out), std::vector<uint16_t>(c.acks_per_segment, kAck)) << i;
      if (!out.empty()) reader->touch_ack();
    }
    EXPECT_EQ(ctx.ack_timers.size(), c.timers);
    EXPECT_EQ(reader->ack_pending(), c.acks_per_segment == 0);
  }
}

class NagleReaderTest : public ReaderTest {
 protected:
  static StreamConfig config() {
    StreamConfig c;
    c.nagle_timeout = 50ms;
    return c;
  }
  NagleReaderTest() : ReaderTest(config()) {}
};

TEST_F(NagleReaderTest, AckWaitsForNagleTimeout) {
  reader->touch_ack();
  feed(seg(0, 1292));
  clock->advance(50ms);
  EXPECT_TRUE(tick().empty());
  clock->advance(1ms);
  EXPECT_EQ(flags_of(tick()), std::vector<uint16_t>{kAck});
}

// ---- reads ----

TEST_F(ReaderTest, ThreeTwoOneBecomesReadableAtOnce) {
  WakeCount w;
  EXPECT_FALSE(read(300, w));
  feed(seg(200, 100));
  feed(seg(100, 100));
  EXPECT_EQ(reader->readable(), 0u);
  EXPECT_EQ(w.n, 0);
  const auto out = feed(seg(0, 100));
  EXPECT_EQ(flags_of(out), std::vector<uint16_t>{kAck});
  EXPECT_EQ(w.n, 1);
  EXPECT_FALSE(reader->has_pending_read());
  EXPECT_EQ(read(300), pattern(0, 300));
}

TEST_F(ReaderTest, ShortReadCompletesAfterReadTimeout) {
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Trace);
  feed(seg(0, 100));
  WakeCount w;
  EXPECT_FALSE(read(4096, w));
  ASSERT_EQ(ctx.timers.size(), 1u);
  EXPECT_EQ(ctx.timers[0].delay, 200ms);
  // Not due yet: a package arriving 199 ms later does not complete the read.
  clock->advance(199ms);
  feed(seg(100, 10));
  EXPECT_EQ(w.n, 0);
  clock->advance(1ms);
  ctx.timers[0].fn();
  EXPECT_EQ(w.n, 1);
  EXPECT_EQ(cap.capture().count(ctx.name() + " wake read at "), 1u);
  EXPECT_EQ(read(4096), pattern(0, 110));
  // The flag is used up: the next short read waits again.
  feed(seg(110, 10));
  WakeCount w2;
  EXPECT_FALSE(read(4096, w2));
  ASSERT_EQ(ctx.timers.size(), 2u);
  // A stale time-out (of the first read) changes nothing.
  ctx.timers[0].fn();
  EXPECT_EQ(w2.n, 0);
  EXPECT_TRUE(reader->has_pending_read());
  // A package that arrives after the read waited longer than the time-out completes it.
  clock->advance(201ms);
  feed(seg(120, 10));
  EXPECT_EQ(w2.n, 1);
  ctx.timers[1].fn();  // already completed: nothing more
  EXPECT_EQ(w2.n, 1);
  EXPECT_EQ(read(4096), pattern(110, 20));
}

// The reader's intervals run on the monotonic clock: stepping the wall clock (node time)
// neither makes an ack due nor ages a pending read; only the packages' send_time follows it.
TEST_F(ReaderTest, WallClockStepsDoNotMoveIntervals) {
  reader->touch_ack();
  feed(seg(0, 1292));
  WakeCount w;
  EXPECT_FALSE(read(4096, w));
  clock->set_wall(clock->wall_now() + std::chrono::hours(1));
  EXPECT_TRUE(tick().empty());
  feed(seg(1292, 1292));
  EXPECT_EQ(w.n, 0);
  clock->set_wall(clock->wall_now() - std::chrono::hours(2));
  clock->advance(1ms);
  const auto out = tick();
  ASSERT_EQ(flags_of(out), std::vector<uint16_t>{kAck});
  EXPECT_EQ(out[0].send_time, quil_base::base::time::node_time_now());
  clock->advance(200ms);
  feed(seg(2584, 10));
  EXPECT_EQ(w.n, 1);
}

TEST_F(ReaderTest, ReadTimeoutWithNothingBufferedKeepsWaiting) {
  WakeCount w;
  EXPECT_FALSE(read(10, w));
  clock->advance(200ms);
  ctx.timers[0].fn();
  EXPECT_EQ(w.n, 0);
  EXPECT_TRUE(reader->has_pending_read());
  // The time-out of a dropped reader does nothing.
  auto fn = ctx.timers[0].fn;
  reader->shutdown();
  EXPECT_EQ(w.n, 1);
  reader.reset();
  fn();
}

// A small window that only a time-out can drain: a read larger than the window never
// fills, and with drain_ratio 1 the buffered bytes never exceed the drain mark.
StreamConfig tiny_window() {
  StreamConfig c;
  c.recv_buffer = 96;
  c.drain_ratio = 1.0f;
  return c;
}
class TinyWindowReader : public ReaderTest {
 protected:
  TinyWindowReader() : ReaderTest(tiny_window()) {}
};

// The time-out task of a read with nothing buffered runs at the time-out instant and
// leaves the read waiting; data that arrives at that same instant and fills the window
// must complete it, since nothing more can arrive (a resend of the same bytes is
// ignored) and no later task would.
TEST_F(TinyWindowReader, DataAtTheTimeOutInstantCompletesARead) {
  WakeCount w;
  EXPECT_FALSE(read(200, w));
  ASSERT_EQ(ctx.timers.size(), 1u);
  clock->advance(200ms);
  ctx.timers[0].fn();
  EXPECT_EQ(w.n, 0);
  feed(seg(0, 96));
  EXPECT_EQ(reader->readable(), 96u);
  feed(seg(0, 96));
  EXPECT_EQ(w.n, 1) << "the read waits on a full window";
  EXPECT_FALSE(reader->has_pending_read());
  EXPECT_EQ(read(200), pattern(0, 96));
  // The window is open again for the next bytes.
  feed(seg(96, 96));
  EXPECT_EQ(reader->readable(), 96u);
}

TEST_F(ReaderTest, PendingReadWakesForEnoughBufferAndDrain) {
  WakeCount w;
  EXPECT_FALSE(read(200, w));
  feed(seg(0, 100));
  EXPECT_EQ(w.n, 0);
  feed(seg(100, 100));
  EXPECT_EQ(w.n, 1);
  EXPECT_EQ(read(200), pattern(0, 200));

  // Above recv_buffer * drain_ratio (524288) a larger read returns what is there; at
  // exactly that much it waits.
  uint64_t pos = 200;
  while (pos < 200 + 524288) {
    const uint64_t n = std::min<uint64_t>(kMss, 200 + 524288 - pos);
    feed(seg(pos, n));
    pos += n;
  }
  ASSERT_EQ(reader->readable(), 524288u);
  WakeCount w2;
  EXPECT_FALSE(read(1 << 20, w2));
  feed(seg(pos, 1));
  EXPECT_EQ(w2.n, 1);
  const auto got = read(1 << 20);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pattern(200, 524289));
  // Already above the mark: no waiting at all.
  pos += 1;
  for (uint64_t end = pos + 524300; pos < end; pos += kMss) feed(seg(pos, kMss));
  EXPECT_EQ(read(1 << 20)->size(), reader->contiguous_end() - 200 - 524289);
}

TEST_F(ReaderTest, FinWakesPendingReadThenEndOfStream) {
  feed(seg(0, 100));
  WakeCount w, rw;
  EXPECT_FALSE(read(4096, w));
  const auto out = feed(seg(100, 50, kFin | kPayloadFlag));
  EXPECT_EQ(flags_of(out), std::vector<uint16_t>{kAck});
  EXPECT_EQ(w.n, 1);
  EXPECT_TRUE(std::holds_alternative<ReaderRemoteClosed>(reader->state()));
  // The peer's end is acknowledged with the not-open flag.
  EXPECT_EQ(reader->touch_ack(), (std::pair<uint64_t, bool>{150, true}));
  auto r = reader->poll_readable(rw.waker());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 150u);
  EXPECT_EQ(read(4096), pattern(0, 150));
  r = reader->poll_readable(rw.waker());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 0u);
  EXPECT_EQ(read(4096), Bytes{});
  EXPECT_TRUE(std::holds_alternative<ReaderClosed>(reader->state()));
  EXPECT_EQ(read(4096), Bytes{});
}

TEST_F(ReaderTest, SecondPendingReadFailsAtOnce) {
  quil_base::log::ScopedCapture cap;
  WakeCount w1, w2;
  EXPECT_FALSE(read(10, w1));
  Bytes buf(10);
  auto r = reader->poll_read(ctx, w2.waker(), buf);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, IoErrorKind::Other);
  EXPECT_EQ(r->error().text, "pending read for former pending read");
  EXPECT_EQ(cap.capture().count(ctx.name() + " pending read for former pending read", quil_base::log::Level::Error),
            1u);
  // The first read is still the one that is woken.
  feed(seg(0, 10));
  EXPECT_EQ(w1.n, 1);
  EXPECT_EQ(w2.n, 0);
  EXPECT_EQ(read(10), pattern(0, 10));
}

TEST_F(ReaderTest, ReadableWakerFiresOnData) {
  WakeCount w;
  EXPECT_FALSE(reader->poll_readable(w.waker()));
  feed(seg(100, 10));  // out of order: nothing readable yet
  EXPECT_EQ(w.n, 0);
  feed(seg(0, 100));
  EXPECT_EQ(w.n, 1);
  auto r = reader->poll_readable(w.waker());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 110u);
}

struct CloseCase {
  const char* name;
  bool brk;
};

class ReaderClose : public ReaderTest, public ::testing::WithParamInterface<CloseCase> {};

// Shutdown and break wake the pending read and the readable waker; what they then see is
// end of stream, or the break's failure.
TEST_P(ReaderClose, WakesWaiters) {
  WakeCount rd, rdy;
  EXPECT_FALSE(read(10, rd));
  EXPECT_FALSE(reader->poll_readable(rdy.waker()));
  if (GetParam().brk)
    reader->break_with();
  else
    reader->shutdown();
  EXPECT_EQ(rd.n, 1);
  EXPECT_EQ(rdy.n, 1);
  Bytes buf(10);
  auto r = reader->poll_read(ctx, rd.waker(), buf);
  auto rr = reader->poll_readable(rdy.waker());
  ASSERT_TRUE(r && rr);
  if (GetParam().brk) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind, IoErrorKind::BrokenPipe);
    EXPECT_EQ(r->error().text, "stream broken");
    ASSERT_FALSE(rr->has_value());
    EXPECT_EQ(rr->error().kind, IoErrorKind::BrokenPipe);
  } else {
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(*rr, 0u);
  }
  // The pending time-out of the old read finds a closed reader.
  clock->advance(200ms);
  ctx.timers.at(0).fn();
  EXPECT_EQ(rd.n, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderClose, ::testing::Values(CloseCase{"shutdown", false}, CloseCase{"brk", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, LogLinesStartWithTheStreamName) {
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Trace);
  feed(seg(100, 10));
  feed(seg(0, 10));
  feed(seg(0, 110));
  feed(seg(50, 0));
  WakeCount w;
  read(4096, w);
  clock->advance(300ms);
  ctx.timers.at(0).fn();
  tick();
  feed(seg(110, 0, kFin));
  read(4096);
  read(4096);
  feed(seg(200, 10));
  size_t mine = 0;
  for (const auto& e : cap.capture().entries()) {
    if (e.target != "quil_zav::stream::package::read" && e.target != "quil_zav::stream::package::recv_queue") continue;
    ++mine;
    EXPECT_TRUE(e.message.starts_with(ctx.name() + " ")) << e.message;
  }
  EXPECT_GT(mine, 0u);
}

// ---- on the wire ----

// Keeps every package a stream sends as the codec writes it (the first package of a box).
class CaptureTunnel final : public PackageTunnel {
 public:
  quil_base::Result<uint64_t> send_package(const SessionData& pkg) override {
    wire.push_back(zav_test::encode_one(pkg));
    return wire.back().size();
  }
  quil_base::base::Endpoint local_endpoint() const override { return {}; }
  quil_base::base::Endpoint remote_endpoint() const override { return {}; }
  std::vector<Bytes> wire;
};

// A package as it arrives: through the encoder and the decoder, presence bits and all.
SessionData arrived(const SessionData& p) {
  auto back = zav_test::decode_packages(zav_test::encode_one(p));
  EXPECT_TRUE(back);
  return (*back)[0].as_ref<SessionData>();
}

std::string hex_of(const Bytes& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// The receive side's answers as they leave a real PackageStream: an Ack, an Ack once the
// receive direction is no longer open (FinAck), a Reset. Each is checked byte for byte
// through our decoder and, independently, by python's struct against the plain layout
// (command, flags word, stream_pos, ack_stream_pos, session_id, send_time: 31 bytes).
TEST(ReaderOnTheWire, AnswersCarryTheirFlagsWords) {
  using quil_zav::stream::ShutdownHow;
  quil_base::base::ScopedManualClock clock;
  struct WireCase {
    const char* name;
    std::function<void(PackageStream&)> setup;
    std::function<void(PackageStream&)> drive;
    uint16_t word;
    uint64_t stream_pos;
    uint64_t ack_pos;
  };
  auto read_all = [](PackageStream& s) {
    Bytes buf(4096);
    ASSERT_TRUE(s.read([] {}, buf));
    ASSERT_TRUE(s.read([] {}, buf));
    ASSERT_TRUE(std::holds_alternative<ReaderClosed>(s.reader()->state()));
  };
  auto fin = [](uint64_t pos, uint64_t len) { return arrived(seg(pos, len, kFin | kPayloadFlag)); };
  const std::vector<WireCase> cases = {
      {"ack_for_short_segment", {}, [](PackageStream& s) { ASSERT_TRUE(s.on_package(arrived(seg(0, 100)))); },
       0x0048, 0, 100},
      {"delayed_ack_on_tick",
       [](PackageStream& s) {
         s.run_once(quil_zav::cc::mono_now_us() + 1);
         ASSERT_TRUE(s.on_package(arrived(seg(0, 1292))));
       },
       [](PackageStream& s) { s.run_once(quil_zav::cc::mono_now_us() + 10000); }, 0x0048, 0, 1292},
      {"ack_finack_for_fin", {}, [&](PackageStream& s) { ASSERT_TRUE(s.on_package(fin(0, 100))); }, 0x0848, 0, 100},
      // A closed stream kept for late packages answers a resent FIN at its final position.
      {"closed_answers_resent_fin",
       [&](PackageStream& s) {
         ASSERT_TRUE(s.on_package(fin(0, 100)));
         read_all(s);
       },
       [&](PackageStream& s) {
         auto late = s.closed_package_handler();
         ASSERT_NE(late, nullptr);
         ASSERT_TRUE(late->on_package(fin(0, 100), nullptr));
       },
       0x0848, 0, 100},
      {"read_shutdown_acks_old_data_with_finack",
       [](PackageStream& s) {
         ASSERT_TRUE(s.on_package(arrived(seg(0, 1292))));
         ASSERT_TRUE(s.shutdown(ShutdownHow::Read, nullptr));
       },
       [](PackageStream& s) { ASSERT_TRUE(s.on_package(arrived(seg(0, 1292)))); }, 0x0848, 0, 1292},
      {"read_shutdown_resets_new_data",
       [](PackageStream& s) {
         ASSERT_TRUE(s.on_package(arrived(seg(0, 100))));
         ASSERT_TRUE(s.shutdown(ShutdownHow::Read, nullptr));
       },
       [](PackageStream& s) { ASSERT_TRUE(s.on_package(arrived(seg(90, 20)))); }, 0x1040, 0, 0},
  };
  std::vector<std::string> hexes, want_lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnel = std::make_shared<CaptureTunnel>();
    auto s = PackageStream::create_detached("t", StreamConfig{}, tunnel, quil_zav::IncreaseId(3),
                                            quil_zav::IncreaseId(7), {});
    if (c.setup) c.setup(*s);
    tunnel->wire.clear();
    c.drive(*s);
    ASSERT_EQ(tunnel->wire.size(), 1u);
    const Bytes& b = tunnel->wire[0];
    ASSERT_EQ(b.size(), 31u) << hex_of(b);
    EXPECT_EQ(b[0], 0x40);
    EXPECT_EQ(static_cast<uint16_t>(b[1] << 8 | b[2]), c.word) << hex_of(b);
    auto back = zav_test::decode_packages(b);
    ASSERT_TRUE(back);
    const auto& d = (*back)[0].as_ref<SessionData>();
    EXPECT_EQ(d.flags, c.word);
    EXPECT_EQ(d.stream_pos, c.stream_pos);
    EXPECT_EQ(d.ack_stream_pos, c.ack_pos);
    EXPECT_EQ(d.session_id, quil_zav::IncreaseId(7));
    EXPECT_TRUE(d.payload.data.empty());
    EXPECT_EQ(d.send_time, quil_base::base::time::node_time_now());
    hexes.push_back(hex_of(b));
    want_lines.push_back(fmt::format("{} {:04x} {} {} 7 {} 0\n", 0x40, c.word, c.stream_pos, c.ack_pos,
                                     quil_base::base::time::node_time_now()));
  }
  std::string cmd = std::string(QUIL_PYTHON) +
                    " -c 'import struct,sys\n"
                    "for h in sys.argv[1:]:\n"
                    "  b=bytes.fromhex(h); f=struct.unpack(\">BHQQIQ\",b[:31])\n"
                    "  print(f[0],\"%04x\"%f[1],f[2],f[3],f[4],f[5],len(b)-31)'";
  for (const auto& h : hexes) cmd += " " + h;
  auto out = quil_testing::command_output(cmd);
  ASSERT_TRUE(out) << "python3 missing";
  std::string want;
  for (const auto& l : want_lines) want += l;
  EXPECT_EQ(*out, want);
}

}  // namespace

}  // namespace package_read_test
