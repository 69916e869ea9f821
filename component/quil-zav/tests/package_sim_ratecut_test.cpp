// A package stream through a deep rate cut, in the virtual-time simulator with the
// shipped stream configuration: 100 MB/s, 0.2 ms each way, 5 % random loss; the link
// falls to 20 KB/s with a 16 KiB queue for 3 s, then comes back. The packages the pacer
// held at the rate of the cut are timed again once the rate rises, so from a second after
// the restore (the cut's queue drains at the old rate for up to 0.8 s) nothing waits in
// the pacer for long and the stream moves its bytes again.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "quil_zav/cc/bbr.h"
#include "quil_zav/cc/cc.h"
#include "quil_zav/stream/package/stream.h"
#include "quil_zav/stream/package/write.h"
#include "sim_net.h"

namespace package_sim_ratecut_test {

namespace {
using namespace std::chrono_literals;
using quil_zav::cc::Bbr;
using sim_net::LinkFaults;
using sim_net::Net;

constexpr uint64_t kFast = 100'000'000;
constexpr auto kOneWay = 200us;
constexpr uint64_t kFastQueue = 40'000;  // one BDP
constexpr uint64_t kSlow = 20'000;
constexpr uint64_t kSlowQueue = 16 << 10;

LinkFaults fast_link() { return LinkFaults{.loss = 0.05, .delay = kOneWay, .rate = kFast, .queue_limit = kFastQueue}; }
LinkFaults slow_link() { return LinkFaults{.loss = 0.05, .delay = kOneWay, .rate = kSlow, .queue_limit = kSlowQueue}; }

struct Sample {
  uint64_t read = 0;
  size_t held = 0;
  int64_t held_span_us = 0;  // how far ahead of now the last held package is due
  uint64_t pacer_rate = 0, max_bw = 0, cwnd = 0, on_air = 0;
  int64_t srtt_us = 0;
  std::string mode;
};

struct Scene {
  Net net;
  int a = net.add_end("a");
  int b = net.add_end("b");
  sim_net::StreamPair pair;
  std::shared_ptr<sim_net::BulkWriter> writer;
  std::shared_ptr<sim_net::PatternReader> reader;

  explicit Scene(uint32_t seed) {
    net.connect(a, b, fast_link(), fast_link(), seed);
    quil_zav::stream::StreamConfig config;
    if (auto* bbr = std::get_if<quil_zav::cc::BbrConfig>(&config.cc.variant)) bbr->rng_seed = seed;
    pair = sim_net::StreamPair::open(net, a, b, 0, config);
    writer = std::make_shared<sim_net::BulkWriter>(pair.a, 7, 0, false);
    reader = std::make_shared<sim_net::PatternReader>(pair.b, 7);
    writer->start();
    reader->start();
  }
  void set_links(const LinkFaults& f) {
    net.set_faults(a, b, f);
    net.set_faults(b, a, f);
  }
  Sample sample() {
    Sample s;
    s.read = reader->bytes();
    auto& st = pair.a->stream();
    s.held = st.held_packages();
    const uint64_t now = quil_zav::cc::mono_now_us();
    if (auto until = st.held_until()) s.held_span_us = int64_t(*until) - int64_t(now);
    s.pacer_rate = st.pacer_rate();
    const auto& w = st.writer();
    s.cwnd = w.cwnd();
    s.on_air = w.on_air();
    s.srtt_us = w.srtt().count();
    w.with_cc([&](const quil_zav::cc::CcState& cc) {
      if (auto* bbr = dynamic_cast<const Bbr*>(&cc.cc())) {
        s.max_bw = bbr->max_bw();
        s.mode = quil_zav::cc::to_string(bbr->mode());
      }
    });
    return s;
  }
};

}  // namespace

// Seeds 1 to 4 (the link's draws and BBR's), each run half a second before the cut. At
// every 10 ms after the restore, what the pacer holds is due within four times what the
// pacer's rate of that moment needs for it and a burst, plus a tick: held at the rate of
// the cut, a window waited 0.8 to 1.4 s while the rate had risen to 50 times that of its
// timing (13.8 MB/s, 19 packages held for 1.1 s), refilled behind as it left. From 1.5 to
// 2.5 s after the restore the seeds deliver on average at least 0.6 of their rate before
// the cut: a seed is back at speed 0.5 to 2.25 s after the restore (the cut's queue
// drains at the old rate for up to 0.8 s of it). A run is the same every time (the
// simulator's clock starts at one point); while the clock began at the machine's own
// time, about one seed in thirty stayed stalled (a window of resent blocks behind a
// collapsed estimate), and two such seeds of four failed the bound. With the window held, or with
// the smoothed RTT left at the cut's queue delay (resend time-outs and tail probes of
// seconds, one sample per inflated round trip), most seeds moved almost nothing for the
// whole 3 s (an average of 0.25). Every byte arrives exact; the bytes delivered in each
// 250 ms after the restore are printed.
TEST(PackageSimRateCut, BackAtSpeedSoonAfterTheRestore) {
  using quil_zav::stream::package::kMss;
  using quil_zav::stream::package::kPacingQuantum;
  // Each seed is about a minute of a sanitized build's time.
  constexpr int kSeeds = 4;
  double share_sum = 0;
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Scene sc(seed);
    sc.net.run_for(500ms);
    // Bytes per second before the cut.
    const uint64_t warm = 2 * sc.reader->bytes();
    sc.set_links(slow_link());
    sc.net.run_for(3s);
    sc.set_links(fast_link());
    int64_t worst_over_us = INT64_MIN, worst_span_us = 0;
    std::vector<uint64_t> per_quarter;
    uint64_t last = sc.reader->bytes();
    uint64_t at_one_and_a_half = 0;
    for (int q = 0; q < 10; ++q) {
      for (int i = 0; i < 25; ++i) {
        sc.net.run_for(10ms);
        const Sample s = sc.sample();
        if (s.held == 0 || s.pacer_rate == 0) continue;
        const double needs_us = 4e6 * double(s.held * kMss + kPacingQuantum) / double(s.pacer_rate) + 10'000;
        if (s.held_span_us > int64_t(needs_us))
          std::printf("[sim]   %d ms: %zu held, the last due in %.1f ms, at %llu B/s allows %.1f ms\n", q * 250 + i * 10,
                      s.held, s.held_span_us / 1000.0, (unsigned long long)s.pacer_rate, needs_us / 1000);
        worst_over_us = std::max(worst_over_us, s.held_span_us - int64_t(needs_us));
        worst_span_us = std::max(worst_span_us, s.held_span_us);
      }
      per_quarter.push_back(sc.reader->bytes() - last);
      last = sc.reader->bytes();
      if (q == 5) at_one_and_a_half = last;
    }
    std::string text;
    for (auto b : per_quarter) text += " " + std::to_string(b);
    std::printf("[sim] seed %u: %llu B/s before the cut; after the restore, per 250 ms:%s; longest hold %.1f ms\n",
                seed, (unsigned long long)warm, text.c_str(), worst_span_us / 1000.0);
    EXPECT_LE(worst_over_us, 0) << "the pacer holds packages timed at a rate far below its own";
    share_sum += double(last - at_one_and_a_half) / double(warm);
    EXPECT_FALSE(sc.reader->mismatch());
  }
  std::printf("[sim] from 1.5 to 2.5 s after the restore: %.2f of the rate before the cut on average\n",
              share_sum / kSeeds);
  EXPECT_GE(share_sum / kSeeds, 0.6) << "from 1.5 s to 2.5 s after the restore";
}

}  // namespace package_sim_ratecut_test
