#include "quil_platform/platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

TEST(Platform, CurrentExeAndPid) {
  auto exe = quil_platform::current_exe();
  ASSERT_TRUE(exe.has_value());
  EXPECT_NE(exe->filename().string().find("quil_platform_tests"), std::string::npos);
  std::ifstream stat("/proc/self/stat");
  uint32_t pid = 0;
  stat >> pid;
  EXPECT_EQ(pid, quil_platform::current_pid());
  EXPECT_GE(quil_platform::processor_count(), 1u);
}
