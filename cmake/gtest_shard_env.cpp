// Compiled into every test executable that ctest runs in shards.
//
// gtest picks the cases of a shard from GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX before it
// sets up any global environment. Some cases start this binary again as a child (inside a
// network namespace, under strace, after fork) with a filter naming one case; a child that
// inherited the shard variables would run only its share of that filter, often nothing,
// and pass. The variables are dropped here, once the parent's cases are chosen.
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

class DropShardVariables : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
  }
};

[[maybe_unused]] ::testing::Environment* const g_drop_shard_variables =
    ::testing::AddGlobalTestEnvironment(new DropShardVariables);

}  // namespace
