// The delivery-rate sample BBR takes its bandwidth from: measured by the send queue per
// confirmed block (bytes confirmed since the newest confirmed block went on air, over the
// longer of its send and acknowledgement intervals), and how BBR uses it. The faults it
// guards against: a cumulative acknowledgement that fills a hole confirms blocks that
// arrived long before, and read as one interval's delivery they overstate the path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_zav/cc/bbr.h"
#include "quil_zav/stream/package/send_queue.h"

namespace cc_delivery_rate_test {

namespace {

using quil_zav::cc::AckSample;
using quil_zav::cc::Bbr;
using quil_zav::cc::BbrConfig;
using quil_zav::cc::Micros;
using quil_zav::cc::mono_now_us;
using quil_zav::stream::package::kMss;
using quil_zav::stream::package::Packages;
using quil_zav::stream::package::SendQueue;
using Rate = SendQueue::Confirmed::Rate;

constexpr std::string_view kName = "StreamContainer {sequence:1}";
constexpr uint64_t kMs = 1000;  // microseconds
constexpr uint64_t kTimeout = 200 * kMs;

// One step of a scenario on a queue of `blocks` full segments: a window walk at `at`
// (window `wnd` bytes), or an acknowledgement up to block `ack_to` arriving at `at`.
struct Step {
  uint64_t at;
  enum Kind { Walk, Ack } kind;
  uint64_t arg;  // Walk: window in segments; Ack: blocks confirmed from the start
  // Ack: the sample wanted (none: no sample).
  std::optional<Rate> want{};
};

struct RateCase {
  const char* name;
  uint64_t blocks;
  std::vector<Step> steps;
};

const RateCase kCases[] = {
    {"one window, one acknowledgement: the window over one round trip",
     10,
     {{0, Step::Walk, 10}, {50 * kMs, Step::Ack, 10, Rate{10 * kMss, 50 * kMs}}}},
    {"an ack clock: each sample spans the round trip since its block left",
     20,
     {{0, Step::Walk, 10},
      {50 * kMs, Step::Ack, 5, Rate{5 * kMss, 50 * kMs}},
      {50 * kMs, Step::Walk, 10},  // five more leave at 50 ms with 5 blocks delivered
      {100 * kMs, Step::Ack, 10, Rate{10 * kMss, 100 * kMs}},
      {100 * kMs, Step::Walk, 10},
      // Block 14 left at 50 ms, when 5 were delivered (at 50 ms) and the newest delivered
      // had left at 0: 10 more blocks over the longer of 50 ms of sending and 50 ms + 1 us
      // of acknowledging.
      {100 * kMs + 1, Step::Ack, 15, Rate{10 * kMss, 50 * kMs + 1}}}},
    {"a hole fill counts what waited behind the hole since the last delivery, not since the resend",
     12,
     {{0, Step::Walk, 10},
      {50 * kMs, Step::Ack, 3, Rate{3 * kMss, 50 * kMs}},  // block 3 is lost, 4..9 arrive
      {50 * kMs, Step::Walk, 12},                          // blocks 10, 11 leave
      {kTimeout + 1, Step::Walk, 12},                      // the blocks sent at 0 are resent
      // One acknowledgement confirms 3..11, 50 ms after the resend.
      {50 * kMs + kTimeout + 1, Step::Ack, 12, Rate{9 * kMss, 200 * kMs + 1}}}},
    {"after a hole fill no sample reaches back across it",
     16,
     {{0, Step::Walk, 4},
      {50 * kMs, Step::Ack, 1, Rate{1 * kMss, 50 * kMs}},  // block 1 lost, 2 and 3 arrive
      {50 * kMs, Step::Walk, 4},                           // block 4 leaves at 50 ms
      {60 * kMs, Step::Walk, 7},                           // blocks 5..7 leave at 60 ms
      {kTimeout + 1, Step::Walk, 7},                       // 1..3 resent (4..7 not yet due)
      // The fill confirms 1..4; block 4 waited behind 1 since 50 ms.
      {50 * kMs + kTimeout + 1, Step::Ack, 5, Rate{4 * kMss, 200 * kMs + 1}},
      // Block 5 left before the fill: its sample would count the filled blocks.
      {50 * kMs + kTimeout + 2, Step::Ack, 6, std::nullopt},
      {50 * kMs + kTimeout + 2, Step::Walk, 16},  // blocks 8..15 leave after the fill
      {50 * kMs + kTimeout + 3, Step::Ack, 8, std::nullopt},
      // Block 8 left after the fill: samples resume (its send interval runs from when
      // block 5, the newest confirmed then, left).
      {100 * kMs + kTimeout + 2, Step::Ack, 9, Rate{3 * kMss, 190 * kMs + 2}}}},
    {"an idle gap is no delivery interval",
     4,
     {{0, Step::Walk, 2},
      {50 * kMs, Step::Ack, 2, Rate{2 * kMss, 50 * kMs}},
      {10'000 * kMs, Step::Walk, 2},
      {10'050 * kMs, Step::Ack, 4, Rate{2 * kMss, 50 * kMs}}}},
};

class DeliveryRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(DeliveryRate, Samples) {
  const RateCase& c = GetParam();
  SendQueue q(1 << 20);
  for (uint64_t i = 0; i < c.blocks; ++i) q.append(kName, std::vector<uint8_t>(kMss, uint8_t(i)), false);
  int n = 0;
  for (const Step& s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(n++) + " at " + std::to_string(s.at));
    if (s.kind == Step::Walk) {
      Packages out;
      q.check_wnd(kName, s.at, 0, kTimeout, s.arg * kMss, out, false);
      continue;
    }
    const auto confirmed = q.confirm(kName, s.arg * kMss, false, s.at);
    ASSERT_GT(confirmed.bytes, 0u);
    if (s.want) {
      ASSERT_TRUE(confirmed.rate.has_value());
      EXPECT_EQ(confirmed.rate->delivered, s.want->delivered);
      EXPECT_EQ(confirmed.rate->interval_us, s.want->interval_us);
    } else {
      EXPECT_FALSE(confirmed.rate.has_value())
          << confirmed.rate->delivered << " bytes over " << confirmed.rate->interval_us << " us";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SendQueue, DeliveryRate, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(SendQueueDeliveryRate, NoInstantNoSample) {
  SendQueue q(1 << 20);
  q.append(kName, std::vector<uint8_t>(kMss, 1), false);
  Packages out;
  q.check_wnd(kName, 0, 0, kTimeout, kMss, out, false);
  const auto c = q.confirm(kName, kMss, false);
  EXPECT_EQ(c.bytes, kMss);
  EXPECT_FALSE(c.rate.has_value());
}

// BBR's use of the sample: the estimate is the delivery rate; a sample shorter than the
// minimum RTT (acknowledgements bunched on the way) or without interval is not used.
TEST(CcBbrDeliveryRate, TheEstimateIsTheSampleUnlessShorterThanTheMinimumRtt) {
  quil_base::base::ScopedManualClock clk;
  Bbr bbr(kMss, BbrConfig{}, mono_now_us(), 1);
  bbr.on_rtt_sample(Micros{50'000}, Micros{250'000}, Micros{25'000}, false, mono_now_us());
  struct Case {
    const char* name;
    uint64_t delivered, interval_us;
    uint64_t want_max_bw;
  } cases[] = {
      {"one round trip", 100'000, 50'000, 2'000'000},
      {"shorter than the minimum RTT", 100'000, 10'000, 2'000'000},
      {"no interval", 100'000, 0, 2'000'000},
      {"a longer span at a higher rate", 150'000, 60'000, 2'500'000},
  };
  for (const auto& c : cases) {
    clk->advance(Micros{10'000});
    bbr.on_ack_with_rate(AckSample{0, kMss, mono_now_us(), mono_now_us(), false, quil_zav::cc::DeliveryRate{c.delivered, c.interval_us}});
    EXPECT_EQ(bbr.max_bw(), c.want_max_bw) << c.name;
  }
  // An acknowledgement without a sample of the sender's takes none.
  clk->advance(Micros{10'000});
  bbr.on_ack_with_rate(AckSample{0, kMss, mono_now_us(), mono_now_us(), false});
  EXPECT_EQ(bbr.max_bw(), 2'500'000u);
  // An app-limited sample never raises the estimate.
  clk->advance(Micros{10'000});
  bbr.on_ack_with_rate(AckSample{0, kMss, mono_now_us(), mono_now_us(), true, quil_zav::cc::DeliveryRate{1'000'000, 100'000}});
  EXPECT_EQ(bbr.max_bw(), 2'500'000u);
}

}  // namespace

}  // namespace cc_delivery_rate_test
