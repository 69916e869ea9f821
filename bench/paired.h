#pragma once
// Measures an operation beside its anchor in the same run: the two run in alternating
// batches (which one goes first alternates too), each benchmark iteration being one
// pair of batches, so drift in clock speed or load hits both alike.
//
// Reported: the Time column is one batch of ours (the calls counter says how many calls
// a batch makes); counters ours_ns and anchor_ns are the medians per call over the
// pairs; ratio is the median over the pairs of anchor time / our time (above 1: ours
// is faster than the anchor), ratio_lo and ratio_hi the least and the greatest of them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "run_verdict.h"

namespace paired {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

template <class F>
double seconds_per_call(F& f, size_t calls) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < calls; ++i) f();
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return d.count() / double(calls);
}

// Register the benchmark with ->UseManualTime(). `batch_seconds` is the time one batch of
// ours should take; the call count is found once before the first pair.
// Returns the calls per batch.
template <class Ours, class Anchor>
size_t run(benchmark::State& state, Ours ours, Anchor anchor, double batch_seconds = 200e-6) {
  size_t calls = 1;
  while (seconds_per_call(ours, calls) * double(calls) < batch_seconds && calls < (size_t(1) << 24)) calls *= 2;
  seconds_per_call(anchor, calls);  // warm the anchor's caches too

  std::vector<double> o, a, r;
  bool ours_first = true;
  for (auto _ : state) {
    double to, ta;
    if (ours_first) {
      to = seconds_per_call(ours, calls);
      ta = seconds_per_call(anchor, calls);
    } else {
      ta = seconds_per_call(anchor, calls);
      to = seconds_per_call(ours, calls);
    }
    ours_first = !ours_first;
    o.push_back(to);
    a.push_back(ta);
    r.push_back(ta / to);
    state.SetIterationTime(to * double(calls));
  }
  state.counters["calls"] = double(calls);
  state.counters["ours_ns"] = median(o) * 1e9;
  state.counters["anchor_ns"] = median(a) * 1e9;
  state.counters["ratio"] = median(r);
  if (!r.empty()) {
    state.counters["ratio_lo"] = *std::min_element(r.begin(), r.end());
    state.counters["ratio_hi"] = *std::max_element(r.begin(), r.end());
  }
  return calls;
}

// Rounds of whole runs (a flow, a download), ours and the anchor's alternating: one
// warm-up of each, then `rounds` rounds, which one goes first alternating too. Each
// callable takes a std::string& for the reason it failed and returns its seconds, or a
// negative figure when it failed. The seconds of the counted rounds go to `ours_s` and
// `anchor_s`; false, with the reason in `why`, at the first failure.
template <class Ours, class Anchor>
bool alternate(size_t rounds, Ours ours, Anchor anchor, std::vector<double>& ours_s, std::vector<double>& anchor_s,
               std::string& why) {
  for (size_t r = 0; r <= rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool anchor_turn = (k == 0) == (r % 2 == 0);
      const double secs = anchor_turn ? anchor(why) : ours(why);
      if (!(secs > 0)) {
        if (why.empty()) why = anchor_turn ? "the anchor gave no figure" : "ours gave no figure";
        return false;
      }
      if (r > 0) (anchor_turn ? anchor_s : ours_s).push_back(secs);
    }
  }
  return true;
}

// Rounds timed outside run(), ours and the anchor's alternating: counters ours_<unit>
// and anchor_<unit> (medians), ratio (the median over the rounds of anchor time / our
// time), ratio_lo and ratio_hi. A round without a time on either side fails the run.
inline void report_rounds(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& anchor,
                          const std::string& unit) {
  std::vector<double> r;
  for (size_t i = 0; i < ours.size() && i < anchor.size(); ++i) {
    if (!(ours[i] > 0) || !(anchor[i] > 0)) {
      run_verdict::fail(state, "round " + std::to_string(i) + " has no time of " + (ours[i] > 0 ? "the anchor" : "ours"));
      return;
    }
    r.push_back(anchor[i] / ours[i]);
  }
  if (r.empty() || ours.size() != anchor.size()) {
    run_verdict::fail(state, "the rounds of ours and of the anchor do not pair up");
    return;
  }
  state.counters["ours_" + unit] = median(ours);
  state.counters["anchor_" + unit] = median(anchor);
  state.counters["ratio"] = median(r);
  state.counters["ratio_lo"] = *std::min_element(r.begin(), r.end());
  state.counters["ratio_hi"] = *std::max_element(r.begin(), r.end());
}

}  // namespace paired
