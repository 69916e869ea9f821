// BBR: the windowed max filter, the mode and recovery machines, the window and gain
// rules, and a small fluid model (an ack clock over a fixed bottleneck, no sockets) that
// runs the controller through its modes and a rate change.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_zav/cc/bbr.h"
#include "quil_zav/cc/cc.h"
#include "cc_support.h"

namespace cc_bbr_test {

namespace {
using namespace std::chrono_literals;
using quil_zav::cc::Bbr;
using quil_zav::cc::BbrConfig;
using quil_zav::cc::BbrMode;
using quil_zav::cc::BbrRecovery;
using quil_zav::cc::CcConfig;
using quil_zav::cc::CongestionControl;
using quil_zav::cc::Micros;
using quil_zav::cc::mono_now_us;
using quil_zav::cc::WindowedMaxFilter;

constexpr uint64_t kMss = 1292;
constexpr uint64_t kInitCwnd = 12920;

// --- windowed max filter --------------------------------------------------------------

struct FilterCase {
  const char* name;
  std::vector<std::pair<uint64_t, uint64_t>> updates;  // (round, value)
  uint64_t best;
};

const FilterCase kFilter[] = {
    {"first sample", {{0, 50}}, 50},
    {"larger replaces at once", {{0, 50}, {1, 80}}, 80},
    {"smaller keeps the best inside the window", {{0, 80}, {3, 40}, {10, 30}}, 80},
    {"best ages out to the later candidate", {{0, 80}, {3, 60}, {11, 40}}, 60},
    {"all candidates aged out", {{0, 80}, {3, 60}, {5, 50}, {30, 20}}, 20},
    {"steady lower samples take over after the window", {{0, 100}, {1, 50}, {2, 50}, {3, 50}, {4, 50},
                                                          {5, 50}, {6, 50}, {7, 50}, {8, 50}, {9, 50},
                                                          {10, 50}, {11, 50}},
     50},
    {"equal value refreshes the round", {{0, 80}, {9, 80}, {15, 10}}, 80},
    {"a zero best takes anything", {{0, 0}, {1, 5}}, 5},
};

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, KeepsTheWindowedMaximum) {
  WindowedMaxFilter f{10};
  for (auto [r, v] : GetParam().updates) f.update(r, v);
  EXPECT_EQ(f.best(), GetParam().best);
}

INSTANTIATE_TEST_SUITE_P(Cc, FilterTable, ::testing::ValuesIn(kFilter),
                         cc_test::CaseName{});

TEST(CcMaxFilter, NeverReportsASampleOlderThanTheWindowAndNeverBelowTheInWindowMax) {
  // Compared with a brute-force maximum: the filter may forget an in-window peak only in
  // favour of a value it still holds from the window, and never keeps one from outside.
  WindowedMaxFilter f{10};
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  uint64_t x = 99;
  for (uint64_t r = 0; r < 400; ++r) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t v = 1 + (x >> 40) % 1000;
    f.update(r, v);
    seen.emplace_back(r, v);
    const auto best = f.samples()[0];
    ASSERT_LE(r - best.round, 10u) << "round " << r;
    ASSERT_TRUE(std::find(seen.begin(), seen.end(), std::make_pair(best.round, best.value)) != seen.end());
    ASSERT_GE(best.value, v) << "round " << r;
  }
}

// --- a driver with a manual clock -----------------------------------------------------

struct Driver {
  quil_base::base::ScopedManualClock clk;
  uint64_t rtt_us = 50'000;
  Bbr bbr;

  explicit Driver(BbrConfig cfg = {}, uint64_t seed = 1) : bbr(kMss, cfg, mono_now_us(), seed) {}
  uint64_t now() const { return mono_now_us(); }
  void advance(uint64_t us) { clk->advance(Micros{static_cast<int64_t>(us)}); }
  uint64_t send(uint64_t bytes) {
    const uint64_t at = now();
    bbr.on_send(at, bytes, at);
    return at;
  }
  void ack(uint64_t in_flight, uint64_t acked, uint64_t marker, bool app_limited = false) {
    bbr.on_ack(in_flight, acked, true, marker, now(), app_limited);
  }
  // One round: `bytes` go out, and one RTT later an RTT sample and their ack arrive.
  // Delivery rate = bytes / rtt.
  void round(uint64_t bytes, uint64_t in_flight_after, bool app_limited = false) {
    const uint64_t at = send(bytes);
    advance(rtt_us);
    bbr.on_rtt_sample(Micros{static_cast<int64_t>(rtt_us)}, 0us, 0us, app_limited, mono_now_us());
    ack(in_flight_after, bytes, at, app_limited);
  }
  uint64_t bw_of(uint64_t bytes) const { return bytes * 1'000'000 / rtt_us; }

  // Growing rounds from the initial window, all in Startup (the first minimum RTT is
  // fresh). Ends in Startup with rounds of `bytes`.
  static constexpr uint64_t kBytes = 128 * kMss;
  void to_startup() {
    round(kInitCwnd, 0);
    ASSERT_EQ(bbr.mode(), BbrMode::Startup);
    uint64_t b = 2 * kInitCwnd;
    while (b < kBytes) {
      ASSERT_EQ(bbr.mode(), BbrMode::Startup);
      ASSERT_FALSE(bbr.is_at_full_bandwidth());
      round(b, 0);
      b *= 2;
    }
    round(kBytes, 0);  // the growth round that sets the level
    ASSERT_EQ(bbr.mode(), BbrMode::Startup);
  }
  // A ProbeRtt that interrupts Startup: the minimum RTT of the first round turns 10 s
  // old before Startup has ended.
  void to_probe_rtt_in_startup() {
    round(kInitCwnd, 0);
    advance(10'000'000);
    round(kInitCwnd, 0);
    ASSERT_EQ(bbr.mode(), BbrMode::ProbeRtt);
    ASSERT_FALSE(bbr.is_at_full_bandwidth());
  }
  // Flat rounds with a large flight: Startup ends and Drain holds. (Large: beyond what a
  // draining phase waits for, which on a sub-millisecond path includes the allowance for
  // send quanta and bunched acknowledgements.)
  void to_drain() {
    to_startup();
    for (int i = 0; i < 3; ++i) round(kBytes, std::max(3 * kBytes, 2 * bbr.drain_target()));
    ASSERT_EQ(bbr.mode(), BbrMode::Drain);
  }
  void to_probe_bw() {
    to_drain();
    round(kBytes, kBytes);
    ASSERT_EQ(bbr.mode(), BbrMode::ProbeBw);
  }
};

TEST(CcBbr, BeforeAnyBandwidthSampleEveryWindowIsTheInitialWindow) {
  Driver d;
  EXPECT_EQ(d.bbr.cwnd(), kInitCwnd);
  EXPECT_EQ(d.bbr.target_window(2.885f), kInitCwnd);
  EXPECT_EQ(d.bbr.target_window(0.75f), kInitCwnd) << "the ProbeRtt window without a BDP";
  d.round(kInitCwnd, 0);  // one send only: no rate yet
  EXPECT_EQ(d.bbr.max_bw(), 0u);
  EXPECT_EQ(d.bbr.target_window(0.75f), kInitCwnd);
  EXPECT_EQ(d.bbr.mode(), BbrMode::Startup);
  EXPECT_EQ(d.bbr.pacing_rate(), 0u);
}

// The minimum RTT's age counts from its first measurement: a new stream's first
// acknowledgement finds it fresh and Startup goes on. Unstamped, it looked expired at
// once, and every stream opened with a ProbeRtt at the initial window for probe_rtt_time
// and a round.
TEST(CcBbr, AFreshStreamRunsStartupAndProbesTheRoundTripOnlyTenSecondsOn) {
  Driver d;
  d.round(kInitCwnd, 0);
  ASSERT_TRUE(d.bbr.min_rtt_timestamp().has_value());
  EXPECT_EQ(*d.bbr.min_rtt_timestamp(), d.now()) << "stamped at the first sample";
  uint64_t b = kInitCwnd;
  std::set<BbrMode> seen;
  // Startup doubles for five rounds, then the rate stays flat: Drain, ProbeBw.
  for (int i = 0; i < 40; ++i) {
    if (i < 5) b *= 2;
    d.round(b, i < 5 ? 0 : b);
    seen.insert(d.bbr.mode());
    if (i < 5) {
      ASSERT_EQ(d.bbr.mode(), BbrMode::Startup) << "round " << i;
      EXPECT_GE(d.bbr.cwnd(), b) << "round " << i << ": Startup's window keeps up with the rounds";
    }
  }
  EXPECT_EQ(seen.count(BbrMode::ProbeRtt), 0u) << "within 10 s of the first sample";
  EXPECT_EQ(d.bbr.mode(), BbrMode::ProbeBw);
  d.advance(10'000'000);
  d.round(b, b);
  EXPECT_EQ(d.bbr.mode(), BbrMode::ProbeRtt) << "10 s after the first sample";
}

TEST(CcBbr, PacingRateIsTheBandwidthEstimateAndTheGainedValueIsKeptApart) {
  Driver d;
  d.to_probe_bw();
  EXPECT_EQ(d.bbr.pacing_rate(), d.bw_of(Driver::kBytes));
  const double want = d.bbr.pacing_gain() * static_cast<double>(d.bw_of(Driver::kBytes));
  EXPECT_NEAR(static_cast<double>(d.bbr.pacing_rate_value()), want, 1.0);
}

TEST(CcBbr, StartupPacingValueStartsFromTheInitialWindowOverMinRtt) {
  Driver d;
  d.round(kInitCwnd, 0);
  d.round(kInitCwnd, 0);  // first rate sample: kInitCwnd per 50 ms
  ASSERT_EQ(d.bbr.max_bw(), d.bw_of(kInitCwnd));
  EXPECT_EQ(d.bbr.pacing_rate_value(), kInitCwnd * 1'000'000 / 50'000);
  d.round(4 * kInitCwnd, 0);  // above: gain x bw wins
  EXPECT_NEAR(static_cast<double>(d.bbr.pacing_rate_value()), 2.885f * static_cast<double>(d.bw_of(4 * kInitCwnd)),
              1.0)
      << "Startup's high gain";
}

TEST(CcBbr, AppLimitedAcksNeverRaiseMaxBwNorEnterProbeRtt) {
  Driver d;
  for (uint64_t b = kInitCwnd; b < 64 * kInitCwnd; b *= 2) d.round(b, 0, /*app_limited=*/true);
  EXPECT_EQ(d.bbr.max_bw(), 0u);
  EXPECT_EQ(d.bbr.mode(), BbrMode::Startup);
  EXPECT_EQ(d.bbr.min_rtt(), 50ms) << "the first RTT counts even when app-limited";

  Driver e;
  e.to_probe_bw();
  const uint64_t bw = e.bbr.max_bw();
  e.round(4 * Driver::kBytes, Driver::kBytes, true);
  EXPECT_EQ(e.bbr.max_bw(), bw) << "an app-limited burst is no bandwidth sample";
  e.advance(11'000'000);
  e.round(Driver::kBytes, Driver::kBytes, true);
  EXPECT_EQ(e.bbr.mode(), BbrMode::ProbeBw) << "an expired minimum RTT waits for a non-app-limited ack";
  e.round(Driver::kBytes, Driver::kBytes, false);
  EXPECT_EQ(e.bbr.mode(), BbrMode::ProbeRtt);
}

// A stream's first RTT samples are app-limited (the opening exchange carries no data
// yet); the first one sets the minimum RTT and stamps it fresh. Were a minimum RTT of 0
// a value rather than none, an app-limited sample could never replace it ("only when
// smaller"), nor could any sample for the next 10 s: every window would be the initial
// window, and Startup would grow no further.
TEST(CcBbr, AnAppLimitedFirstRttSampleSetsTheMinimumRttSoStartupGrows) {
  Driver d;
  const uint64_t at = d.send(kInitCwnd);
  d.advance(d.rtt_us);
  d.bbr.on_rtt_sample(50ms, 0us, 0us, /*app_limited=*/true, mono_now_us());
  EXPECT_EQ(d.bbr.min_rtt(), 50ms) << "none yet: the first sample counts";
  ASSERT_TRUE(d.bbr.min_rtt_timestamp().has_value()) << "the minimum RTT is fresh from here";
  d.ack(0, kInitCwnd, at);
  ASSERT_EQ(d.bbr.mode(), BbrMode::Startup);
  // Rounds that double what they deliver: Startup goes on.
  uint64_t b = kInitCwnd;
  for (int i = 0; i < 9; ++i) d.round(b *= 2, 0);
  EXPECT_EQ(d.bbr.min_rtt(), 50ms);
  EXPECT_EQ(d.bbr.mode(), BbrMode::Startup);
  EXPECT_EQ(d.bbr.target_window(1.0f), 512 * kInitCwnd) << "the BDP counts, not the initial window";
  EXPECT_GT(d.bbr.cwnd(), 256 * kInitCwnd) << "Startup's window grew with what the rounds delivered";
}

TEST(CcBbr, MaxBwFollowsARateHalvingWithinTheFilterWindow) {
  Driver d;
  d.to_probe_bw();
  const uint64_t full = d.bw_of(Driver::kBytes);
  ASSERT_EQ(d.bbr.max_bw(), full);
  int rounds = 0;
  while (d.bbr.max_bw() != full / 2 && rounds < 40) {
    d.round(Driver::kBytes / 2, Driver::kBytes / 2);
    ++rounds;
    if (rounds < 10) {
      ASSERT_EQ(d.bbr.max_bw(), full) << "a dip inside the window is ignored";
    }
  }
  EXPECT_EQ(d.bbr.max_bw(), full / 2);
  EXPECT_LE(rounds, 12);
  EXPECT_EQ(d.bbr.target_window(1.0f), Driver::kBytes / 2) << "the BDP follows";
}

TEST(CcBbr, ProbeBwStartPhaseIsNeverTheDrainingOne) {
  std::set<uint8_t> seen;
  for (int b = 0; b < 256; ++b) {
    const uint8_t i = Bbr::probe_bw_start_index(static_cast<uint8_t>(b));
    ASSERT_NE(i, 1) << b;
    ASSERT_LT(i, 8) << b;
    seen.insert(i);
  }
  EXPECT_EQ(seen, (std::set<uint8_t>{0, 2, 3, 4, 5, 6, 7}));

  std::set<uint8_t> entered;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    Driver d{BbrConfig{}, seed};
    d.to_probe_bw();
    EXPECT_NE(d.bbr.pacing_gain(), 0.75f) << "seed " << seed;
    EXPECT_EQ(d.bbr.pacing_gain(), BbrConfig{}.pacing_gain_cycle[d.bbr.cycle_index()]);
    EXPECT_EQ(d.bbr.cwnd_gain(), 2.0f);
    entered.insert(d.bbr.cycle_index());
  }
  EXPECT_GE(entered.size(), 4u) << "the start phase is drawn, not fixed";
}

TEST(CcBbr, ConfiguredSeedDrawsTheSameStartPhaseAsAnExplicitOne) {
  // One Driver at a time: each installs the project's manual clock for its life.
  std::set<uint8_t> entered;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    uint8_t explicit_index = 0;
    {
      Driver explicit_seed{BbrConfig{}, seed};
      explicit_seed.to_probe_bw();
      explicit_index = explicit_seed.bbr.cycle_index();
    }
    BbrConfig cfg;
    cfg.rng_seed = seed;
    Driver configured{cfg, 999};
    configured.bbr = Bbr(kMss, cfg);  // the configuration's seed, created at the manual clock's now
    configured.to_probe_bw();
    EXPECT_EQ(configured.bbr.cycle_index(), explicit_index) << "seed " << seed;
    entered.insert(configured.bbr.cycle_index());
  }
  EXPECT_GE(entered.size(), 3u);
}

// Walks ProbeBw until the 0.75 phase (time past min RTT, flight large enough to leave 1.25
// and to stay in 0.75).
void to_draining_phase(Driver& d, uint64_t flight = 2 * Driver::kBytes) {
  for (int i = 0; i < 16 && d.bbr.cycle_index() != 1; ++i) {
    d.advance(60'000);
    d.ack(flight, Driver::kBytes * 60 / 50, d.now());
  }
  ASSERT_EQ(d.bbr.cycle_index(), 1);
  ASSERT_EQ(d.bbr.pacing_gain(), 0.75f);
}

TEST(CcBbr, ProbeBwPhaseRules) {
  const uint64_t bdp = Driver::kBytes;
  struct Case {
    const char* name;
    uint64_t wait_us;
    uint64_t in_flight;
    uint8_t want_index;
    float want_gain;
  };
  const Case cases[] = {
      {"0.75 with flight at one BDP advances at once", 0, bdp, 2, 1.0f},
      {"0.75 with flight below one BDP advances at once", 0, bdp / 3, 2, 1.0f},
      {"0.75 with a large flight waits for min RTT", 0, bdp + 1, 1, 0.75f},
      {"after min RTT a large flight keeps draining", 60'000, 2 * bdp, 2, 0.75f},
  };
  for (const auto& c : cases) {
    Driver d;
    d.to_probe_bw();
    to_draining_phase(d);
    d.advance(c.wait_us);
    d.ack(c.in_flight, 1000, d.now());
    EXPECT_EQ(d.bbr.cycle_index(), c.want_index) << c.name;
    EXPECT_EQ(d.bbr.pacing_gain(), c.want_gain) << c.name;
  }

  // Without drain_to_target the 1.0 phase is taken whatever the flight.
  BbrConfig loose;
  loose.drain_to_target = false;
  Driver d{loose};
  d.to_probe_bw();
  to_draining_phase(d);
  d.advance(60'000);
  d.ack(2 * bdp, 1000, d.now());
  EXPECT_EQ(d.bbr.cycle_index(), 2);
  EXPECT_EQ(d.bbr.pacing_gain(), 1.0f);
}

// On a path whose minimum RTT is below the quantum time the sender and the receiver move
// a send quantum per wake-up and acknowledge in bunches, so the flight at a gain of 1 is
// the BDP plus the quantization budget and the ack height (the window's allowance), not
// the BDP alone (a few segments there). A draining phase judged against the BDP alone
// never ended, and every later phase kept its 0.75 gain. On longer paths the BDP alone.
TEST(CcBbr, DrainingPhaseEndsAtTheBdpPlusTheSubMillisecondAllowance) {
  struct Case {
    const char* name;
    uint64_t rtt_us;
    // The flight of the acknowledgement in the draining phase: BDP + allowance x num / 4
    // (+ a quarter BDP without an allowance).
    uint64_t allowance_quarters;
    float want_gain;
  };
  const Case cases[] = {
      {"40 us path, flight within the allowance: the phase ends", 40, 2, 1.0f},
      {"40 us path, flight at the allowance's edge: the phase ends", 40, 4, 1.0f},
      {"40 us path, flight beyond the allowance: keeps draining", 40, 8, 0.75f},
      {"50 ms path, no allowance: a flight above one BDP keeps draining", 50'000, 0, 0.75f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.rtt_us = c.rtt_us;
    d.to_probe_bw();
    to_draining_phase(d, 64 * Driver::kBytes);
    const uint64_t bdp = d.bbr.target_window(1.0f);
    const uint64_t budget = d.bbr.quantization_budget();
    EXPECT_EQ(budget > 0, c.rtt_us < 1000);
    const uint64_t allowance = budget == 0 ? 0 : budget + d.bbr.max_ack_height_filter().best();
    EXPECT_EQ(d.bbr.drain_target(), bdp + allowance);
    const uint64_t flight = bdp + (allowance == 0 ? bdp / 4 : allowance * c.allowance_quarters / 4);
    d.advance(60'000);
    d.ack(flight, 1000, d.now());
    EXPECT_EQ(d.bbr.cycle_index(), 2);
    EXPECT_EQ(d.bbr.pacing_gain(), c.want_gain);
  }
}

TEST(CcBbr, ProbingPhaseHoldsUntilTheFlightReachesItsTarget) {
  // Find a seed whose first phase is the 1.25 probe.
  for (uint64_t seed = 1; seed < 200; ++seed) {
    Driver d{BbrConfig{}, seed};
    d.to_probe_bw();
    if (d.bbr.cycle_index() != 0) continue;
    const uint64_t t125 = d.bbr.target_window(1.25f);
    d.advance(60'000);
    d.ack(t125 / 2, 1000, d.now());  // prior flight (one BDP, from entry) below 1.25 BDP: hold
    EXPECT_EQ(d.bbr.cycle_index(), 0);
    d.advance(60'000);
    d.ack(t125, 1000, d.now());  // prior flight (half the target) still below: hold
    EXPECT_EQ(d.bbr.cycle_index(), 0);
    d.advance(60'000);
    d.ack(t125, 1000, d.now());  // prior flight reached 1.25 BDP: advance
    EXPECT_EQ(d.bbr.cycle_index(), 1);
    EXPECT_EQ(d.bbr.pacing_gain(), 0.75f);
    return;
  }
  FAIL() << "no seed started at the probing phase";
}

// --- mode transitions -----------------------------------------------------------------

struct ModeCase {
  const char* name;
  std::function<void(Driver&)> prepare;
  BbrMode from;
  std::function<void(Driver&)> event;
  BbrMode to;
};

const uint64_t kB = Driver::kBytes;

const ModeCase kModes[] = {
    {"Startup stays at the first ack: its minimum RTT is fresh", [](Driver&) {}, BbrMode::Startup,
     [](Driver& d) { d.round(kInitCwnd, 0); }, BbrMode::Startup},
    {"Startup to ProbeRtt when the first minimum RTT is 10 s old",
     [](Driver& d) {
       d.round(kInitCwnd, 0);
       d.advance(10'000'000);
     },
     BbrMode::Startup, [](Driver& d) { d.round(kInitCwnd, 0); }, BbrMode::ProbeRtt},
    {"Startup stays on an app-limited first ack", [](Driver&) {}, BbrMode::Startup,
     [](Driver& d) { d.round(kInitCwnd, 0, true); }, BbrMode::Startup},
    {"ProbeRtt holds before probe_rtt_time", [](Driver& d) { d.to_probe_rtt_in_startup(); }, BbrMode::ProbeRtt,
     [](Driver& d) {
       for (int i = 0; i < 3; ++i) d.round(kInitCwnd << i, 0);
     },
     BbrMode::ProbeRtt},
    {"ProbeRtt holds while the flight is large",
     [](Driver& d) {
       d.round(kInitCwnd, 0);
       d.advance(10'000'000);
       d.round(kInitCwnd, 100 * kB);
     },
     BbrMode::ProbeRtt,
     [](Driver& d) {
       for (int i = 0; i < 10; ++i) d.round(kInitCwnd << i, 100 * kB);
     },
     BbrMode::ProbeRtt},
    {"ProbeRtt to Startup after the hold when Startup never ended",
     [](Driver& d) { d.to_probe_rtt_in_startup(); }, BbrMode::ProbeRtt,
     [](Driver& d) {
       for (int i = 0; i < 5; ++i) d.round(kInitCwnd << i, 0);
     },
     BbrMode::Startup},
    {"flat rounds in a ProbeRtt within Startup leave Startup to run",
     [](Driver& d) { d.to_probe_rtt_in_startup(); }, BbrMode::ProbeRtt,
     [](Driver& d) {
       for (int i = 0; i < 6; ++i) d.round(kInitCwnd, 0);
       EXPECT_FALSE(d.bbr.is_at_full_bandwidth()) << "its small window says nothing about the path";
     },
     BbrMode::Startup},
    {"Startup holds over two flat rounds", [](Driver& d) { d.to_startup(); }, BbrMode::Startup,
     [](Driver& d) {
       for (int i = 0; i < 2; ++i) d.round(kB, 3 * kB);
     },
     BbrMode::Startup},
    {"Startup to Drain after three flat rounds", [](Driver& d) { d.to_startup(); }, BbrMode::Startup,
     [](Driver& d) {
       for (int i = 0; i < 3; ++i) d.round(kB, 3 * kB);
     },
     BbrMode::Drain},
    {"Startup keeps going while the rate grows by a quarter", [](Driver& d) { d.to_startup(); },
     BbrMode::Startup,
     [](Driver& d) {
       uint64_t b = kB;
       for (int i = 0; i < 6; ++i) d.round(b = b * 5 / 4 + 1, 3 * kB);
     },
     BbrMode::Startup},
    {"Startup ends at one flat round in recovery", [](Driver& d) { d.to_startup(); }, BbrMode::Startup,
     [](Driver& d) {
       d.bbr.on_loss(kMss);
       d.round(kB, 3 * kB);
     },
     BbrMode::Drain},
    {"Startup through Drain to ProbeBw in one ack with a small flight",
     [](Driver& d) {
       d.to_startup();
       d.round(kB, 3 * kB);
       d.round(kB, 3 * kB);
     },
     BbrMode::Startup, [](Driver& d) { d.round(kB, kB / 2); }, BbrMode::ProbeBw},
    {"Drain holds above one BDP", [](Driver& d) { d.to_drain(); }, BbrMode::Drain,
     [](Driver& d) { d.round(kB, kB + 1); }, BbrMode::Drain},
    {"Drain to ProbeBw at one BDP", [](Driver& d) { d.to_drain(); }, BbrMode::Drain,
     [](Driver& d) { d.round(kB, kB); }, BbrMode::ProbeBw},
    {"ProbeBw stays while the minimum RTT is fresh", [](Driver& d) { d.to_probe_bw(); }, BbrMode::ProbeBw,
     [](Driver& d) {
       for (int i = 0; i < 50; ++i) d.round(kB, kB);
     },
     BbrMode::ProbeBw},
    {"ProbeBw to ProbeRtt when the minimum RTT is 10 s old", [](Driver& d) { d.to_probe_bw(); },
     BbrMode::ProbeBw,
     [](Driver& d) {
       d.advance(10'000'000);
       d.round(kB, kB);
     },
     BbrMode::ProbeRtt},
    {"ProbeBw stays on an app-limited ack with an old minimum RTT", [](Driver& d) { d.to_probe_bw(); },
     BbrMode::ProbeBw,
     [](Driver& d) {
       d.advance(10'000'000);
       d.round(kB, kB, true);
     },
     BbrMode::ProbeBw},
    {"Drain to ProbeRtt when the minimum RTT is old", [](Driver& d) { d.to_drain(); }, BbrMode::Drain,
     [](Driver& d) {
       d.advance(10'000'000);
       d.round(kB, 3 * kB);
     },
     BbrMode::ProbeRtt},
    {"ProbeRtt to ProbeBw after the hold once Startup had ended",
     [](Driver& d) {
       d.to_probe_bw();
       d.advance(10'000'000);
       d.round(kB, kB);
     },
     BbrMode::ProbeRtt,
     [](Driver& d) {
       for (int i = 0; i < 5; ++i) d.round(kB, kB / 4);
     },
     BbrMode::ProbeBw},
    {"ProbeRtt needs a round start to leave",
     [](Driver& d) {
       d.to_probe_bw();
       d.advance(10'000'000);
       d.round(kB, kB / 4);
     },
     BbrMode::ProbeRtt,
     [](Driver& d) {
       // Past the hold, but every ack confirms only what was sent before the round mark.
       const uint64_t old = d.now() - d.rtt_us;
       for (int i = 0; i < 6; ++i) {
         d.send(kB);
         d.advance(d.rtt_us);
         d.ack(kB / 4, kB, old);
       }
     },
     BbrMode::ProbeRtt},
};

class ModeTable : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTable, Transition) {
  const auto& c = GetParam();
  Driver d;
  c.prepare(d);
  ASSERT_EQ(d.bbr.mode(), c.from) << to_string(d.bbr.mode());
  c.event(d);
  EXPECT_EQ(d.bbr.mode(), c.to) << to_string(d.bbr.mode());
  // Gains that go with the mode.
  switch (d.bbr.mode()) {
    case BbrMode::Startup:
      EXPECT_FLOAT_EQ(d.bbr.pacing_gain(), 2.885f);
      EXPECT_FLOAT_EQ(d.bbr.cwnd_gain(), 2.0f) << "two BDPs while it paces at high_gain";
      break;
    case BbrMode::Drain:
      EXPECT_FLOAT_EQ(d.bbr.pacing_gain(), 1.0f / 2.885f);
      EXPECT_FLOAT_EQ(d.bbr.cwnd_gain(), 2.885f);
      break;
    case BbrMode::ProbeBw:
      EXPECT_FLOAT_EQ(d.bbr.cwnd_gain(), 2.0f);
      break;
    case BbrMode::ProbeRtt:
      EXPECT_FLOAT_EQ(d.bbr.pacing_gain(), 1.0f);
      EXPECT_EQ(d.bbr.cwnd(), std::max(d.bbr.target_window(0.75f), d.bbr.min_cwnd()));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cc, ModeTable, ::testing::ValuesIn(kModes),
                         cc_test::CaseName{});

TEST(CcBbr, DrainHoldsTheWindowAtOneBdpSoAWindowLimitedSenderDrains) {
  Driver d;
  d.to_drain();
  EXPECT_GT(d.bbr.raw_cwnd(), kB);
  EXPECT_EQ(d.bbr.cwnd(), kB);
  d.round(kB, kB + 1);
  ASSERT_EQ(d.bbr.mode(), BbrMode::Drain);
  EXPECT_EQ(d.bbr.cwnd(), kB);
  d.round(kB, kB);
  ASSERT_EQ(d.bbr.mode(), BbrMode::ProbeBw);
  EXPECT_EQ(d.bbr.cwnd(), d.bbr.raw_cwnd()) << "ProbeBw uses the full window again";
  EXPECT_GE(d.bbr.cwnd(), 2 * kB);
}

TEST(CcBbr, ProbeRttWindowFromTheBdpOrTheMinimum) {
  struct Case {
    bool based_on_bdp;
    uint64_t want;
  };
  for (const auto& c : {Case{true, kB * 3 / 4}, Case{false, 2 * kMss}}) {
    BbrConfig cfg;
    cfg.probe_rtt_based_on_bdp = c.based_on_bdp;
    Driver d{cfg};
    d.to_probe_bw();
    d.advance(10'000'000);
    d.round(kB, 2 * kB);
    ASSERT_EQ(d.bbr.mode(), BbrMode::ProbeRtt);
    EXPECT_EQ(d.bbr.cwnd(), c.want) << c.based_on_bdp;
    EXPECT_FALSE(d.bbr.exit_probe_rtt_at().has_value()) << "flight above the window + mss";
    d.round(kB, c.want + kMss - 1);
    ASSERT_TRUE(d.bbr.exit_probe_rtt_at().has_value());
    EXPECT_EQ(*d.bbr.exit_probe_rtt_at(), d.now() + 200'000);
  }
}

TEST(CcBbr, WindowRules) {
  // Startup: grows by what is acknowledged up to its window gain (two BDPs, not
  // high_gain ones) + excess, then holds.
  Driver d;
  d.to_startup();
  ASSERT_LT(d.bbr.raw_cwnd(), d.bbr.target_window(Bbr::kStartupCwndGain) + kB) << "below target + one ack's excess";
  EXPECT_LT(d.bbr.raw_cwnd(), d.bbr.target_window(2.885f)) << "not high_gain BDPs";
  const uint64_t before = d.bbr.raw_cwnd();
  d.round(kB, 0, true);
  EXPECT_EQ(d.bbr.raw_cwnd(), before + kB);
  for (int i = 0; i < 10; ++i) d.round(kB, 0, true);
  ASSERT_EQ(d.bbr.mode(), BbrMode::Startup);
  EXPECT_GE(d.bbr.raw_cwnd(), d.bbr.target_window(Bbr::kStartupCwndGain));
  // One acknowledgement per round is all excess (kB), and the last growth step adds at
  // most one more acknowledgement.
  EXPECT_LT(d.bbr.raw_cwnd(), d.bbr.target_window(Bbr::kStartupCwndGain) + 2 * kB);

  // Full bandwidth: capped by gain x BDP + ack height.
  Driver e;
  e.to_probe_bw();
  for (int i = 0; i < 30; ++i) e.round(kB, kB);
  EXPECT_LE(e.bbr.raw_cwnd(), e.bbr.target_window(2.0f) + e.bbr.max_ack_height_filter().best());
  EXPECT_GE(e.bbr.raw_cwnd(), e.bbr.target_window(2.0f));
  EXPECT_EQ(e.bbr.target_window(2.0f), 2 * kB);

  // Never below the minimum window.
  BbrConfig small;
  small.init_cwnd_packets = 1;
  small.min_cwnd_packets = 4;
  Driver f{small};
  EXPECT_EQ(f.bbr.cwnd(), kMss);
  f.round(kMss, 0, true);  // app-limited: stays in Startup, where the window rule runs
  EXPECT_EQ(f.bbr.raw_cwnd(), 4 * kMss);
}

// On a path of a few tens of microseconds (loopback) the window keeps three send quanta
// beyond gain x BDP, or it would be a handful of segments, less than one wake-up of either
// end moves; on a path of a millisecond or more the BDP covers them and nothing is added.
TEST(CcBbr, SubMillisecondPathsKeepRoomForThreeSendQuanta) {
  struct Case {
    uint64_t rtt_us;
    bool budget;
  };
  for (const Case c : {Case{40, true}, Case{500, true}, Case{1000, false}, Case{50'000, false}}) {
    SCOPED_TRACE(c.rtt_us);
    Driver d;
    d.rtt_us = c.rtt_us;
    d.to_probe_bw();
    for (int i = 0; i < 30; ++i) d.round(Driver::kBytes, Driver::kBytes);
    ASSERT_EQ(d.bbr.mode(), BbrMode::ProbeBw);
    const uint64_t quantum = std::clamp<uint64_t>(d.bbr.pacing_rate_value() / 1000, 2 * kMss, Bbr::kMaxQuantum);
    EXPECT_EQ(d.bbr.send_quantum(), quantum);
    EXPECT_EQ(d.bbr.quantization_budget(), c.budget ? 3 * quantum : 0);
    const uint64_t model = d.bbr.target_window(2.0f) + d.bbr.max_ack_height_filter().best();
    if (c.budget) {
      EXPECT_GE(d.bbr.cwnd(), d.bbr.target_window(2.0f) + 3 * quantum);
      EXPECT_LE(d.bbr.cwnd(), model + 3 * quantum);
    } else {
      EXPECT_LE(d.bbr.cwnd(), model);
    }
  }
}

// The package stream's peer confirms full blocks once per 10 ms tick, over a path whose
// RTT (as the estimate answers measure it) is 2 ms: each acknowledgement brings a tick's
// worth of bytes at once. The ack height must hold that burst, or the window (two
// 2 ms BDPs) could never cover the 12 ms a byte waits for its acknowledgement and the
// sender would be held to a fraction of the rate it measured.
TEST(CcBbr, AckHeightCoversAcknowledgementsBunchedOnATick) {
  Driver d;
  d.rtt_us = 2'000;
  d.to_probe_bw();
  const uint64_t bw = d.bbr.max_bw();
  const uint64_t per_tick = bw / 100;  // 10 ms at the estimate
  for (int i = 0; i < 20; ++i) {
    const uint64_t at = d.send(per_tick);
    d.advance(10'000);
    d.bbr.on_rtt_sample(2ms, 0us, 0us, false, mono_now_us());
    d.ack(0, per_tick, at);
  }
  ASSERT_EQ(d.bbr.mode(), BbrMode::ProbeBw);
  EXPECT_NEAR(double(d.bbr.max_bw()), double(bw), 0.01 * double(bw));
  EXPECT_GE(d.bbr.max_ack_height_filter().best(), per_tick * 99 / 100) << "one tick's acknowledgement is the excess";
  // The window covers the RTT plus the tick at the estimate.
  EXPECT_GE(d.bbr.cwnd(), bw * 12 / 1000);
  EXPECT_LE(d.bbr.cwnd(), d.bbr.target_window(2.0f) + d.bbr.max_ack_height_filter().best());

  // Acknowledgements that come as fast as the estimate explains have no excess.
  Driver e;
  e.to_probe_bw();
  for (int i = 0; i < 30; ++i) e.round(Driver::kBytes, Driver::kBytes);
  EXPECT_LE(e.bbr.max_ack_height_filter().best(), Driver::kBytes)
      << "at most the one acknowledgement that opens an epoch";
}

// --- recovery -------------------------------------------------------------------------

struct RecoveryCase {
  const char* name;
  int prepare;  // 0 none, 1 Conservation, 2 Growth
  std::function<void(Driver&, uint64_t old_marker)> event;
  BbrRecovery to;
};

void send_and_ack(Driver& d, uint64_t lost) {
  const uint64_t at = d.send(kB);
  d.advance(d.rtt_us);
  if (lost) d.bbr.on_loss(lost);
  d.ack(kB, kB, at);
}

const RecoveryCase kRecovery[] = {
    {"NotInRecovery stays without loss", 0, [](Driver& d, uint64_t) { send_and_ack(d, 0); },
     BbrRecovery::NotInRecovery},
    {"NotInRecovery to Conservation on a loss", 0, [](Driver& d, uint64_t) { send_and_ack(d, kMss); },
     BbrRecovery::Conservation},
    {"a hole repaired before its time-out is no congestion", 0,
     [](Driver& d, uint64_t) {
       const uint64_t at = d.send(kB);
       d.advance(d.rtt_us);
       d.bbr.on_fast_loss(4 * kMss);
       d.ack(kB, kB, at);
     },
     BbrRecovery::NotInRecovery},
    {"a timeout's loss counts too", 0,
     [](Driver& d, uint64_t) {
       EXPECT_EQ(d.bbr.on_rto_timeout(1s, 2 * kMss), 2s);
       send_and_ack(d, 0);
     },
     BbrRecovery::Conservation},
    {"Conservation holds with loss and no round start", 1,
     [](Driver& d, uint64_t old) {
       d.bbr.on_loss(kMss);
       d.ack(kB, kMss, old);
     },
     BbrRecovery::Conservation},
    {"Conservation holds without loss until the marker passes the mark", 1,
     [](Driver& d, uint64_t old) { d.ack(kB, kMss, old); }, BbrRecovery::Conservation},
    {"Conservation to Growth at a round start with loss", 1, [](Driver& d, uint64_t) { send_and_ack(d, kMss); },
     BbrRecovery::Growth},
    {"Conservation to NotInRecovery past the mark without loss", 1,
     [](Driver& d, uint64_t) { send_and_ack(d, 0); }, BbrRecovery::NotInRecovery},
    {"Growth holds with loss", 2, [](Driver& d, uint64_t) { send_and_ack(d, kMss); }, BbrRecovery::Growth},
    {"Growth to NotInRecovery past the mark without loss", 2, [](Driver& d, uint64_t) { send_and_ack(d, 0); },
     BbrRecovery::NotInRecovery},
};

class RecoveryTable : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryTable, Transition) {
  const auto& c = GetParam();
  Driver d;
  d.to_probe_bw();
  uint64_t old = d.now();
  if (c.prepare >= 1) {
    old = d.send(kB);
    d.advance(d.rtt_us);
    d.bbr.on_loss(kMss);
    d.ack(kB, kB, old);
    ASSERT_EQ(d.bbr.recovery(), BbrRecovery::Conservation);
  }
  if (c.prepare >= 2) {
    send_and_ack(d, kMss);
    ASSERT_EQ(d.bbr.recovery(), BbrRecovery::Growth);
  }
  c.event(d, old);
  EXPECT_EQ(d.bbr.recovery(), c.to) << to_string(d.bbr.recovery());
  EXPECT_EQ(d.bbr.lost_bytes(), 0u) << "every ack clears the reported losses";
}

INSTANTIATE_TEST_SUITE_P(Cc, RecoveryTable, ::testing::ValuesIn(kRecovery),
                         cc_test::CaseName{});

TEST(CcBbr, RecoveryWindowConservesThenGrows) {
  Driver d;
  d.to_probe_bw();
  const uint64_t full = d.bbr.cwnd();
  ASSERT_GE(full, 2 * kB);

  // Entry: the flight plus what this ack confirmed.
  uint64_t at = d.send(kB);
  d.advance(d.rtt_us);
  d.bbr.on_loss(3 * kMss);
  d.ack(kB / 2, 10 * kMss, at);
  ASSERT_EQ(d.bbr.recovery(), BbrRecovery::Conservation);
  EXPECT_EQ(d.bbr.recovery_window(), kB / 2 + 10 * kMss);
  EXPECT_EQ(d.bbr.cwnd(), kB / 2 + 10 * kMss) << "the window is held to the recovery window";

  // Conservation, more loss, no round start: loses the lost bytes, floored by the flight.
  d.bbr.on_loss(2 * kMss);
  d.ack(kB / 2 - 20 * kMss, kMss, at);
  EXPECT_EQ(d.bbr.recovery_window(), kB / 2 + 8 * kMss);

  // Loss larger than the window: one mss, then the floors.
  d.bbr.on_loss(10 * kB);
  d.ack(0, 0, at);
  EXPECT_EQ(d.bbr.recovery_window(), 2 * kMss) << "min_cwnd over mss";

  // Growth: gains what is acknowledged.
  at = d.send(kB);
  d.advance(d.rtt_us);
  d.bbr.on_loss(kMss);
  d.ack(0, 5 * kMss, at);
  ASSERT_EQ(d.bbr.recovery(), BbrRecovery::Growth);
  EXPECT_EQ(d.bbr.recovery_window(), 2 * kMss - kMss + 5 * kMss);

  // Out of recovery: the full window again.
  at = d.send(kB);
  d.advance(d.rtt_us);
  d.ack(kB, kB, at);
  ASSERT_EQ(d.bbr.recovery(), BbrRecovery::NotInRecovery);
  EXPECT_GE(d.bbr.cwnd(), full);
}

TEST(CcBbr, OperationsOutsideOnAckOnlyRecord) {
  Driver d;
  d.bbr.on_tick(d.now());
  d.bbr.on_loss(500);
  EXPECT_EQ(d.bbr.lost_bytes(), 500u);
  EXPECT_EQ(d.bbr.on_rto_timeout(1s, 100), 2s);
  EXPECT_EQ(d.bbr.lost_bytes(), 600u);
  EXPECT_EQ(d.bbr.on_rto_timeout(Micros::max(), 0), Micros::max()) << "saturates";
  EXPECT_EQ(d.bbr.mode(), BbrMode::Startup);
  EXPECT_EQ(d.bbr.cwnd(), kInitCwnd);
}

// --- fluid model ----------------------------------------------------------------------

// A sender that keeps its window full, a FIFO bottleneck of a fixed rate (with an optional
// byte limit: a package that does not fit is dropped), a propagation RTT split evenly both
// ways, and a receiver that acknowledges the highest package it holds on its own 10 ms
// tick (as the package reader does). The sender sends on every ack and on its own 10 ms
// tick, takes an RTT sample from each ack, and reports the dropped packages an ack skips
// over as lost. Virtual time is the manual clock.
class Fluid {
 public:
  struct Sample {
    uint64_t round;
    uint64_t max_bw;
    BbrMode mode;
  };

  Fluid(uint64_t rate, uint64_t rtt_us, uint64_t seed = 7, uint64_t queue_limit = 0)
      : rate_(rate), half_rtt_(rtt_us / 2), queue_limit_(queue_limit), t0_(mono_now_us()) {
    // Built the way a package stream builds it: the seed travels in the configuration.
    BbrConfig bc;
    bc.rng_seed = seed;
    CcConfig cfg;
    cfg.variant = bc;
    state_ = CongestionControl::make(kMss, cfg);
    bbr_ = dynamic_cast<Bbr*>(state_.controller.get());
    link_free_ = t0_;
    push(t0_ + 3'000, Kind::RecvTick, 0);
    push(t0_, Kind::SendTick, 0);
  }

  Bbr& bbr() { return *bbr_; }
  const quil_zav::cc::CcState& state() const { return state_; }
  void set_rate(uint64_t rate) { rate_ = rate; }
  uint64_t delivered() const { return delivered_; }
  uint64_t lost() const { return lost_; }
  uint64_t now() const { return now_; }
  uint64_t max_queue_delay_us() const { return max_queue_delay_; }
  void reset_queue_stat() { max_queue_delay_ = 0; }
  const std::vector<BbrMode>& modes() const { return modes_; }
  // Acknowledgements then carry the sender's delivery-rate sample: the bytes delivered
  // since the newest acknowledged package left, over the time since it left.
  void use_rate_samples() { rate_samples_ = true; }
  // FNV-1a over the controller's outputs after every acknowledgement (mode, recovery,
  // window, pacing value, estimate, round), so two runs compare as one number.
  uint64_t trace_digest() const { return digest_; }
  uint64_t acks() const { return acks_; }
  bool saw_recovery() const { return saw_recovery_; }

  // Runs until `until_round` rounds are counted (or the time bound).
  void run_rounds(uint64_t until_round, uint64_t bound_us = 120'000'000) {
    while (bbr_->round_count() < until_round && now_ - t0_ < bound_us) step();
  }
  void run_for(uint64_t us) {
    const uint64_t end = now_ + us;
    while (!events_.empty() && events_.top().at <= end) step();
  }

 private:
  enum class Kind { Arrive, RecvTick, AckArrive, SendTick };
  struct Event {
    uint64_t at;
    uint64_t order;
    Kind kind;
    uint64_t value;
    uint64_t extra;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  void push(uint64_t at, Kind k, uint64_t v, uint64_t extra = 0) { events_.push(Event{at, order_++, k, v, extra}); }

  void advance_to(uint64_t t) {
    if (t > now_) {
      clk_->advance(Micros{static_cast<int64_t>(t - now_)});
      now_ = t;
    }
  }

  void step() {
    const Event e = events_.top();
    events_.pop();
    advance_to(e.at);
    switch (e.kind) {
      case Kind::Arrive:
        received_ = e.value + 1;
        received_at_ = now_;
        break;
      case Kind::RecvTick:
        if (received_ > acked_sent_) {
          acked_sent_ = received_;
          push(now_ + half_rtt_, Kind::AckArrive, received_, now_ - received_at_);
        }
        push(now_ + 10'000, Kind::RecvTick, 0);
        break;
      case Kind::AckArrive: on_ack(e.value, e.extra); break;
      case Kind::SendTick:
        expire_tail();
        send_pass();
        push(now_ + 10'000, Kind::SendTick, 0);
        break;
    }
  }

  // Dropped packages nothing later reveals count as lost after a few RTTs.
  void expire_tail() {
    uint64_t lost = 0;
    while (!flight_.empty() && flight_.front().dropped && now_ - flight_.front().sent > 8 * half_rtt_) {
      lost += kMss;
      flight_.pop_front();
    }
    if (lost) {
      in_flight_ -= lost;
      lost_ += lost;
      bbr_->on_loss(lost);
    }
  }

  // `held`: how long the newest package waited at the receiver for its tick. The RTT
  // sample leaves it out, as an immediately answered estimate would.
  void on_ack(uint64_t count, uint64_t held) {
    uint64_t acked = 0;
    uint64_t lost = 0;
    uint64_t newest = 0;
    uint64_t delivered_then = 0;
    while (!flight_.empty() && flight_.front().seq < count) {
      if (flight_.front().dropped) {
        lost += kMss;
      } else {
        acked += kMss;
        newest = flight_.front().sent;
        delivered_then = flight_.front().delivered_at_send;
      }
      flight_.pop_front();
    }
    in_flight_ -= acked + lost;
    if (lost) {
      lost_ += lost;
      bbr_->on_loss(lost);
    }
    if (acked == 0) return;
    delivered_ += acked;
    state_.on_estimate(Micros{static_cast<int64_t>(now_ - newest - held)}, Micros{static_cast<int64_t>(half_rtt_)},
                       false, now_);
    if (rate_samples_) {
      bbr_->on_ack_with_rate(quil_zav::cc::AckSample{in_flight_, acked, newest, now_, false,
                                                      quil_zav::cc::DeliveryRate{delivered_ - delivered_then, now_ - newest}});
    } else {
      bbr_->on_ack(in_flight_, acked, true, newest, now_, false);
    }
    record();
    if (modes_.empty() || modes_.back() != bbr_->mode()) modes_.push_back(bbr_->mode());
    send_pass();
  }

  void send_pass() {
    uint64_t bytes = 0;
    while (in_flight_ + kMss <= bbr_->cwnd()) {
      const uint64_t queued = link_free_ > now_ ? (link_free_ - now_) * rate_ / 1'000'000 : 0;
      if (queue_limit_ && queued + kMss > queue_limit_) {
        flight_.push_back({next_seq_++, now_, true, delivered_});
        in_flight_ += kMss;
        bytes += kMss;
        continue;
      }
      const uint64_t depart = std::max(link_free_, now_) + kMss * 1'000'000 / rate_;
      max_queue_delay_ = std::max(max_queue_delay_, depart - now_);
      link_free_ = depart;
      flight_.push_back({next_seq_, now_, false, delivered_});
      push(depart + half_rtt_, Kind::Arrive, next_seq_);
      ++next_seq_;
      in_flight_ += kMss;
      bytes += kMss;
    }
    if (bytes) bbr_->on_send(now_, bytes, now_);
  }

  struct InFlight {
    uint64_t seq;
    uint64_t sent;
    bool dropped;
    uint64_t delivered_at_send;
  };

  void record() {
    ++acks_;
    const Bbr& b = *bbr_;
    saw_recovery_ = saw_recovery_ || b.recovery() != BbrRecovery::NotInRecovery;
    for (uint64_t v : {uint64_t(b.mode()), uint64_t(b.recovery()), b.cwnd(), b.raw_cwnd(), b.pacing_rate_value(),
                       b.max_bw(), b.round_count(), uint64_t(b.cycle_index()), b.recovery_window()}) {
      for (int i = 0; i < 8; ++i) {
        digest_ ^= (v >> (8 * i)) & 0xff;
        digest_ *= 0x100000001b3ull;
      }
    }
  }

  quil_base::base::ScopedManualClock clk_;
  uint64_t rate_;
  uint64_t half_rtt_;
  uint64_t queue_limit_;
  uint64_t t0_;
  uint64_t now_ = t0_;
  quil_zav::cc::CcState state_;
  Bbr* bbr_ = nullptr;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  uint64_t order_ = 0;
  uint64_t link_free_ = 0;
  std::deque<InFlight> flight_;
  uint64_t next_seq_ = 0;
  uint64_t in_flight_ = 0;
  uint64_t received_ = 0;
  uint64_t received_at_ = 0;
  uint64_t acked_sent_ = 0;
  uint64_t delivered_ = 0;
  uint64_t lost_ = 0;
  uint64_t max_queue_delay_ = 0;
  std::vector<BbrMode> modes_;
  bool rate_samples_ = false;
  uint64_t digest_ = 0xcbf29ce484222325ull;
  uint64_t acks_ = 0;
  bool saw_recovery_ = false;
};

constexpr uint64_t kRate = 20'000'000 / 8;  // 20 Mbit/s
constexpr uint64_t kRtt = 50'000;

bool within(uint64_t v, uint64_t ref, double share) {
  return static_cast<double>(v) >= ref * (1.0 - share) && static_cast<double>(v) <= ref * (1.0 + share);
}

TEST(CcBbrFluid, ReachesTheBottleneckRateThroughStartupDrainProbeBw) {
  for (uint64_t seed : {1u, 7u, 42u}) {
    Fluid f{kRate, kRtt, seed};
    f.run_rounds(30);
    ASSERT_GE(f.bbr().round_count(), 30u) << "seed " << seed;
    EXPECT_TRUE(within(f.bbr().max_bw(), kRate, 0.2)) << "seed " << seed << " max_bw " << f.bbr().max_bw();
    EXPECT_EQ(f.bbr().mode(), BbrMode::ProbeBw) << "seed " << seed;
    // The mode sequence: Startup, Drain, ProbeBw (no ProbeRtt within 10 s of the first
    // round-trip sample).
    const std::vector<BbrMode> want{BbrMode::Startup, BbrMode::Drain, BbrMode::ProbeBw};
    std::vector<BbrMode> got = f.modes();
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, want) << "seed " << seed;
    EXPECT_GE(f.state().min_rtt, static_cast<int64_t>(kRtt));
    EXPECT_LE(f.state().min_rtt, static_cast<int64_t>(kRtt + 6'000)) << "propagation + the first burst's queueing";

    // Steady state: goodput near the rate and a bounded queue.
    f.reset_queue_stat();
    const uint64_t before = f.delivered();
    f.run_for(2'000'000);
    const double goodput = (f.delivered() - before) / 2.0;
    EXPECT_GE(goodput, 0.8 * kRate) << "seed " << seed;
    EXPECT_LE(f.max_queue_delay_us(), 3 * kRtt) << "seed " << seed << ": the window bounds the queue";
    EXPECT_TRUE(within(f.bbr().max_bw(), kRate, 0.2)) << "seed " << seed;
  }
}

TEST(CcBbrFluid, TheSameSeedRunsTheSame) {
  // The simulator relies on this: a fixed seed in the configuration, the same run.
  auto trace = [](uint64_t seed) {
    Fluid f{kRate, kRtt, seed};
    f.run_for(1'500'000);
    return std::vector<uint64_t>{f.delivered(), f.bbr().max_bw(), f.bbr().raw_cwnd(), f.bbr().cycle_index(),
                                 f.bbr().round_count(), f.modes().size()};
  };
  EXPECT_EQ(trace(13), trace(13));
}

// The controller's outputs over fixed runs, pinned: any change to what BBR decides on an
// acknowledgement (a reordered step, a changed comparison) changes a digest. The runs
// cover Startup, Drain, ProbeBw, a ProbeRtt 10 s in, recovery from queue drops, a rate
// halving and a sub-millisecond path, with and without the sender's rate samples. A
// deliberate change of behaviour re-pins the figures (the test prints what it got).
struct PinnedRun {
  const char* name;
  uint64_t rate;
  uint64_t rtt_us;
  uint64_t queue_limit;
  bool rate_samples;
  uint64_t halve_at_us;  // 0: never
  uint64_t run_us;
  // What the run must pass through, so each row covers what its name says.
  bool probe_rtt;
  bool recovery;
  uint64_t acks;
  uint64_t digest;
  uint64_t cwnd;
  uint64_t pacing_rate_value;
  friend void PrintTo(const PinnedRun& r, std::ostream* os) { *os << r.name; }
};

const PinnedRun kPinned[] = {
    {"ack rate through a ProbeRtt", kRate, kRtt, 0, false, 0, 11'000'000, true, false, 1077, 0x116017f5516e9c76, 720305,
     1938000},
    {"rate samples through a ProbeRtt", kRate, kRtt, 0, true, 0, 11'000'000, true, false, 1078, 0x77796057c9f45b05,
     280002, 1885145},
    {"rate samples over a one BDP FIFO", kRate, kRtt, kRate * kRtt / 1'000'000, true, 0, 4'000'000, false, true, 380,
     0x2834e18eeebf202b, 303132, 3140277},
    {"ack rate over a one BDP FIFO", kRate, kRtt, kRate * kRtt / 1'000'000, false, 0, 4'000'000, false, true, 381,
     0xb442c99ad1a09549, 249356, 3230000},
    {"rate samples through a rate halving", kRate, kRtt, 0, true, 2'000'000, 5'000'000, false, false, 482,
     0x93ecbb682f4d9f0a, 152050, 940737},
    {"rate samples on a sub millisecond path", 50'000'000, 400, 0, true, 0, 1'000'000, false, false, 100,
     0xb683ca5ae41ca0b5, 777784, 64600000},
};

class PinnedTable : public ::testing::TestWithParam<PinnedRun> {};

TEST_P(PinnedTable, OutputsAreUnchanged) {
  const PinnedRun& c = GetParam();
  Fluid f{c.rate, c.rtt_us, 7, c.queue_limit};
  if (c.rate_samples) f.use_rate_samples();
  if (c.halve_at_us) {
    f.run_for(c.halve_at_us);
    f.set_rate(c.rate / 2);
    f.run_for(c.run_us - c.halve_at_us);
  } else {
    f.run_for(c.run_us);
  }
  std::printf("[ pinned   ] %s: acks %llu digest 0x%016llx cwnd %llu pacing %llu\n", c.name,
              static_cast<unsigned long long>(f.acks()), static_cast<unsigned long long>(f.trace_digest()),
              static_cast<unsigned long long>(f.bbr().cwnd()),
              static_cast<unsigned long long>(f.bbr().pacing_rate_value()));
  const bool probe_rtt = std::count(f.modes().begin(), f.modes().end(), BbrMode::ProbeRtt) > 0;
  EXPECT_EQ(probe_rtt, c.probe_rtt);
  EXPECT_EQ(f.saw_recovery(), c.recovery);
  EXPECT_EQ(f.acks(), c.acks);
  EXPECT_EQ(f.trace_digest(), c.digest);
  EXPECT_EQ(f.bbr().cwnd(), c.cwnd);
  EXPECT_EQ(f.bbr().pacing_rate_value(), c.pacing_rate_value);
}

INSTANTIATE_TEST_SUITE_P(CcBbrFluid, PinnedTable, ::testing::ValuesIn(kPinned), cc_test::CaseName{});

TEST(CcBbrFluid, FollowsARateHalvingWithinFifteenRounds) {
  for (uint64_t seed : {3u, 9u}) {
    Fluid f{kRate, kRtt, seed};
    f.run_rounds(40);
    ASSERT_TRUE(within(f.bbr().max_bw(), kRate, 0.2)) << f.bbr().max_bw();
    const uint64_t at = f.bbr().round_count();
    f.set_rate(kRate / 2);
    f.run_rounds(at + 15);
    EXPECT_TRUE(within(f.bbr().max_bw(), kRate / 2, 0.2))
        << "seed " << seed << " max_bw " << f.bbr().max_bw() << " after " << f.bbr().round_count() - at
        << " rounds";
    const uint64_t before = f.delivered();
    f.run_for(2'000'000);
    EXPECT_GE((f.delivered() - before) / 2.0, 0.8 * kRate / 2) << "seed " << seed;
  }
}

TEST(CcBbrFluid, OneBdpFifoKeepsGoodputAndTheEstimate) {
  // The queue holds one BDP: the ProbeBw window (two BDPs plus the ack height) overflows
  // it now and then; the estimate and the goodput must hold regardless.
  for (uint64_t seed : {2u, 11u}) {
    Fluid f{kRate, kRtt, seed, kRate * kRtt / 1'000'000};
    f.run_rounds(30);
    EXPECT_TRUE(within(f.bbr().max_bw(), kRate, 0.2)) << "seed " << seed << " max_bw " << f.bbr().max_bw();
    const uint64_t before = f.delivered();
    const uint64_t lost_before = f.lost();
    f.run_for(3'000'000);
    const double goodput = (f.delivered() - before) / 3.0;
    EXPECT_GE(goodput, 0.8 * kRate) << "seed " << seed;
    EXPECT_TRUE(within(f.bbr().max_bw(), kRate, 0.2)) << "seed " << seed << " max_bw " << f.bbr().max_bw();
    std::printf("[ fluid    ] 1-BDP FIFO seed %llu: goodput %.0f B/s of %llu, lost %.2f %%\n",
                static_cast<unsigned long long>(seed), goodput, static_cast<unsigned long long>(kRate),
                100.0 * (f.lost() - lost_before) / std::max<double>(1, f.delivered() - before));
  }
}

TEST(CcBbrFluid, ProbesAgainAfterTenSecondsAndKeepsTheRate) {
  Fluid f{kRate, kRtt, 5};
  f.run_for(9'900'000);
  EXPECT_EQ(std::count(f.modes().begin(), f.modes().end(), BbrMode::ProbeRtt), 0) << "the minimum RTT is fresh";
  f.run_for(700'000);
  const auto& m = f.modes();
  EXPECT_GE(std::count(m.begin(), m.end(), BbrMode::ProbeRtt), 1) << "once 10 s after the first sample";
  f.run_for(1'000'000);
  EXPECT_EQ(f.bbr().mode(), BbrMode::ProbeBw);
  EXPECT_TRUE(within(f.bbr().max_bw(), kRate, 0.2)) << f.bbr().max_bw();
}

}  // namespace

}  // namespace cc_bbr_test
