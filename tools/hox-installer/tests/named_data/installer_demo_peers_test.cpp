// scripts/demo-peers.sh as a newcomer runs it: the script starts the meta-service
// stand-in and the named-data holder as processes of their own on loopback, publishes
// what each mode reads, prepares a root per mode and prints the commands; each printed
// command then runs end to end with its success line. However the script ends (its
// input closed, an interrupt, a hang-up, a SIGKILL, or its parent killed) the peers it
// started end with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installer_test_support.h"
#include "nd_install_support.h"
#include "netns_guard.h"
#include "quil_platform/process.h"
#include "quil_platform/process_group.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"

namespace installer_demo_peers_test {

namespace {

namespace fs = std::filesystem;
using quil_testing::sh_quote;
using hox_installer::test::errors_of;
using hox_installer::test::installer_logs;
using hox_installer::test::read_text;
using ::testing::HasSubstr;

// Generous bounds that only a hang reaches.
constexpr auto kStartBound = std::chrono::seconds(180);
constexpr auto kEndBound = std::chrono::seconds(60);

fs::path holder_binary() { return fs::path(QUIL_BINARY_DIR) / "bench" / "sync_repo_holder"; }

// One run of the script, its input a FIFO this test holds open (a terminal that has not
// pressed Ctrl-D), its output in a file.
class DemoRun {
 public:
  // With `through_parent`, the script runs as the child of a shell that waits for it,
  // and `parent` is that shell; else the script is `child` itself.
  DemoRun(const fs::path& dir, bool through_parent) : dir_(dir) {
    fs::create_directories(dir_);
    const fs::path fifo = dir_ / "input";
    EXPECT_EQ(quil_testing::run("mkfifo " + sh_quote(fifo.string())), 0);
    // Its state folder goes under `dir`, so that what a SIGKILL leaves goes with it.
    const std::string script = "env TMPDIR=" + sh_quote(dir_.string()) + " bash " + sh_quote((fs::path(QUIL_SOURCE_DIR) / "scripts" / "demo-peers.sh").string()) +
                               " " + sh_quote((dir_ / "root").string()) + " " + sh_quote(holder_binary().string()) +
                               " < " + sh_quote(fifo.string()) + " > " + sh_quote((dir_ / "out").string()) + " 2>&1";
    auto child = quil_platform::process::spawn(
        quil_platform::process::Command({"/bin/sh", "-c", through_parent ? script + " & wait" : "exec " + script}));
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (child) child_.emplace(std::move(*child));
    // Opening the FIFO for writing waits until the script's side has opened it.
    input_.open(fifo);
  }
  ~DemoRun() {
    input_.close();
    if (child_) {
      (void)child_->kill();
      (void)child_->wait();
    }
  }

  // Waits for the script's last line before it serves; false when it ended or hung.
  bool wait_ready() {
    return quil_testing::eventually(
        [&] {
          text_ = read_text(dir_ / "out");
          if (text_.find("serving until this input closes") != std::string::npos) return true;
          auto ended = child_->try_wait();
          return ended && ended->has_value();
        },
        kStartBound) &&
           text_.find("serving until this input closes") != std::string::npos;
  }
  const std::string& text() const { return text_; }
  // The first group of `pattern` in the printed lines; empty when they lack it.
  std::string printed(const std::string& pattern) const {
    std::smatch m;
    return std::regex_search(text_, m, std::regex(pattern)) ? m[1].str() : std::string();
  }
  std::vector<uint32_t> peer_pids() const {
    std::vector<uint32_t> out;
    for (const char* which : {"meta", "holder"}) {
      std::string pid = printed(std::string("peer processes:.*\\b") + which + " ([0-9]+)");
      if (!pid.empty()) out.push_back(uint32_t(std::stoul(pid)));
    }
    return out;
  }
  quil_platform::process::Child& child() { return *child_; }
  void close_input() { input_.close(); }
  fs::path root() const { return dir_ / "root"; }

 private:
  fs::path dir_;
  std::optional<quil_platform::process::Child> child_;
  std::ofstream input_;
  std::string text_;
};

class DemoPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The holder takes the fixed chunk port 5310 on loopback: only in a namespace of
    // this process's own.
    HOX_REQUIRE_OWN_NETNS();
    if (!fs::exists(QUIL_PYTHON)) GTEST_SKIP() << "no python3";
    if (quil_testing::run("command -v curl > /dev/null") != 0) GTEST_SKIP() << "no curl";
  }
  // The holder is built with the benches; without it the script starts the meta
  // service alone.
  static bool have_holder() { return fs::exists(holder_binary()); }

  // Ends the stand-in daemon a target install started under `root`.
  static void kill_daemon(const fs::path& root) {
    const std::string text = read_text(root / "services" / "hox-daemon" / "daemon.pid");
    if (text.empty()) return;
    const uint32_t pid = uint32_t(std::stoul(text));
    (void)quil_platform::process::kill_process_group(pid);
    quil_testing::eventually([&] { return !quil_platform::process::process_alive(pid); }, kEndBound);
  }

  hox_installer::test::TempDir tmp;
};

// Every command the script prints, run as printed (with the printed QUIL_META_URL), ends
// with exit code 0 and its mode's success line, and leaves what the mode makes.
TEST_F(DemoPeers, EveryPrintedCommandRunsEndToEnd) {
  if (!have_holder()) GTEST_SKIP() << "no " << holder_binary().string() << " (configure with -DQUIL_BUILD_BENCH=ON)";
  DemoRun demo(tmp.path() / "demo", false);
  ASSERT_TRUE(demo.wait_ready()) << demo.text();
  const std::string meta = demo.printed("export QUIL_META_URL=(\\S+)");
  ASSERT_THAT(meta, HasSubstr("http://127.0.0.1:"));
  const std::string app = demo.printed("--download-app (\\S+)");
  ASSERT_FALSE(app.empty()) << demo.text();

  struct Case {
    const char* mode;     // the root the script prepared, and the option after --root
    std::string options;  // as printed after the root
    std::vector<std::string> lines;
    std::function<void(const fs::path& root)> check;
  };
  const std::vector<Case> cases = {
      {"wemb", "--target wemb",
       {"got package from local repo: ", "init hox finished!!!"},
       [](const fs::path& root) {
         // The stand-in daemon of the package started and wrote its pid.
         EXPECT_TRUE(quil_testing::eventually(
             [&] { return !read_text(root / "services" / "hox-daemon" / "daemon.pid").empty(); }, kEndBound));
       }},
      {"default", "--target default", {"download pkg from named_data success!", "init hox finished!!!"}, nullptr},
      {"synology", "--target synology", {"download pkg from named_data success!", "init hox finished!!!"}, nullptr},
      {"apps", "--target solo --download-app " + app,
       {"extract app web "},
       [](const fs::path& root) {
         // The folder of the version: the ACL as published, the web and service zips
         // extracted.
         std::vector<fs::path> folders;
         for (const auto& e : fs::directory_iterator(root / "app_repo")) folders.push_back(e.path());
         ASSERT_EQ(folders.size(), 1u);
         std::vector<std::string> found;
         for (const auto& e : fs::recursive_directory_iterator(folders[0]))
           if (e.is_regular_file()) found.push_back(fs::relative(e.path(), folders[0]).generic_string());
         std::sort(found.begin(), found.end());
         EXPECT_THAT(found, ::testing::ElementsAre("acl/acl.toml", "service/bin/run.sh", "service/package.cfg",
                                                   "web/index.html", "web/js/app.js"));
       }},
      {"apps", "--target solo --sync-app-repo",
       {"download app " + app.substr(0, app.find(':')) + " version " + app.substr(app.find(':') + 1),
        "sync app repo from "},
       [](const fs::path& root) { EXPECT_TRUE(fs::exists(root / "app_repo" / "app_list.obj")); }},
      {"sync-repo", "--target solo --sync-repo", {"download repo package success! file="}, nullptr},
      {"local", "--target solo --local", {"init hox finished!!!"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const fs::path root = demo.root() / c.mode;
    // The command as the script printed it.
    EXPECT_THAT(demo.text(), HasSubstr("--root " + root.string() + " " + c.options));
    fs::remove_all(root / "log");
    std::vector<std::string> args = {"--root", root.string()};
    std::istringstream words(c.options);
    for (std::string w; words >> w;) args.push_back(w);
    // Bounded, so that a mode that waits on a peer forever fails the case instead.
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", "300", QUIL_HOX_INSTALLER});
    auto run = hox_installer::test::run_program(args, {"QUIL_META_URL=" + meta});
    const std::string log = installer_logs(root);
    EXPECT_EQ(run.code, 0) << errors_of(log) << run.err.substr(run.err.size() > 8000 ? run.err.size() - 8000 : 0);
    for (const auto& line : c.lines) EXPECT_LOG_HAS(log, line);
    if (c.check) c.check(root);
    kill_daemon(root);
  }
}

// However the script ends, the peers it started end too, and only they (the meta
// service alone where the holder is not built).
TEST_F(DemoPeers, PeersEndHoweverTheScriptEnds) {
  // A process the script did not start, which must outlive every case.
  auto bystander = quil_platform::process::spawn(quil_platform::process::Command({"/bin/sleep", "600"}));
  ASSERT_TRUE(bystander);
  struct Case {
    const char* name;
    bool through_parent;
    std::function<void(DemoRun&)> end;
    std::optional<int> exit_code;  // of the script, when the test sees it
  };
  auto signal = [](int sig) {
    return [sig](DemoRun& d) {
      EXPECT_EQ(quil_testing::run("kill -" + std::to_string(sig) + " " + std::to_string(d.child().pid())), 0);
    };
  };
  const std::vector<Case> cases = {
      {"input closed (Ctrl-D)", false, [](DemoRun& d) { d.close_input(); }, 0},
      {"SIGINT (Ctrl-C)", false, signal(2), 130},
      {"SIGHUP (terminal gone)", false, signal(1), 129},
      {"SIGTERM", false, signal(15), 143},
      {"SIGKILL", false, signal(9), std::nullopt},
      {"parent killed", true, [](DemoRun& d) { (void)d.child().kill(); }, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemoRun demo(tmp.path() / ("demo-" + std::to_string(n++)), c.through_parent);
    ASSERT_TRUE(demo.wait_ready()) << demo.text();
    const auto pids = demo.peer_pids();
    ASSERT_EQ(pids.size(), have_holder() ? 2u : 1u) << demo.text();
    for (uint32_t pid : pids) ASSERT_TRUE(quil_platform::process::process_alive(pid));
    c.end(demo);
    if (c.exit_code) {
      auto status = demo.child().wait_for(std::chrono::milliseconds(kEndBound));
      ASSERT_TRUE(status && *status);
      EXPECT_EQ((*status)->code, c.exit_code);
    }
    for (uint32_t pid : pids)
      EXPECT_TRUE(quil_testing::eventually([&] { return !quil_platform::process::process_alive(pid); }, kEndBound)) << "pid " << pid;
    EXPECT_TRUE(quil_platform::process::process_alive(bystander->pid()));
  }
  (void)bystander->kill();
}

}  // namespace

}  // namespace installer_demo_peers_test
