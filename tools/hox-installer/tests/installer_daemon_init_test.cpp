// The whole install road with a local repository holding a fixture "hox-daemon"
// package: daemon init (download and install), then the daemon start; --no-start and
// --start-hox. Every fixture daemon started here is killed before the test ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "installer_test_support.h"
#include "quil_platform/process.h"
#include "quil_platform/process_group.h"
#include "quil_core/app/system.h"
#include "quil_testing/eventually.h"

namespace installer_daemon_init_test {

namespace {

namespace fs = std::filesystem;
using hox_installer::test::read_text;
using hox_installer::test::run_installer;
using hox_installer::test::write_text;
using testing::HasSubstr;

constexpr const char* kFid = hox_installer::test::kLocalDaemonFid;

class DaemonInitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(QUIL_PYTHON)) GTEST_SKIP() << "no python3";
    ASSERT_TRUE(hox_installer::test::seed_local_daemon_repo(
        root, {{"package.cfg", R"({"scripts":{"start":"sh {root}/start.sh"},"version":"1.2.3"})"},
               {"start.sh", "echo $$ > daemon.pid\nexec sleep 60\n"}}));
  }
  void TearDown() override { kill_daemon(); }

  fs::path service_dir() const { return root / "services" / "hox-daemon"; }
  fs::path pid_file() const { return service_dir() / "daemon.pid"; }
  // The fixture daemon's pid once it wrote it (it runs detached), or 0.
  uint32_t daemon_pid() {
    std::string text;
    if (!quil_testing::eventually([&] {
          text = read_text(pid_file());
          return !text.empty() && text.back() == '\n';
        }))
      return 0;
    return uint32_t(std::stoul(text));
  }
  void kill_daemon() {
    std::string text = read_text(pid_file());
    if (text.empty()) return;
    uint32_t pid = uint32_t(std::stoul(text));
    (void)quil_platform::process::kill_process_group(pid);
    (void)quil_testing::eventually([&] { return !quil_platform::process::process_alive(pid); });
    fs::remove(pid_file());
  }

  // What an install must not leave once a run has ended: downloads in tmp/repo,
  // staging names in tmp and in the service folder, empty package folders.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(root / "tmp" / "repo", ec), end; !ec && it != end; it.increment(ec))
      out.push_back("tmp/repo/" + it->path().filename().string());
    for (fs::directory_iterator it(root / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != "repo") out.push_back("tmp/" + it->path().filename().string());
    }
    for (fs::directory_iterator it(service_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name == "version" || name == "current" || name == "daemon.pid") continue;
      if (name.starts_with(".") || name.find(".tmp.") != std::string::npos ||
          (it->is_directory() && !it->is_symlink() && fs::is_empty(it->path())))
        out.push_back("services/hox-daemon/" + name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  hox_installer::test::TempDir tmp;
  fs::path root = tmp.path() / "root";
};

TEST_F(DaemonInitFixture, InstallRoadInstallsAndStartsTheDaemon) {
  auto run = run_installer({"--root", root.string(), "--target", "solo"});
  std::string log = hox_installer::test::installer_logs(root);
  ASSERT_EQ(run.code, 0) << run.out << run.err << log;
  EXPECT_THAT(log, HasSubstr("init hox finished!!!"));
  EXPECT_THAT(log, HasSubstr(std::string("init hox-daemon success! fid=") + kFid + "/pkg.zip, version=1.2.3"));
  // Applying the enabled daemon entry computes the system application id once.
  const std::string sys_id = "init system dec app id: " + quil_core::app::init_system_dec_app_id().to_string();
  EXPECT_THAT(log, HasSubstr(sys_id));
  EXPECT_EQ(log.find(sys_id), log.rfind(sys_id));
  EXPECT_THAT(log, HasSubstr("service mode changed: daemon => installer"));
  // Installed: package folder, version file, current link; the download is gone.
  EXPECT_TRUE(fs::exists(service_dir() / kFid / "package.cfg"));
  EXPECT_EQ(read_text(service_dir() / "version"), kFid);
  EXPECT_EQ(fs::read_symlink(service_dir() / "current"), service_dir() / kFid);
  EXPECT_FALSE(fs::exists(root / "tmp" / "repo" / (std::string(kFid) + "_pkg.zip")));
  uint32_t pid = daemon_pid();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(quil_platform::process::process_alive(pid));
  auto ids = quil_platform::process::session_ids(pid);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->sid, pid);  // it outlives the installer in a session of its own
  // It holds the standard streams only: none of the installer's log files or pipes.
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(e.path().filename().string());
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));

  // Stopped, then --start-hox starts it again from the installed package.
  kill_daemon();
  auto again = run_installer({"--root", root.string(), "--start-hox"});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  uint32_t pid2 = daemon_pid();
  ASSERT_NE(pid2, 0u);
  EXPECT_NE(pid2, pid);
  EXPECT_TRUE(quil_platform::process::process_alive(pid2));
}

// A new configuration whose daemon package cannot be installed, or whose entries do
// not all read, never replaces the stored one: the package on disk still starts.
TEST_F(DaemonInitFixture, ARefusedUpgradeKeepsTheStoredConfig) {
  const fs::path store = root / "repo_store";
  const std::string good = read_text(store / "device-config.toml");
  ASSERT_EQ(run_installer({"--root", root.string(), "--target", "solo", "--no-start"}).code, 0);
  const fs::path stored = root / "etc" / "hox-daemon" / "device-config.toml";
  ASSERT_EQ(read_text(stored), good);

  constexpr const char* kNewFid = "9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DjwDQnTxKkBtCy";
  std::string upgrade = good;
  upgrade.replace(upgrade.find(kFid), std::string(kFid).size(), kNewFid);
  struct Case {
    const char* name;
    std::string config;
    std::function<void()> prepare;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"the new package is missing", upgrade, [] {}, "local package not found!"},
      {"the new package is no zip", upgrade,
       [&] { write_text(store / kNewFid / "pkg.zip", "not a zip archive"); }, "load device config failed! err="},
      {"an entry that does not read", good + "\n[[service]]\nname = 5\nfid = \"x\"\n", [] {},
       "fetched device config is invalid!"},
      {"an empty list", "service = []\n", [] {}, "fetched device config is invalid!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    write_text(store / "device-config.toml", c.config);
    fs::remove_all(root / "log" / "app" / "hox-installer");
    auto run = run_installer({"--root", root.string(), "--target", "solo", "--no-start"});
    EXPECT_EQ(run.code, 255);
    EXPECT_THAT(hox_installer::test::installer_logs(root), HasSubstr(c.log));
    EXPECT_EQ(read_text(stored), good);
    // The refused package leaves neither its download nor an empty folder behind.
    EXPECT_EQ(leftovers(), std::vector<std::string>());
  }
  auto start = run_installer({"--root", root.string(), "--start-hox"});
  ASSERT_EQ(start.code, 0) << start.out << start.err << hox_installer::test::installer_logs(root);
  EXPECT_NE(daemon_pid(), 0u);
}

TEST_F(DaemonInitFixture, NoStartLeavesTheDaemonStopped) {
  auto run = run_installer({"--root", root.string(), "--target", "solo", "--no-start"});
  std::string log = hox_installer::test::installer_logs(root);
  ASSERT_EQ(run.code, 0) << run.out << run.err << log;
  EXPECT_THAT(log, HasSubstr("init hox finished!!!"));
  EXPECT_TRUE(fs::exists(service_dir() / kFid / "start.sh"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(pid_file()));
}

// A start program run directly ({root}/start.sh, as a native daemon is) needs the
// execute bit its zip entry carries. Without it nothing runs, and the run says so in its
// last line and in its exit code, on the install road and with --start-hox.
TEST_F(DaemonInitFixture, AStartProgramRunsOnlyWithItsExecuteBit) {
  struct Case {
    unsigned mode;
    bool runs;
  };
  const Case cases[] = {{0755, true}, {0700, true}, {0644, false}, {0600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(root);
    ASSERT_TRUE(hox_installer::test::seed_local_daemon_repo(
        root, {{"package.cfg", R"({"scripts":{"start":"{root}/start.sh"},"version":"1.2.3"})"},
               {"start.sh", "#!/bin/sh\necho $$ > daemon.pid\nexec sleep 60\n", c.mode}}));
    const fs::path program = service_dir() / kFid / "start.sh";
    const std::string not_started =
        "hox-daemon not started, no daemon is running! start program cannot be run! service=hox-daemon, program=" +
        program.string() + ", err=" + std::make_error_code(std::errc::permission_denied).message();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--root", root.string(), "--target", "solo"},
                                                 std::vector<std::string>{"--root", root.string(), "--start-hox"}}) {
      SCOPED_TRACE(args.back());
      fs::remove_all(root / "log");
      auto run = run_installer(args);
      std::string log = hox_installer::test::installer_logs(root);
      if (c.runs) {
        ASSERT_EQ(run.code, 0) << run.out << run.err << log;
        uint32_t pid = daemon_pid();
        ASSERT_NE(pid, 0u);
        EXPECT_TRUE(quil_platform::process::process_alive(pid));
        kill_daemon();
        continue;
      }
      EXPECT_EQ(run.code, 255) << run.out << run.err;
      EXPECT_THAT(log, testing::Not(HasSubstr("init hox finished!!!")));
      // The last line of the console (standard error) and of the log file says no daemon
      // runs, and why.
      std::string out = run.err;
      while (!out.empty() && out.back() == '\n') out.pop_back();
      EXPECT_THAT(out.substr(out.rfind('\n') + 1), HasSubstr(not_started));
      while (!log.empty() && log.back() == '\n') log.pop_back();
      EXPECT_THAT(log.substr(log.rfind('\n') + 1), HasSubstr(not_started));
      EXPECT_FALSE(fs::exists(pid_file()));
    }
  }
}

// strace(1) kills an install or an upgrade at each call that stages the package
// (folders made, renames, removals under tmp/ and services/); the next run completes
// the install with `current` naming the configured package and leaves nothing of the
// killed one behind.
TEST_F(DaemonInitFixture, AKillAtAnyStagingStepLeavesNothingTheNextRunKeeps) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace not installed";
  constexpr const char* kNewFid = "9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DjwDQnTxKkBtCy";
  const fs::path store = root / "repo_store";
  const std::string first = read_text(store / "device-config.toml");
  std::string upgrade = first;
  upgrade.replace(upgrade.find(kFid), std::string(kFid).size(), kNewFid);
  fs::create_directories(store / kNewFid);
  fs::copy_file(store / kFid / "pkg.zip", store / kNewFid / "pkg.zip");
  const std::vector<std::string> install = {QUIL_HOX_INSTALLER, "--root", root.string(), "--target", "solo",
                                            "--no-start"};
  const std::vector<std::string> env = {hox_installer::test::default_meta_service()};
  // The state before the run: a fresh root, or one with the first package installed.
  auto prepare = [&](bool is_upgrade) {
    fs::remove_all(root / "services");
    fs::remove_all(root / "tmp");
    fs::remove_all(root / "etc" / "hox-daemon" / "device-config.toml");
    write_text(store / "device-config.toml", first);
    if (is_upgrade) {
      ASSERT_EQ(run_installer({"--root", root.string(), "--target", "solo", "--no-start"}).code, 0);
      write_text(store / "device-config.toml", upgrade);
    }
  };
  // The target's configuration files are written once: every run below starts with them.
  ASSERT_EQ(run_installer({"--root", root.string(), "--target", "solo", "--no-start"}).code, 0);
  int killed_runs = 0;
  for (const bool is_upgrade : {false, true}) {
    for (const char* calls : {"mkdir,mkdirat", "rename,renameat,renameat2", "unlink,unlinkat,rmdir"}) {
      // An undisturbed run, traced: the numbers of the calls that touch the staging.
      prepare(is_upgrade);
      const fs::path trace = tmp.path() / "trace";
      std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-qq", "-o", trace.string(),
                                         std::string("-e") + "trace=" + calls};
      traced.insert(traced.end(), install.begin(), install.end());
      ASSERT_EQ(hox_installer::test::run_program(traced, env).code, 0);
      // strace counts the calls of each system call on its own.
      std::vector<std::pair<std::string, int>> points;
      {
        std::istringstream lines(read_text(trace));
        std::map<std::string, int> seen;
        for (std::string line; std::getline(lines, line);) {
          if (line.find("resumed>") != std::string::npos) continue;
          std::istringstream words(line);
          std::string pid, call;
          words >> pid >> call;
          call = call.substr(0, call.find('('));
          const int n = ++seen[call];
          if (line.find("/services/") != std::string::npos || line.find("/tmp/") != std::string::npos)
            points.emplace_back(call, n);
        }
      }
      EXPECT_FALSE(points.empty()) << calls;
      for (const auto& [call, n] : points) {
        const std::string what = std::string(is_upgrade ? "upgrade, " : "install, ") + call + " #" + std::to_string(n);
        SCOPED_TRACE(what);
        prepare(is_upgrade);
        std::vector<std::string> kill = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null",
                                         std::string("-e") + "trace=" + call,
                                         std::string("-e") + "inject=" + call + ":signal=KILL:when=" + std::to_string(n)};
        kill.insert(kill.end(), install.begin(), install.end());
        auto killed = hox_installer::test::run_program(kill, env);
        EXPECT_LT(killed.code, 0);
        ++killed_runs;
        auto again = run_installer({"--root", root.string(), "--target", "solo", "--no-start"});
        ASSERT_EQ(again.code, 0) << again.out << hox_installer::test::installer_logs(root);
        const char* want = is_upgrade ? kNewFid : kFid;
        EXPECT_EQ(fs::read_symlink(service_dir() / "current"), service_dir() / want);
        EXPECT_EQ(read_text(service_dir() / "version"), want);
        EXPECT_TRUE(fs::exists(service_dir() / want / "start.sh"));
        EXPECT_EQ(leftovers(), std::vector<std::string>());
      }
    }
  }
  EXPECT_GT(killed_runs, 12);
}

TEST_F(DaemonInitFixture, MissingPackageFailsTheInit) {
  fs::remove_all(root / "repo_store" / kFid);
  auto run = run_installer({"--root", root.string(), "--target", "solo"});
  EXPECT_EQ(run.code, 255);
  std::string log = hox_installer::test::installer_logs(root);
  EXPECT_THAT(log, HasSubstr("load device config failed! err="));
  EXPECT_THAT(log, HasSubstr("local package not found!"));
  EXPECT_FALSE(fs::exists(pid_file()));
}

}  // namespace

}  // namespace installer_daemon_init_test
