// The delay-based controller: window growth and shrinkage from the queuing delay, losses
// and RTO, the base-delay roll, and the arithmetic edges (empty ratios, zero target,
// extreme delays and gains) that must neither wrap nor reach undefined conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_zav/cc/ledbat.h"

namespace cc_ledbat_test {

namespace {
using quil_zav::cc::CcConfig;
using quil_zav::cc::CongestionControl;
using quil_zav::cc::Ledbat;
using quil_zav::cc::LedbatConfig;
using quil_zav::cc::Micros;

constexpr uint64_t kMss = 1292;
constexpr uint64_t kMin = 2 * kMss;  // 2584
// Creation instant far above the roll interval, so the initial roll time does not saturate.
constexpr uint64_t kBorn = 1'000'000'000'000;
constexpr uint64_t kRoll = 60'000'000;
constexpr int64_t kMax = Ledbat::kNoSample;

Micros ms(int64_t v) { return Micros{v * 1000}; }

// A delay sample at the creation instant whose span covers every earlier one: the
// current delay is the lowest of the last `history_len` samples.
void sample(Ledbat& l, Micros delay) { l.on_delay_sample(delay, Micros{1'000'000}, kBorn); }
void ack(Ledbat& l, uint64_t acked) { l.on_ack(0, acked, false, 0, kBorn, false); }

// A base delay of `base` in the newest bucket and `history_len` samples of `current`
// after it, so the current minimum no longer holds `base`.
void queue_at(Ledbat& l, int64_t base_ms, int64_t current_ms, uint64_t history_len = 10) {
  sample(l, ms(base_ms));
  for (uint64_t i = 0; i < history_len; ++i) sample(l, ms(current_ms));
}

struct WindowCase {
  std::string name;
  std::vector<uint64_t> acks_before;  // acknowledged before any delay sample
  int64_t base_ms;                    // < 0: no delay samples at all
  int64_t current_ms;
  std::vector<uint64_t> acks;
  double off_target;
  uint64_t cwnd;
};

TEST(Ledbat, WindowFollowsQueuingDelay) {
  const std::vector<WindowCase> cases = {
      // 8 x 1292 x 0.5 x 1 = 5168 on top of 2584.
      {"no samples, half a window acked", {}, -1, 0, {1292}, 1.0, 7752},
      {"an ack above the window takes the same ratio", {}, -1, 0, {5168}, 1.0, 7752},
      {"a whole window at zero queuing adds the full gain", {}, 20, 20, {2584}, 1.0, 2584 + 10336},
      // 10336 x (1292 / 7752) = 1722.67: the increase is truncated, not rounded.
      {"a fractional increase truncates", {1292}, -1, 0, {1292}, 1.0, 7752 + 1722},
      {"queuing at the target holds the window", {1292}, 20, 120, {7752}, 0.0, 7752},
      {"half the target queued adds half the gain", {1292}, 20, 70, {7752}, 0.5, 7752 + 5168},
      {"a quarter over the target takes a quarter off", {1292}, 20, 145, {7752}, -0.25, 7752 - 2584},
      // off_target -2: an increase of -10336 on 2584 leaves the minimum.
      {"far over the target stops at the minimum", {}, 20, 320, {1292}, -2.0, kMin},
      {"a decrease larger than the window stops at the minimum", {1292}, 20, 320, {7752}, -2.0, kMin},
      {"a one-byte ack adds its share", {1854}, 30, 30, {1}, 1.0, 10000 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledbat l(kMss, LedbatConfig{}, kBorn);
    EXPECT_EQ(l.cwnd(), kMin);
    for (auto a : c.acks_before) ack(l, a);
    if (c.base_ms >= 0) queue_at(l, c.base_ms, c.current_ms);
    EXPECT_DOUBLE_EQ(l.off_target(), c.off_target);
    for (auto a : c.acks) ack(l, a);
    EXPECT_EQ(l.cwnd(), c.cwnd);
  }
}

TEST(Ledbat, PacesNothingAndIgnoresSends) {
  Ledbat l(kMss, LedbatConfig{}, kBorn);
  l.on_send(kBorn, 100'000, 7);
  EXPECT_EQ(l.pacing_rate(), 0u);
  EXPECT_EQ(l.cwnd(), kMin);
  EXPECT_EQ(l.min_cwnd(), kMin);
  EXPECT_EQ(l.gain_bytes(), 8 * kMss);
  EXPECT_EQ(l.third_bytes(), kMss);
}

TEST(Ledbat, DelaySamplesFillTheNewestBucketAndASlidingWindow) {
  LedbatConfig cfg;
  cfg.history_len = 3;
  Ledbat l(kMss, cfg, kBorn);
  EXPECT_EQ(std::vector<int64_t>(l.base_history().begin(), l.base_history().end()),
            (std::vector<int64_t>{kMax, kMax, kMax}));
  sample(l, Micros{500});
  EXPECT_EQ(std::vector<int64_t>(l.current_delays().begin(), l.current_delays().end()),
            (std::vector<int64_t>{kMax, kMax, 500}));
  for (int64_t d : {300, 900, 700, 800}) sample(l, Micros{d});
  // The last three samples, oldest first; the newest bucket keeps the lowest of all five.
  EXPECT_EQ(std::vector<int64_t>(l.current_delays().begin(), l.current_delays().end()),
            (std::vector<int64_t>{900, 700, 800}));
  EXPECT_EQ(std::vector<int64_t>(l.base_history().begin(), l.base_history().end()),
            (std::vector<int64_t>{kMax, kMax, 300}));
  EXPECT_EQ(l.base_delay(), 300);
  EXPECT_EQ(l.current_delay(), 700);
}

// The current delay takes the samples of one span (the RTO) before the newest. A stream
// samples once per (queued) round trip: the lowest of its last ten samples would reach
// back ten round trips, seconds behind a queue that grew since.
TEST(Ledbat, CurrentDelayCoversOneSpanOfSamples) {
  struct Case {
    std::string name;
    // Between two samples; the span (440 ms: the RTO of a 240 ms round trip).
    int64_t every_ms, span_ms;
    std::vector<int64_t> delays_ms;
    int64_t current_ms;
  };
  const std::vector<Case> cases = {
      {"once per queued round trip, the queue steps up", 240, 440, {20, 25, 25, 25, 25, 25, 25, 25, 320, 320}, 320},
      {"a round trip after the step the sample before still counts", 240, 440,
       {20, 25, 25, 25, 25, 25, 25, 25, 25, 320}, 25},
      {"once per queued round trip, the queue steps down", 240, 440, {20, 320, 320, 320, 320, 60}, 60},
      {"a low sample older than the span no longer counts", 41, 40, {20, 300, 310}, 310},
      {"samples within the span filter their noise", 15, 40, {20, 300, 260, 310, 305}, 260},
      {"within the span, but only the last ten", 1, 40,
       {20, 21, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledbat l(kMss, LedbatConfig{}, kBorn);
    uint64_t t = kBorn;
    for (int64_t d : c.delays_ms) {
      l.on_delay_sample(ms(d), ms(c.span_ms), t);
      t += static_cast<uint64_t>(c.every_ms) * 1000;
    }
    EXPECT_EQ(l.base_delay(), 20'000);
    EXPECT_EQ(l.current_delay(), c.current_ms * 1000);
  }
}

// Through the controller operation: the sample's time is the caller's, its span the
// estimator's RTO.
TEST(Ledbat, RttSamplesTakeTheCallersTimeAndTheRto) {
  quil_base::base::ScopedManualClock clock;
  Ledbat l(kMss, LedbatConfig{}, quil_zav::cc::mono_now_us());
  l.on_rtt_sample(ms(40), ms(50), ms(20), false, quil_zav::cc::mono_now_us());
  (*clock).advance(std::chrono::milliseconds(30));
  l.on_rtt_sample(ms(40), ms(50), ms(200), false, quil_zav::cc::mono_now_us());
  EXPECT_EQ(l.current_span(), ms(50));
  EXPECT_EQ(l.current_times().back(), static_cast<int64_t>(quil_zav::cc::mono_now_us()));
  EXPECT_EQ(l.current_delay(), 20'000);  // 30 ms back: within the RTO
  (*clock).advance(std::chrono::milliseconds(30));
  l.on_rtt_sample(ms(40), ms(50), ms(210), false, quil_zav::cc::mono_now_us());
  EXPECT_EQ(l.current_delay(), 200'000);  // the 20 ms sample is 60 ms old now
  EXPECT_DOUBLE_EQ(l.off_target(), -0.8);
}

// Over the target a large window shrinks in proportion to itself, at most by half per
// window acknowledged; the fixed gain alone would take 8 segments per window off
// (scaled by how far over the target), tens of round trips for 200 segments.
TEST(Ledbat, ALargeWindowOverTheTargetShrinksInProportion) {
  struct Case {
    std::string name;
    int64_t current_ms;  // base 20 ms, target 100 ms
    uint64_t ack_size;   // 0: one acknowledgement of the whole window
    double kept;         // share of the window left after one window acknowledged
  };
  const std::vector<Case> cases = {
      {"twice the target, acks every second segment", 320, 2 * kMss, 0.5},
      {"twice the target, one ack for the window", 320, 0, 0.5},
      {"a quarter over the target", 145, 2 * kMss, 0.75},
      {"a tenth over the target", 130, 2 * kMss, 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledbat l(kMss, LedbatConfig{}, kBorn);
    sample(l, ms(20));
    while (l.cwnd() < 200 * kMss) ack(l, l.cwnd());
    queue_at(l, 20, c.current_ms);
    const uint64_t w0 = l.cwnd();
    if (c.ack_size == 0) {
      ack(l, w0);
    } else {
      for (uint64_t acked = 0; acked < w0; acked += c.ack_size) ack(l, c.ack_size);
    }
    EXPECT_NEAR(double(l.cwnd()), double(w0) * c.kept, double(kMss)) << "from " << w0;
  }
}

TEST(Ledbat, LossHalvesDownToTheMinimum) {
  struct Case {
    uint64_t grow_ack;  // one ack at zero queuing from 2584
    uint64_t before, after;
  };
  const std::vector<Case> cases = {{1854, 10000, 5000}, {354, 4000, kMin}, {0, kMin, kMin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Ledbat l(kMss, LedbatConfig{}, kBorn);
    if (c.grow_ack) ack(l, c.grow_ack);
    ASSERT_EQ(l.cwnd(), c.before);
    l.on_loss(c.before / 2);
    EXPECT_EQ(l.cwnd(), c.after);
  }
}

TEST(Ledbat, RtoTimeoutFallsToTheMinimumAndDoublesTheRto) {
  struct Case {
    Micros rto, expect;
  };
  const std::vector<Case> cases = {
      {ms(40), ms(80)},
      {ms(1000), ms(2000)},
      {Micros{0}, Micros{0}},
      {Micros::max(), Micros::max()},  // saturates instead of wrapping negative
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rto.count());
    Ledbat l(kMss, LedbatConfig{}, kBorn);
    ack(l, 1854);
    ASSERT_EQ(l.cwnd(), 10000u);
    EXPECT_EQ(l.on_rto_timeout(c.rto, 10000), c.expect);
    EXPECT_EQ(l.cwnd(), kMin);
  }
}

TEST(Ledbat, TicksRollTheBaseHistoryOnlyAfterARollInterval) {
  LedbatConfig cfg;
  cfg.history_len = 3;
  Ledbat l(kMss, cfg, kBorn);
  EXPECT_EQ(l.last_roll(), kBorn - kRoll);
  // The first tick after creation rolls once.
  l.on_tick(kBorn + 1);
  EXPECT_EQ(l.last_roll(), kBorn + 1);
  sample(l, Micros{50});

  struct Step {
    uint64_t at;
    int64_t sample;  // added after the tick; kMax: none
    std::vector<int64_t> base;
    uint64_t last_roll;
  };
  const uint64_t t0 = kBorn + 1;
  const std::vector<Step> steps = {
      {t0 - 5, kMax, {kMax, kMax, 50}, t0},            // time before the last roll
      {t0, kMax, {kMax, kMax, 50}, t0},                // the same instant
      {t0 + kRoll, 30, {kMax, kMax, 30}, t0},          // exactly one interval: not yet
      {t0 + kRoll + 1, 40, {kMax, 30, 40}, t0 + kRoll + 1},
      {t0 + 2 * kRoll + 1, kMax, {kMax, 30, 40}, t0 + kRoll + 1},
      {t0 + 2 * kRoll + 2, kMax, {30, 40, kMax}, t0 + 2 * kRoll + 2},
      {t0 + 10 * kRoll, kMax, {40, kMax, kMax}, t0 + 10 * kRoll},  // a long gap rolls once
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at - t0);
    l.on_tick(s.at);
    if (s.sample != kMax) sample(l, Micros{s.sample});
    EXPECT_EQ(std::vector<int64_t>(l.base_history().begin(), l.base_history().end()), s.base);
    EXPECT_EQ(l.last_roll(), s.last_roll);
  }
  // The 30 us sample left the base but is still among the current delays: current is
  // below base, so the window grows faster than the gain.
  EXPECT_EQ(l.base_delay(), 40);
  EXPECT_EQ(l.current_delay(), 30);
  EXPECT_DOUBLE_EQ(l.off_target(), (40.0 - 30.0 + 100'000.0) / 100'000.0);
}

TEST(Ledbat, TheRollThatEmptiesTheLastBucketForgetsCurrentDelays) {
  LedbatConfig cfg;
  cfg.history_len = 2;
  Ledbat l(kMss, cfg, kBorn);
  uint64_t t = kBorn + 1;
  l.on_tick(t);
  queue_at(l, 20, 320, 2);  // base 20 ms, current 320 ms: shrinking
  EXPECT_DOUBLE_EQ(l.off_target(), -2.0);

  t += kRoll + 1;
  l.on_tick(t);  // [20 ms, empty]: one bucket still holds a sample
  EXPECT_EQ(l.current_delay(), 320'000);
  EXPECT_DOUBLE_EQ(l.off_target(), -2.0);

  t += kRoll + 1;
  l.on_tick(t);  // every bucket empty: the current delays go too
  for (int64_t d : l.current_delays()) EXPECT_EQ(d, kMax);
  EXPECT_DOUBLE_EQ(l.off_target(), 1.0);
  ack(l, 1292);
  EXPECT_EQ(l.cwnd(), 7752u);
}

TEST(Ledbat, ARollWithASampleInTheHistoryKeepsCurrentDelays) {
  LedbatConfig cfg;
  cfg.history_len = 2;
  Ledbat l(kMss, cfg, kBorn);
  uint64_t t = kBorn + 1;
  l.on_tick(t);
  sample(l, ms(10));
  t += kRoll + 1;
  l.on_tick(t);
  sample(l, ms(30));
  t += kRoll + 1;
  l.on_tick(t);  // the 10 ms bucket goes, the 30 ms one stays
  EXPECT_EQ(l.base_delay(), 30'000);
  EXPECT_EQ(l.current_delay(), 10'000);
}

TEST(Ledbat, EarlyCreationAndEmptyHistoryAreSafe) {
  // Created before one roll interval of monotonic time has passed: the roll time
  // saturates at 0 and the first roll waits for the interval.
  Ledbat early(kMss, LedbatConfig{}, 1000);
  EXPECT_EQ(early.last_roll(), 0u);
  early.on_tick(kRoll);
  EXPECT_EQ(early.last_roll(), 0u);
  early.on_tick(kRoll + 1);
  EXPECT_EQ(early.last_roll(), kRoll + 1);

  // A history length of 0 (refused by the configuration check) works as 1.
  LedbatConfig cfg;
  cfg.history_len = 0;
  Ledbat l(kMss, cfg, kBorn);
  ASSERT_EQ(l.base_history().size(), 1u);
  ASSERT_EQ(l.current_delays().size(), 1u);
  queue_at(l, 20, 320, 1);  // the one bucket keeps 20 ms, the one slot 320 ms
  EXPECT_DOUBLE_EQ(l.off_target(), -2.0);
  ack(l, 1292);
  EXPECT_EQ(l.cwnd(), kMin);
  l.on_tick(kBorn + 1);  // empties the only bucket: both delays are forgotten
  for (int64_t d : l.current_delays()) EXPECT_EQ(d, kMax);
  EXPECT_EQ(l.base_delay(), kMax);
  ack(l, 1292);
  EXPECT_EQ(l.cwnd(), 7752u);
}

// Cases whose arithmetic would overflow or convert NaN/infinity in plain integer code.
// A script is a run of steps: a delay sample, a roll (a tick one interval and a bit
// later), or an acknowledgement.
struct Step {
  enum Kind { Sample, Roll, Ack } kind;
  int64_t value = 0;
};
Step S(int64_t us) { return {Step::Sample, us}; }
Step A(uint64_t bytes) { return {Step::Ack, static_cast<int64_t>(bytes)}; }
const Step R{Step::Roll};

TEST(Ledbat, ExtremeArithmeticSaturates) {
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kTopStep = uint64_t(INT64_MAX);
  struct Case {
    std::string name;
    uint64_t mss;
    LedbatConfig cfg;
    std::vector<Step> script;
    uint64_t cwnd;
  };
  LedbatConfig zero_target;
  zero_target.target = Micros{0};
  zero_target.history_len = 2;
  LedbatConfig huge_gain;
  huge_gain.gain_packets = kU64Max;
  LedbatConfig huge_min;
  huge_min.min_cwnd_packets = kU64Max;
  LedbatConfig two;
  two.history_len = 2;
  const std::vector<Case> cases = {
      // 0 / 0 ratio: no increase.
      {"no mss: empty ratio", 0, LedbatConfig{}, {A(0), A(0)}, 0},
      // 0 / 0 off-target with no samples: no increase.
      {"zero target without samples", kMss, zero_target, {A(1292)}, kMin},
      // -x / 0 = -inf: the largest decrease, held at the minimum.
      {"zero target with queuing", kMss, zero_target, {S(1000), S(2000), S(2000), A(1292)}, kMin},
      // +x / 0 = +inf (current below base) grows by the largest step; once the history
      // is empty the 0 / 0 off-target leaves the window where it is.
      {"zero target, growth then empty history", kMss, zero_target,
       {S(1000), R, S(2000), R, A(1292), R, A(1292)}, kMin + kTopStep},
      // One ack adds at most the largest signed step; more acks stop at the top.
      {"huge gain", kMss, huge_gain, {A(1292)}, kMin + kTopStep},
      {"huge gain, repeated", kMss, huge_gain, {A(1292), A(uint64_t{1} << 63), A(uint64_t{1} << 63)}, kU64Max},
      {"min window product saturates", 1 << 20, huge_min, {A(1292)}, kU64Max},
      // Current at the lowest signed value, base at the highest real one: the difference
      // needs 65 bits. A wrapped 64-bit sum would turn the growth into a fall to the
      // minimum; 5168 x (2^64 + 99998) / 100000 is the increase.
      {"delays 2^64 apart", kMss, two, {S(INT64_MIN), R, S(kMax - 1), R, A(1292)}, 953327733729317272u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledbat l(c.mss, c.cfg, kBorn);
    uint64_t t = kBorn;
    for (const auto& step : c.script) {
      switch (step.kind) {
        case Step::Sample: sample(l, Micros{step.value}); break;
        case Step::Roll: l.on_tick(t += kRoll + 1); break;
        case Step::Ack: ack(l, static_cast<uint64_t>(step.value)); break;
      }
    }
    EXPECT_EQ(l.cwnd(), c.cwnd);
  }
}

// Kind 0 builds this controller with the configured settings (defaults when the variant
// holds the other controller's), its roll clock on the project's monotonic time.
TEST(Ledbat, FactoryBuildsItForKindZero) {
  quil_base::base::ScopedManualClock clock;
  (*clock).advance(std::chrono::seconds(100));
  const uint64_t now = quil_zav::cc::mono_now_us();

  CcConfig cfg = CcConfig::ledbat_default();
  std::get<LedbatConfig>(cfg.variant).history_len = 4;
  auto state = CongestionControl::make(kMss, cfg);
  auto* l = dynamic_cast<Ledbat*>(state.controller.get());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->base_history().size(), 4u);
  EXPECT_EQ(l->last_roll(), now - kRoll);
  EXPECT_EQ(l->cwnd(), kMin);

  CcConfig other;
  other.kind = 0;  // the variant still holds the other controller's settings
  auto fallback = CongestionControl::make(kMss, other);
  auto* d = dynamic_cast<Ledbat*>(fallback.controller.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->base_history().size(), LedbatConfig{}.history_len);
  EXPECT_EQ(d->target(), LedbatConfig{}.target);
}

}  // namespace

}  // namespace cc_ledbat_test
