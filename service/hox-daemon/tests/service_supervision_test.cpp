// Supervision through a fixture package whose start, stop and status scripts are small
// sh scripts: the started child's session, stdio and working folder, the meaning of the
// status codes, the bound on script waits, and the daemon that never supervises itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "../../hox-control/tests/bind_test_support.h"
#include "hox_control/controller.h"
#include "hox_daemon/service/service.h"
#include "quil_base/log/log.h"
#include "quil_platform/process.h"
#include "quil_platform/process_group.h"
#include "quil_testing/eventually.h"
#include "quil_util/util/path_util.h"
#include "service_support.h"

namespace hox_daemon::test {
namespace {

using config::ServiceState;
using service::Service;

}  // namespace

namespace service_supervision_test {
namespace {

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override { settings(true, std::chrono::milliseconds(2000)); }
  void TearDown() override {
    if (svc) svc->stop();
    settings(true, std::chrono::milliseconds(2000));
  }
  static void settings(bool bound, std::chrono::milliseconds timeout) {
    service::ServiceSettings s;
    s.is_bind = [bound] { return bound; };
    s.script_timeout = timeout;
    s.fetch = [](const std::string&) -> quil_base::Result<fs::path> {
      return quil_base::err(quil_base::ErrorCode::NotFound, "no repository in this test");
    };
    service::set_service_settings(std::move(s));
  }

  // A package whose status script exits with the code in {svc}/code (0 without it).
  void make(const std::string& name = "svc", bool with_stop = true) {
    root = tmp.path() / "services" / name;
    fs::path pkg = root / kFidA;
    write_text(pkg / "start.sh",
               "ps -o sid=,pgid= -p $$ > ids\n"
               "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2)\n"
               "printf '%s\\n%s\\n%s\\n' \"$a\" \"$b\" \"$c\" > fds\n"
               "pwd > cwd\n"
               "exec sleep 30\n");
    write_text(pkg / "status.sh", "echo \"$@\" > status_args\n[ -f code ] && exit $(cat code)\nexit 0\n");
    write_text(pkg / "stop.sh", "echo stopped >> stops\n");
    write_text(pkg / "hang.sh", "echo $$ > hang_pid\nexec sleep 30\n");
    std::string scripts = R"("start":"sh {root}/start.sh","status":"sh {root}/status.sh")";
    if (with_stop) scripts += R"(,"stop":"sh '{root}/stop.sh'")";
    write_text(pkg / "package.cfg", "{\"scripts\":{" + scripts + "}}");
    write_text(pkg / ".lock", "");
    svc = std::make_shared<Service>(service_config(name, kFidA));
    svc->bind_root(root);
    ASSERT_TRUE(svc->init());
  }

  // Waits for a file the started child writes.
  bool wait_file(const fs::path& p) {
    (void)quil_testing::eventually([&] { return fs::exists(p) && !read_text(p).empty(); });
    return fs::exists(p);
  }

  TempDir tmp;
  fs::path root;
  std::shared_ptr<Service> svc;
};

TEST_F(ServiceFixture, StartedChildIsDetachedWithNullStdioInServiceFolder) {
  make();
  svc->sync_target_state(ServiceState::Run);
  ASSERT_EQ(svc->state(), ServiceState::Run);
  auto pid = svc->process_id();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(wait_file(root / "cwd"));
  ASSERT_TRUE(wait_file(root / "ids"));
  unsigned sid = 0, pgid = 0;
  ASSERT_EQ(std::sscanf(read_text(root / "ids").c_str(), "%u %u", &sid, &pgid), 2);
  EXPECT_EQ(sid, *pid);
  EXPECT_EQ(pgid, *pid);
  EXPECT_EQ(read_text(root / "fds"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(fs::path(read_text(root / "cwd").substr(0, read_text(root / "cwd").size() - 1)), fs::canonical(root));
  // Still running: the check keeps Run; a second start starts nothing.
  svc->check_state();
  EXPECT_EQ(svc->process_id(), pid);
  EXPECT_TRUE(svc->start_process());  // one is running: nothing to start
  EXPECT_EQ(svc->process_id(), pid);
  // Stop ends the child's group and runs the stop script too.
  svc->sync_target_state(ServiceState::Stop);
  EXPECT_EQ(svc->state(), ServiceState::Stop);
  EXPECT_FALSE(svc->process_id());
  EXPECT_FALSE(quil_platform::process::process_alive(*pid));
  EXPECT_EQ(read_text(root / "stops"), "stopped\n");
}

TEST_F(ServiceFixture, StatusCodesMapToState) {
  make();
  struct Case {
    int code;
    ServiceState state;
    bool stop_script_ran;
  };
  const Case cases[] = {{0, ServiceState::Stop, false}, {1, ServiceState::Run, false}, {3, ServiceState::Run, false},
                        {2, ServiceState::Stop, true},  {255, ServiceState::Stop, true}, {-1, ServiceState::Stop, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    fs::remove(root / "stops");
    write_text(root / "code", std::to_string(c.code));
    svc->check_state();
    EXPECT_EQ(svc->state(), c.state);
    EXPECT_EQ(fs::exists(root / "stops"), c.stop_script_ran);
  }
  EXPECT_EQ(read_text(root / "status_args"), std::string("--fid ") + kFidA + "\n");
  fs::remove(root / "code");
}

TEST_F(ServiceFixture, HangingStatusScriptIsKilledAtTheBound) {
  make();
  write_text(root / kFidA / "package.cfg", R"({"scripts":{"status":"sh {root}/hang.sh"}})");
  ASSERT_TRUE(svc->load_package());
  settings(true, std::chrono::milliseconds(300));
  quil_base::log::ScopedCapture cap;
  write_text(root / "code", "1");
  auto t0 = std::chrono::steady_clock::now();
  svc->check_state();
  auto took = std::chrono::steady_clock::now() - t0;
  // Far short of the script's own 30 s: the bound, not the script, ended it.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(svc->state(), ServiceState::Stop);
  EXPECT_EQ(cap.capture().count("check cmd timed out and was killed!"), 1u);
  ASSERT_TRUE(fs::exists(root / "hang_pid"));
  EXPECT_FALSE(quil_platform::process::process_alive(uint32_t(std::stoul(read_text(root / "hang_pid")))));
}

TEST_F(ServiceFixture, MissingScriptsAndPrograms) {
  make("svc", false);
  write_text(root / kFidA / "package.cfg", R"({"scripts":{"status":"/nonexistent/prog"}})");
  ASSERT_TRUE(svc->load_package());
  quil_base::log::ScopedCapture cap;
  svc->check_state();
  EXPECT_EQ(svc->state(), ServiceState::Stop);
  EXPECT_EQ(cap.capture().count("exec check cmd error!"), 1u);
  svc->stop();
  EXPECT_EQ(cap.capture().count("stop script is none, service=svc"), 1u);
  EXPECT_FALSE(svc->start_process());
  EXPECT_EQ(cap.capture().count("start script is none, service=svc"), 1u);
  EXPECT_EQ(svc->state(), ServiceState::Stop);

  // A start that names a script the package does not hold: the start is not waited
  // for, so the missing script is named when the process is spawned.
  const std::string gone = (root / kFidA / "gone.sh").string();
  write_text(root / kFidA / "package.cfg", R"({"scripts":{"start":"sh {root}/gone.sh"}})");
  ASSERT_TRUE(svc->load_package());
  EXPECT_TRUE(svc->start_process());  // sh itself starts
  EXPECT_EQ(cap.capture().count("start script not found! service=svc, script=" + gone, quil_base::log::Level::Warn), 1u);
  svc->stop();
  write_text(root / kFidA / "package.cfg", R"({"scripts":{"start":"/nonexistent/prog"}})");
  ASSERT_TRUE(svc->load_package());
  EXPECT_FALSE(svc->start_process());
  EXPECT_EQ(cap.capture().count("start script not found! service=svc, script=/nonexistent/prog"), 1u);
  svc->stop();
  // A script that is there draws no warning.
  write_text(root / kFidA / "package.cfg", R"({"scripts":{"start":"sh {root}/hang.sh"}})");
  ASSERT_TRUE(svc->load_package());
  EXPECT_TRUE(svc->start_process());
  EXPECT_EQ(cap.capture().count("start script not found!"), 2u);
}

// A start that spawns nothing fails with the program it looked for and the reason; the
// record of the spawn keeps its own text.
TEST_F(ServiceFixture, AFailedStartNamesTheProgramAndTheReason) {
  make();
  const fs::path pkg = root / kFidA;
  write_text(pkg / "plain.sh", "#!/bin/sh\nexec sleep 30\n");  // written without an execute bit
  const std::string denied = std::make_error_code(std::errc::permission_denied).message();
  const std::string absent = std::make_error_code(std::errc::no_such_file_or_directory).message();
  struct Case {
    std::string start;  // the start script; empty for none
    std::string error;  // empty: the start succeeds
  };
  const Case cases[] = {
      {"", "start script is none, service=svc"},
      {"{root}/plain.sh", "start program cannot be run! service=svc, program=" + (pkg / "plain.sh").string() +
                              ", err=" + denied},
      // Relative to the working folder, the service's folder.
      {std::string(kFidA) + "/plain.sh --fast", "start program cannot be run! service=svc, program=" + (pkg / "plain.sh").string() +
                                ", err=" + denied},
      {"/nonexistent/prog", "start program cannot be run! service=svc, program=/nonexistent/prog, err=" + absent},
      {"no-such-program-on-path", "start program cannot be run! service=svc, program=no-such-program-on-path, err=" +
                                      absent},
      {"sh {root}/plain.sh", ""},  // an interpreter reads the script: no execute bit needed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    write_text(pkg / "package.cfg",
               c.start.empty() ? std::string(R"({"scripts":{}})") : R"({"scripts":{"start":")" + c.start + "\"}}");
    ASSERT_TRUE(svc->load_package());
    quil_base::log::ScopedCapture cap;
    auto r = svc->start_process();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().msg();
      EXPECT_EQ(svc->state(), ServiceState::Run);
      svc->stop();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg(), c.error);
    EXPECT_EQ(svc->state(), ServiceState::Stop);
    EXPECT_FALSE(svc->process_id());
    if (!c.start.empty()) {
      EXPECT_EQ(cap.capture().count("spawn service error, service=svc, err="), 1u);
    }
  }
}

// The script records name the service first and end with the script's process id.
TEST_F(ServiceFixture, ScriptRecordsNameTheirFields) {
  make();
  const std::string pkg = (root / kFidA).string();
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {"status ends", [&] {
         write_text(root / "code", "1");
         svc->check_state();
       },
       "check cmd complete, name=svc, code=1, cmd=sh " + pkg + "/status.sh, pid=[0-9]+"},
      {"stop ends", [&] { svc->stop(); }, "stop cmd complete, service=svc, code=0, cmd=sh '" + pkg + "/stop.sh', pid=[0-9]+"},
      {"status cannot start", [&] {
         write_text(root / kFidA / "package.cfg", R"({"scripts":{"status":"/nonexistent/prog"}})");
         ASSERT_TRUE(svc->load_package());
         svc->check_state();
       },
       "exec check cmd error! name=svc, err=" + std::make_error_code(std::errc::no_such_file_or_directory).message() +
           ", cmd=/nonexistent/prog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quil_base::log::ScopedCapture cap;
    c.act();
    size_t matched = 0;
    for (const auto& e : cap.capture().entries()) matched += std::regex_match(e.message, std::regex(c.pattern));
    EXPECT_EQ(matched, 1u) << c.pattern;
  }
}

TEST_F(ServiceFixture, NotBoundChangesNothing) {
  make();
  settings(false, std::chrono::milliseconds(2000));
  quil_base::log::ScopedCapture cap;
  svc->sync_target_state(ServiceState::Run);
  EXPECT_EQ(svc->state(), ServiceState::Stop);
  EXPECT_FALSE(svc->process_id());
  EXPECT_EQ(cap.capture().count("hox not bind yet! service=svc, state=run"), 1u);
}

TEST_F(ServiceFixture, DaemonIsNeverSupervisedOnlyStarted) {
  make("hox-daemon");
  write_text(root / "code", "2");
  svc->sync_target_state(ServiceState::Run);
  svc->check_state();
  EXPECT_FALSE(svc->process_id());
  EXPECT_FALSE(fs::exists(root / "stops"));
  ASSERT_TRUE(svc->start());
  auto pid = svc->process_id();
  ASSERT_TRUE(pid);
  svc->stop();  // does nothing for the daemon
  EXPECT_TRUE(quil_platform::process::process_alive(*pid));
  EXPECT_EQ(svc->package_info(), root / kFidA);
  ASSERT_TRUE(quil_platform::process::kill_process_group(*pid));
  svc.reset();
}

TEST_F(ServiceFixture, InitRefusesAnUncheckedPackage) {
  // package.cfg loads, but the folder has neither .lock nor a matching .hash: init asks
  // for a download instead of running its scripts.
  root = tmp.path() / "services" / "svc";
  write_text(root / kFidA / "package.cfg", R"({"scripts":{"status":"sh {root}/status.sh"}})");
  write_text(root / kFidA / "status.sh", "echo ran > status_ran\n");
  write_text(root / kFidA / ".hash", "0");
  svc = std::make_shared<Service>(service_config("svc", kFidA));
  svc->bind_root(root);
  auto r = svc->init();
  ASSERT_FALSE(r);
  EXPECT_EQ(svc->package_state(), service::PackageState::Missing);
  EXPECT_FALSE(fs::exists(root / "status_ran"));
  svc.reset();
}

// A package folder in place whose install was killed before `version` and `current`
// named it (or with the new link still under its temporary name): the next init
// completes the switch.
TEST_F(ServiceFixture, InitCompletesAnInterruptedVersionSwitch) {
  const uint32_t dead = [] {
    auto child = quil_platform::process::spawn(quil_platform::process::Command({"/bin/true"}));
    (void)child->wait();
    return child->pid();
  }();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> interrupt;
  };
  const std::vector<Case> cases = {
      {"nothing recorded yet", [](const fs::path&) {}},
      {"version written, the old link kept, the new one under its temporary name",
       [&](const fs::path& r) {
         write_text(r / "version", kFidB);
         fs::create_directories(r / kFidB);
         fs::create_directory_symlink(r / kFidB, r / "current");
         fs::create_directory_symlink(r / kFidA, r / ("current.tmp." + std::to_string(dead) + ".0"));
         write_text(r / ("version.tmp." + std::to_string(dead) + ".7"), kFidA);
       }},
      {"the link removed, none made", [](const fs::path& r) { write_text(r / "version", kFidA); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path() / "services");
    fs::path r = tmp.path() / "services" / "svc";
    fs::create_directories(r);
    c.interrupt(r);
    make();
    EXPECT_EQ(read_text(r / "version"), kFidA);
    EXPECT_EQ(fs::read_symlink(r / "current"), r / kFidA);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(r)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {"current", "version", kFidA};
    if (fs::exists(r / kFidB)) want.push_back(kFidB);
    if (fs::exists(r / "status_args")) want.push_back("status_args");  // the fixture script's own record
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    svc->stop();
    svc.reset();
  }
}

TEST_F(ServiceFixture, InitWithoutPackageReportsTheDownloadError) {
  root = tmp.path() / "services" / "svc";
  svc = std::make_shared<Service>(service_config("svc", kFidA));
  svc->bind_root(root);
  auto r = svc->init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::NotFound);
  EXPECT_NE(r.error().msg().find("sync service package failed! service=svc"), std::string::npos);
  EXPECT_EQ(svc->package_state(), service::PackageState::Missing);
}

}  // namespace
}  // namespace service_supervision_test
}  // namespace hox_daemon::test

namespace hox_daemon::test {
namespace service_supervision_test {
namespace {

// The bind state in the settings is the bind controller's, as the installer sets it: a
// service waits until the node is bound and then starts. Runs in a child process of its
// own, whose root folder (fixed once per process) is a fresh temporary folder.
void start_only_once_bound(const fs::path& tmp) {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
  };
  if (!quil_util::util::bind_quil_root_path(tmp / "root")) fail("cannot fix the root folder");
  // is_bind: the bind controller's state, as the installer sets it.
  service::ServiceSettings s;
  s.is_bind = [] { return hox_control::HoxController::node_is_bound(); };
  s.fetch = [](const std::string&) -> quil_base::Result<fs::path> {
    return quil_base::err(quil_base::ErrorCode::NotFound, "no repository in this test");
  };
  service::set_service_settings(std::move(s));
  const fs::path root = tmp / "services" / "svc";
  const fs::path pkg = root / kFidA;
  write_text(pkg / "start.sh", "echo started > started\nexec sleep 30\n");
  write_text(pkg / "status.sh", "exit 0\n");
  write_text(pkg / "package.cfg", R"({"scripts":{"start":"sh {root}/start.sh","status":"sh {root}/status.sh"}})");
  write_text(pkg / ".lock", "");
  auto svc = std::make_shared<Service>(service_config("svc", kFidA));
  svc->bind_root(root);
  if (!svc->init()) fail("init failed");
  svc->sync_target_state(ServiceState::Run);
  if (svc->state() != ServiceState::Stop || svc->process_id()) fail("a service started on an unbound node");

  const bind_test::Material& m = bind_test::base_material();
  hox_control::ActivateInfo info{m.owner_hex(), 1, m.device_hex(), m.sec_hex()};
  if (!hox_control::HoxController::instance()->bind(std::move(info))) fail("the bind failed");
  svc->sync_target_state(ServiceState::Run);
  if (svc->state() != ServiceState::Run || !svc->process_id()) fail("the service did not start once bound");
  svc->stop();
  std::_Exit(0);
}

}  // namespace
}  // namespace service_supervision_test

TEST(ServiceSupervisionBind, AServiceStartsOnlyOnceTheNodeIsBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  EXPECT_EXIT(service_supervision_test::start_only_once_bound(tmp.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace hox_daemon::test
