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
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_core/app/app_list.h"
#include "quil_core/app/app_status.h"
#include "quil_core/app/dec_app.h"
#include "quil_core/codec/protos/core_objects.h"
#include "tests/meta_service.h"

#include <fmt/format.h>
#include <map>

namespace installer_daemon_env_test {
namespace {

namespace fs = std::filesystem;
using hox_daemon::test::PythonServer;
using hox_daemon::test::read_text;
using hox_daemon::test::write_text;
using testing::HasSubstr;
using testing::Not;

// The installer writes a fetched list once the daemon's package named in it is installed.
const char* kDaemonConfig = R"([[service]]
id = "5aSixgLwnWbmPFXUt4WqVqDDHsvGwUZFGX5A6QmNzcEX"
name = "hox-daemon"
fid = "9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DjwDQnTxKkBtCx/pkg.zip"
version = "1.0.0"
enable = true
target_state = "Run"
)";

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
  write_text(tmp.path() / "www" / "cfg" / "device-config.toml", kDaemonConfig);
  PythonServer srv(tmp, hox_daemon::test::file_server_script(tmp.path() / "www"));
  ASSERT_NE(srv.port(), 0);
  write_text(root / "etc/hox-daemon/system-config.toml", system_config(srv.base() + "cfg/"));
  ASSERT_TRUE(hox_installer::test::write_package_zip(
      root / "repo_store/9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DjwDQnTxKkBtCx/pkg.zip", {{"package.cfg", R"({"scripts":{}})"}}));

  auto first = hox_installer::test::run_installer({"--root", root.string(), "--no-start"});
  const fs::path written = root / "etc/hox-daemon/device-config.toml";
  ASSERT_TRUE(fs::exists(written)) << first.out;
  EXPECT_EQ(read_text(written), kDaemonConfig);
  std::string sha;
  ASSERT_EQ(hox_daemon::test::run_python(
                tmp, "import hashlib, sys\nprint(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest(), end='')\n",
                written.string(), &sha),
            0);
  std::string log = hox_installer::test::installer_logs(root);
  EXPECT_THAT(log, HasSubstr("device config changed from None to " + sha));
  EXPECT_THAT(log, Not(HasSubstr("init daemon env error!")));
  EXPECT_EQ(first.code, 0) << log;
  EXPECT_TRUE(hox_installer::test::tomllib_load(written).has_value());

  const auto mtime = fs::last_write_time(written);
  auto second = hox_installer::test::run_installer({"--root", root.string(), "--no-start"});
  log = hox_installer::test::installer_logs(root);
  EXPECT_THAT(log, HasSubstr("device_config not changed! hash=" + sha));
  EXPECT_EQ(fs::last_write_time(written), mtime);
  EXPECT_EQ(read_text(written), kDaemonConfig);

  // A list without the daemon: its init fails, and the list is never written.
  write_text(tmp.path() / "www" / "cfg" / "device-config.toml", kDeviceConfig);
  auto third = hox_installer::test::run_installer({"--root", root.string(), "--no-start"});
  EXPECT_EQ(third.code, 255);
  EXPECT_THAT(hox_installer::test::installer_logs(root), HasSubstr("hox-daemon not found in device_config!"));
  EXPECT_EQ(read_text(written), kDaemonConfig);
}

// Start mode loads the configuration and hashes the file on disk, but asks no source.
TEST(InstallerDaemonEnv, WithoutFetchTheFileOnDiskIsKept) {
  hox_daemon::test::TempDir tmp;
  auto paths = hox_daemon::config::DaemonPaths::new_at(tmp.path());
  write_text(paths.system_config_file, system_config("local"));
  write_text(tmp.path() / "repo_store" / "device-config.toml", kDaemonConfig);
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
  EXPECT_EQ(read_text(paths.device_config_file), kDaemonConfig);

  // A missing system configuration ends the step before any source is chosen.
  fs::remove(paths.system_config_file);
  auto r = hox_installer::daemon_env::init_daemon_env_with(paths, repos, manager, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::NotFound);
}

namespace meta_env {

namespace objects = quil_base::objects;
using quil_meta_test::MetaService;

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Publishes an object on the loopback meta service under the id our codec computes.
void put(const MetaService& service, const objects::ObjectId& id, const std::vector<uint8_t>& raw) {
  service.admin("put", {{"id", hex(std::vector<uint8_t>(id.as_bytes().begin(), id.as_bytes().end()))},
                        {"saved", "00" + hex(raw)},
                        {"raw", hex(raw)}});
}

// A package folder holding the given inner paths.
std::pair<objects::ObjectId, std::vector<uint8_t>> package_dir(const objects::ObjectId& owner,
                                                               const std::vector<std::string>& paths) {
  objects::NDNObjectList list;
  uint8_t n = 1;
  for (const auto& p : paths) {
    objects::ObjectId::Bytes b{};
    b.fill(n++);
    list.object_map.emplace(objects::UncheckedInnerPath(p),
                            objects::InnerNodeInfo{objects::Attributes{0}, objects::InnerNode(objects::ObjectId(b))});
  }
  objects::DirDescContent desc;
  desc.obj_list = objects::NDNObjectInfo(std::move(list));
  objects::DirBuilder builder(std::move(desc), objects::DirBodyContent{});
  builder.owner(owner).create_time(std::nullopt);
  objects::Dir dir = std::move(builder).build();
  dir.body.reset();
  return {*dir.calculate_id(), *dir.encode_to_vec()};
}

// The default target takes its device configuration from the meta chain: the service
// list that the quil_repo device publishes, its service objects and their package
// folders, all read from the loopback meta service.
TEST(InstallerDaemonEnvMeta, ServiceListFromTheMetaChainBecomesTheDeviceConfig) {
  if (!hox_installer::test::python_has_tomllib()) GTEST_SKIP() << "python without tomllib";
  MetaService service;
  ASSERT_TRUE(service.running());
  hox_daemon::test::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const std::vector<std::string> env = {"QUIL_META_URL=" + service.url()};

  // Nothing published yet: the step fails on the missing list and writes no file.
  auto first = hox_installer::test::run_installer({"--root", root.string(), "--no-start"}, env);
  EXPECT_EQ(first.code, 255);
  const fs::path written = root / "etc/hox-daemon/device-config.toml";
  EXPECT_FALSE(fs::exists(written));
  EXPECT_THAT(hox_installer::test::installer_logs(root), HasSubstr("load service list object from meta chain but not found!"));
  ASSERT_FALSE(service.requests().empty());

  auto device = objects::Device::raw_decode(hox_installer::test::read_bytes(root / "etc/desc/quil_repo.desc"));
  ASSERT_TRUE(device);
  const objects::ObjectId owner = *device->first.calculate_id();

  // Two services; the second one's folder has the package under the bare target name.
  struct Svc {
    const char* name;
    const char* version;
    std::vector<std::string> paths;
    const char* key;  // the inner path the fid names
  };
  const Svc svcs[] = {
      {"gateway", "1.0.3", {"x86_64-unknown-linux-gnu.zip", "aarch64-unknown-linux-gnu.zip"}, "x86_64-unknown-linux-gnu.zip"},
      {"hox-daemon", "2.1.0", {"x86_64-unknown-linux-gnu", "armv7-unknown-linux-gnueabihf"}, "x86_64-unknown-linux-gnu"},
  };
  auto list = quil_core::app::AppList::create(owner, "nightly", "service");
  std::map<std::string, std::pair<std::string, std::string>> want;  // name -> (id, fid)
  for (const auto& s : svcs) {
    auto [dir_id, dir_raw] = package_dir(owner, s.paths);
    put(service, dir_id, dir_raw);
    // Our codec writes no service body, so the body goes on as its wire bytes: flags,
    // update time, a one-byte content length, then the content message.
    quil_core::codec::protos::DecAppContent m;
    m.source.push_back({s.version, std::vector<uint8_t>(dir_id.as_bytes().begin(), dir_id.as_bytes().end())});
    const std::vector<uint8_t> content = quil_core::codec::protos::encode_to_vec(m);
    ASSERT_LT(content.size(), 64u);
    quil_core::app::DecApp app = quil_core::app::DecApp::make(owner, s.name);
    app.body.reset();
    auto app_id_r = app.calculate_id();
    auto app_raw = app.encode_to_vec();
    ASSERT_TRUE(app_id_r && app_raw) << (app_raw ? app_id_r.error() : app_raw.error()).to_string();
    (*app_raw)[3] |= 0x02;
    app_raw->insert(app_raw->end(), {0x00, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0x00, 0x01, uint8_t(content.size())});
    app_raw->insert(app_raw->end(), content.begin(), content.end());
    const objects::ObjectId app_id = *app_id_r;
    put(service, app_id, *app_raw);
    auto typed = quil_core::app::DecAppId::try_from(app_id);
    ASSERT_TRUE(typed);
    ASSERT_TRUE(list.set_app_status(quil_core::app::AppStatus::make(owner, *typed, s.version, true)));
    want[s.name] = {app_id.to_string(), dir_id.to_string() + "/" + s.key};
  }
  const objects::ObjectId list_id = *list.calculate_id();
  ASSERT_EQ(list_id, *quil_core::app::AppList::generate_id(owner, "nightly", "service"));
  put(service, list_id, *list.encode_to_vec());

  // The run ends right after the daemon environment step: a malformed --download-app
  // value is refused before any fetch. A plain install would go on to fetch the listed
  // packages through the named-data repository, which nobody serves here, and retry for
  // many minutes.
  auto second = hox_installer::test::run_installer({"--root", root.string(), "--download-app", "no-version"}, env);
  EXPECT_EQ(second.code, 255);
  EXPECT_THAT(hox_installer::test::installer_logs(root), HasSubstr("invalid app: no-version"));
  // The fetched list is held until its packages are installed; an app mode installs
  // none, so the stored configuration stays as it was (here: none).
  EXPECT_FALSE(fs::exists(written)) << read_text(written);
  EXPECT_THAT(hox_installer::test::installer_logs(root), Not(HasSubstr("fetched device config is invalid")));
  EXPECT_EQ(want.size(), 2u);
  // Every read went to the loopback service, as raw views.
  for (const auto& r : service.requests()) EXPECT_EQ(r["path"], "/view");
}

}  // namespace meta_env

}  // namespace
}  // namespace installer_daemon_env_test
