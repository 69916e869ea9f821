#include "quil_platform/platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quil_platform/fs.h"

namespace fs = std::filesystem;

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

TEST(AtomicWrite, ReplacesContentWithModeAndLeavesNoTemporaryFile) {
  fs::path dir = fs::temp_directory_path() / ("quil_atomic_" + std::to_string(quil_platform::current_pid()));
  fs::remove_all(dir);
  ASSERT_TRUE(quil_platform::fs::create_dir_with_mode(dir, 0700));
  EXPECT_EQ(*quil_platform::fs::file_mode(dir), 0700u);
  fs::path f = dir / "key.sec";
  ASSERT_TRUE(quil_platform::fs::write_file_atomic(f, std::string_view("a much longer first content"), 0600));
  ASSERT_TRUE(quil_platform::fs::write_file_atomic(f, std::string_view("short"), 0600));
  std::ifstream in(f);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "short");
  EXPECT_EQ(*quil_platform::fs::file_mode(f), 0600u);
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  EXPECT_EQ(n, 1u);
  // A target in a missing folder fails and creates nothing.
  EXPECT_FALSE(quil_platform::fs::write_file_atomic(dir / "missing" / "x", std::string_view("x")));
  fs::remove_all(dir);
}
