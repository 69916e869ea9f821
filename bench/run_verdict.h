#pragma once
// The verdict of a bench run: a benchmark that could not measure (its anchor failed, a
// tool was missing, a download differed) fails the run. `fail` marks the benchmark with
// the error, prints it on a line of its own, and makes the bench exit non-zero when all
// benchmarks have run (bench_main.cpp); `ratio` is ours / anchor, and a missing anchor
// (0: it failed, or did not run in this process) fails the run instead of giving a
// ratio of 0.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace run_verdict {

inline int& failures() {
  static int n = 0;
  return n;
}

inline void fail(benchmark::State& state, const std::string& why) {
  ++failures();
  std::fprintf(stderr, "--- FAILED: %s\n", why.c_str());
  state.SkipWithError(why.c_str());
}

// ours / anchor; a missing anchor (or a missing figure of ours) fails the run, naming
// the anchor, and gives NaN.
inline double ratio(benchmark::State& state, double ours, double anchor, const std::string& anchor_name) {
  if (anchor > 0 && ours > 0) return ours / anchor;
  fail(state, (anchor > 0 ? "no figure of ours beside " : "the anchor gave no figure: ") + anchor_name +
                  " (it failed or did not run in this process)");
  return std::nan("");
}

}  // namespace run_verdict
