#include "quil_util/process/pid_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "quil_base/log/log.h"
#include "quil_platform/named_lock.h"
#include "quil_platform/process.h"
#include "quil_testing/eventually.h"
#include "quil_util/process/process_util.h"
#include "quil_util/process/win_process.h"

namespace pid_lock_test {

namespace fs = std::filesystem;
namespace qp = quil_platform::process;
using namespace std::chrono_literals;
using quil_base::log::Level;
using quil_util::process::PidLock;
using quil_util::process::PidLockError;

namespace {

class PidLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quil_pid_lock_" + std::to_string(quil_platform::current_pid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    run_ = dir_ / "root" / "run";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_pid_file(const std::string& content) {
    fs::create_directories(run_);
    std::ofstream(run_ / "svc.pid", std::ios::binary) << content;
  }
  // The id of a process that has ended and been reaped.
  static uint32_t dead_pid() {
    auto c = qp::spawn(qp::Command{{"/bin/true"}});
    uint32_t pid = c->pid();
    c->wait();
    return pid;
  }
  static std::string canonical(const char* p) { return fs::canonical(p).string(); }

  fs::path dir_;
  fs::path run_;
};

TEST_F(PidLockTest, AcquireWritesPidAndExeLockedAndOnlyOnce) {
  PidLock lock(run_, "svc");
  EXPECT_TRUE(fs::is_directory(run_));  // made by the constructor
  EXPECT_EQ(lock.pid_file_path(), run_ / "svc.pid");
  EXPECT_FALSE(fs::exists(lock.pid_file_path()));

  ASSERT_TRUE(lock.acquire(false).has_value());
  EXPECT_TRUE(lock.locked());
  std::string want = std::to_string(quil_platform::current_pid()) + "|" + quil_platform::current_exe()->string();
  EXPECT_EQ(read(lock.pid_file_path()), want);  // no line end
  EXPECT_TRUE(*quil_platform::is_file_locked(lock.pid_file_path()));
  // util-linux flock(1) agrees that the file is held.
  auto probe = qp::spawn(qp::Command{{"flock", "-n", "-s", lock.pid_file_path().string(), "true"}});
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->wait()->code, 1);

  auto again = lock.acquire(true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), PidLockError::InvalidState);
  EXPECT_EQ(read(lock.pid_file_path()), want);

  // A second object (another copy) cannot take or remove the held file.
  quil_base::log::ScopedCapture cap;
  PidLock other(run_, "svc");
  auto taken = other.acquire(true);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), PidLockError::LockExists);
  EXPECT_EQ(other.acquire_error(), std::errc::file_exists);
  EXPECT_EQ(cap.capture().count("remove old pid file error: " + lock.pid_file_path().string(), Level::Error), 1u);
  EXPECT_EQ(read(lock.pid_file_path()), want);
  EXPECT_EQ(quil_util::process::pid_lock_error_name(taken.error()), "LockExists");
  EXPECT_EQ(quil_util::process::pid_lock_error_name(PidLockError::InvalidState), "InvalidState");
}

TEST_F(PidLockTest, AFileThatCannotBeMadeKeepsItsCause) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain") << "x";
  PidLock lock(dir_ / "plain" / "run", "svc");
  auto r = lock.acquire(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PidLockError::LockExists);
  EXPECT_EQ(lock.acquire_error(), std::errc::not_a_directory);
  EXPECT_EQ(lock.old_pid(), 0u);
}

TEST_F(PidLockTest, StaleAndUnparsableFilesAreRemoved) {
  struct Case {
    const char* name;
    std::string content;
    Level level;
    std::string line;
  };
  uint32_t dead = dead_pid();
  std::string path = (run_ / "svc.pid").string();
  const std::vector<Case> cases = {
      {"ended process", std::to_string(dead) + "|/x/svc", Level::Warn,
       "old process " + std::to_string(dead) + " not exists! removing stale pid file at " + path},
      {"letters before the bar", "abc|/x/svc", Level::Error,
       "parse old process pid error! " + path + " value=[\"abc\", \"/x/svc\"], err=invalid digit found in string"},
      {"empty file", "", Level::Error,
       "parse old process pid error! " + path + " value=[\"\"], err=cannot parse integer from empty string"},
      {"line end after the pid", std::to_string(quil_platform::current_pid()) + "\n", Level::Error,
       "parse old process pid error! " + path + " value=[\"" + std::to_string(quil_platform::current_pid()) +
           "\\n\"], err=invalid digit found in string"},
      // A file that names this very process was left by an earlier one with the same id.
      {"own pid", std::to_string(quil_platform::current_pid()) + "|" + quil_platform::current_exe()->string(),
       Level::Warn, "removing stale pid file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_pid_file(c.content);
    quil_base::log::ScopedCapture cap;
    PidLock lock(run_, "svc");
    EXPECT_EQ(lock.check(), 0u);
    EXPECT_FALSE(fs::exists(run_ / "svc.pid"));
    EXPECT_EQ(cap.capture().count(c.line, c.level), 1u) << c.line;
  }
  // No file: nothing recorded, nothing logged above debug.
  quil_base::log::ScopedCapture cap;
  PidLock lock(run_, "svc");
  EXPECT_EQ(lock.check(), 0u);
  for (const auto& e : cap.capture().entries()) EXPECT_EQ(e.level, Level::Debug) << e.message;
}

TEST_F(PidLockTest, CheckFidReadsTheRecordedPath) {
  struct Case {
    std::string content;
    std::string fid;
    std::optional<bool> found;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"42|/quil/services/svc/abcDEF/bin/svc", "abcDEF", true, ""},
      {"42|/quil/services/svc/abcDEF/bin/svc", "abcdef", false, ""},  // case matters
      {"42|/quil/svc|abcDEF", "abcDEF", false, ""},                   // only the second piece
      {"42|", "x", false, ""},
      {"42", "42", std::nullopt, "invalid pid file format: 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " / " + c.fid);
    write_pid_file(c.content);
    PidLock lock(run_, "svc");
    auto r = lock.check_fid(c.fid);
    if (c.found) {
      ASSERT_TRUE(r.has_value()) << r.error().msg();
      EXPECT_EQ(*r, *c.found);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidFormat);
      EXPECT_EQ(r.error().msg(), c.error);
    }
  }
  fs::remove(run_ / "svc.pid");
  quil_base::log::ScopedCapture cap;
  auto missing = PidLock(run_, "svc").check_fid("x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), quil_base::ErrorCode::NotFound);
  EXPECT_EQ(cap.capture().count("open pid file error! file=" + (run_ / "svc.pid").string() + " ,err=", Level::Error),
            1u);
}

TEST_F(PidLockTest, KillEndsTheRecordedProcess) {
  auto child = qp::spawn(qp::Command{{"/bin/sleep", "30"}});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(quil_testing::eventually([&] { return qp::exe_path(child->pid()).value_or("") == canonical("/bin/sleep"); }));
  fs::create_directories(run_);
  // Held as the running copy holds it.
  auto held = quil_platform::create_locked_file(run_ / "svc.pid",
                                                quil_util::process::pid_file_content(child->pid(), canonical("/bin/sleep")));
  ASSERT_TRUE(held.has_value());

  quil_base::log::ScopedCapture cap;
  PidLock lock(run_, "svc");
  EXPECT_EQ(lock.check(), child->pid());
  EXPECT_EQ(cap.capture().count("old process exists: " + std::to_string(child->pid()), Level::Info), 1u);
  EXPECT_TRUE(lock.kill());
  EXPECT_EQ(child->wait()->signal, SIGTERM);
  EXPECT_EQ(cap.capture().count("kill process success! pid=" + std::to_string(child->pid()), Level::Info), 1u);
}

TEST_F(PidLockTest, AReusedPidIsNotTheRecordedProcess) {
  // The recorded id now belongs to a program other than the recorded executable.
  auto child = qp::spawn(qp::Command{{"/bin/sleep", "30"}});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(quil_testing::eventually([&] { return qp::exe_path(child->pid()).value_or("") == canonical("/bin/sleep"); }));
  write_pid_file(quil_util::process::pid_file_content(child->pid(), "/quil/services/svc/bin/svc"));
  quil_base::log::ScopedCapture cap;
  PidLock lock(run_, "svc");
  EXPECT_EQ(lock.check(), 0u);
  EXPECT_FALSE(fs::exists(run_ / "svc.pid"));
  EXPECT_EQ(cap.capture().count("removing stale pid file", Level::Warn), 1u);
  EXPECT_FALSE(child->try_wait()->has_value());  // untouched
  child->kill();
  child->wait();
}

TEST_F(PidLockTest, KillRefusesAProcessThatNoLongerRunsTheRecordedProgram) {
  // A shell that turns into another program after the check: between check and kill
  // the process stops being the recorded one.
  fs::create_directories(dir_);
  fs::path fifo = dir_ / "go";
  auto mk = qp::spawn(qp::Command{{"mkfifo", fifo.string()}});
  ASSERT_TRUE(mk.has_value() && mk->wait()->success());
  auto child = qp::spawn(qp::Command{{"/bin/sh", "-c", "read x < \"$0\"; exec /bin/sleep 30", fifo.string()}});
  ASSERT_TRUE(child.has_value());
  std::string shell = canonical("/bin/sh");
  ASSERT_TRUE(quil_testing::eventually([&] { return qp::exe_path(child->pid()).value_or("") == shell; }));
  write_pid_file(quil_util::process::pid_file_content(child->pid(), shell));

  PidLock lock(run_, "svc");
  ASSERT_EQ(lock.check(), child->pid());
  std::ofstream(fifo) << "go\n";
  ASSERT_TRUE(quil_testing::eventually([&] { return qp::exe_path(child->pid()).value_or("") == canonical("/bin/sleep"); }));

  quil_base::log::ScopedCapture cap;
  EXPECT_FALSE(lock.kill());
  EXPECT_EQ(cap.capture().count("open process for kill failed! pid=" + std::to_string(child->pid()) +
                                    ", err=process exe not match!",
                                Level::Error),
            1u);
  EXPECT_FALSE(child->try_wait()->has_value());  // not signalled
  child->kill();
  child->wait();
}

TEST_F(PidLockTest, ProgrammingErrorsPanic) {
  EXPECT_DEATH(
      {
        PidLock lock(run_, "svc");
        lock.kill();
      },
      "assertion failed: self.old_pid > 0");
  EXPECT_DEATH(
      {
        auto child = qp::spawn(qp::Command{{"/bin/sleep", "30"}});
        if (!quil_testing::eventually([&] { return qp::exe_path(child->pid()).value_or("") == canonical("/bin/sleep"); }))
          std::abort();
        write_pid_file(quil_util::process::pid_file_content(child->pid(), canonical("/bin/sleep")));
        PidLock lock(run_, "svc");
        lock.check();
        child->kill();
        lock.check();
      },
      "assertion failed: self.old_pid == 0");
}

TEST(WinProcess, OpenRunningProcessMessages) {
  auto missing = quil_util::process::open_running_process(0x7ffffff0u);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "!OpenProcess");

  auto child = qp::spawn(qp::Command{{"/bin/true"}});
  ASSERT_TRUE(child.has_value());
  // Ended but not reaped yet: it opens, and is reported as exited.
  ASSERT_TRUE(quil_testing::eventually([&] { return !qp::process_alive(child->pid()); }));
  auto ended = quil_util::process::open_running_process(child->pid());
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), "process exited already");
  child->wait();

  EXPECT_TRUE(quil_util::process::same_executable("/a/b", "/a/b"));
  EXPECT_TRUE(quil_util::process::same_executable("/a/b (deleted)", "/a/b"));
  EXPECT_FALSE(quil_util::process::same_executable("/a/bc", "/a/b"));
  EXPECT_FALSE(quil_util::process::same_executable("/a/b", ""));
}

}  // namespace

}  // namespace pid_lock_test
