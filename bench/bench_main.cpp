// The main of every bench: runs the benchmarks, then exits non-zero when any of them
// failed (run_verdict.h), so a run whose anchor failed is a failed run.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "run_verdict.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (const int n = run_verdict::failures(); n > 0) {
    std::fprintf(stderr, "--- the run failed: %d failure(s) above (a failed anchor fails the run)\n", n);
    return 1;
  }
  return 0;
}
