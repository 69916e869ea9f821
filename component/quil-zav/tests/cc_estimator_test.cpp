// The RTT/RTO estimator of a congestion-control record, the factory that builds the
// record, and the checks of its configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_zav/cc/bbr.h"
#include "quil_zav/cc/cc.h"
#include "quil_zav/cc/ledbat.h"
#include "quil_zav/stream/config.h"
#include "cc_support.h"

namespace cc_estimator_test {

namespace {
using namespace std::chrono_literals;
using quil_zav::cc::Bbr;
using quil_zav::cc::BbrConfig;
using quil_zav::cc::CcConfig;
using quil_zav::cc::CcState;
using quil_zav::cc::CongestionControl;
using quil_zav::cc::Ledbat;
using quil_zav::cc::LedbatConfig;
using quil_zav::cc::Micros;

// Records what the estimator hands to its controller.
struct Recorder final : CongestionControl {
  struct Call {
    Micros min_rtt, rto, delay;
    bool app_limited;
  };
  std::vector<Call>* calls;
  explicit Recorder(std::vector<Call>* c) : calls(c) {}
  void on_send(uint64_t, uint64_t, uint64_t) override {}
  uint64_t pacing_rate() const override { return 0; }
  uint64_t cwnd() const override { return 0; }
  void on_rtt_sample(Micros min_rtt, Micros rto, Micros delay, bool app_limited, uint64_t) override {
    calls->push_back({min_rtt, rto, delay, app_limited});
  }
  void on_ack(uint64_t, uint64_t, bool, uint64_t, uint64_t, bool) override {}
  void on_loss(uint64_t) override {}
  Micros on_rto_timeout(Micros rto, uint64_t) override { return rto; }
  void on_tick(uint64_t) override {}
};

struct EstimatorFixture {
  std::vector<Recorder::Call> calls;
  CcState state;
  explicit EstimatorFixture(Micros rto_min = 200ms) {
    state = CongestionControl::make(1292, CcConfig{});
    state.config.rto_min = rto_min;
    state.controller = std::make_unique<Recorder>(&calls);
  }
};

struct EstimateCase {
  const char* name;
  std::vector<Micros> samples;
  Micros srtt, rto, min_rtt;
  int64_t mdev, rttvar;
};

// Expected values worked by hand from the smoothing rules (srtt gains 1/8 of the error;
// mdev gains the error less a quarter of itself, a falling sample only an eighth; rttvar
// grows with mdev above the floor and decays toward the floor).
const EstimateCase kEstimates[] = {
    {"first 40 ms", {40ms}, 40ms, 240ms, 40ms, 80'000, 200'000},
    {"zero counts as 1 us", {0us}, 1us, 200'001us, 1us, 2, 200'000},
    {"a negative sample is no sample", {40ms, Micros{-5}}, 40ms, 240ms, 40ms, 80'000, 200'000},
    {"first sample above the floor", {150ms}, 150ms, 450ms, 150ms, 300'000, 300'000},
    {"rise raises rttvar", {100ms, 300ms}, 125ms, 475ms, 100ms, 350'000, 350'000},
    {"large fall counts an eighth", {100ms, 20ms}, 90ms, 293'750us, 20ms, 203'750, 203'750},
    {"fall within mdev shrinks it", {100ms, 60ms}, 95ms, 295ms, 60ms, 190'000, 200'000},
    {"rttvar decays toward the floor", {100ms, 300ms, 125ms, 125ms}, 125ms, 437'500us, 100ms, 196'875, 312'500},
    {"steady short RTT keeps the floor", {10ms, 10ms, 10ms}, 10ms, 210ms, 10ms, 11'250, 200'000},
};

class EstimateTable : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(EstimateTable, SmoothsAsSpecified) {
  const auto& c = GetParam();
  EstimatorFixture f;
  for (auto s : c.samples) f.state.on_estimate(s, 7ms, false, 0);
  EXPECT_EQ(f.state.srtt, c.srtt);
  EXPECT_EQ(f.state.rto, c.rto);
  EXPECT_EQ(f.state.min_rtt, c.min_rtt.count());
  EXPECT_EQ(f.state.mdev, c.mdev);
  EXPECT_EQ(f.state.rttvar, c.rttvar);
  const auto taken = std::count_if(c.samples.begin(), c.samples.end(), [](Micros m) { return m.count() >= 0; });
  if (taken > 1) EXPECT_EQ(f.state.mdev_max, 200'000) << "the threshold is the floor after later samples";
  else EXPECT_EQ(f.state.mdev_max, f.state.rttvar) << "the first sample sets both";
  ASSERT_EQ(f.calls.size(), static_cast<size_t>(taken)) << "a dropped sample reaches no controller";
  EXPECT_EQ(f.calls.back().min_rtt, c.min_rtt);
  EXPECT_EQ(f.calls.back().rto, c.rto);
}

INSTANTIATE_TEST_SUITE_P(Cc, EstimateTable, ::testing::ValuesIn(kEstimates), cc_test::CaseName{});

TEST(CcEstimator, RtoNeverBelowSrttPlusFloorOverAJitteryRun) {
  EstimatorFixture f{Micros{50'000}};
  uint64_t x = 12345;
  for (int i = 0; i < 2000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const auto rtt = Micros{static_cast<int64_t>(1'000 + (x >> 33) % 300'000)};
    f.state.on_estimate(rtt, 0us, false, 0);
    ASSERT_GE(f.state.rto, f.state.srtt + Micros{50'000}) << "sample " << i;
    ASSERT_GT(f.state.srtt.count(), 0);
  }
}

TEST(CcEstimator, ControllerSeesMinimumRtoDelayAndAppLimited) {
  EstimatorFixture f;
  f.state.on_estimate(80ms, 30ms, false, 0);
  f.state.on_estimate(50ms, 11ms, true, 0);
  f.state.on_estimate(90ms, 12ms, false, 0);
  ASSERT_EQ(f.calls.size(), 3u);
  EXPECT_EQ(f.calls[0].delay, 30ms);
  EXPECT_FALSE(f.calls[0].app_limited);
  EXPECT_EQ(f.calls[1].min_rtt, 50ms);
  EXPECT_TRUE(f.calls[1].app_limited);
  EXPECT_EQ(f.calls[2].min_rtt, 50ms) << "the smallest sample stays the minimum";
  EXPECT_EQ(f.calls[2].rto, f.state.rto);
  EXPECT_EQ(f.calls[2].delay, 12ms);
}

TEST(CcFactory, KindSelectsControllerAndCopiesConfig) {
  struct Case {
    uint64_t kind;
    bool ledbat_variant;
    bool want_ledbat;
  };
  const Case cases[] = {{0, true, true}, {0, false, true}, {1, false, false}, {1, true, false}, {7, false, false}};
  for (const auto& c : cases) {
    CcConfig cfg;
    cfg.kind = c.kind;
    cfg.init_rto = 700ms;
    if (c.ledbat_variant) cfg.variant = LedbatConfig{};
    auto s = CongestionControl::make(1292, cfg);
    ASSERT_TRUE(s.controller) << c.kind;
    EXPECT_EQ(dynamic_cast<Ledbat*>(s.controller.get()) != nullptr, c.want_ledbat) << c.kind;
    EXPECT_EQ(dynamic_cast<Bbr*>(s.controller.get()) != nullptr, !c.want_ledbat) << c.kind;
    EXPECT_EQ(s.rto, 700ms);
    EXPECT_EQ(s.srtt, 0us);
    EXPECT_EQ(s.srtt8, 0);
    EXPECT_EQ(s.min_rtt, 0);
    EXPECT_EQ(s.config, cfg);
  }
}

TEST(CcFactory, ControllerTakesItsSettingsAndMss) {
  CcConfig b;
  BbrConfig bc;
  bc.init_cwnd_packets = 4;
  bc.min_cwnd_packets = 3;
  b.variant = bc;
  auto sb = CongestionControl::make(1000, b);
  const auto& bbr = dynamic_cast<const Bbr&>(sb.cc());
  EXPECT_EQ(bbr.cwnd(), 4000u);
  EXPECT_EQ(bbr.min_cwnd(), 3000u);

  CcConfig l = CcConfig::ledbat_default();
  LedbatConfig lc;
  lc.min_cwnd_packets = 5;
  l.variant = lc;
  auto sl = CongestionControl::make(1000, l);
  EXPECT_EQ(dynamic_cast<const Ledbat&>(sl.cc()).min_cwnd(), 5000u);
}

TEST(CcRto, TimeoutDoublesForBothControllers) {
  for (auto cfg : {CcConfig::bbr_default(), CcConfig::ledbat_default()}) {
    auto s = CongestionControl::make(1292, cfg);
    EXPECT_EQ(s.cc().on_rto_timeout(1s, 0), 2s) << cfg.kind;
    EXPECT_EQ(s.cc().on_rto_timeout(2s, 1292), 4s) << cfg.kind;
  }
}

TEST(CcClock, MonoNowFollowsTheProjectClock) {
  quil_base::base::ScopedManualClock clk;
  const uint64_t a = quil_zav::cc::mono_now_us();
  clk->advance(1500us);
  EXPECT_EQ(quil_zav::cc::mono_now_us() - a, 1500u);
  clk->set_wall(std::chrono::system_clock::time_point{});
  EXPECT_EQ(quil_zav::cc::mono_now_us() - a, 1500u) << "a wall step moves no controller time";
}

// --- configuration checks -------------------------------------------------------------

struct BadConfig {
  const char* field;  // the text the error must name
  void (*spoil)(CcConfig&);
};

BbrConfig& bbr(CcConfig& c) { return std::get<BbrConfig>(c.variant); }
LedbatConfig& led(CcConfig& c) {
  if (!std::holds_alternative<LedbatConfig>(c.variant)) c.variant = LedbatConfig{};
  c.kind = 0;
  return std::get<LedbatConfig>(c.variant);
}
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const BadConfig kBad[] = {
    {"stream.cc.init_rto must be above 0", [](CcConfig& c) { c.init_rto = 0us; }},
    {"stream.cc.init_rto must be above 0", [](CcConfig& c) { c.init_rto = Micros{-1}; }},
    {"stream.cc.rto_min must be above 0", [](CcConfig& c) { c.rto_min = 0us; }},
    {"stream.cc.bbr.high_gain", [](CcConfig& c) { bbr(c).high_gain = 0.0f; }},
    {"stream.cc.bbr.high_gain", [](CcConfig& c) { bbr(c).high_gain = kNan; }},
    {"stream.cc.bbr.derived_high_cwnd_gain", [](CcConfig& c) { bbr(c).derived_high_cwnd_gain = -2.0f; }},
    {"stream.cc.bbr.probe_rtt_cwnd_gain", [](CcConfig& c) { bbr(c).probe_rtt_cwnd_gain = kInf; }},
    {"stream.cc.bbr.startup_growth_target", [](CcConfig& c) { bbr(c).startup_growth_target = 0.0f; }},
    {"stream.cc.bbr.pacing_gain_cycle[3]", [](CcConfig& c) { bbr(c).pacing_gain_cycle[3] = kNan; }},
    {"stream.cc.bbr.pacing_gain_cycle[1]", [](CcConfig& c) { bbr(c).pacing_gain_cycle[1] = 0.0f; }},
    {"stream.cc.bbr.min_cwnd_packets must be above 0", [](CcConfig& c) { bbr(c).min_cwnd_packets = 0; }},
    {"stream.cc.bbr.init_cwnd_packets must be above 0", [](CcConfig& c) { bbr(c).init_cwnd_packets = 0; }},
    {"stream.cc.bbr.probe_rtt_time must be above 0", [](CcConfig& c) { bbr(c).probe_rtt_time = 0us; }},
    {"stream.cc.bbr.min_rtt_window must be above 0", [](CcConfig& c) { bbr(c).min_rtt_window = Micros{-10}; }},
    {"stream.cc.rto_min must be above 0", [](CcConfig& c) { c.rto_min = Micros{-200'000}; }},
    {"stream.cc.ledbat.history_len must be above 0", [](CcConfig& c) { led(c).history_len = 0; }},
    {"stream.cc.ledbat.history_len must be at most 1024", [](CcConfig& c) { led(c).history_len = 1025; }},
    {"stream.cc.ledbat.history_len must be at most 1024", [](CcConfig& c) { led(c).history_len = UINT64_MAX; }},
    {"stream.cc.ledbat.target must be above 0", [](CcConfig& c) { led(c).target = 0us; }},
    {"stream.cc.ledbat.roll_interval must be above 0", [](CcConfig& c) { led(c).roll_interval = 0us; }},
    {"stream.cc.ledbat.min_cwnd_packets must be above 0", [](CcConfig& c) { led(c).min_cwnd_packets = 0; }},
};

TEST(CcConfigCheck, RefusesEachBadFieldByName) {
  for (const auto& b : kBad) {
    CcConfig c;
    b.spoil(c);
    auto r = c.validate("stream.cc");
    ASSERT_FALSE(r) << b.field;
    EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidParam) << b.field;
    EXPECT_NE(r.error().msg().find(b.field), std::string::npos) << r.error().msg();

    // The stream group refuses the same record, with the same name.
    quil_zav::stream::StreamConfig sc;
    sc.cc = c;
    auto rs = sc.validate();
    ASSERT_FALSE(rs) << b.field;
    EXPECT_NE(rs.error().msg().find(b.field), std::string::npos) << rs.error().msg();
  }
}

TEST(CcConfigCheck, DefaultsAndUnusualButSoundValuesPass) {
  EXPECT_TRUE(CcConfig::bbr_default().validate("stream.cc"));
  EXPECT_TRUE(CcConfig::ledbat_default().validate("ndn.cc"));
  EXPECT_TRUE(quil_zav::stream::StreamConfig{}.validate());
  CcConfig c;
  bbr(c).pacing_gain_cycle = {4.0f, 0.1f, 1, 1, 1, 1, 1, 1};
  bbr(c).min_cwnd_packets = 1;
  EXPECT_TRUE(c.validate("stream.cc"));
  c.kind = 0;  // kind 0 with BBR settings: LEDBAT with its defaults; nothing to refuse
  EXPECT_TRUE(c.validate("stream.cc"));
  CcConfig big = CcConfig::ledbat_default();
  led(big).history_len = LedbatConfig::kMaxHistoryLen;
  EXPECT_TRUE(big.validate("stream.cc"));
  // The prefix is the caller's.
  CcConfig l = CcConfig::ledbat_default();
  led(l).history_len = 0;
  EXPECT_EQ(l.validate("ndn.channel.cc").error().msg(), "ndn.channel.cc.ledbat.history_len must be above 0");
}

}  // namespace

}  // namespace cc_estimator_test
