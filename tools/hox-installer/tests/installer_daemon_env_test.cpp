#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../../service/hox-daemon/tests/daemon_test_support.h"
#include "hox_daemon/config/device_config_manager.h"
#include "hox_daemon/config/paths.h"
#include "hox_daemon/config/system_config.h"
#include "hox_daemon/repo/manager.h"
#include "hox_installer/daemon_env.h"
#include "installer_test_support.h"
#include "quil_base/crypto/hash.h"

namespace {

namespace fs = std::filesystem;
using hox_daemon::test::PythonServer;
using hox_daemon::test::read_text;
using hox_daemon::test::write_text;
using testing::HasSubstr;
using testing::Not;

const char* kDeviceConfig = R"([[service]]
id = "5aSixgLwnWbmPFXUt4WqVqDDHsvGwUZFGX5A6QmNzcEX"
name = "gateway"
fid = "9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DjwDQnTxKkBtCx/x86_64-unknown-linux-gnu.zip"
version = "1.0.0"
enable = true
target_state = "Run"
)";

std::string system_config(const std::string& desc) {
  return "[device]\nconfig_desc = \"" + desc + "\"\ntarget = \"x86_64-unknown-linux-gnu\"\n\n[[repository]]\ntype = \"local\"\n";
}

// The device configuration comes from an HTTP server on loopback, is written, and is
// left alone by the next run while it stays the same.
TEST(InstallerDaemonEnv, FetchesAndWritesTheDeviceConfigOnce) {
  if (!hox_daemon::test::have_python()) GTEST_SKIP() << "no python3";
  hox_daemon::test::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  write_text(tmp.path() / "www" / "cfg" / "device-config.toml", kDeviceConfig);
  PythonServer srv(tmp, hox_daemon::test::file_server_script(tmp.path() / "www"));
  ASSERT_NE(srv.port(), 0);
  write_text(root / "etc/hox-daemon/system-config.toml", system_config(srv.base() + "cfg/"));

  auto first = hox_installer::test::run_installer({"--root", root.string(), "--no-start"});
  const fs::path written = root / "etc/hox-daemon/device-config.toml";
  ASSERT_TRUE(fs::exists(written)) << first.out;
  EXPECT_EQ(read_text(written), kDeviceConfig);
  std::string sha;
  ASSERT_EQ(hox_daemon::test::run_python(
                tmp, "import hashlib, sys\nprint(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest(), end='')\n",
                written.string(), &sha),
            0);
  std::string log = hox_installer::test::installer_logs(root);
  EXPECT_THAT(log, HasSubstr("device config changed from None to " + sha));
  EXPECT_THAT(log, Not(HasSubstr("init daemon env error!")));
  // The daemon environment is loaded; the daemon's own start is the step still missing.
  EXPECT_EQ(first.code, 255);
  EXPECT_THAT(first.out, HasSubstr("init hox-daemon failed: "));
  EXPECT_TRUE(hox_installer::test::tomllib_load(written).has_value());

  const auto mtime = fs::last_write_time(written);
  auto second = hox_installer::test::run_installer({"--root", root.string(), "--no-start"});
  log = hox_installer::test::installer_logs(root);
  EXPECT_THAT(log, HasSubstr("device_config not changed! hash=" + sha));
  EXPECT_EQ(fs::last_write_time(written), mtime);
  EXPECT_EQ(read_text(written), kDeviceConfig);
}

// Start mode loads the configuration and hashes the file on disk, but asks no source.
TEST(InstallerDaemonEnv, WithoutFetchTheFileOnDiskIsKept) {
  hox_daemon::test::TempDir tmp;
  auto paths = hox_daemon::config::DaemonPaths::new_at(tmp.path());
  write_text(paths.system_config_file, system_config("local"));
  write_text(tmp.path() / "repo_store" / "device-config.toml", "service = []\n");
  write_text(paths.device_config_file, kDeviceConfig);
  hox_daemon::repo::RepoManager repos(tmp.path());
  hox_daemon::config::DeviceConfigManager manager(paths);
  ASSERT_TRUE(hox_installer::daemon_env::init_daemon_env_with(paths, repos, manager, false));
  EXPECT_EQ(read_text(paths.device_config_file), kDeviceConfig);
  EXPECT_EQ(manager.current_hash(), quil_base::crypto::hash_data(std::string_view(kDeviceConfig)));
  EXPECT_EQ(repos.list().size(), 1u);
  EXPECT_EQ(hox_daemon::config::SystemConfig::get()->config_desc, "local");

  // With fetching on, the store's list replaces it.
  ASSERT_TRUE(hox_installer::daemon_env::init_daemon_env_with(paths, repos, manager, true));
  EXPECT_EQ(read_text(paths.device_config_file), "service = []\n");

  // A missing system configuration ends the step before any source is chosen.
  fs::remove(paths.system_config_file);
  auto r = hox_installer::daemon_env::init_daemon_env_with(paths, repos, manager, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::NotFound);
}

}  // namespace
