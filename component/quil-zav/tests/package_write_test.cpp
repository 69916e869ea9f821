// The package stream's send side: writes and the send buffer, the window, estimate
// packages and RTT samples on the local clock, acknowledgements (only with the Ack flag,
// never beyond what was sent), loss and RTO rules, FIN and close, the break rule, and
// the flags words its packages carry on the wire.
//
// Most cases run the writer on a recording controller (fixed window, every call kept)
// on the manual clock; a few run the real controllers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_zav/cc/cc.h"
#include "quil_zav/stream/package/write.h"
#include "zav_test_util.h"

namespace package_write_test {

namespace {

using namespace std::chrono_literals;
using quil_base::IoErrorKind;
using quil_base::base::ScopedManualClock;
using quil_zav::IncreaseId;
using quil_zav::cc::CcState;
using quil_zav::cc::Micros;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionDataPackageIdPart;
using quil_zav::stream::Poll;
using quil_zav::stream::StreamConfig;
using quil_zav::stream::Waker;
using quil_zav::stream::package::Block;
using quil_zav::stream::package::BlockWait;
using quil_zav::stream::package::EstimateRecord;
using quil_zav::stream::package::kMss;
using quil_zav::stream::package::Packages;
using quil_zav::stream::package::PackageStreamCtx;
using quil_zav::stream::package::PackageWriter;
using quil_zav::stream::package::SendQueue;
using quil_zav::stream::package::ShortWritePolicy;
using quil_zav::stream::package::ShortWriteState;
using quil_zav::stream::package::TailDecision;
using quil_zav::stream::package::WriteBreak;
using quil_zav::stream::package::WriterState;
namespace cc = quil_zav::cc;

constexpr uint64_t M = kMss;

struct Ctx : PackageStreamCtx {
  std::string text = "PackageStream{stream:StreamContainer {sequence:5}, remote_id:9}";
  StreamConfig cfg;
  const std::string& name() const override { return text; }
  const StreamConfig& config() const override { return cfg; }
  void run_after(std::chrono::microseconds, std::function<void()>) const override {}
};

// Every controller call the writer makes.
struct CcLog {
  uint64_t cwnd = 1 << 20;
  struct Ack {
    uint64_t in_flight, acked;
    bool has_marker;
    uint64_t marker, now;
    bool app_limited;
  };
  struct Send {
    uint64_t now, bytes, marker;
  };
  std::vector<Ack> acks;
  std::vector<Send> sends;
  std::vector<uint64_t> losses;
  std::vector<std::pair<Micros, uint64_t>> rto_timeouts;
  std::vector<Micros> rtt_samples;
};

class RecordingCc final : public cc::CongestionControl {
 public:
  explicit RecordingCc(std::shared_ptr<CcLog> log) : log_(std::move(log)) {}
  void on_send(uint64_t now, uint64_t bytes, uint64_t marker) override { log_->sends.push_back({now, bytes, marker}); }
  uint64_t pacing_rate() const override { return 4321; }
  uint64_t cwnd() const override { return log_->cwnd; }
  void on_rtt_sample(Micros min_rtt, Micros, Micros, bool, uint64_t) override { log_->rtt_samples.push_back(min_rtt); }
  void on_ack(uint64_t in_flight, uint64_t acked, bool has_marker, uint64_t marker, uint64_t now,
              bool app_limited) override {
    log_->acks.push_back({in_flight, acked, has_marker, marker, now, app_limited});
  }
  void on_loss(uint64_t lost) override { log_->losses.push_back(lost); }
  Micros on_rto_timeout(Micros rto, uint64_t lost) override {
    log_->rto_timeouts.emplace_back(rto, lost);
    return rto * 2;
  }
  void on_tick(uint64_t) override {}

 private:
  std::shared_ptr<CcLog> log_;
};

std::vector<uint8_t> pattern(uint64_t from, uint64_t n) {
  std::vector<uint8_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((from + i) * 13 + 1);
  return v;
}

std::vector<uint64_t> positions(const Packages& out) {
  std::vector<uint64_t> v;
  for (const auto& p : out) v.push_back(p.stream_pos);
  return v;
}

// A waker that counts its calls.
struct Counted {
  std::shared_ptr<int> n = std::make_shared<int>(0);
  Waker waker() const {
    return [n = n] { ++*n; };
  }
  int calls() const { return *n; }
};

class WriterTest : public testing::Test {
 protected:
  void make(StreamConfig cfg = {}) {
    ctx.cfg = cfg;
    w = std::make_unique<PackageWriter>(cfg, CcState{std::make_unique<RecordingCc>(log), Micros{0},
                                                     Micros{1'000'000}});
    written = 0;
  }
  void make_real(StreamConfig cfg = {}) {
    ctx.cfg = cfg;
    w = std::make_unique<PackageWriter>(cfg);
    written = 0;
  }
  uint64_t now() const { return cc::mono_now_us(); }
  Poll<size_t> write(uint64_t n, Packages& out, const Waker& waker = [] {}) {
    auto r = w->poll_write(ctx, waker, pattern(written, n), out);
    if (r && *r) written += **r;
    return r;
  }
  Packages write(uint64_t n) {
    Packages out;
    auto r = write(n, out);
    EXPECT_TRUE(r && *r && **r == n) << "write " << n;
    return out;
  }
  Packages receive(SessionData pkg) {
    Packages out;
    auto r = w->on_package(pkg, ctx, out);
    EXPECT_TRUE(r) << r.error().to_string();
    return out;
  }
  Packages ack(uint64_t pos, uint16_t extra = 0) {
    SessionData p;
    p.flags = SessionData::kAck | extra;
    p.ack_stream_pos = pos;
    p.send_time = quil_base::base::time::node_time_now();
    return receive(p);
  }
  SessionData answer(uint32_t id) {
    SessionData p;
    p.flags = SessionData::kAckPackageId;
    p.id_part = SessionDataPackageIdPart{IncreaseId{id}, 0};
    return p;
  }
  // A window of two blocks, 8 blocks written; the first block's estimate answered after
  // 400 ms (the smoothed RTT), then block 0 acknowledged: block 2 leaves, asking for an
  // estimate. Its package, or none when the steps went otherwise.
  std::optional<SessionData> srtt_400ms_then_block_two() {
    log->cwnd = 2 * M;
    make();
    auto out = write(8 * M);
    if (out.size() != 2 || !out[0].id_part) return std::nullopt;
    clock->advance(400ms);
    receive(answer(out[0].id_part->package_id.value));
    if (w->srtt() != Micros{400'000}) return std::nullopt;
    out = ack(M);
    if (out.size() != 1) return std::nullopt;
    return out[0];
  }
  std::variant<quil_base::Result<void>, WriteBreak> tick(Packages& out) { return w->on_tick(ctx, now(), out); }
  Packages tick_ok() {
    Packages out;
    auto r = tick(out);
    EXPECT_TRUE(std::holds_alternative<quil_base::Result<void>>(r) && std::get<0>(r));
    return out;
  }
  std::vector<uint64_t> block_lens() {
    return w->with_queue([](const SendQueue* q) {
      std::vector<uint64_t> v;
      if (q)
        for (const auto& b : q->blocks()) v.push_back(b.len());
      return v;
    });
  }
  uint64_t nagle_len() {
    return w->with_queue([](const SendQueue* q) { return q ? q->nagle_len() : 0; });
  }

  ScopedManualClock clock;
  Ctx ctx;
  std::shared_ptr<CcLog> log = std::make_shared<CcLog>();
  std::unique_ptr<PackageWriter> w;
  uint64_t written = 0;
};

template <class T>
void expect_fail(const Poll<T>& r, IoErrorKind kind, std::string_view text) {
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, kind);
  EXPECT_EQ(r->error().text, text);
}

// ---- states ----

// Silence: 70 s of ticks, one a second, with nothing received.
enum class Ev { Write, Flush, Tick, Close, Ack, AckFin, Reset, Silence };
struct Step {
  Ev ev;
  uint64_t arg;
  WriterState after;
};
struct StateCase {
  std::string label;
  std::vector<Step> steps;
};

TEST_F(WriterTest, StateTransitions) {
  using S = WriterState;
  const std::vector<StateCase> cases = {
      {"a short write waits in the nagle buffer until it fills",
       {{Ev::Write, 100, S::OpenNagle}, {Ev::Write, 1192, S::Open}}},
      {"the nagle time-out empties it", {{Ev::Write, 100, S::OpenNagle}, {Ev::Tick, 2, S::Open}}},
      {"a tick at the write's instant keeps it", {{Ev::Write, 100, S::OpenNagle}, {Ev::Tick, 0, S::OpenNagle}}},
      {"close turns nagle bytes into the FIN; FinAck closes",
       {{Ev::Write, 100, S::OpenNagle}, {Ev::Close, 0, S::Open}, {Ev::AckFin, 100, S::Closed}}},
      {"an ack covering the FIN without FinAck leaves it open",
       {{Ev::Close, 0, S::Open}, {Ev::Ack, 0, S::Open}, {Ev::AckFin, 0, S::Closed}}},
      {"confirmed data alone does not close", {{Ev::Write, 1292, S::Open}, {Ev::AckFin, 1292, S::Open}}},
      {"flushing sends the nagle bytes at once", {{Ev::Write, 100, S::OpenNagle}, {Ev::Flush, 0, S::Open}}},
      {"silence with a block on air breaks the side", {{Ev::Write, 1292, S::Open}, {Ev::Silence, 0, S::Closed}}},
      {"silence with a FIN on air breaks it too", {{Ev::Close, 0, S::Open}, {Ev::Silence, 0, S::Closed}}},
      {"silence with everything confirmed does not",
       {{Ev::Write, 1292, S::Open}, {Ev::Ack, 1292, S::Open}, {Ev::Silence, 0, S::Open}}},
      {"reset is final",
       {{Ev::Write, 3000, S::OpenNagle}, {Ev::Reset, 0, S::Closed}, {Ev::Write, 1, S::Closed},
        {Ev::Tick, 2, S::Closed}, {Ev::AckFin, 3000, S::Closed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A nagle wait of 1 ms: without one, a short write into an idle stream leaves at once.
    StreamConfig cfg;
    cfg.nagle_timeout = 1ms;
    make(cfg);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i);
      const auto& s = c.steps[i];
      Packages out;
      switch (s.ev) {
        case Ev::Write: write(s.arg, out); break;
        case Ev::Tick: clock->advance(std::chrono::milliseconds(s.arg)); tick(out); break;
        case Ev::Close: w->close_write(ctx, std::nullopt, out); break;
        case Ev::Ack: ack(s.arg); break;
        case Ev::AckFin: ack(s.arg, SessionData::kFinAck); break;
        case Ev::Reset: w->reset(ctx); break;
        case Ev::Flush: w->poll_flush(ctx, [] {}, out); break;
        case Ev::Silence:
          for (int t = 0; t < 70; ++t) {
            clock->advance(1s);
            Packages o;
            tick(o);
          }
          break;
      }
      EXPECT_EQ(w->state(), s.after) << quil_zav::stream::package::to_string(w->state());
    }
  }
}

// ---- writes ----

TEST_F(WriterTest, ThreeThousandBytesOnTheRealController) {
  make_real();
  Packages out;
  auto r = write(3000, out);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 3000u);
  EXPECT_EQ(block_lens(), (std::vector<uint64_t>{M, M}));
  EXPECT_EQ(nagle_len(), 416u);
  EXPECT_EQ(w->state(), WriterState::OpenNagle);
  ASSERT_EQ(positions(out), (std::vector<uint64_t>{0, M}));
  // The first package of the first pass asks for an estimate answer.
  EXPECT_EQ(out[0].flags, 0x0081);
  ASSERT_TRUE(out[0].id_part);
  EXPECT_EQ(out[0].id_part->total_recv, 0u);
  EXPECT_EQ(out[1].flags, 0x0080);
  EXPECT_FALSE(out[1].id_part);
  EXPECT_EQ(out[0].payload.data, pattern(0, M));
  EXPECT_EQ(out[1].payload.data, pattern(M, M));
  EXPECT_EQ(w->on_air(), 2 * M);
  EXPECT_EQ(w->pending(), 3000u);
  // Everything but the nagle tail is on air with room left in the window.
  EXPECT_TRUE(w->app_limited());
  ASSERT_EQ(w->estimates().size(), 1u);
  EXPECT_EQ(w->estimates()[0], (EstimateRecord{now(), M, out[0].id_part->package_id.value}));
}

// A pass that puts nothing out marks the flow application-limited, unless a short
// write's bytes wait in the nagle buffer behind the window or the pacer: then the path
// is the limit (were it taken for the application's, nearly every acknowledgement of a
// flow of small writes would carry a sample BBR drops).
TEST_F(WriterTest, FullWindowSendsNothingAndMarksAppLimited) {
  // The real BBR starts with a window of ten segments.
  make_real();
  auto out = write(10 * M);
  EXPECT_EQ(out.size(), 10u);
  EXPECT_FALSE(w->app_limited());
  out = write(M);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(w->app_limited());
  EXPECT_EQ(w->on_air(), 10 * M);
  out = write(100);  // a short write's bytes held back behind the window
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(w->app_limited());

  // A window smaller than the first block.
  make();
  log->cwnd = M - 1;
  out = write(M);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(w->app_limited());
  EXPECT_EQ(w->on_air(), 0u);

  // A short write's bytes held back behind the pacer, with room in the window.
  make();
  w->set_pacer_backlog(M);
  out = write(100);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(w->app_limited());
}

// A pass is window-limited only while written blocks wait for the window; one that put
// out everything written with room left (a request, the tail of a transfer) is limited
// by the application, and so is the acknowledgement's sample that follows it.
TEST_F(WriterTest, AppLimitedWhenNothingWaitsForTheWindow) {
  struct Case {
    const char* what;
    uint64_t cwnd;
    uint64_t bytes;
    bool app_limited;
  };
  for (const Case c : {Case{"a short request in a wide window", 10 * M, 300, true},
                       Case{"three segments in a wide window", 10 * M, 3 * M, true},
                       Case{"a write that fills the window exactly", 3 * M, 3 * M, false},
                       Case{"blocks wait beyond the window", 2 * M, 5 * M, false}}) {
    SCOPED_TRACE(c.what);
    make();
    log->cwnd = c.cwnd;
    write(c.bytes);
    EXPECT_EQ(w->app_limited(), c.app_limited);
    // The acknowledgement of what went out carries the pass's verdict to the controller.
    const size_t before = log->acks.size();
    ack(std::min(c.bytes, c.cwnd));
    ASSERT_EQ(log->acks.size(), before + 1);
    EXPECT_EQ(log->acks.back().app_limited, c.app_limited);
  }
}

TEST_F(WriterTest, FullQueueWaitsAndASecondWriteFailsAtOnce) {
  StreamConfig cfg;
  cfg.send_buffer = 2 * M;
  cfg.send_buffer_max = 0;
  make(cfg);
  Packages out;
  auto r = write(3000, out);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 2 * M);
  Counted first, second;
  EXPECT_FALSE(write(10, out, first.waker()).has_value());
  expect_fail(write(10, out, second.waker()), IoErrorKind::Other,
              ctx.text + " pending write for former pending write");
  // Below send_buffer x drain_ratio (1292) wakes the first writer, not before.
  ack(M);
  EXPECT_EQ(first.calls(), 0);
  ack(2 * M);
  EXPECT_EQ(first.calls(), 1);
  EXPECT_EQ(second.calls(), 0);
  r = write(10, out);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 10u);
  ack(2 * M + 10);
  EXPECT_EQ(first.calls(), 1);
}

TEST_F(WriterTest, DefaultBufferTakes512KiBAndWakesBelow256KiB) {
  StreamConfig fixed;
  fixed.send_buffer_max = 0;  // the buffer does not grow with the window here
  make(fixed);
  const StreamConfig& cfg = ctx.cfg;
  ASSERT_EQ(cfg.send_buffer, 524288u);
  ASSERT_EQ(cfg.drain_ratio, 0.5f);
  Packages out;
  auto r = write(600 * 1024, out);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 524288u);
  EXPECT_EQ(out.size(), 405u);  // 405 full blocks on air, 1028 bytes in the nagle buffer
  EXPECT_EQ(nagle_len(), 1028u);
  Counted waiter;
  EXPECT_FALSE(write(1, out, waiter.waker()).has_value());
  ack(202 * M);  // 263304 bytes still unconfirmed
  EXPECT_EQ(waiter.calls(), 0);
  ack(203 * M);  // 262012
  EXPECT_EQ(waiter.calls(), 1);
  EXPECT_EQ(w->pending(), 524288u - 203 * M);
}

// A flush sends the nagle tail of a longer write with the call, not on the next tick,
// and is ready once every byte, the tail included, is confirmed.
TEST_F(WriterTest, FlushSendsTheNagleTailAtOnceAndWaitsForEveryByte) {
  make();
  write(M + 10);
  ASSERT_EQ(nagle_len(), 10u);
  Counted f;
  Packages out;
  EXPECT_FALSE(w->poll_flush(ctx, f.waker(), out).has_value());
  ASSERT_EQ(positions(out), (std::vector<uint64_t>{M}));
  EXPECT_EQ(nagle_len(), 0u);
  ack(M);  // the tail is still unconfirmed
  EXPECT_EQ(f.calls(), 0);
  ack(M + 10);
  EXPECT_EQ(f.calls(), 1);
  Packages none;
  auto done = w->poll_flush(ctx, [] {}, none);
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE(none.empty());
}

// ---- acknowledgements ----

TEST_F(WriterTest, AcksCountOnlyWithTheAckFlagAndOnlyWhatWasSent) {
  make();
  log->cwnd = 2 * M;
  auto out = write(4 * M);
  ASSERT_EQ(positions(out), (std::vector<uint64_t>{0, M}));
  // A package without the Ack flag: its ack_stream_pos means nothing.
  SessionData data;
  data.ack_stream_pos = 2 * M;
  data.payload.data = {1, 2, 3};
  receive(data);
  EXPECT_EQ(w->confirmed(), 0u);
  EXPECT_TRUE(log->acks.empty());
  // An ack beyond what was sent confirms what was sent, and on_ack hears only that.
  out = ack(10 * M);
  EXPECT_EQ(w->confirmed(), 2 * M);
  ASSERT_EQ(log->acks.size(), 1u);
  EXPECT_EQ(log->acks[0].acked, 2 * M);
  EXPECT_EQ(log->acks[0].in_flight, 0u);
  // The freed window sends the rest.
  EXPECT_EQ(positions(out), (std::vector<uint64_t>{2 * M, 3 * M}));
  ack(~0ull);
  EXPECT_EQ(w->confirmed(), 4 * M);
  ASSERT_EQ(log->acks.size(), 2u);
  EXPECT_EQ(log->acks[1].acked, 2 * M);
  // Old and repeated acks change nothing.
  ack(M);
  ack(4 * M);
  EXPECT_EQ(log->acks.size(), 2u);
  EXPECT_EQ(w->confirmed(), 4 * M);
}

TEST_F(WriterTest, AckMarkerIsTheLocalOnAirTimeOfTheNewestConfirmedBlock) {
  make();
  const uint64_t t0 = now();
  write(M);
  clock->advance(10ms);
  write(M);
  clock->advance(30ms);
  // The peer's clock is far off and the local wall clock jumps: neither counts.
  clock->set_wall(clock->wall_now() - 3h);
  SessionData p;
  p.flags = SessionData::kAck;
  p.ack_stream_pos = 2 * M;
  p.send_time = 5;
  receive(p);
  ASSERT_EQ(log->acks.size(), 1u);
  EXPECT_TRUE(log->acks[0].has_marker);
  EXPECT_EQ(log->acks[0].marker, t0 + 10'000);
  EXPECT_EQ(log->acks[0].now, t0 + 40'000);
  EXPECT_EQ(log->acks[0].acked, 2 * M);

  // on_sent reports the OnAir instant of the newest blocks, whatever the caller's batch
  // time (a later instant, 0, or a node time): the controller's sent and acked markers
  // come from one clock and one set of values.
  clock->advance(5ms);
  w->on_sent(100, now());
  w->on_sent(200, 0);
  w->on_sent(300, quil_base::base::time::node_time_now());
  ASSERT_EQ(log->sends.size(), 3u);
  for (const auto& s : log->sends) {
    EXPECT_EQ(s.marker, t0 + 10'000);
    EXPECT_EQ(s.now, now());
  }
  EXPECT_EQ(log->sends[2].bytes, 300u);
  // A later pass moves it; a resend is a new OnAir instant too.
  write(M);
  w->on_sent(1, 0);
  EXPECT_EQ(log->sends.back().marker, now());
}

TEST_F(WriterTest, OnSentBeforeAnyBlockUsesTheBatchTime) {
  make();
  clock->advance(50ms);
  const uint64_t t = now();
  struct Case {
    uint64_t given, marker;
  };
  const std::vector<Case> cases = {
      {t - 7, t - 7},                                        // a local time of the batch
      {0, t},                                                // none
      {quil_base::base::time::node_time_now(), t},           // not a local time
  };
  for (const auto& c : cases) {
    w->on_sent(10, c.given);
    EXPECT_EQ(log->sends.back().marker, c.marker) << c.given;
  }
  // An estimate answer is no block: it does not move the marker either.
  Packages out;
  SessionData req;
  req.flags = SessionData::kPackageId;
  req.id_part = SessionDataPackageIdPart{IncreaseId{3}, 0};
  ASSERT_TRUE(w->on_package(req, ctx, out));
  ASSERT_EQ(out.size(), 1u);
  clock->advance(1ms);
  w->on_sent(10, t - 3);
  EXPECT_EQ(log->sends.back().marker, t - 3);
  EXPECT_EQ(log->sends.size(), 4u);
}

// ---- estimates ----

TEST_F(WriterTest, EstimateAnswerTakesItsRecordAndOlderOnesOnTheLocalClock) {
  make();
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto out = write(M);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].id_part) << i;
    EXPECT_EQ(out[0].flags, 0x0081);
    ids.push_back(out[0].id_part->package_id.value);
    clock->advance(1ms);
  }
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[1] + 1);
  ASSERT_EQ(w->estimates().size(), 3u);
  // An unknown id: consumed, nothing changes.
  Packages out;
  auto r = w->on_package(answer(ids[2] + 100), ctx, out);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(w->estimates().size(), 3u);
  EXPECT_EQ(w->srtt(), Micros{0});
  // The wall clock steps back an hour; the sample is the monotonic 41 ms from the second
  // record. The answer's ack position is not read.
  clock->set_wall(clock->wall_now() - 1h);
  clock->advance(39ms);
  auto a = answer(ids[1]);
  a.flags |= SessionData::kAck;
  a.ack_stream_pos = 3 * M;
  r = w->on_package(a, ctx, out);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w->srtt(), Micros{41'000});
  EXPECT_EQ(w->rto(), Micros{241'000});
  ASSERT_EQ(w->estimates().size(), 1u);
  EXPECT_EQ(w->estimates()[0].package_id, ids[2]);
  EXPECT_EQ(w->confirmed(), 0u);
  ASSERT_EQ(log->rtt_samples.size(), 1u);
}

// Each estimate request costs the peer an answer package. A flow that writes a request
// per round trip and waits for its reply (application-limited) asks again only after
// max(srtt, tick_interval) (here the 10 ms tick): 5 requests in 100 round trips of
// 0.5 ms. A window-limited flow still asks on every round trip's first package.
TEST_F(WriterTest, AnApplicationLimitedFlowAsksForAnEstimateOncePerTick) {
  struct Case {
    const char* name;
    uint64_t cwnd;
    bool bulk;  // one large write up front, the window lets one block out per round
    int marks;
  };
  for (const auto& c : {Case{"request and reply", 1 << 20, false, 5}, Case{"window-limited", M, true, 100}}) {
    SCOPED_TRACE(c.name);
    log->cwnd = c.cwnd;
    make();
    int marks = 0;
    uint64_t acked = 0;
    auto count = [&](const Packages& out) {
      for (const auto& p : out) {
        if (!(p.flags & SessionData::kPackageId)) continue;
        ++marks;
        clock->advance(300us);
        receive(answer(p.id_part->package_id.value));
        return true;
      }
      return false;
    };
    if (c.bulk) {
      ASSERT_EQ(write(200 * M).size(), 1u);
    }
    Packages pending;
    for (int round = 0; round < 100; ++round) {
      Packages out = c.bulk ? std::move(pending) : write(10);
      if (c.bulk && round == 0) {
        // The first block went out with the write above.
        ++marks;
        ASSERT_EQ(w->estimates().size(), 1u);
        clock->advance(300us);
        receive(answer(w->estimates()[0].package_id));
      } else if (!count(out)) {
        clock->advance(300us);
      }
      acked += c.bulk ? M : 10;
      pending = ack(acked);
      clock->advance(200us);
    }
    EXPECT_EQ(marks, c.marks);
  }
}

// After a time of deep queues the smoothed RTT is long. A request whose bytes are
// acknowledged while its answer has not come was lost (or its answer was): the next
// pass asks again at once instead of one smoothed round trip later, so the estimate
// comes down with the queues, a sample per round trip, not per inflated one.
TEST_F(WriterTest, AnEstimateWhoseBytesAreAcknowledgedWithoutAnswerIsAskedAgain) {
  struct Case {
    const char* name;
    uint64_t ack_to;  // what the next acknowledgement confirms
    bool asks;        // the pass it lets out asks again
  };
  // Block 2's estimate answer never comes.
  for (const auto& c : {Case{"its bytes acknowledged, no answer", 3 * M, true},
                        Case{"its bytes not acknowledged yet", 2 * M, false}}) {
    SCOPED_TRACE(c.name);
    const auto two = srtt_400ms_then_block_two();
    ASSERT_TRUE(two);
    ASSERT_TRUE(two->id_part) << "block 2 asks";
    clock->advance(1ms);
    auto out = ack(c.ack_to);
    ASSERT_FALSE(out.empty());
    const bool asked = std::any_of(out.begin(), out.end(), [](const SessionData& p) {
      return (p.flags & SessionData::kPackageId) != 0;
    });
    EXPECT_EQ(asked, c.asks);
  }
}

// A smoothed RTT left at the delay of queues that are gone: a block sent once and
// acknowledged within a quarter of it counts as a round-trip sample, so the estimate
// comes down with every acknowledgement instead of once per (inflated) round trip. One
// within a quarter of it or more is no sample.
TEST_F(WriterTest, ABlockAcknowledgedFarWithinTheSmoothedRttIsASample) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;  // from block 2's send to its acknowledgement
    bool sample;
  };
  for (const auto& c : {Case{"2 ms against 400 ms", 2ms, true}, Case{"150 ms against 400 ms", 150ms, false}}) {
    SCOPED_TRACE(c.name);
    log->rtt_samples.clear();
    ASSERT_TRUE(srtt_400ms_then_block_two());
    clock->advance(c.after);
    ack(3 * M);
    EXPECT_EQ(log->rtt_samples.size(), c.sample ? 2u : 1u);
    if (c.sample) {
      EXPECT_EQ(w->srtt(), Micros{400'000 + (2'000 - 400'000) / 8});
    } else {
      EXPECT_EQ(w->srtt(), Micros{400'000});
    }
  }
}

TEST_F(WriterTest, UnansweredEstimatesAreCapped) {
  make();
  std::vector<uint32_t> ids;
  for (int i = 0; i < 70; ++i) {
    auto out = write(M);
    ASSERT_TRUE(out.size() == 1 && out[0].id_part);
    ids.push_back(out[0].id_part->package_id.value);
    clock->advance(1ms);
  }
  auto recs = w->estimates();
  ASSERT_EQ(recs.size(), PackageWriter::kMaxEstimates);
  EXPECT_EQ(recs.front().package_id, ids[70 - 64]);
  EXPECT_EQ(recs.back().package_id, ids.back());
}

TEST_F(WriterTest, PeerEstimateRequestIsAnsweredWithItsOwnId) {
  make();
  log->cwnd = M;
  auto out = write(2 * M);
  ASSERT_EQ(out.size(), 1u);
  const uint32_t mine = out[0].id_part->package_id.value;
  clock->advance(1ms);
  // Our estimate is answered: no record is left, so the next pass marks the first
  // package it may.
  receive(answer(mine));
  ASSERT_TRUE(w->estimates().empty());
  clock->advance(2ms);
  SessionData req;
  req.flags = SessionData::kAck | SessionData::kPackageId | 0x0080;
  req.ack_stream_pos = M;
  req.id_part = SessionDataPackageIdPart{IncreaseId{77}, 0};
  Packages got;
  auto r = w->on_package(req, ctx, got);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // the reader still gets the request's payload
  ASSERT_EQ(got.size(), 2u);
  // The answer echoes 77 and is not turned into a request of ours.
  EXPECT_EQ(got[0].flags, SessionData::kAckPackageId);
  EXPECT_EQ(got[0].id_part, (SessionDataPackageIdPart{IncreaseId{77}, 0}));
  EXPECT_TRUE(got[0].payload.data.empty());
  EXPECT_NE(got[0].send_time, 0u);
  // Our next estimate rides on the block the freed window sent.
  EXPECT_EQ(got[1].stream_pos, M);
  EXPECT_EQ(got[1].flags, 0x0081);
  EXPECT_EQ(got[1].id_part->package_id.value, mine + 1);
}

TEST_F(WriterTest, AnEstimateAnswerIsNoDataForAppLimited) {
  make();
  log->cwnd = M;
  write(2 * M);
  EXPECT_FALSE(w->app_limited());
  // The peer's probe confirms block 0 while the window closes: the pass sends nothing,
  // although the list holds our answer.
  log->cwnd = 0;
  SessionData req;
  req.flags = SessionData::kAck | SessionData::kPackageId;
  req.ack_stream_pos = M;
  req.id_part = SessionDataPackageIdPart{IncreaseId{8}, 0};
  auto out = receive(req);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, SessionData::kAckPackageId);
  EXPECT_TRUE(w->app_limited());
}

// Without a nagle wait a write shorter than a segment leaves with the write, as a block
// of its own, also behind bytes on air; the tail of a longer write, and any short write
// with a nagle wait, stay in the nagle buffer for the tick.
TEST_F(WriterTest, ZeroNagleWaitSendsTheTailWithTheWrite) {
  struct Case {
    const char* name;
    std::chrono::milliseconds nagle;
    uint64_t write;
    std::vector<uint64_t> want_sent;
    uint64_t want_nagle;
    uint64_t before = 0;  // written first
  };
  const Case cases[] = {
      {"1 byte, no wait", 0ms, 1, {1}, 0},
      {"3000 bytes, no wait: the tail waits", 0ms, 3000, {M, M}, 416},
      {"one short of a segment, no wait", 0ms, M - 1, {M - 1}, 0},
      {"1 byte behind 3000, no wait: it and the tail", 0ms, 1, {417}, 0, 3000},
      {"one segment exactly, no wait", 0ms, M, {M}, 0},
      {"1 byte, 5 ms wait", 5ms, 1, {}, 1},
      {"3000 bytes, 5 ms wait", 5ms, 3000, {M, M}, 416},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamConfig cfg;
    cfg.nagle_timeout = c.nagle;
    make(cfg);
    if (c.before) (void)write(c.before);
    const Packages out = write(c.write);
    std::vector<uint64_t> sent;
    for (const auto& p : out) sent.push_back(p.payload.data.size());
    EXPECT_EQ(sent, c.want_sent);
    EXPECT_EQ(nagle_len(), c.want_nagle);
    EXPECT_EQ(w->state(), c.want_nagle ? WriterState::OpenNagle : WriterState::Open);
    uint64_t pos = c.before - c.before % M;
    for (const auto& p : out) {
      EXPECT_EQ(p.stream_pos, pos);
      EXPECT_EQ(p.payload.data, pattern(pos, p.payload.data.size()));
      pos += p.payload.data.size();
    }
  }
}

// Without a nagle wait, short writes behind a full window or behind packages the pacer
// holds merge into whole segments whatever their size: 64 KiB written 1 KiB at a time
// leaves as 50 segments and a 936-byte tail once the line clears, not as 64 packages.
// On a clear line each short write still leaves with the write.
TEST_F(WriterTest, ShortWritesBehindAFullWindowOrThePacerLeaveAsWholeSegments) {
  struct Case {
    const char* name;
    uint64_t cwnd;
    uint64_t before;  // written first: 10 segments fill a window of 10
    uint64_t pacer;   // bytes the pacer holds while the short writes come
    uint64_t release_ack;
    size_t want_during;  // packages of the short writes that leave with them
    std::vector<uint64_t> want_tail;  // the last lengths, once the line clears
    size_t want_count;
  };
  const Case cases[] = {
      {"behind a full window", 10 * M, 10 * M, 0, 10 * M, 0, {M, M, 936}, 51},
      {"behind the pacer", 1 << 20, 0, M, M, 50, {M, M, 936}, 51},
      {"on a clear line", 1 << 20, 0, 0, 0, 64, {1024, 1024, 1024}, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    log->cwnd = c.cwnd;
    if (c.before) (void)write(c.before);
    w->set_pacer_backlog(c.pacer);
    std::vector<uint64_t> lens;
    uint64_t pos = c.before;
    auto take = [&](const Packages& out) {
      for (const auto& p : out) {
        if (p.payload.data.empty() || p.stream_pos < c.before) continue;
        EXPECT_EQ(p.stream_pos, pos);
        EXPECT_EQ(p.payload.data, pattern(pos, p.payload.data.size()));
        pos += p.payload.data.size();
        lens.push_back(p.payload.data.size());
      }
    };
    for (int i = 0; i < 64; ++i) take(write(1024));
    EXPECT_EQ(lens.size(), c.want_during);
    // The line clears: the window opens, the pacer lets its packages go.
    log->cwnd = 1 << 20;
    w->set_pacer_backlog(0);
    if (c.release_ack) take(ack(c.release_ack));
    EXPECT_EQ(pos, c.before + 64 * 1024) << "every byte left";
    EXPECT_EQ(lens.size(), c.want_count);
    ASSERT_GE(lens.size(), 3u);
    EXPECT_EQ(std::vector<uint64_t>(lens.end() - 3, lens.end()), c.want_tail);
    EXPECT_EQ(std::count(lens.begin(), lens.end(), M), c.want_count == 51 ? 50 : 0);
  }
}

// A corking writer (its caller runs `uncork` when the writing task yields) holds a short
// write that finds earlier bytes unacknowledged on a clear line, and the writes behind
// it, until the uncork: 63 KiB written 1 KiB at a time behind a first 1 KiB then leaves
// as one batch of 49 whole segments and a tail, not 63 packages of one send each. Once
// kCorkBytes wait, whole segments leave without the uncork (the short tail still
// waits); a flush, a close or the tick end the cork; a write on an idle stream, a long
// write, a line behind the window, or a writer that does not cork send as before.
TEST_F(WriterTest, CorkedShortWritesLeaveAsWholeSegmentsAtTheUncork) {
  constexpr uint64_t K = PackageWriter::kCorkBytes;
  enum class End { Uncork, Flush, Close, Tick };
  struct Case {
    const char* name;
    bool corking;
    uint64_t before;       // written first (10 segments fill a window of 10)
    uint64_t cwnd;
    uint64_t writes;       // 1 KiB writes
    uint64_t big = 0;      // instead, one write of this many bytes
    End end = End::Uncork;
    bool want_owed;        // an uncork is owed after the writes
    size_t want_during;    // packages of the writes that leave with them
    size_t want_total;     // after the end (whole segments, then a short tail)
  };
  const Case cases[] = {
      {"63 KiB in 1 KiB writes", true, 1024, 1 << 20, 63, 0, End::Uncork, true, 0, 50},
      {"a write on an idle stream leaves with it", true, 0, 1 << 20, 1, 0, End::Uncork, false, 1, 1},
      {"twice the cork: whole segments leave at the bound", true, 1024, 1 << 20, 128, 0, End::Uncork, true, 101,
       102},
      {"a flush ends the cork", true, 1024, 1 << 20, 3, 0, End::Flush, true, 0, 3},
      {"a close ends the cork", true, 1024, 1 << 20, 3, 0, End::Close, true, 0, 4},
      {"the tick ends a cork whose uncork never came", true, 1024, 1 << 20, 3, 0, End::Tick, true, 0, 3},
      {"a long write does not cork", true, 1024, 1 << 20, 0, K, End::Flush, false, 50, 51},
      {"behind a full window the short writes merge there", true, 10 * M, 10 * M, 64, 0, End::Uncork, false, 0,
       0},
      {"a writer that does not cork sends each write", false, 1024, 1 << 20, 64, 0, End::Uncork, false, 64, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    log->cwnd = c.cwnd;
    w->set_corking(c.corking);
    if (c.before) (void)write(c.before);
    std::vector<uint64_t> lens;
    uint64_t pos = c.before;
    size_t fins = 0;
    auto take = [&](const Packages& out) {
      for (const auto& p : out) {
        if (p.flags & SessionData::kFin) ++fins;
        if (p.payload.data.empty() || p.stream_pos < c.before) continue;
        EXPECT_EQ(p.stream_pos, pos);
        EXPECT_EQ(p.payload.data, pattern(pos, p.payload.data.size()));
        pos += p.payload.data.size();
        lens.push_back(p.payload.data.size());
      }
    };
    size_t owed = 0;
    for (uint64_t i = 0; i < c.writes; ++i) {
      take(write(1024));
      owed += w->take_uncork_owed();
    }
    if (c.big) {
      take(write(c.big));
      owed += w->take_uncork_owed();
    }
    EXPECT_EQ(owed, c.want_owed ? 1u : 0u) << "one uncork per cork";
    EXPECT_EQ(lens.size(), c.want_during);
    if (c.want_owed) {
      for (uint64_t len : lens) EXPECT_EQ(len, M) << "only whole segments leave before the end of the cork";
    }
    Packages out;
    switch (c.end) {
      case End::Uncork: w->uncork(ctx, out); break;
      case End::Flush: (void)w->poll_flush(ctx, [] {}, out); break;
      case End::Close: EXPECT_TRUE(w->close_write(ctx, std::nullopt, out)); break;
      case End::Tick: {
        auto r = w->on_tick(ctx, now(), out);
        EXPECT_TRUE(std::holds_alternative<quil_base::Result<void>>(r));
        break;
      }
    }
    take(out);
    EXPECT_EQ(lens.size() + fins, c.want_total);
    if (c.cwnd > c.before) {
      EXPECT_EQ(pos, c.before + c.writes * 1024 + c.big) << "every byte left";
    }
    if (c.want_owed && !lens.empty()) {
      EXPECT_EQ(std::count(lens.begin(), lens.end() - 1, M), static_cast<std::ptrdiff_t>(lens.size() - 1))
          << "one short segment at most, the last";
    }
    // A second uncork has nothing to send.
    Packages again;
    w->uncork(ctx, again);
    EXPECT_TRUE(again.empty());
  }
}

// ---- short writes ----

// The short-write policy alone, a case a fresh policy: each step's answer and the state
// after it. A write asks whether the cork holds it, a pass what becomes of the tail (a
// tail sent now is gone after the pass) and whether a short write is still held back,
// the end of a cork whether there was one, the writing task whether it owes an uncork.
TEST(ShortWritePolicyTest, Transitions) {
  enum class Op { Write, Pass, EndCork, TakeOwed };
  using S = ShortWriteState;
  using T = TailDecision;
  struct Step {
    Op op;
    S after;
    bool want = false;          // Write: held by the cork; Pass: a short write held back;
                                // EndCork: it was corked; TakeOwed: an uncork was owed
    uint64_t len = 0;           // Write: its bytes
    uint64_t pending = 0;       // Write: unconfirmed bytes before it
    bool line = false;          // Write: bytes would go on the wire at once; Pass: the
                                // tail would
    bool tail = false;          // Pass: the nagle buffer holds bytes
    T decision = T::NoTail;     // Pass
  };
  const auto write = [](uint64_t len, uint64_t pending, bool line, bool held, S after) {
    return Step{Op::Write, after, held, len, pending, line};
  };
  const auto pass = [](bool tail, bool line, T decision, bool held_back, S after) {
    return Step{Op::Pass, after, held_back, 0, 0, line, tail, decision};
  };
  const auto end_cork = [](bool was, S after) { return Step{Op::EndCork, after, was}; };
  const auto take = [](bool owed, S after) { return Step{Op::TakeOwed, after, owed}; };
  constexpr uint64_t K = ShortWritePolicy::kCorkBytes;
  struct Case {
    const char* name;
    bool nagle_wait;
    bool corking;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a short write leaves with the first pass that finds the line clear", false, false,
       {write(100, 0, true, false, S::Eager), pass(true, false, T::HeldByLine, true, S::Eager),
        pass(true, true, T::SendNow, false, S::Nagle), pass(false, true, T::NoTail, false, S::Nagle)}},
      {"the tail of a write of a segment or more waits for the timer", false, false,
       {write(M, 0, true, false, S::Nagle), pass(true, true, T::HeldForNagle, false, S::Nagle),
        write(M - 1, 0, true, false, S::Eager), write(3000, 0, true, false, S::Nagle),
        pass(true, true, T::HeldForNagle, false, S::Nagle)}},
      {"a pass that leaves no tail owes nothing", false, false,
       {write(100, 0, true, false, S::Eager), pass(false, true, T::NoTail, false, S::Nagle),
        pass(true, true, T::HeldForNagle, false, S::Nagle)}},
      {"with a nagle wait every tail waits for the timer, and nothing corks", true, true,
       {write(100, M, true, false, S::Nagle), take(false, S::Nagle), pass(true, true, T::HeldForNagle, false, S::Nagle),
        end_cork(false, S::Nagle)}},
      {"a short write behind unacknowledged bytes on an open line corks: one uncork owed", false, true,
       {write(1024, 1024, true, true, S::CorkedEager), take(true, S::CorkedEager), take(false, S::CorkedEager),
        // Corked, a write is held whatever the line, and owes no second uncork.
        write(1024, 2048, false, true, S::CorkedEager), write(K, 3072, true, true, S::Corked),
        write(1024, K + 3072, true, true, S::CorkedEager), take(false, S::CorkedEager),
        pass(true, true, T::HeldByCork, true, S::CorkedEager), end_cork(true, S::Eager),
        pass(true, true, T::SendNow, false, S::Nagle), end_cork(false, S::Nagle), take(false, S::Nagle),
        // A cork after the end of the last one owes its own uncork.
        write(1024, 4 * K, true, true, S::CorkedEager), take(true, S::CorkedEager)}},
      {"a corking write of a segment or more: at the end of the cork its tail waits for the timer", false, true,
       {write(2000, 1024, true, true, S::Corked), pass(true, true, T::HeldByCork, false, S::Corked),
        end_cork(true, S::Nagle), pass(true, true, T::HeldForNagle, false, S::Nagle)}},
      {"a corked pass that leaves no tail: the cork stays, the short write owes nothing", false, true,
       {write(1024, 1024, true, true, S::CorkedEager), pass(false, true, T::NoTail, false, S::Corked),
        end_cork(true, S::Nagle)}},
      {"no cork on an idle stream, for a long write, or on a line that is not open", false, true,
       {write(1024, 0, true, false, S::Eager), write(K, 1024, true, false, S::Nagle),
        write(K - 1, 1024, false, false, S::Nagle), write(1024, 1024, false, false, S::Eager),
        take(false, S::Eager)}},
      {"a writer that does not cork", false, false,
       {write(1024, 1024, true, false, S::Eager), take(false, S::Eager), end_cork(false, S::Eager)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortWritePolicy p(c.nagle_wait);
    p.set_corking(c.corking);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i);
      switch (s.op) {
        case Op::Write: EXPECT_EQ(p.on_write(s.len, s.pending, [&] { return s.line; }), s.want); break;
        case Op::Pass: {
          const TailDecision d = p.tail(s.tail, [&] { return s.line; });
          EXPECT_EQ(to_string(d), to_string(s.decision));
          EXPECT_EQ(p.after_pass(s.tail && d != TailDecision::SendNow), s.want);
          break;
        }
        case Op::EndCork: EXPECT_EQ(p.end_cork(), s.want); break;
        case Op::TakeOwed: EXPECT_EQ(p.take_uncork_owed(), s.want); break;
      }
      EXPECT_EQ(to_string(p.state()), to_string(s.after));
    }
  }
}

// A corked write's send pass waits until kCorkBytes are queued and not on air; a write
// the cork does not hold passes at once.
TEST(ShortWritePolicyTest, ACorkedWritePassesOnceTheCorkBytesWait) {
  constexpr uint64_t K = ShortWritePolicy::kCorkBytes;
  struct Case {
    bool held;
    uint64_t unsent;
    bool want;
  };
  for (const Case c : {Case{false, 0, true}, Case{false, 10, true}, Case{true, 0, false}, Case{true, K - 1, false},
                       Case{true, K, true}, Case{true, 3 * K, true}}) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << " unsent " << c.unsent);
    EXPECT_EQ(ShortWritePolicy::pass_now(c.held, c.unsent), c.want);
  }
}

// The owed uncork is taken without the writer's lock. A writing thread corks the writer
// with each 1 KiB write and uncorks it again, while another thread ticks it (which ends
// a cork under the lock) and takes the owed uncork as well: every cork is owed exactly
// once, to one of them, and every byte leaves.
TEST_F(WriterTest, EachCorkOwesOneUncorkAcrossThreads) {
  constexpr int kWrites = 300;
  make();
  w->set_corking(true);
  (void)write(1024);  // on an idle stream: leaves with the write, no cork
  ASSERT_FALSE(w->take_uncork_owed());
  std::atomic<bool> done{false};
  std::atomic<int> taken_aside{0};
  std::atomic<uint64_t> sent_aside{0};
  std::thread aside([&] {
    while (!done.load()) {
      if (w->take_uncork_owed()) taken_aside.fetch_add(1);
      Packages out;
      (void)w->on_tick(ctx, now(), out);
      for (const auto& p : out) sent_aside.fetch_add(p.payload.data.size());
    }
  });
  int taken_here = 0;
  uint64_t sent_here = 0;
  for (int i = 0; i < kWrites; ++i) {
    Packages out;
    auto r = w->poll_write(ctx, [] {}, pattern(0, 1024), out);
    ASSERT_TRUE(r && *r && **r == 1024u);
    taken_here += w->take_uncork_owed();
    w->uncork(ctx, out);
    for (const auto& p : out) sent_here += p.payload.data.size();
  }
  done.store(true);
  aside.join();
  taken_here += w->take_uncork_owed();
  EXPECT_EQ(taken_here + taken_aside.load(), kWrites) << "one owed uncork per cork";
  EXPECT_EQ(sent_here + sent_aside.load(), uint64_t(kWrites) * 1024) << "every corked byte left";
  EXPECT_EQ(w->on_air(), uint64_t(kWrites + 1) * 1024);
}

// The send buffer follows twice the controller's window, from `send_buffer` up to
// `send_buffer_max`, as acknowledgements come; what it grew by is free for writes at
// once, and a full queue still refuses more.
TEST_F(WriterTest, SendBufferFollowsTwiceTheWindowUpToItsCap) {
  struct Case {
    const char* name;
    uint64_t cwnd, max, want;
  };
  constexpr uint64_t kBuf = 524288;
  const Case cases[] = {
      {"a small window keeps the buffer", 100'000, 16u << 20, kBuf},
      {"twice the window", 1u << 20, 16u << 20, 2u << 20},
      {"the cap", 64u << 20, 16u << 20, 16u << 20},
      {"a cap below the buffer keeps it fixed", 1u << 20, 0, kBuf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackageWriter::send_buffer_for(StreamConfig{.send_buffer = kBuf, .send_buffer_max = c.max}, c.cwnd),
              c.want);
    StreamConfig cfg;
    cfg.send_buffer = kBuf;
    cfg.send_buffer_max = c.max;
    log->cwnd = c.cwnd;
    make(cfg);
    (void)write(kBuf);
    EXPECT_EQ(w->send_capacity(), kBuf);
    (void)ack(M);
    EXPECT_EQ(w->send_capacity(), c.want);
    (void)write(c.want - kBuf + M);
    EXPECT_EQ(w->pending(), c.want);
    Packages out;
    EXPECT_FALSE(write(1, out).has_value()) << "the grown queue is full";
  }
}

// ---- tick: nagle, loss, RTO ----

TEST_F(WriterTest, NagleBytesLeaveAfterTheTimeout) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::vector<std::pair<std::chrono::milliseconds, bool>> ticks;  // advance, sent on that tick
  };
  const std::vector<Case> cases = {
      {0ms, {{0ms, false}, {1ms, true}}},
      {20ms, {{10ms, false}, {10ms, false}, {1ms, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    StreamConfig cfg;
    cfg.nagle_timeout = c.timeout;
    make(cfg);
    // The tail of a longer write waits, even without a nagle wait.
    EXPECT_EQ(write(M + 100).size(), 1u);
    for (const auto& [adv, sent] : c.ticks) {
      clock->advance(adv);
      auto out = tick_ok();
      ASSERT_EQ(out.size(), sent ? 1u : 0u);
      if (sent) {
        EXPECT_EQ(out[0].stream_pos, M);
        EXPECT_EQ(out[0].payload.data, pattern(M, 100));
        EXPECT_EQ(w->state(), WriterState::Open);
      }
    }
  }
}

// An overdue block is loss, resent at once, only when data sent after it was
// acknowledged since; an acknowledgement of older data shows nothing of it (the last ones
// before a cut, arriving late). Nothing new acknowledged for an RTO is a time-out,
// however much of the flight is overdue: the flight's first two segments are resent with
// one instant and the RTO doubles; until something new is acknowledged nothing more goes
// out, neither by the tick nor by a write, so the resends back off. The first new
// acknowledgement opens the controller's window again.
TEST_F(WriterTest, OverdueIsLossOnlyBehindAcknowledgedDataElseOneTimeoutForTheFlight) {
  make();
  write(M);  // block 0 at 0 ms
  clock->advance(500ms);
  write(M);  // block 1 at 500 ms
  clock->advance(100ms);
  ack(M);  // block 0 (sent before block 1) confirmed at 600 ms
  clock->advance(400ms);
  write(M);  // block 2 at 1000 ms
  clock->advance(100ms);
  write(M);  // block 3 at 1100 ms
  struct Step {
    std::chrono::milliseconds advance;
    bool write;  // a write instead of a tick
    std::vector<uint64_t> sent;
    size_t rto_timeouts;
    Micros rto;
  };
  const std::vector<Step> steps = {
      {400ms, false, {}, 0, 1s},            // 1500: block 1 at exactly the RTO
      {1ms, false, {}, 0, 1s},              // 1501: block 1 overdue, nothing sent after it acknowledged
      {99ms, false, {}, 0, 1s},             // 1600: nothing new for exactly the RTO
      {1ms, false, {M, 2 * M}, 1, 2s},      // 1601: time-out: two segments, one instant (block 2 too)
      {1500ms, true, {}, 1, 2s},            // 3101: a write sends nothing
      {500ms, false, {}, 1, 2s},            // 3601: the next time-out at exactly the RTO: not yet
      {1ms, false, {M, 2 * M}, 2, 4s},      // 3602
      {4001ms, false, {M, 2 * M}, 3, 8s},   // 7603
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock->advance(steps[i].advance);
    const auto out = steps[i].write ? write(M) : tick_ok();
    EXPECT_EQ(positions(out), steps[i].sent);
    EXPECT_EQ(log->rto_timeouts.size(), steps[i].rto_timeouts);
    EXPECT_EQ(w->rto(), steps[i].rto);
  }
  EXPECT_TRUE(log->losses.empty());
  ASSERT_EQ(log->rto_timeouts.size(), 3u);
  EXPECT_EQ(log->rto_timeouts[0], (std::pair<Micros, uint64_t>{1s, M}));
  EXPECT_EQ(log->rto_timeouts[1], (std::pair<Micros, uint64_t>{2s, 2 * M}));
  clock->advance(10ms);
  EXPECT_EQ(positions(ack(2 * M)), (std::vector<uint64_t>{3 * M, 4 * M})) << "the window open again";
}

// The tail of a flight lost (or its acknowledgement): nothing sent after it can show the
// loss. Two round trips and the reorder window after the last progress, one tick resends
// the newest block in flight, once per wait, with no controller event; the RTO stays.
TEST_F(WriterTest, TailProbeResendsTheNewestBlockOnceBeforeTheTimeout) {
  make();
  write(2 * M);  // blocks 0 and 1 at 0 ms, block 0 the estimate
  const auto est = w->estimates();
  ASSERT_EQ(est.size(), 1u);
  clock->advance(20ms);
  receive(answer(est[0].package_id));  // srtt 20 ms, rto 220 ms
  ASSERT_EQ(w->srtt(), 20ms);
  ack(M);                              // progress at 20 ms; block 1 is the tail
  struct Step {
    std::chrono::milliseconds at;  // since the start
    std::vector<uint64_t> sent;
  };
  // The probe time-out: 2 x 20 ms + 5 ms (a quarter of the least round trip).
  const std::vector<Step> steps = {{64ms, {}}, {66ms, {M}}, {100ms, {}}, {200ms, {}}};
  auto at = 20ms;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.at.count());
    clock->advance(st.at - at);
    at = st.at;
    EXPECT_EQ(positions(tick_ok()), st.sent);
  }
  EXPECT_TRUE(log->losses.empty());
  EXPECT_TRUE(log->rto_timeouts.empty());
  EXPECT_EQ(w->rto(), 220ms);
  EXPECT_EQ(w->stats().probes, 1u);
  // Progress re-arms it.
  clock->advance(5ms);
  write(M);  // block 2 at 205 ms
  ack(2 * M);
  clock->advance(46ms);
  EXPECT_EQ(positions(tick_ok()), (std::vector<uint64_t>{2 * M}));
  EXPECT_EQ(w->stats().probes, 2u);
}

// Data sent after an overdue block was acknowledged (here by a selective range): the
// overdue block is loss, resent alone before the time-out, and the RTO stays. A block
// sent after the acknowledged one waits for the time-out, which resends the flight.
TEST_F(WriterTest, OverdueBlockBehindAcknowledgedDataIsLossBeforeTheTimeout) {
  make();
  write(M);  // block 0 at 0 ms
  clock->advance(300ms);
  write(M);  // block 1 at 300 ms
  clock->advance(200ms);
  write(M);  // block 2 at 500 ms
  clock->advance(100ms);
  SessionData a;
  a.flags = SessionData::kAck;
  a.ack_stream_pos = 0;
  a.sack = quil_zav::protocol::StreamRanges{{{M, uint32_t(M)}}};
  receive(a);  // block 1 delivered at 600 ms
  clock->advance(401ms);
  EXPECT_EQ(positions(tick_ok()), (std::vector<uint64_t>{0})) << "1001: block 0 overdue behind block 1";
  EXPECT_EQ(log->losses, (std::vector<uint64_t>{M}));
  EXPECT_TRUE(log->rto_timeouts.empty());
  EXPECT_EQ(w->rto(), 1s);
  clock->advance(500ms);
  EXPECT_TRUE(tick_ok().empty()) << "1501: block 2 overdue, sent after block 1";
  clock->advance(100ms);
  EXPECT_EQ(positions(tick_ok()), (std::vector<uint64_t>{0, 2 * M})) << "1601: nothing new for an RTO";
  EXPECT_EQ(log->losses, (std::vector<uint64_t>{M}));
  EXPECT_EQ(log->rto_timeouts.size(), 1u);
  EXPECT_EQ(w->rto(), 2s);
}

// A hole below blocks the peer acknowledged is resent within a round trip and the
// reorder window, long before the resend time-out (1 s here), and the RTO stays as it
// is. With selective ranges the tick judges it once it has been out that long; a peer
// that sends no ranges shows it by acknowledgements that move nothing. The cumulative
// acknowledgement that follows counts as newly delivered only what the ranges had not
// shown.
TEST_F(WriterTest, HoleBelowAcknowledgedDataIsResentBeforeTheTimeout) {
  struct Case {
    const char* label;
    bool ranges;
    uint64_t last_acked;  // bytes the final cumulative acknowledgement newly delivered
  };
  for (const auto& c : {Case{"selective ranges", true, M}, Case{"no ranges, duplicate acks", false, 6 * M}}) {
    SCOPED_TRACE(c.label);
    *log = CcLog{};
    make();
    ASSERT_EQ(positions(write(6 * M)), (std::vector<uint64_t>{0, M, 2 * M, 3 * M, 4 * M, 5 * M}));
    const auto estimates = w->estimates();
    ASSERT_EQ(estimates.size(), 1u);
    clock->advance(50ms);
    receive(answer(estimates[0].package_id));  // srtt 50 ms: reorder window 12.5 ms
    ASSERT_EQ(w->srtt(), 50ms);
    SessionData a;
    a.flags = SessionData::kAck;
    a.ack_stream_pos = 0;
    if (c.ranges) a.sack = quil_zav::protocol::StreamRanges{{{M, uint32_t(5 * M)}}};
    clock->advance(10ms);
    EXPECT_EQ(positions(receive(a)), (std::vector<uint64_t>{})) << "out 60 ms: within the window";
    clock->advance(10ms);
    const Packages resent = c.ranges ? tick_ok() : receive(a);
    EXPECT_EQ(positions(resent), (std::vector<uint64_t>{0}));
    EXPECT_EQ(log->losses, (std::vector<uint64_t>{M}));
    EXPECT_TRUE(log->rto_timeouts.empty());
    EXPECT_EQ(w->rto(), 250ms) << "srtt + rttvar, untouched";
    // Judged once: nothing more until the resent copy is itself overdue.
    clock->advance(10ms);
    EXPECT_TRUE(tick_ok().empty());
    ack(6 * M);
    ASSERT_FALSE(log->acks.empty());
    EXPECT_EQ(log->acks.back().acked, c.last_acked);
    EXPECT_EQ(w->pending(), 0u);
  }
}

TEST_F(WriterTest, RtoTimeoutDoublesOnBothRealControllers) {
  for (uint64_t kind : {0u, 1u}) {
    SCOPED_TRACE(kind);
    StreamConfig cfg;
    cfg.cc = kind == 0 ? cc::CcConfig::ledbat_default() : cc::CcConfig::bbr_default();
    make_real(cfg);
    write(M);
    clock->advance(1001ms);
    auto out = tick_ok();
    EXPECT_EQ(positions(out), (std::vector<uint64_t>{0}));
    EXPECT_EQ(w->rto(), Micros{2'000'000});
  }
}

TEST_F(WriterTest, LostBareFinIsResentUntilTheBreak) {
  make();
  const uint64_t t0 = now();
  Packages out;
  Counted closer;
  ASSERT_TRUE(w->close_write(ctx, closer.waker(), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags & 0x0480, 0x0480);
  std::vector<uint64_t> resends;
  std::optional<WriteBreak> broke;
  uint64_t broke_at = 0;
  for (int i = 0; i < 2000 && !broke; ++i) {
    clock->advance(100ms);
    Packages o;
    auto r = tick(o);
    if (auto* b = std::get_if<WriteBreak>(&r)) {
      broke = *b;
      broke_at = now() - t0;
      EXPECT_TRUE(o.empty());
      break;
    }
    ASSERT_TRUE(std::get<0>(r));
    for (const auto& p : o) {
      EXPECT_EQ(p.flags & 0x0480, 0x0480);
      EXPECT_TRUE(p.payload.data.empty());
      EXPECT_EQ(p.stream_pos, 0u);
      resends.push_back(now() - t0);
    }
  }
  ASSERT_TRUE(broke);
  EXPECT_EQ(broke->error.msg(), "write break");
  // Resent at 1.1, 3.2, 7.3 and 15.4 s (the RTO doubling), then every 10.1 s (the RTO at
  // its 10 s cap); broken on the first tick past the 60 s break time.
  EXPECT_EQ(resends, (std::vector<uint64_t>{1'100'000, 3'200'000, 7'300'000, 15'400'000, 25'500'000, 35'600'000,
                                            45'700'000, 55'800'000}));
  EXPECT_EQ(broke_at, 60'100'000u);
  EXPECT_EQ(closer.calls(), 1);
  EXPECT_EQ(w->state(), WriterState::Closed);
}

TEST_F(WriterTest, BreakWakesEveryWaiterAndClosesTheSide) {
  StreamConfig cfg;
  cfg.send_buffer = M;
  cfg.write_break_timeout = 5000ms;
  make(cfg);
  Packages out;
  write(M);
  Counted wr, fl, cl;
  EXPECT_FALSE(write(1, out, wr.waker()).has_value());
  EXPECT_FALSE(w->poll_flush(ctx, fl.waker(), out).has_value());
  EXPECT_TRUE(w->close_write(ctx, cl.waker(), out));
  std::optional<WriteBreak> broke;
  for (int i = 0; i < 200 && !broke; ++i) {
    clock->advance(100ms);
    Packages o;
    auto r = tick(o);
    if (auto* b = std::get_if<WriteBreak>(&r)) broke = *b;
  }
  ASSERT_TRUE(broke);
  EXPECT_EQ(broke->error.msg(), "write break");
  EXPECT_EQ(wr.calls(), 1);
  EXPECT_EQ(fl.calls(), 1);
  EXPECT_EQ(cl.calls(), 1);
  EXPECT_EQ(w->state(), WriterState::Closed);
  expect_fail(write(1, out), IoErrorKind::BrokenPipe, "write closed");
  Packages after;
  expect_fail(w->poll_flush(ctx, [] {}, after), IoErrorKind::BrokenPipe, "write closed");
  auto t = tick(out);
  ASSERT_TRUE(std::holds_alternative<quil_base::Result<void>>(t));
  ASSERT_FALSE(std::get<0>(t));
  EXPECT_EQ(std::get<0>(t).error().msg(), "write closed");
  EXPECT_EQ(w->pacing_rate(), 0u);
  EXPECT_FALSE(w->close_write(ctx, std::nullopt, out));
  auto r = w->on_package(answer(1), ctx, out);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(wr.calls() + fl.calls() + cl.calls(), 3);
}

TEST_F(WriterTest, IdleTimeDoesNotCountTowardsTheBreak) {
  make();
  clock->advance(120s);
  write(M);
  clock->advance(1001ms);
  auto out = tick_ok();
  EXPECT_EQ(positions(out), (std::vector<uint64_t>{0}));
  EXPECT_EQ(log->rto_timeouts.size(), 1u);
  EXPECT_EQ(w->state(), WriterState::Open);
}

TEST_F(WriterTest, AnyReceivedPackageCountsAsLife) {
  StreamConfig cfg;
  cfg.write_break_timeout = 2000ms;
  make(cfg);
  write(M);
  // The peer keeps sending (no acks); the rule waits for silence.
  for (int i = 0; i < 10; ++i) {
    clock->advance(1s);
    SessionData p;
    p.payload.data = {1};
    receive(p);
    Packages o;
    auto r = tick(o);
    ASSERT_TRUE(std::holds_alternative<quil_base::Result<void>>(r)) << i;
  }
  EXPECT_EQ(w->state(), WriterState::Open);
}

// ---- close ----

TEST_F(WriterTest, CloseQueuesOneFinAndWaitsForFinAck) {
  StreamConfig cfg;
  cfg.nagle_timeout = 1ms;  // the 100 bytes wait in the nagle buffer and become the FIN
  make(cfg);
  write(100);
  Packages out;
  Counted first, second;
  auto c = w->poll_close(ctx, first.waker(), out);
  EXPECT_FALSE(c.has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags & 0x0480, 0x0480);
  EXPECT_EQ(out[0].payload.data, pattern(0, 100));
  expect_fail(w->poll_close(ctx, second.waker(), out), IoErrorKind::Other,
              ctx.text + " pending close for former pending close");
  // Closing again queues nothing more; the FIN is not overdue.
  Packages again;
  EXPECT_TRUE(w->close_write(ctx, std::nullopt, again));
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(block_lens(), (std::vector<uint64_t>{100}));
  expect_fail(write(1, out), IoErrorKind::BrokenPipe, "write closed");
  ack(100);
  EXPECT_EQ(w->state(), WriterState::Open);
  EXPECT_EQ(first.calls(), 0);
  ack(100, SessionData::kFinAck);
  EXPECT_EQ(w->state(), WriterState::Closed);
  EXPECT_EQ(first.calls(), 1);
  EXPECT_EQ(second.calls(), 0);
  EXPECT_EQ(w->confirmed(), 100u);
  auto done = w->poll_close(ctx, first.waker(), out);
  ASSERT_TRUE(done && *done);
}

TEST_F(WriterTest, FinAckForAFinNotYetSentIsIgnored) {
  make();
  log->cwnd = M;
  write(2 * M);
  Packages out;
  w->close_write(ctx, std::nullopt, out);
  EXPECT_TRUE(out.empty());  // the window is full: the FIN waits behind block 1
  ack(2 * M, SessionData::kFinAck);
  EXPECT_EQ(w->state(), WriterState::Open);
  EXPECT_EQ(w->confirmed(), M);
}

TEST_F(WriterTest, ResetWakesEveryWaiter) {
  StreamConfig cfg;
  cfg.send_buffer = M;
  make(cfg);
  Packages out;
  write(M);
  Counted wr, fl, cl;
  write(1, out, wr.waker());
  w->poll_flush(ctx, fl.waker(), out);
  w->close_write(ctx, cl.waker(), out);
  w->reset(ctx);
  w->reset(ctx);
  EXPECT_EQ(wr.calls() + fl.calls() + cl.calls(), 3);
  EXPECT_EQ(w->state(), WriterState::Closed);
  EXPECT_EQ(w->pending(), 0u);
}

// ---- the wire ----

TEST(WriterWire, FlagsWordsThroughTheCodec) {
  ScopedManualClock clock;
  const uint64_t t = quil_base::base::time::node_time_now();
  auto hand = [&](uint16_t flags) {
    SessionData p;
    p.flags = flags;
    p.send_time = t;
    p.ack_stream_pos = 1292;
    return p;
  };
  auto estimate = [&](uint16_t flags) {
    SessionData p = Block{BlockWait{}, 0, std::vector<uint8_t>(M, 1), false}.to_session_data(t);
    p.flags |= flags;
    p.id_part = SessionDataPackageIdPart{IncreaseId{5}, 0};
    return p;
  };
  SessionData est_answer = hand(SessionData::kAckPackageId);
  est_answer.id_part = SessionDataPackageIdPart{IncreaseId{5}, 0};
  struct Case {
    std::string label;
    SessionData pkg;
    uint16_t word;
  };
  const std::vector<Case> cases = {
      {"block", Block{BlockWait{}, 0, std::vector<uint8_t>(M, 1), false}.to_session_data(t), 0x00C0},
      {"FIN block", Block{BlockWait{}, 7, {}, true}.to_session_data(t), 0x04C0},
      {"FIN block with data", Block{BlockWait{}, 7, {1, 2}, true}.to_session_data(t), 0x04C0},
      {"Ack", hand(SessionData::kAck), 0x0048},
      {"Ack + FinAck", hand(SessionData::kAck | SessionData::kFinAck), 0x0848},
      {"Reset", hand(SessionData::kReset), 0x1040},
      {"block asking for an estimate", estimate(SessionData::kPackageId), 0x00C1},
      {"estimate answer", est_answer, 0x0042},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bytes = zav_test::encode_one(c.pkg);
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], 0x40);  // SessionData
    EXPECT_EQ(static_cast<uint16_t>(bytes[1] << 8 | bytes[2]), c.word)
        << std::hex << static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
    auto back = zav_test::decode_packages(bytes);
    ASSERT_TRUE(back);
    const auto& d = (*back)[0].as_ref<SessionData>();
    EXPECT_EQ(d.flags, c.word);
    EXPECT_EQ(d.payload, c.pkg.payload);
    EXPECT_EQ(d.stream_pos, c.pkg.stream_pos);
    EXPECT_EQ(d.id_part, c.pkg.id_part);
  }
}

// Packages decoded from the wire hold the presence bits too; the writer reads its bits
// from such a word alike.
TEST_F(WriterTest, DecodedAcksAreUnderstood) {
  make();
  write(100);
  Packages out;
  w->close_write(ctx, std::nullopt, out);
  SessionData a;
  a.flags = SessionData::kAck | SessionData::kFinAck;
  a.ack_stream_pos = 100;
  a.send_time = quil_base::base::time::node_time_now();
  auto back = zav_test::decode_packages(zav_test::encode_one(a));
  ASSERT_TRUE(back);
  receive((*back)[0].as_ref<SessionData>());
  EXPECT_EQ(w->state(), WriterState::Closed);
  EXPECT_EQ(w->confirmed(), 100u);
}

}  // namespace

}  // namespace package_write_test
