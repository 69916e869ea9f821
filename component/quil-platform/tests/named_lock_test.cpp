#include "quil_platform/named_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "quil_platform/process.h"
#include "quil_testing/eventually.h"

namespace named_lock_test {

namespace fs = std::filesystem;
namespace qp = quil_platform::process;
using namespace std::chrono_literals;

namespace {

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quil_lock_" + std::to_string(quil_platform::current_pid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Exit code of util-linux flock(1) trying the lock without waiting: 0 got it, 1 busy.
  static int flock_tool(const fs::path& p) {
    auto c = qp::spawn(qp::Command{{"flock", "-n", "-x", p.string(), "true"}});
    if (!c) return -100;
    auto st = c->wait();
    return st && st->code ? *st->code : -101;
  }

  // The lines of lslocks for one process.
  static std::string lslocks(uint32_t pid, const fs::path& out) {
    auto c = qp::spawn(qp::Command{
        {"/bin/sh", "-c", "lslocks --noheadings -o PID,TYPE,MODE,PATH -p " + std::to_string(pid) + " > " + out.string()}});
    if (!c || !c->wait()) return {};
    return read(out);
  }


  fs::path dir_;
};

TEST_F(NamedLockTest, OneHolderAtATimeAndReleasedOnDrop) {
  fs::path p = dir_ / "quil_plock_svc.lock";
  auto first = quil_platform::try_lock_file(p);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE(fs::exists(p));

  // A second open file conflicts even inside the same process, and so does flock(1).
  auto second = quil_platform::try_lock_file(p);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(flock_tool(p), 1);
  EXPECT_TRUE(*quil_platform::is_file_locked(p));

  // lslocks, reading the kernel's lock table, names this process and file.
  std::string locks = lslocks(quil_platform::current_pid(), dir_ / "lslocks.out");
  if (locks.empty()) GTEST_SKIP() << "lslocks gave no output";
  EXPECT_NE(locks.find("FLOCK"), std::string::npos) << locks;
  EXPECT_NE(locks.find("WRITE"), std::string::npos) << locks;
  EXPECT_NE(locks.find(p.filename().string()), std::string::npos) << locks;

  first->reset();
  EXPECT_FALSE(*quil_platform::is_file_locked(p));
  EXPECT_EQ(flock_tool(p), 0);
  auto again = quil_platform::try_lock_file(p);
  ASSERT_TRUE(again.has_value() && again->has_value());
}

TEST_F(NamedLockTest, ALockLeftByAKilledHolderIsFree) {
  fs::path p = dir_ / "abandoned.lock";
  // One process that takes the lock and holds it until it is killed.
  auto holder = qp::spawn(qp::Command{
      {QUIL_PYTHON, "-c",
       "import fcntl, sys, time\nf = open(sys.argv[1], 'w')\nfcntl.flock(f, fcntl.LOCK_EX)\ntime.sleep(30)",
       p.string()}});
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(quil_testing::eventually([&] { return quil_platform::is_file_locked(p).value_or(false); }));
  EXPECT_FALSE(quil_platform::try_lock_file(p)->has_value());

  ASSERT_TRUE(holder->kill());
  holder->wait();
  auto taken = quil_platform::try_lock_file(p);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->has_value());
}

TEST_F(NamedLockTest, StartedProgramsDoNotInheritTheLock) {
  fs::path p = dir_ / "inherit.lock";
  auto lock = quil_platform::try_lock_file(p);
  ASSERT_TRUE(lock.has_value() && lock->has_value());
  // A child that outlives the holder's lock, started with stdio inherited as well.
  qp::Command cmd{{"/bin/sleep", "30"}};
  cmd.null_stdio = false;
  auto child = qp::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  lock->reset();
  EXPECT_FALSE(*quil_platform::is_file_locked(p));
  EXPECT_TRUE(quil_platform::try_lock_file(p)->has_value());
  child->kill();
  child->wait();
}

TEST_F(NamedLockTest, IsFileLockedOnMissingAndUnlockedFiles) {
  EXPECT_FALSE(*quil_platform::is_file_locked(dir_ / "missing"));
  std::ofstream(dir_ / "plain") << "x";
  EXPECT_FALSE(*quil_platform::is_file_locked(dir_ / "plain"));
}

TEST_F(NamedLockTest, CreateLockedFileIsCompleteLockedAndNew) {
  fs::path p = dir_ / "svc.pid";
  const std::string content = "4242|/opt/x/svc";
  {
    auto f = quil_platform::create_locked_file(p, content);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->path(), p);
    EXPECT_EQ(read(p), content);  // no line end added
    EXPECT_TRUE(*quil_platform::is_file_locked(p));
    EXPECT_EQ(flock_tool(p), 1);

    // The file exists: a second creation fails and leaves it as it was.
    auto again = quil_platform::create_locked_file(p, "1|/other");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), std::errc::file_exists);
    EXPECT_EQ(read(p), content);
  }
  // Dropping the file releases the lock; the file stays.
  EXPECT_TRUE(fs::exists(p));
  EXPECT_FALSE(*quil_platform::is_file_locked(p));

  // Nothing else is left in the folder.
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
  EXPECT_EQ(n, 1u);
}

TEST_F(NamedLockTest, CreateLockedFileInAMissingFolderCreatesNothing) {
  auto f = quil_platform::create_locked_file(dir_ / "missing" / "svc.pid", "1|x");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace

}  // namespace named_lock_test
