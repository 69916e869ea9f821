// Compiled into every test executable that ctest runs in shards.
//
// gtest picks the cases of a shard from GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX before it
// sets up any global environment. Some cases start this binary again as a child (inside a
// network namespace, under strace, after fork) with a filter naming one case; a child that
// inherited the shard variables would run only its share of that filter, often nothing,
// and pass. The variables are dropped here, once the parent's cases are chosen.
//
// Every case may replace the project clock; timer waits learn so before the first case.
//
// A shard run by ctest also logs warnings and errors only: the transport's information
// lines run to tens of thousands per shard, and a failed shard's report is read for its
// failures. QUIL_TEST_LOG_LEVEL ("info", "debug", "trace") keeps more; a case that
// captures the log sets its own level all the same, and a child this binary starts keeps
// the default.
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

// Executables below the logging library (the platform layer, the cipher) have nothing
// to quieten.
#if __has_include("quil_base/log/log.h")
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#define QUIL_SHARD_LOG 1
#endif

namespace {

#ifdef QUIL_SHARD_LOG
quil_base::log::Level shard_log_level() {
  using quil_base::log::Level;
  const char* v = std::getenv("QUIL_TEST_LOG_LEVEL");
  const std::string_view s = v ? v : "";
  if (s == "trace") return Level::Trace;
  if (s == "debug") return Level::Debug;
  if (s == "info") return Level::Info;
  if (s == "error") return Level::Error;
  return Level::Warn;
}
#endif

class DropShardVariables : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef QUIL_SHARD_LOG
    if (std::getenv("GTEST_TOTAL_SHARDS")) quil_base::log::set_max_level(shard_log_level());
    // Cases install manual clocks while tasks sleep on real timers: those sleeps must
    // hear of it from the first case on.
    quil_base::base::expect_clock_replacement();
#endif
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
  }
};

[[maybe_unused]] ::testing::Environment* const g_drop_shard_variables =
    ::testing::AddGlobalTestEnvironment(new DropShardVariables);

}  // namespace
