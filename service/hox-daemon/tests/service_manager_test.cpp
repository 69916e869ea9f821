// The service table against the device configuration's list: selection by mode, new,
// changed, reloaded and removed services, and old package folder cleanup.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hox_daemon/service/local_package_manager.h"
#include "hox_daemon/service/service_manager.h"
#include "quil_base/log/log.h"
#include "service_support.h"

namespace hox_daemon::test {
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
  // An installed package whose status script reports what {svc}/running says, and whose
  // start and stop scripts write it; each start and stop is counted in {svc}/log.
  void install(const std::string& name, const std::string& fid) {
    fs::path pkg = tmp.path() / "services" / name / fid;
    write_text(pkg / "package.cfg",
               R"({"scripts":{"start":"sh {root}/start.sh","stop":"sh {root}/stop.sh","status":"sh {root}/status.sh"}})");
    write_text(pkg / "start.sh", "echo start " + fid + " >> log\necho 1 > running\nexec sleep 30\n");
    write_text(pkg / "stop.sh", "echo stop >> log\nrm -f running\n");
    write_text(pkg / "status.sh", "[ -f running ] && exit 1\nexit 0\n");
    write_text(pkg / ".lock", "");
  }
  std::string log_of(const std::string& name) { return read_text(tmp.path() / "services" / name / "log"); }
  // The log once it reads `expected` (start scripts run detached), or as it is after 3 s.
  std::string wait_log(const std::string& name, const std::string& expected) {
    for (int i = 0; i < 300 && log_of(name) != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

TEST_F(ServiceManagerFixture, PackageChangeStopsOldBeforeNewStarts) {
  install("a", kFidA);
  install("a", kFidB);
  ASSERT_TRUE(manager->sync_service_list({service_config("a", kFidA)}));
  auto old = manager->get_service("a")->second;
  ASSERT_EQ(wait_log("a", std::string("start ") + kFidA + "\n"), std::string("start ") + kFidA + "\n");
  ASSERT_TRUE(manager->sync_service_list({service_config("a", kFidB)}));
  auto now = manager->get_service("a");
  EXPECT_EQ(now->first.fid, kFidB);
  EXPECT_NE(now->second, old);
  EXPECT_FALSE(old->process_id());
  EXPECT_TRUE(now->second->process_id());
  std::string expected = std::string("start ") + kFidA + "\nstop\nstart " + kFidB + "\n";
  EXPECT_EQ(wait_log("a", expected), expected);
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
  for (int i = 0; i < 300 && fs::exists(dir / "old"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(dir / "old"));
  EXPECT_TRUE(fs::exists(dir / "new"));
}

}  // namespace
}  // namespace hox_daemon::test
