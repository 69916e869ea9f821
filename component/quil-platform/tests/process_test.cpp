/*
 * Starts real programs and checks what the parent learns about them and what they inherit. A Child
 * comes from spawn and is waited for by its parent; a ProcessHandle is opened by pid and can
 * inspect or end the process. Children that report something write it to files in the fixture's
 * folder, which is also their working folder, and the test reads them after wait has returned.
 * Where a handle is used, the child is reaped last, so its pid cannot pass to another process
 * during the checks.
 */
#include "quil_platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quil_testing/eventually.h"

namespace process_test {

namespace fs = std::filesystem;
namespace qp = quil_platform::process;
using namespace std::chrono_literals;

namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep the folders apart when tests run in parallel processes.
    dir_ = fs::temp_directory_path() /
           ("quil_process_" + std::to_string(quil_platform::current_pid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A final newline adds no empty line: "a\nb\n" gives two entries. Empty text gives none, so a
  // missing report shows up as a wrong line count.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }


  fs::path dir_;
};

TEST_F(ProcessTest, ExitStatusAsTheParentSeesIt) {
  // A child either exits with a code or is ended by a signal, so one of the two optionals is empty
  // in each case.
  struct Case {
    std::vector<std::string> argv;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {{"/bin/true"}, 0, std::nullopt},
      {{"true"}, 0, std::nullopt},  // looked up in PATH
      {{"/bin/sh", "-c", "exit 3"}, 3, std::nullopt},
      // A program that exits with -1 shows 255.
      {{QUIL_PYTHON, "-c", "import sys; sys.exit(-1)"}, 255, std::nullopt},
      {{"/bin/sh", "-c", "kill -9 $$"}, std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto child = qp::spawn(qp::Command{c.argv});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto st = child->wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->signal, c.signal);
    // An empty optional never equals 0, so a child ended by a signal must not count as successful.
    EXPECT_EQ(st->success(), c.code == 0);
    // A second wait gives the same answer without waiting again.
    EXPECT_EQ(child->wait()->code, c.code);
  }
}

TEST_F(ProcessTest, StartFailuresAreErrors) {
  auto missing = qp::spawn(qp::Command{{(dir_ / "no-such-program").string()}});
  ASSERT_FALSE(missing.has_value());
  // The failure to start the program comes back from spawn itself with its own error, not as an
  // exit status of a child.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  auto empty = qp::spawn(qp::Command{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), std::errc::invalid_argument);

  // The program exists, so only the missing working folder can cause the failure.
  auto bad_cwd = qp::spawn(qp::Command{{"/bin/true"}, dir_ / "missing"});
  EXPECT_FALSE(bad_cwd.has_value());
}

TEST_F(ProcessTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // Blanks, quotes, '$' and ';' are plain bytes of an argument.
  std::vector<std::string> args = {"a b", "$HOME", "'q'", "x;touch pwned", "\"d\""};
  // After the script, sh takes the next argument as $0, so the extra "sh" keeps the tested ones in
  // "$@". printf then writes each on its own line. Were they parsed by a shell on the way,
  // "x;touch pwned" would create a file in dir_, which the last check looks for.
  std::vector<std::string> argv = {"/bin/sh", "-c", "printf '%s\\n' \"$@\" > out", "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  qp::Command cmd{argv, dir_};
  auto child = qp::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait()->success());
  EXPECT_EQ(lines(read(dir_ / "out")), args);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(ProcessTest, ChildGetsItsFolderNullStdioAndOwnSession) {
  // Inside the script $$ is the shell's pid, so the report describes the spawned process and not
  // readlink or cut. Field 6 of stat is the session id.
  const char* script =
      "pwd > report; readlink /proc/$$/fd/0 >> report; readlink /proc/$$/fd/2 >> report;"
      " cut -d' ' -f6 /proc/$$/stat >> report";
  for (bool new_session : {true, false}) {
    SCOPED_TRACE(new_session);
    qp::Command cmd{{"/bin/sh", "-c", script}, dir_};
    cmd.new_session = new_session;
    auto child = qp::spawn(cmd);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->wait()->success());
    auto got = lines(read(dir_ / "report"));
    // The script's first redirection truncates the file, so the second round does not see lines of
    // the first.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(fs::path(got[0]), fs::canonical(dir_));
    EXPECT_EQ(got[1], "/dev/null");
    EXPECT_EQ(got[2], "/dev/null");
    std::string own_session = std::to_string(::getsid(0));
    // A session's id is the pid of its leader, so a child in a new session reports its own pid.
    // Otherwise it reports the session of this test.
    if (new_session)
      EXPECT_EQ(got[3], std::to_string(child->pid()));
    else
      EXPECT_EQ(got[3], own_session);
  }
}

TEST_F(ProcessTest, ChildGetsOnlyTheStandardStreams) {
  // Descriptors opened without close-on-exec, as a caller's shell hands them over
  // (`3>&1 | cat`): the child must hold none of them, or the pipe never ends.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  for (bool null_stdio : {true, false}) {
    SCOPED_TRACE(null_stdio);
    qp::Command cmd{{"/bin/sh", "-c", "ls /proc/$$/fd > report"}, dir_};
    cmd.null_stdio = null_stdio;
    auto child = qp::spawn(cmd);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->wait()->success());
    auto got = lines(read(dir_ / "report"));
    // Finding 0 and 2 shows that the listing worked; an empty report would otherwise pass the
    // check for absent descriptors.
    EXPECT_NE(std::find(got.begin(), got.end(), "0"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "2"), got.end());
    for (int fd : pipe_fds) EXPECT_EQ(std::find(got.begin(), got.end(), std::to_string(fd)), got.end()) << fd;
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(ProcessTest, OutputCanGoToFiles) {
  std::ofstream(dir_ / "out") << "old content that is longer";
  qp::Command cmd{{"/bin/sh", "-c", "echo to-out; echo to-err >&2"}};
  cmd.stdout_file = dir_ / "out";
  cmd.stderr_file = dir_ / "err";
  auto child = qp::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait()->success());
  EXPECT_EQ(read(dir_ / "out"), "to-out\n");  // truncated first
  EXPECT_EQ(read(dir_ / "err"), "to-err\n");
}

TEST_F(ProcessTest, WaitForTimesOutThenKillEndsTheChild) {
  auto child = qp::spawn(qp::Command{{"/bin/sleep", "30"}});
  ASSERT_TRUE(child.has_value());
  auto early = child->wait_for(50ms);
  ASSERT_TRUE(early.has_value());
  // The outer result carries a failure to wait and the inner optional the exit status. A time-out
  // is therefore a success with nothing inside, and the child keeps running.
  EXPECT_FALSE(early->has_value());
  EXPECT_FALSE(child->try_wait()->has_value());
  ASSERT_TRUE(child->kill());
  // The bound turns a child that survives the kill into a failed test instead of a long wait.
  auto st = child->wait_for(5s);
  ASSERT_TRUE(st.has_value() && st->has_value());
  EXPECT_EQ((*st)->signal, SIGKILL);
}

TEST_F(ProcessTest, ADroppedChildIsStillReaped) {
  uint32_t pid = 0;
  {
    // The short sleep lets the handle go away while the program is still running, so the reaping
    // has to happen without it.
    auto child = qp::spawn(qp::Command{{"/bin/sleep", "0.1"}});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // Reaped: not even a zombie entry remains.
  EXPECT_TRUE(quil_testing::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST_F(ProcessTest, HandleReadsExeAndTerminatesWithSigterm) {
  auto child = qp::spawn(qp::Command{{"/bin/sleep", "30"}});
  ASSERT_TRUE(child.has_value());
  // Until the new program is in place, the child's exe can still be the test binary. A failed read
  // counts as "not yet", and the canonical path is compared because /bin/sleep may be reached
  // through links.
  ASSERT_TRUE(quil_testing::eventually([&] { return qp::exe_path(child->pid()).value_or("") == fs::canonical("/bin/sleep"); }));

  auto h = qp::ProcessHandle::open(child->pid());
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_TRUE(h->running());
  EXPECT_TRUE(qp::process_alive(child->pid()));
  EXPECT_EQ(*h->exe_path(), fs::canonical("/bin/sleep"));

  ASSERT_TRUE(h->terminate(2s));
  EXPECT_FALSE(h->running());
  // Ended but not yet reaped: a zombie does not count as alive, and its exe is gone.
  EXPECT_FALSE(qp::process_alive(child->pid()));
  ASSERT_FALSE(h->exe_path().has_value());
  EXPECT_EQ(h->exe_path().error(), std::errc::no_such_process);
  // Ending an ended process succeeds without signalling anything.
  EXPECT_TRUE(h->terminate());
  // Only this call reaps the child, which kept the zombie in place for the checks above. SIGTERM
  // as the cause shows that the grace period did not run out.
  EXPECT_EQ(child->wait()->signal, SIGTERM);
}

TEST_F(ProcessTest, TerminateEscalatesToSigkillAfterTheGrace) {
  // `exec` replaces the shell without a new process, so the child's pid becomes that of sleep.
  auto child = qp::spawn(qp::Command{{"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 30"}});
  ASSERT_TRUE(child.has_value());
  // Once sleep runs, it ignores SIGTERM (inherited from the shell's trap).
  ASSERT_TRUE(quil_testing::eventually([&] { return qp::exe_path(child->pid()).value_or("") == fs::canonical("/bin/sleep"); }));
  auto h = qp::ProcessHandle::open(child->pid());
  ASSERT_TRUE(h.has_value());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(h->terminate(200ms));
  // The full grace must pass before the stronger signal; an earlier return would mean that the
  // child was never given its time.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

// Pid 0 names no process, and 0xfffffff0 is -16 as a signed pid. The kill system call takes 0 and
// negative values as process groups, so both must be refused as missing processes.
TEST_F(ProcessTest, OpeningAMissingProcessFails) {
  // Above any pid_max the kernel allows.
  for (uint32_t pid : {0u, 0x7ffffff0u, 0xfffffff0u}) {
    auto h = qp::ProcessHandle::open(pid);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), std::errc::no_such_process);
    EXPECT_FALSE(qp::process_alive(pid));
  }
  // The current process is the counterpart: the same functions must find one that does run.
  EXPECT_TRUE(qp::process_alive(quil_platform::current_pid()));
  EXPECT_EQ(*qp::exe_path(quil_platform::current_pid()), *quil_platform::current_exe());
}

}  // namespace

}  // namespace process_test
