// The service table against the device configuration's list: selection by mode, new,
// changed, reloaded and removed services, and old package folder cleanup.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "hox_daemon/service/local_package_manager.h"
#include "hox_daemon/service/service_manager.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "service_support.h"

namespace hox_daemon::test::service_manager_test {
namespace {
using config::ServiceState;
using service::ServiceManager;
using service::ServiceMode;

class ServiceManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    service::ServiceSettings s;
    s.is_bind = [] { return true; };
    s.script_timeout = std::chrono::milliseconds(2000);
    s.fetch = [](const std::string& fid) -> quil_base::Result<fs::path> {
      return quil_base::err(quil_base::ErrorCode::NotFound, "no package " + fid);
    };
    service::set_service_settings(std::move(s));
    manager = std::make_shared<ServiceManager>(tmp.path() / "services");
    manager->set_enable_gc(false);
  }
  void TearDown() override {
    manager->set_mode(ServiceMode::Daemon);
    (void)manager->sync_service_list({});
  }
  // An installed package whose status script reports its own process: what
  // {svc}/running-<fid> says, which its start and stop scripts write. Each start and stop
  // is counted in {svc}/log.
  void install(const std::string& name, const std::string& fid) {
    fs::path pkg = tmp.path() / "services" / name / fid;
    write_text(pkg / "package.cfg",
               R"({"scripts":{"start":"sh {root}/start.sh","stop":"sh {root}/stop.sh","status":"sh {root}/status.sh"}})");
    write_text(pkg / "start.sh", "echo start " + fid + " >> log\necho 1 > running-" + fid + "\nexec sleep 30\n");
    write_text(pkg / "stop.sh", "echo stop " + fid + " >> log\nrm -f running-" + fid + "\n");
    write_text(pkg / "status.sh", "[ -f running-" + fid + " ] && exit 1\nexit 0\n");
    write_text(pkg / ".lock", "");
  }
  // The log's lines, sorted, once there are `n` of them (start scripts run detached).
  std::vector<std::string> wait_log_lines(const std::string& name, size_t n) {
    std::vector<std::string> lines;
    (void)quil_testing::eventually([&] {
      lines.clear();
      std::istringstream in(log_of(name));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines.size() >= n;
    });
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::string log_of(const std::string& name) { return read_text(tmp.path() / "services" / name / "log"); }
  // The log once it reads `expected` (start scripts run detached), or as it is at the
  // bound.
  std::string wait_log(const std::string& name, const std::string& expected) {
    (void)quil_testing::eventually([&] { return log_of(name) == expected; });
    return log_of(name);
  }

  TempDir tmp;
  std::shared_ptr<ServiceManager> manager;
};

TEST_F(ServiceManagerFixture, ModesSelectEntries) {
  for (const char* name : {"hox-daemon", "a", "chunk-manager"}) install(name, kFidA);
  std::vector<config::ServiceConfig> list = {service_config("a", kFidA, false), service_config("hox-daemon", kFidA, false),
                                             service_config("chunk-manager", kFidA, false)};
  manager->set_mode(ServiceMode::Wemb);
  ASSERT_TRUE(manager->load(list));
  EXPECT_EQ(manager->service_names(), std::vector<std::string>{"a"});
  manager->set_mode(ServiceMode::Installer);
  ASSERT_TRUE(manager->load(list));
  EXPECT_EQ(manager->service_names(), std::vector<std::string>{"hox-daemon"});
  auto r = manager->load({service_config("a", kFidA)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "hox-daemon not found in device_config!");
  // Setting the same mode again logs nothing.
  quil_base::log::ScopedCapture cap;
  manager->set_mode(ServiceMode::Installer);
  manager->set_enable_gc(false);
  EXPECT_EQ(cap.capture().count("service mode changed"), 0u);
  EXPECT_EQ(cap.capture().count("service enable gc changed"), 0u);
}

TEST_F(ServiceManagerFixture, EnableTargetAndRemoval) {
  install("a", kFidA);
  // A disabled entry with target run never starts.
  ASSERT_TRUE(manager->sync_service_list({service_config("a", kFidA, false, ServiceState::Run)}));
  EXPECT_EQ(log_of("a"), "");
  auto item = manager->get_service("a");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->second->state(), ServiceState::Stop);
  // Enabling stores the entry, then starts it.
  ASSERT_TRUE(manager->sync_service_list({service_config("a", kFidA, true, ServiceState::Run)}));
  EXPECT_TRUE(manager->get_service("a")->first.enable);
  EXPECT_EQ(item->second->state(), ServiceState::Run);
  EXPECT_EQ(wait_log("a", std::string("start ") + kFidA + "\n"), std::string("start ") + kFidA + "\n");
  // Target stop stops it.
  ASSERT_TRUE(manager->sync_service_list({service_config("a", kFidA, true, ServiceState::Stop)}));
  EXPECT_EQ(item->second->state(), ServiceState::Stop);
  // Leaving the list removes and stops it.
  ASSERT_TRUE(manager->sync_service_list({service_config("a", kFidA, true, ServiceState::Run)}));
  ASSERT_TRUE(manager->sync_service_list({}));
  EXPECT_FALSE(manager->get_service("a"));
  EXPECT_EQ(item->second->state(), ServiceState::Stop);
  EXPECT_FALSE(item->second->process_id());
}

// A package change builds the new service first, which brings its process to the
// target state at once; only then is the old package's process stopped.
TEST_F(ServiceManagerFixture, PackageChangeStartsTheNewBeforeTheOldStops) {
  install("a", kFidA);
  install("a", kFidB);
  ASSERT_TRUE(manager->sync_service_list({service_config("a", kFidA)}));
  auto old = manager->get_service("a")->second;
  ASSERT_EQ(wait_log("a", std::string("start ") + kFidA + "\n"), std::string("start ") + kFidA + "\n");
  quil_base::log::ScopedCapture cap;
  ASSERT_TRUE(manager->sync_service_list({service_config("a", kFidB)}));
  auto now = manager->get_service("a");
  EXPECT_EQ(now->first.fid, kFidB);
  EXPECT_NE(now->second, old);
  EXPECT_FALSE(old->process_id());
  EXPECT_TRUE(now->second->process_id());
  // The order as the manager acts, from its own records (the scripts write their log
  // lines on their own time).
  std::optional<size_t> spawned_new, stopped_old;
  const auto entries = cap.capture().entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& m = entries[i].message;
    if (!spawned_new && m.starts_with("spawn service success, service=a") && m.find(kFidB) != std::string::npos)
      spawned_new = i;
    if (!stopped_old && m.starts_with("stop cmd complete, service=a") && m.find(kFidA) != std::string::npos)
      stopped_old = i;
  }
  ASSERT_TRUE(spawned_new);
  ASSERT_TRUE(stopped_old);
  EXPECT_LT(*spawned_new, *stopped_old);
  // Each package started once; only the old one stopped.
  EXPECT_EQ(wait_log_lines("a", 3), (std::vector<std::string>{std::string("start ") + kFidA, std::string("start ") + kFidB,
                                                               std::string("stop ") + kFidA}));
}

TEST_F(ServiceManagerFixture, FailedEntryEndsTheSync) {
  install("a", kFidA);
  install("c", kFidA);
  auto r = manager->sync_service_list(
      {service_config("a", kFidA, false), service_config("b", kFidA, false), service_config("c", kFidA, false)});
  ASSERT_FALSE(r);
  EXPECT_EQ(manager->service_names(), std::vector<std::string>{"a"});
  // Names that would leave the services folder are refused before any folder is made.
  for (const char* bad : {"..", "x/y"}) {
    auto r2 = manager->sync_service_list({service_config(bad, kFidA, false)});
    EXPECT_FALSE(r2) << bad;
  }
  EXPECT_FALSE(manager->sync_service_list({service_config("d", "../../etc", false)}));
  EXPECT_FALSE(fs::exists(tmp.path() / "etc"));
}

TEST(LocalPackageGcTest, KeepsVersionCurrentKeptAndInstalling) {
  TempDir tmp;
  fs::path dir = tmp.path() / "services" / "s";
  for (const char* d : {"A", "B", "C", "b", "D"}) fs::create_directories(dir / d);
  write_text(dir / "version", "B\n");
  write_text(dir / "plain", "x");
  fs::create_directory_symlink(dir / "B", dir / "current");
  fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir / "link");
  service::LocalPackageManager::InstallGuard installing(dir / "D");
  ASSERT_TRUE(service::LocalPackageManager::gc(dir, {"A"}));
  EXPECT_TRUE(fs::exists(dir / "A"));
  EXPECT_TRUE(fs::exists(dir / "B"));
  EXPECT_FALSE(fs::exists(dir / "C"));
  EXPECT_FALSE(fs::exists(dir / "b"));  // case differs from a kept name
  EXPECT_TRUE(fs::exists(dir / "D"));   // being installed
  EXPECT_TRUE(fs::exists(dir / "plain"));
  EXPECT_TRUE(fs::is_symlink(dir / "current"));
  EXPECT_TRUE(fs::exists(outside));
  // Without a version file nothing goes.
  fs::remove(dir / "version");
  EXPECT_FALSE(service::LocalPackageManager::gc(dir, {"A"}));
  EXPECT_TRUE(fs::exists(dir / "D"));
}

TEST(LocalPackageGcTest, DelayedTaskCleansInTheBackground) {
  TempDir tmp;
  fs::path dir = tmp.path() / "s";
  fs::create_directories(dir / "old");
  fs::create_directories(dir / "new");
  write_text(dir / "version", "new");
  service::LocalPackageManager::start_delayed_gc(dir, "new", std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(dir / "old"));  // not before the delay
  (void)quil_testing::eventually([&] { return !fs::exists(dir / "old"); });
  EXPECT_FALSE(fs::exists(dir / "old"));
  EXPECT_TRUE(fs::exists(dir / "new"));
}

// A collection due soon runs on time while an earlier-started one waits far longer.
TEST(LocalPackageGcTest, ASoonerDelayedTaskDoesNotWaitForALaterOne) {
  TempDir tmp;
  fs::path later = tmp.path() / "later";
  fs::path sooner = tmp.path() / "sooner";
  for (const auto& dir : {later, sooner}) {
    fs::create_directories(dir / "old");
    fs::create_directories(dir / "new");
    write_text(dir / "version", "new");
  }
  service::LocalPackageManager::start_delayed_gc(later, "new", std::chrono::hours(1));
  service::LocalPackageManager::start_delayed_gc(sooner, "new", std::chrono::milliseconds(0));
  (void)quil_testing::eventually([&] { return !fs::exists(sooner / "old"); });
  EXPECT_FALSE(fs::exists(sooner / "old"));
  EXPECT_TRUE(fs::exists(later / "old"));
}

// Collections started one after another while the job waits for the first of them:
// each start grows the pending list and wakes the job, and the job's wait must not hold
// on to an entry the growth moved (under the address sanitizer such a wait reads freed
// memory once it wakes). The one due at once still runs.
TEST(LocalPackageGcTest, StartsThatGrowThePendingListWhileTheJobWaits) {
  TempDir tmp;
  for (int i = 0; i < 64; ++i)
    service::LocalPackageManager::start_delayed_gc(tmp.path() / ("far-" + std::to_string(i)), "new",
                                                   std::chrono::hours(1));
  fs::path now = tmp.path() / "now";
  fs::create_directories(now / "old");
  fs::create_directories(now / "new");
  write_text(now / "version", "new");
  service::LocalPackageManager::start_delayed_gc(now, "new", std::chrono::milliseconds(0));
  EXPECT_TRUE(quil_testing::eventually([&] { return !fs::exists(now / "old"); }));
  EXPECT_TRUE(fs::exists(now / "new"));
}

// The daemon does not link the bind service: without a bind state in the settings the
// node counts as not bound and the log says why.
TEST(ServiceBindState, TheDefaultCountsTheNodeAsNotBoundAndSaysWhy) {
  quil_base::log::ScopedCapture cap;
  EXPECT_FALSE(service::ServiceSettings{}.is_bind());
  EXPECT_EQ(cap.capture().count("no bind state source in this program", quil_base::log::Level::Error), 1u);
}

}  // namespace
}  // namespace hox_daemon::test::service_manager_test
