#include "quil_util/process/cmd_exec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quil_platform/named_lock.h"
#include "quil_platform/process.h"
#include "quil_util/process/pid_lock.h"
#include "quil_util/process/process_lock.h"
#include "quil_testing/eventually.h"
#include "quil_testing/proc_state.h"
#include "quil_util/process/process_util.h"

namespace cmd_exec_test {

namespace fs = std::filesystem;
namespace qp = quil_platform::process;
using namespace std::chrono_literals;
using quil_util::process::ProcessCmd;

namespace {

// Drives the service probe (a program linked with the command runner) on its own root.
class CmdExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quil_cmd_exec_" + std::to_string(quil_platform::current_pid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    root_ = dir_ / "root";
  }
  void TearDown() override {
    for (auto& s : services_) {
      s.kill();
      s.wait();
    }
    fs::remove_all(dir_);
  }

  struct Run {
    std::optional<int> code;
    std::optional<int> signal;
    std::string out;
    std::string err;
  };

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  qp::Command probe_command(std::vector<std::string> args, const std::string& tag,
                            std::vector<std::string> env = {}) {
    std::vector<std::string> argv;
    if (!env.empty()) {
      argv.push_back("/usr/bin/env");
      argv.insert(argv.end(), env.begin(), env.end());
    }
    argv.push_back(QUIL_SERVICE_PROBE);
    argv.push_back("--root");
    argv.push_back(root_.string());
    argv.insert(argv.end(), args.begin(), args.end());
    qp::Command cmd{argv};
    cmd.stdout_file = dir_ / (tag + ".out");
    cmd.stderr_file = dir_ / (tag + ".err");
    return cmd;
  }

  // Runs the probe to its end.
  Run run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::string tag = "run" + std::to_string(runs_++);
    auto c = qp::spawn(probe_command(std::move(args), tag, std::move(env)));
    if (!c) return Run{};
    auto st = c->wait_for(30s);
    if (!st || !*st) {
      c->kill();
      c->wait();
      return Run{};
    }
    return Run{(*st)->code, (*st)->signal, read(dir_ / (tag + ".out")), read(dir_ / (tag + ".err"))};
  }

  // Starts the probe as the running service and waits until it holds its pid file.
  qp::Child& start_service(std::string name = "quil-probe") {
    auto c = qp::spawn(probe_command({"--name", name}, "service-" + name));
    EXPECT_TRUE(c.has_value());
    services_.push_back(std::move(*c));
    fs::path pid_file = root_ / "run" / (name + ".pid");
    EXPECT_TRUE(quil_testing::eventually(
        [&] { return quil_platform::is_file_locked(pid_file).value_or(false) && !read(pid_file).empty(); }))
        << "the service never held " << pid_file;
    return services_.back();
  }

  fs::path pid_file(const std::string& name = "quil-probe") const { return root_ / "run" / (name + ".pid"); }

  fs::path dir_;
  fs::path root_;
  std::vector<qp::Child> services_;
  int runs_ = 0;
};

TEST_F(CmdExecTest, ASecondCopyIsRefusedAndTheLocksAreVisible) {
  qp::Child& first = start_service();
  std::string exe = fs::canonical(QUIL_SERVICE_PROBE).string();
  EXPECT_EQ(read(pid_file()), std::to_string(first.pid()) + "|" + exe);

  Run second = run({});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.out.find("process mutex already exists! service=quil-probe\n"), std::string::npos) << second.out;
  EXPECT_EQ(read(pid_file()), std::to_string(first.pid()) + "|" + exe);  // untouched

  // The kernel's lock table (lslocks) shows both locks of the running copy.
  fs::path out = dir_ / "lslocks.out";
  qp::Command ls{{"lslocks", "--noheadings", "-o", "PID,TYPE,MODE,PATH", "-p", std::to_string(first.pid())}};
  ls.stdout_file = out;
  auto c = qp::spawn(ls);
  ASSERT_TRUE(c.has_value());
  if (!c->wait()->success()) GTEST_SKIP() << "lslocks failed";
  std::string locks = read(out);
  EXPECT_NE(locks.find((root_ / "run" / "quil_plock_quil-probe.lock").string()), std::string::npos) << locks;
  EXPECT_NE(locks.find(pid_file().string()), std::string::npos) << locks;
  EXPECT_NE(locks.find("FLOCK"), std::string::npos) << locks;

  // Another service name on the same root is a different mutex.
  start_service("other-probe");
}

TEST_F(CmdExecTest, StatusExitCodes) {
  // Nothing runs: 0, and the answer comes from the mutex alone.
  Run idle = run({"--status", "--fid", "x"});
  EXPECT_EQ(idle.code, 0);
  EXPECT_NE(idle.err.find("process mutex not exists! service=quil-probe"), std::string::npos) << idle.err;
  EXPECT_FALSE(fs::exists(pid_file()));

  qp::Child& service = start_service();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--status"}, 1, "fid param not specified with check status!!! service=quil-probe"},
      {{"--status", "--fid", "service_probe"}, 1, "check status return, service=quil-probe, status=Running"},
      {{"--status", "--fid", "SERVICE_PROBE"}, 2, "check status return, service=quil-probe, status=RunningOther"},
      {{"--status", "--fid", "no-such-package"}, 2, "fid not found in exe path! fid=no-such-package"},
      // status is tested before stop and install.
      {{"--install", "--stop", "--status", "--fid", "nope"}, 2, "status=RunningOther"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Run r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("target process in running! service=quil-probe, pid=" + std::to_string(service.pid())),
              std::string::npos);
  }
  EXPECT_FALSE(service.try_wait()->has_value());

  // A pid file without the path: the fid check fails, which counts as running.
  std::string content = read(pid_file());
  std::ofstream(pid_file(), std::ios::binary | std::ios::trunc) << std::to_string(service.pid());
  Run no_path = run({"--status", "--fid", "service_probe"});
  EXPECT_EQ(no_path.code, 1) << no_path.err;
  EXPECT_NE(no_path.err.find("invalid pid file format: " + std::to_string(service.pid())), std::string::npos);
  std::ofstream(pid_file(), std::ios::binary | std::ios::trunc) << content;
}

TEST_F(CmdExecTest, MutexHeldWithoutALiveRecordedProcess) {
  // Another holder of the mutex, with no pid file or a stale one.
  fs::create_directories(root_ / "run");
  auto mutex = quil_platform::try_lock_file(quil_util::process::ProcessMutex::lock_file_path(root_ / "run", "quil-probe"));
  ASSERT_TRUE(mutex.has_value() && mutex->has_value());

  Run status = run({"--status", "--fid", "x"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.err.find("target process not found! service=quil-probe, pid=0"), std::string::npos) << status.err;

  Run stop = run({"--stop"});
  EXPECT_EQ(stop.code, 255);  // -1
  EXPECT_NE(stop.err.find("process in running but pid file not exists! quil-probe"), std::string::npos) << stop.err;

  // A stale file is removed by the status check.
  auto ended = qp::spawn(qp::Command{{"/bin/true"}});
  uint32_t dead = ended->pid();
  ended->wait();
  std::ofstream(pid_file()) << dead << "|" << fs::canonical(QUIL_SERVICE_PROBE).string();
  Run stale = run({"--status"});
  EXPECT_EQ(stale.code, 0);
  EXPECT_FALSE(fs::exists(pid_file()));

  // With the mutex held, a new copy is refused even though no pid file exists.
  Run start = run({});
  EXPECT_EQ(start.code, 1);
}

TEST_F(CmdExecTest, StopEndsTheRunningCopy) {
  Run idle = run({"--stop"});
  EXPECT_EQ(idle.code, 0);

  qp::Child& service = start_service();
  uint32_t pid = service.pid();
  Run stop = run({"--stop"});
  // The stopped copy's id, as far as an exit code carries it.
  EXPECT_EQ(stop.code, int(pid & 0xff)) << stop.err;
  EXPECT_NE(stop.err.find("target process in running! now will kill, service=quil-probe, pid=" + std::to_string(pid)),
            std::string::npos)
      << stop.err;
  auto st = service.wait_for(5s);
  ASSERT_TRUE(st.has_value() && st->has_value());
  EXPECT_EQ((*st)->signal, SIGTERM);

  // The locks went with the process: a new copy starts.
  start_service();
}

TEST_F(CmdExecTest, StopNeverSignalsAnUnrelatedProcessWithTheRecordedId) {
  auto unrelated = qp::spawn(qp::Command{{"/bin/sleep", "30"}});
  ASSERT_TRUE(unrelated.has_value());
  services_.push_back(std::move(*unrelated));
  fs::create_directories(root_ / "run");
  auto mutex = quil_platform::try_lock_file(quil_util::process::ProcessMutex::lock_file_path(root_ / "run", "quil-probe"));
  ASSERT_TRUE(mutex.has_value() && mutex->has_value());
  std::ofstream(pid_file()) << services_.back().pid() << "|" << fs::canonical(QUIL_SERVICE_PROBE).string();

  Run stop = run({"--stop"});
  EXPECT_EQ(stop.code, 255);
  // A signal the stop sent has reached the process by now, pending or acted on.
  EXPECT_FALSE(quil_testing::signal_reached(int(services_.back().pid()))) << "the unrelated process was signalled";
  EXPECT_FALSE(services_.back().try_wait()->has_value()) << "the unrelated process was ended";
}

TEST_F(CmdExecTest, WatchdogEndsAHungCommandWithItsOwnCode) {
  auto t0 = std::chrono::steady_clock::now();
  Run hung = run({"--install", "--hang-install", "--console-log", "--command-timeout-ms", "300"});
  EXPECT_EQ(hung.code, quil_util::process::kWatchdogExitCode);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_NE(hung.err.find("process running out of time! now will exit with 124"), std::string::npos) << hung.err;

  // An install step that finishes first ends the process normally.
  Run quick = run({"--install", "--command-timeout-ms", "5000"});
  EXPECT_EQ(quick.code, 0);
  EXPECT_NE(quick.out.find("install done"), std::string::npos);
}

TEST_F(CmdExecTest, CommandLogFileFollowsQuilCmdLog) {
  start_service();
  Run status = run({"--status", "--fid", "service_probe"}, {"QUIL_CMD_LOG=debug"});
  EXPECT_EQ(status.code, 1);
  fs::path log_dir = root_ / "log" / "quil-probe-status";
  ASSERT_TRUE(fs::is_directory(log_dir));
  std::string text;
  for (auto& e : fs::directory_iterator(log_dir)) {
    EXPECT_NE(e.path().filename().string().find("_rCURRENT.log"), std::string::npos);
    text += read(e.path());
  }
  EXPECT_NE(text.find("] DEBUG ["), std::string::npos) << text;
  EXPECT_NE(text.find("will check fid service_probe"), std::string::npos) << text;
  EXPECT_NE(text.find("check status return, service=quil-probe, status=Running"), std::string::npos);
  EXPECT_EQ(text.find("] TRACE ["), std::string::npos);
}

TEST_F(CmdExecTest, AnUnusableRootEndsWithMinusOne) {
  // The root cannot be created: reported right after the bind.
  std::ofstream(dir_ / "file") << "x";
  root_ = dir_ / "file" / "root";
  Run bad = run({});
  EXPECT_EQ(bad.code, 255);
  EXPECT_NE(bad.out.find("create quil root dir failed! dir=" + root_.string()), std::string::npos) << bad.out;

  // A root whose run folder cannot be made: not mistaken for a running copy.
  root_ = dir_ / "root";
  fs::create_directories(root_);
  std::ofstream(root_ / "run") << "not a folder";
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--status"}}) {
    Run r = run(args);
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out.find("already"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("process mutex unavailable! service=quil-probe"), std::string::npos) << r.out;
    // The cause is the run folder, not a lock file missing from it.
    EXPECT_NE(r.out.find("file=" + (root_ / "run" / "quil_plock_quil-probe.lock").string() +
                         ", err=Not a directory (os error 20)"),
              std::string::npos)
        << r.out;
  }
}

// The command words as a table, without a command line library.
class Words : public quil_util::process::CommandWords {
 public:
  explicit Words(std::map<std::string, std::optional<std::string>> w) : w_(std::move(w)) {}
  bool present(std::string_view name) const override { return w_.count(std::string(name)) > 0; }
  std::optional<std::string> value(std::string_view name) const override {
    auto it = w_.find(std::string(name));
    return it == w_.end() ? std::nullopt : it->second;
  }

 private:
  std::map<std::string, std::optional<std::string>> w_;
};

TEST(ProcessCmd, CommandWordsInOrder) {
  using K = ProcessCmd::Kind;
  struct Case {
    std::map<std::string, std::optional<std::string>> words;
    ProcessCmd want;
  };
  const std::vector<Case> cases = {
      {{}, {K::None, std::nullopt}},
      {{{"console-log", std::nullopt}, {"cmd-log", std::nullopt}}, {K::None, std::nullopt}},
      {{{"status", std::nullopt}}, {K::Status, std::nullopt}},
      {{{"status", std::nullopt}, {"fid", "abc"}}, {K::Status, "abc"}},
      {{{"stop", std::nullopt}, {"fid", "abc"}}, {K::Stop, std::nullopt}},  // fid only with status
      {{{"stop", std::nullopt}, {"install", std::nullopt}}, {K::Stop, std::nullopt}},
      {{{"install", std::nullopt}}, {K::Install, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessCmd::from_words(Words(c.words)), c.want);

  EXPECT_EQ(quil_util::process::process_status_name(quil_util::process::ProcessStatusCode::NotExists), "NotExists");
  EXPECT_EQ(quil_util::process::process_status_name(quil_util::process::ProcessStatusCode::Running), "Running");
  EXPECT_EQ(quil_util::process::process_status_name(quil_util::process::ProcessStatusCode::RunningOther),
            "RunningOther");
}

TEST(ProcessUtil, RunningOtherExitCodes) {
  for (int code : {2, 255, -1}) EXPECT_TRUE(quil_util::process::is_running_other_exit_code(code)) << code;
  for (int code : {0, 1, 3, 124, 254, -2}) EXPECT_FALSE(quil_util::process::is_running_other_exit_code(code)) << code;
  // The watchdog's code reads as "running", never as "not running" or "other package".
  EXPECT_FALSE(quil_util::process::is_running_other_exit_code(quil_util::process::kWatchdogExitCode));
  EXPECT_NE(quil_util::process::kWatchdogExitCode, 0);
}

TEST(ProcessUtil, SplitCommandLine) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   \t ", {}},
      {"x", {"x"}},
      {"a b  c", {"a", "b", "c"}},
      {"run \"/quil/services/my svc/start.sh\" --fid 5", {"run", "/quil/services/my svc/start.sh", "--fid", "5"}},
      {"'x y'", {"x y"}},
      {"it's x", {"it's x"}},  // the apostrophe opens a quote that runs to the end
      {"say \"it's\" 'a \"b\"'", {"say", "it's", "a \"b\""}},
      {"\"\" a", {"a"}},  // an empty quoted word is dropped
      {"a\"b c\"d", {"a\"b c", "d"}},
      {"\"  padded  \"", {"  padded  "}},  // blanks inside quotes stay
      // Unicode white space separates; other characters come out whole.
      {"\u00e4\u00f6\u3000\u6587\u5b57\u00a0x\u2028y\u0085z", {"\u00e4\u00f6", "\u6587\u5b57", "x", "y", "z"}},
      {"tab\tnl\nend\r\n", {"tab", "nl", "end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(quil_util::process::split_command_line(c.text), c.want) << c.text;
}

TEST(ProcessUtil, DetachCommandStartsANewSession) {
  qp::Command cmd{{"/bin/true"}};
  cmd.new_session = false;
  quil_util::process::detach_command(cmd);
  EXPECT_TRUE(cmd.new_session);
}

}  // namespace

}  // namespace cmd_exec_test
