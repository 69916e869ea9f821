// The delay-based controller on a package stream through the virtual-time network: alone
// it fills a 10 Mbit/s, 40 ms path while holding the bottleneck queue near its target;
// against a loss-based AIMD flow that fills the FIFO it yields the link within seconds,
// and takes it back once that flow stops; a wall clock a second off at either end changes
// nothing. Every package passes the real box codec. The measured figures are printed
// beside their bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quil_zav/cc/ledbat.h"
#include "quil_zav/stream/package/read.h"
#include "quil_zav/stream/package/write.h"
#include "sim_aimd.h"
#include "sim_net.h"

namespace package_sim_ledbat_test {

namespace {
using namespace std::chrono_literals;
using quil_zav::cc::CcConfig;
using quil_zav::cc::CcState;
using quil_zav::cc::Ledbat;
using sim_aimd::AimdFlow;
using sim_link::LinkFaults;
using sim_net::Net;
using sim_net::Nanos;

// 10 Mbit/s, 20 ms each way, a FIFO of 600 ms at the rate.
constexpr uint64_t kRate = 1'250'000;
constexpr auto kOneWay = 20ms;
constexpr size_t kFifo = kRate * 600 / 1000;
constexpr uint32_t kLedbatFlow = 1;
constexpr uint32_t kAimdFlow = 2;
constexpr uint64_t kSeed = 20261216;

LinkFaults bottleneck() { return LinkFaults{.delay = kOneWay, .rate = kRate, .queue_limit = kFifo}; }

// The shipped stream configuration (acknowledgements every second segment or after
// 1 ms, growing buffers) with the delay-based controller.
quil_zav::stream::StreamConfig ledbat_stream() {
  quil_zav::stream::StreamConfig c;
  c.cc = CcConfig::ledbat_default();
  return c;
}

// ---- the LEDBAT stream and what is measured ----

struct Sample {
  double t;               // seconds of virtual time
  uint64_t ledbat_bytes;  // received in order (what the application can read)
  uint64_t aimd_bytes;    // payload delivered
  double queue_ms;        // bottleneck queue delay a datagram offered now would wait
  double ledbat_view_ms;  // the controller's own queuing delay (current - base); -1: no sample yet
  int64_t base_us, current_us;
  uint64_t cwnd;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Wall-clock offsets of the two ends (the node time each stamps into its packages).
struct ClockOffsets {
  std::chrono::milliseconds sender{0}, receiver{0};
};

class LedbatScenario {
 public:
  explicit LedbatScenario(ClockOffsets offsets = {}) {
    // Both clocks on whole seconds, so the microsecond times the streams see do not carry
    // the real clock's sub-microsecond fraction into the run (runs stay equal). The links
    // keep their own times, and every stream sees the same shift.
    auto& clock = net_.clock();
    const auto mono = clock.mono_now();
    clock.advance(std::chrono::ceil<std::chrono::seconds>(mono.time_since_epoch()) - mono.time_since_epoch());
    clock.set_wall(std::chrono::floor<std::chrono::seconds>(clock.wall_now()));
    a_ = net_.add_end("sender", offsets.sender);
    b_ = net_.add_end("receiver", offsets.receiver);
    net_.connect(a_, b_, bottleneck(), bottleneck(), kSeed);
    pair_ = sim_net::StreamPair::open(net_, a_, b_, kLedbatFlow, ledbat_stream());
    writer_ = std::make_shared<sim_net::BulkWriter>(pair_.a, kSeed, 0, false);
    reader_ = std::make_shared<sim_net::PatternReader>(pair_.b, kSeed);
    writer_->start();
    reader_->start();
    sample_every(10ms);
  }

  Net& net() { return net_; }
  int a() const { return a_; }
  int b() const { return b_; }
  AimdFlow& add_aimd() {
    aimd_ = std::make_unique<AimdFlow>(net_, a_, b_, kAimdFlow);
    return *aimd_;
  }
  void run_to(Nanos t) { net_.run_until(net_.start() + t); }
  void run_to(double seconds) { run_to(std::chrono::round<Nanos>(std::chrono::duration<double>(seconds))); }
  const std::vector<Sample>& samples() const { return samples_; }
  const sim_net::PatternReader& reader() const { return *reader_; }
  const sim_net::SimStream& sender_end() const { return *pair_.a; }

  // Sample with the largest time <= t.
  const Sample& at(double t) const {
    auto it = std::upper_bound(samples_.begin(), samples_.end(), t + 1e-9,
                               [](double v, const Sample& s) { return v < s.t; });
    // Before the first sample nothing has been delivered yet.
    static const Sample kNothing{};
    return it == samples_.begin() ? kNothing : *std::prev(it);
  }
  // Goodput of the LEDBAT stream over [from, to) as a share of the link rate.
  double ledbat_goodput(double from, double to) const {
    return double(at(to).ledbat_bytes - at(from).ledbat_bytes) / ((to - from) * double(kRate));
  }
  double aimd_goodput(double from, double to) const {
    return double(at(to).aimd_bytes - at(from).aimd_bytes) / ((to - from) * double(kRate));
  }
  // The LEDBAT stream's share of what both flows delivered over [from, to).
  double ledbat_share(double from, double to) const {
    const double l = double(at(to).ledbat_bytes - at(from).ledbat_bytes);
    const double m = double(at(to).aimd_bytes - at(from).aimd_bytes);
    return l + m > 0 ? l / (l + m) : 0;
  }
  // Mean of a sampled figure over [from, to).
  template <class F>
  double mean(double from, double to, F f) const {
    double sum = 0;
    size_t n = 0;
    for (const auto& s : samples_)
      if (s.t >= from - 1e-9 && s.t < to - 1e-9) sum += f(s), ++n;
    return n ? sum / double(n) : 0;
  }
  // One line per second of [from, to): both flows' goodput, the queue, the controller.
  void print_seconds(const char* label, int from, int to) const {
    for (int s = from; s < to; ++s)
      std::printf("  [%s %2d-%2d s] ledbat %5.1f %% aimd %5.1f %% of the link, queue %5.0f ms, ledbat view %5.0f ms, "
                  "cwnd %7.0f B\n",
                  label, s, s + 1, ledbat_goodput(s, s + 1) * 100, aimd_goodput(s, s + 1) * 100,
                  mean(s, s + 1, [](const Sample& x) { return x.queue_ms; }),
                  mean(s, s + 1, [](const Sample& x) { return x.ledbat_view_ms; }),
                  mean(s, s + 1, [](const Sample& x) { return double(x.cwnd); }));
  }
  // The stream moved only correct bytes and never broke.
  void expect_clean() const {
    EXPECT_FALSE(reader_->mismatch().has_value()) << "byte " << *reader_->mismatch() << " differs";
    EXPECT_FALSE(reader_->error().has_value()) << *reader_->error();
    EXPECT_FALSE(writer_->error().has_value()) << *writer_->error();
    EXPECT_TRUE(pair_.a->report().breaks.empty());
    EXPECT_EQ(pair_.a->report().decode_errors + pair_.b->report().decode_errors, 0u);
  }

 private:
  void sample_every(Nanos period) {
    net_.after(period, Net::kNoEnd, [this, period] {
      Sample s{};
      s.t = std::chrono::duration<double>(net_.elapsed()).count();
      s.ledbat_bytes = pair_.b->stream().reader()->contiguous_end();
      s.aimd_bytes = aimd_ ? aimd_->payload_bytes() : 0;
      s.queue_ms = std::chrono::duration<double, std::milli>(net_.model(a_, b_).queue_delay(net_.now())).count();
      auto& w = pair_.a->stream().writer();
      s.cwnd = w.cwnd();
      w.with_cc([&s](const CcState& st) {
        const auto* l = dynamic_cast<const Ledbat*>(&st.cc());
        s.base_us = l ? l->base_delay() : -1;
        s.current_us = l ? l->current_delay() : -1;
      });
      s.ledbat_view_ms = s.base_us < 0 || s.base_us == Ledbat::kNoSample
                             ? -1.0
                             : double(s.current_us - s.base_us) / 1000.0;
      samples_.push_back(s);
      sample_every(period);
    });
  }

  Net net_;
  int a_ = 0, b_ = 0;
  sim_net::StreamPair pair_;
  std::shared_ptr<sim_net::BulkWriter> writer_;
  std::shared_ptr<sim_net::PatternReader> reader_;
  std::unique_ptr<AimdFlow> aimd_;
  std::vector<Sample> samples_;
};

// Run lengths, in seconds of virtual time. The window has filled the link and the
// controller's view of the queue has settled near its target by kAloneFrom.
constexpr double kAloneFrom = 5, kAloneTo = 15;
constexpr double kAimdJoin = 5, kAimdRuns = 6, kRegainLimit = 10;
constexpr double kOffsetRun = 3;

// The controller's delay sample is half the measured round trip, and all the queuing is
// on the data path: its own queuing delay settles near its 100 ms target while the
// bottleneck holds about twice that.
TEST(PackageSimLedbat, AloneFillsTheLinkAndHoldsTheQueueNearTarget) {
  LedbatScenario sc;
  ASSERT_TRUE(sc.sender_end().stream().writer().with_cc(
      [](const CcState& s) { return dynamic_cast<const Ledbat*>(&s.cc()) != nullptr; }));
  sc.run_to(kAloneTo);
  const double goodput = sc.ledbat_goodput(kAloneFrom, kAloneTo);
  const double view = sc.mean(kAloneFrom, kAloneTo, [](const Sample& s) { return s.ledbat_view_ms; });
  const double queue = sc.mean(kAloneFrom, kAloneTo, [](const Sample& s) { return s.queue_ms; });
  const double cwnd = sc.mean(kAloneFrom, kAloneTo, [](const Sample& s) { return double(s.cwnd); });
  std::printf("[ledbat alone, %.0f-%.0f s] goodput %.1f %% of 10 Mbit/s (>= 85 %%); queuing delay as the controller "
              "sees it %.1f ms (100 +- 25 ms); bottleneck queue %.1f ms (2 x (100 +- 25) ms); mean cwnd %.0f B\n",
              kAloneFrom, kAloneTo, goodput * 100, view, queue, cwnd);
  sc.print_seconds("alone", 0, int(kAloneTo));
  EXPECT_GE(goodput, 0.85);
  EXPECT_NEAR(view, 100, 25);
  EXPECT_NEAR(queue, 200, 50);
  sc.expect_clean();
}

// The AIMD flow fills the 600 ms FIFO until it drops. Within 5 s of its start LEDBAT's
// share of what both deliver is at most 15 % (every one-second window from 4 s after the
// start until the flow stops); once it stops, LEDBAT is back at 70 % of the link within
// 10 s (the first one-second window that reaches it).
TEST(PackageSimLedbat, YieldsToAQueueFillingAimdFlowAndTakesTheLinkBack) {
  constexpr double kLeave = kAimdJoin + kAimdRuns;
  LedbatScenario sc;
  auto& aimd = sc.add_aimd();
  aimd.start_at(std::chrono::round<Nanos>(std::chrono::duration<double>(kAimdJoin)));
  aimd.stop_at(std::chrono::round<Nanos>(std::chrono::duration<double>(kLeave)));
  sc.run_to(kLeave);

  const double before = sc.ledbat_goodput(kAimdJoin - 1, kAimdJoin);
  double worst_share = 0;
  double worst_at = 0;
  for (int i = 0; kAimdJoin + 5 + 0.1 * i <= kLeave + 1e-9; ++i) {
    const double end = kAimdJoin + 5 + 0.1 * i;
    const double share = sc.ledbat_share(end - 1, end);
    if (share > worst_share) worst_share = share, worst_at = end - kAimdJoin;
  }
  const double share_at_5 = sc.ledbat_share(kAimdJoin + 4, kAimdJoin + 5);
  const double queue_during = sc.mean(kAimdJoin + 4, kLeave, [](const Sample& s) { return s.queue_ms; });

  // Runs on only until LEDBAT has taken the link back (or the limit has passed).
  std::optional<double> regained;
  for (int i = 10; !regained && 0.1 * i <= kRegainLimit + 1e-9; ++i) {
    const double end = kLeave + 0.1 * i;
    sc.run_to(end);
    if (sc.ledbat_goodput(end - 1, end) >= 0.70) regained = 0.1 * i;
  }
  const double last = sc.samples().back().t;
  std::printf("[ledbat vs aimd] before %.1f %% of the link; share in the second ending 5 s after the AIMD flow "
              "joined %.1f %%, worst one-second share from then until it left %.1f %% (ending %.1f s after the "
              "join; <= 15 %%); queue meanwhile %.0f ms (FIFO 600 ms), AIMD halvings %llu; after it left: 70 %% "
              "reached after %.1f s (<= 10 s; -1: never)\n",
              before * 100, share_at_5 * 100, worst_share * 100, worst_at, queue_during,
              static_cast<unsigned long long>(aimd.sender().loss_events()), regained.value_or(-1.0));
  sc.print_seconds("vs aimd", int(kAimdJoin) - 1, int(last));
  // The competitor really fills the FIFO: it loses at its tail and halves.
  EXPECT_GT(sc.net().model(sc.a(), sc.b()).flow_stats(kAimdFlow).queue_dropped, 0u);
  EXPECT_GT(aimd.sender().loss_events(), 0u);
  EXPECT_GE(before, 0.85) << "LEDBAT did not fill the link before the AIMD flow joined";
  EXPECT_LE(share_at_5, 0.15);
  EXPECT_LE(worst_share, 0.15);
  ASSERT_TRUE(regained.has_value());
  EXPECT_LE(*regained, kRegainLimit);
  sc.expect_clean();
}

// The delay samples come from the sender's own monotonic clock (an estimate request's
// round trip, halved); the node times both ends stamp into packages never reach the
// controller. So a wall clock a second ahead or behind at either end leaves the run as
// it was, sample for sample: window, base and current delay, delivered bytes, queue.
TEST(PackageSimLedbat, AClockOffsetAtEitherEndChangesNothing) {
  const auto run = [](ClockOffsets offsets) {
    LedbatScenario sc(offsets);
    sc.run_to(kOffsetRun);
    sc.expect_clean();
    return sc.samples();
  };
  const auto reference = run({});
  // The reference run is not idle: delay samples came in, a queue built up, and the
  // window moved with them.
  ASSERT_FALSE(reference.empty());
  const Sample& end = reference.back();
  ASSERT_NE(end.base_us, Ledbat::kNoSample);
  EXPECT_GE(end.base_us, 20'000);  // one way of the path, at least
  EXPECT_LT(end.base_us, 30'000);
  EXPECT_GT(end.ledbat_view_ms, 10.0);
  EXPECT_GT(end.cwnd, 20 * quil_zav::stream::package::kMss);

  struct Case {
    const char* name;
    ClockOffsets offsets;
  };
  const Case cases[] = {
      {"receiver 1 s ahead", {0ms, 1000ms}},
      {"receiver 1 s behind", {0ms, -1000ms}},
      {"sender 1 s behind", {-1000ms, 0ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run(c.offsets);
    ASSERT_EQ(got.size(), reference.size());
    const auto diff = std::mismatch(got.begin(), got.end(), reference.begin());
    if (diff.first != got.end()) {
      const Sample &g = *diff.first, &r = *diff.second;
      ADD_FAILURE() << "first difference at " << g.t << " s: cwnd " << g.cwnd << " vs " << r.cwnd << ", base "
                    << g.base_us << " vs " << r.base_us << " us, current " << g.current_us << " vs " << r.current_us
                    << " us, bytes " << g.ledbat_bytes << " vs " << r.ledbat_bytes;
    }
  }
  std::printf("[ledbat clock offsets, %.0f s each] reference: base delay %.1f ms, controller's queuing delay %.1f ms, "
              "cwnd %llu B, %llu B delivered; identical with either end 1 s off\n",
              kOffsetRun, double(end.base_us) / 1000, end.ledbat_view_ms, static_cast<unsigned long long>(end.cwnd),
              static_cast<unsigned long long>(end.ledbat_bytes));
}

}  // namespace

}  // namespace package_sim_ledbat_test
