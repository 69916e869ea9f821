// The installer's named-data modes run as a child process in this test's own network
// namespace, against the loopback meta service: the service package sync
// (--sync-repo), the single application download (--download-app) and the application
// sync (--sync-app-repo), with their failure lines and exit code -1 (255).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app_objects_support.h"
#include "hox_installer/asset.h"
#include "hox_installer/install_target.h"
#include "installer_test_support.h"
#include "nd_install_support.h"
#include "netns_guard.h"
#include "quil_base/base/channel.h"
#include "quil_base/objects/dir_content.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_base/objects/standard_object.h"
#include "quil_core/app/app_list.h"
#include "quil_testing/command.h"
#include "quil_testing/deep_texts.h"

namespace installer_named_data_test {

namespace {

namespace fs = std::filesystem;
using hox_installer::test::encode_dec_app;
using hox_installer::test::errors_of;
using hox_installer::test::hex;
using hox_installer::test::id_of;
using hox_installer::test::service_entry;
using hox_installer::test::installer_logs;
using hox_installer::test::read_text;
using hox_installer::test::run_installer;
using hox_installer::test::saved_data_record;
using hox_installer::test::write_text;
using quil_base::objects::ObjectId;
using ::testing::HasSubstr;

using ::testing::Not;




class NamedDataInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    HOX_REQUIRE_OWN_NETNS();
    if (!fs::exists(QUIL_PYTHON)) GTEST_SKIP() << "no python3";
    ASSERT_TRUE(meta.running());
  }

  // The solo target takes device-config.toml from the local store.
  void device_config(const std::string& entries) { write_text(root / "repo_store" / "device-config.toml", entries); }

  // Seeds a data record (a DecApp or an AppList) under `id`.
  void put_data(const ObjectId& id, std::vector<uint8_t> bytes) {
    auto saved = saved_data_record(id, bytes);
    meta.admin("put", {{"id", hex(id.as_slice())}, {"saved", hex(saved)}, {"raw", hex(bytes)}});
    hox_installer::test::keep_fixture_object(id, bytes);
  }

  hox_installer::test::RunResult install(std::vector<std::string> args) {
    std::vector<std::string> full = {"--root", root.string(), "--target", "solo"};
    full.insert(full.end(), args.begin(), args.end());
    return run_installer(full, {"QUIL_META_URL=" + meta.url()});
  }

  // The owner of the system application list: the object of the installer's
  // app_repo.desc asset.
  static ObjectId app_repo_owner() {
    auto bytes = hox_installer::asset::content_for(hox_installer::InstallTarget::Solo,
                                                   quil_base::base::channel::get_channel(), "app_repo.desc");
    auto obj = quil_base::objects::StandardObject::raw_decode(quil_base::codec::Input(bytes.data(), bytes.size()));
    return obj.value().first.calculate_id().value();
  }

  // What a panic of the run left under the root.
  std::string panic_text() const {
    std::string out;
    std::error_code ec;
    if (!fs::exists(root / "log" / "panic")) return out;
    for (const auto& e : fs::recursive_directory_iterator(root / "log" / "panic", ec))
      if (e.is_regular_file()) out += read_text(e.path()).substr(0, 3000);
    return out;
  }

  quil_meta_test::MetaService meta;
  hox_installer::test::TempDir tmp;
  fs::path root = tmp.path() / "root";
};


const char* kF1 = "9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DjwDQnTxKkBtCx";
const char* kF2 = "5aSixgLwnWbmPFXUt4WqVqDDHsvGwUZFGX5A6QmNzcEX";
const char* kF3 = "7MpLhGqz4Kt2yDXtXqVbiGp5mWbsJfByqWVyZwv5TqPC";

// Everything already in the store: each package is skipped with its line, nothing is
// fetched, and the device configuration is copied again.
TEST_F(NamedDataInstall, SyncRepoSkipsWhatTheStoreHolds) {
  device_config(service_entry("hox-daemon", std::string(kF1) + "/bin/x86/pkg.zip") + service_entry("svc-a", kF2) +
                service_entry("svc-b", std::string(kF3) + "/dir"));
  write_text(root / "repo_store" / (std::string(kF1) + "_bin_x86_pkg.zip"), "zip one");
  write_text(root / "repo_store" / kF2, "file two");
  fs::create_directories(root / "repo_store" / (std::string(kF3) + "_dir"));  // a folder counts as present
  write_text(root / "repo_store" / "device-config.toml.extra", "untouched");

  auto run = install({"--sync-repo"});
  std::string log = installer_logs(root);
  ASSERT_EQ(run.code, 0) << errors_of(log);
  for (std::string name : {std::string(kF1) + "_bin_x86_pkg.zip", std::string(kF2), std::string(kF3) + "_dir"}) {
    EXPECT_LOG_HAS(log, "local file already exists! file=" + (root / "repo_store" / name).string());
  }
  EXPECT_LOG_LACKS(log, "will download pkg from named_data");
  EXPECT_LOG_LACKS(log, "download repo package success!");
  EXPECT_EQ(read_text(root / "repo_store" / kF2), "file two");
  EXPECT_EQ(read_text(root / "repo_store" / "device-config.toml"),
            read_text(root / "etc" / "hox-daemon" / "device-config.toml"));
  // Nothing asked the meta chain for a package.
  for (const auto& r : meta.requests()) EXPECT_NE(r["path"], "/view") << r.dump();
  // Without --init-hox-daemon the run ends after the sync.
  EXPECT_LOG_LACKS(log, "init hox finished!!!");
}

TEST_F(NamedDataInstall, SyncRepoWithoutServicesMakesOnlyTheStoreAndTheCopy) {
  device_config("service = []\n");
  auto run = install({"--sync-repo"});
  std::string log = installer_logs(root);
  ASSERT_EQ(run.code, 0) << errors_of(log);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "repo_store")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"device-config.toml"});
}

TEST_F(NamedDataInstall, DownloadAppValueAndIdChecks) {
  struct Case {
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {"abc", "invalid app: abc, MUST in format {appid}:{ver}"},
      {"notanid:1.0", "invalid appid: notanid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove_all(root);
    device_config("service = []\n");
    auto run = install({"--download-app", c.value});
    EXPECT_EQ(run.code, 255);
    EXPECT_LOG_HAS(installer_logs(root), c.line);
    EXPECT_FALSE(fs::exists(root / "app_repo"));
  }
}

// What the meta chain answers for the application decides before anything is written.
TEST_F(NamedDataInstall, DownloadAppFailuresBeforeAnyFetch) {
  const ObjectId owner = id_of(0x08, 7);
  auto good = encode_dec_app(owner, "demo", {{"1.0.0.5", id_of(0x09, 1)}}, {{"latest", "1.0.0.5"}});
  auto ownerless = encode_dec_app(std::nullopt, "lonely", {{"1.0.0.5", id_of(0x09, 2)}}, {});
  auto other = encode_dec_app(owner, "other", {{"1.0.0.5", id_of(0x09, 3)}}, {});
  const ObjectId missing = encode_dec_app(owner, "missing", {}, {}).id;
  const ObjectId garbage = encode_dec_app(owner, "garbage", {}, {}).id;
  const ObjectId tampered = encode_dec_app(owner, "tampered", {}, {}).id;
  put_data(good.id, good.bytes);
  put_data(ownerless.id, ownerless.bytes);
  put_data(garbage, {1, 2, 3, 4});
  put_data(tampered, other.bytes);  // another application's DecApp filed under this id

  struct Case {
    const char* name;
    ObjectId app;
    std::string ver;
    std::string error;  // in the "download app {} ver {} failed: {}" line
  };
  const Case cases[] = {
      {"not on the chain", missing, "1.0.0.5", "NotFound"},
      {"not a DecApp", garbage, "1.0.0.5", ""},
      {"another app's DecApp", tampered, "1.0.0.5", "from meta id mismatch!"},
      {"no owner", ownerless.id, "1.0.0.5", "InvalidInput"},
      {"semantic equal is not the key", good.id, "1.0.5", "NotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    device_config("service = []\n");
    auto run = install({"--download-app", c.app.to_string() + ":" + c.ver});
    std::string log = installer_logs(root);
    EXPECT_EQ(run.code, 255) << errors_of(log);
    EXPECT_LOG_HAS(log, "download app " + c.app.to_string() + " version " + c.ver);
    EXPECT_LOG_HAS(log, "download app " + c.app.to_string() + " ver " + c.ver + " failed: ");
    EXPECT_LOG_HAS(log, c.error);
    // Nothing of the application was written.
    EXPECT_FALSE(fs::exists(root / "app_repo")) << c.name;
  }
}

// A version whose directory nobody holds: the fetch of "acl" fails and ends the download
// with both lines.
TEST_F(NamedDataInstall, DownloadAppFetchFailureEndsIt) {
  const ObjectId owner = id_of(0x08, 7);
  // The id of a Dir that nobody published.
  quil_base::objects::DirDescContent desc;
  desc.obj_list = quil_base::objects::NDNObjectInfo(quil_base::objects::NDNObjectList{});
  const ObjectId dir =
      quil_base::objects::DirBuilder(std::move(desc), quil_base::objects::DirBodyContent(quil_base::objects::DirBodyObjList{}))
          .build()
          .calculate_id()
          .value();
  auto app = encode_dec_app(owner, "demo", {{"2.0.0.1", dir}}, {});
  put_data(app.id, app.bytes);
  device_config("service = []\n");
  auto run = install({"--download-app", app.id.to_string() + ":2.0.0.1"});
  std::string log = installer_logs(root);
  EXPECT_EQ(run.code, 255) << errors_of(log) << run.err.substr(0, 3000);
  // The folder is built aside under app_repo and renamed into place once whole.
  EXPECT_LOG_HAS(log, "download " + dir.to_string() + "/acl to " + (root / "app_repo").string() + "/");
  EXPECT_FALSE(fs::exists(root / "app_repo" / dir.to_string()));
  EXPECT_LOG_HAS(log, "download app " + app.id.to_string() + " dir " + dir.to_string() + " err ");
  EXPECT_FALSE(fs::exists(root / "app_repo" / dir.to_string() / "dep"));
}

TEST_F(NamedDataInstall, SyncAppRepoListChecks) {
  const ObjectId owner = app_repo_owner();
  const ObjectId list_id = *quil_core::app::AppList::generate_id(owner, "", "app");
  auto demo_no_latest = encode_dec_app(id_of(0x08, 1), "no-latest", {{"1.0.0.1", id_of(0x09, 4)}}, {});
  put_data(demo_no_latest.id, demo_no_latest.bytes);
  const std::string include =
      "[app]\ninclude = [\"" + demo_no_latest.id.to_string() + "\", \"" + encode_dec_app(owner, "absent", {}, {}).id.to_string() +
      "\"]\n";

  struct Case {
    const char* name;
    std::function<void()> seed;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {"list not on the chain", [] {}, 255, "try get sys app list " + list_id.to_string()},
      {"another list under the id",
       [&] { put_data(list_id, *quil_core::app::AppList::create(owner, "", "service").encode_to_vec()); }, 255,
       "try get sys app list " + list_id.to_string()},
      // Neither include gives a status (no "latest" tag; not on the chain), so the empty
      // list stays empty: nothing is downloaded and the list is stored as it came.
      {"empty list, every include skipped",
       [&] { put_data(list_id, *quil_core::app::AppList::create(owner, "", "app").encode_to_vec()); }, 0,
       "sync app repo from " + list_id.to_string() + " success!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    device_config("service = []\n");
    write_text(root / "etc" / "app-manager" / "app-manager.toml", include);
    c.seed();
    auto run = install({"--sync-app-repo"});
    std::string log = installer_logs(root);
    EXPECT_EQ(run.code, c.code) << errors_of(log) << run.err.substr(0, 4000) << panic_text();
    EXPECT_LOG_HAS(log, c.line);
    EXPECT_LOG_LACKS(log, "add include app");
    EXPECT_EQ(fs::exists(root / "app_repo" / "app_list.obj"), c.code == 0);
    if (c.code == 0) {
      auto bytes = hox_installer::test::read_bytes(root / "app_repo" / "app_list.obj");
      auto list = quil_core::app::AppList::raw_decode(quil_base::codec::Input(bytes));
      ASSERT_TRUE(list);
      EXPECT_EQ(*list->first.calculate_id(), list_id);
      EXPECT_TRUE(list->first.body->content.source.empty());
      // Nothing but the list in the store.
      EXPECT_EQ(quil_testing::trimmed_output("ls -A " + (root / "app_repo").string()), "app_list.obj");
    }
  }
}

// app-manager.toml nested far too deep, in each form: the sync reads the defaults with
// a line naming the refusal, and ends as it does with no configuration.
TEST_F(NamedDataInstall, SyncAppRepoDeepConfigUsesTheDefaults) {
  const ObjectId owner = app_repo_owner();
  const ObjectId list_id = *quil_core::app::AppList::generate_id(owner, "", "app");
  const fs::path config = root / "etc" / "app-manager" / "app-manager.toml";
  for (const auto& deep : quil_testing::deep_toml_texts()) {
    SCOPED_TRACE(deep.form);
    fs::remove_all(root);
    device_config("service = []\n");
    write_text(config, deep.text);
    put_data(list_id, *quil_core::app::AppList::create(owner, "", "app").encode_to_vec());
    auto run = install({"--sync-app-repo"});
    std::string log = installer_logs(root);
    EXPECT_EQ(run.code, 0) << errors_of(log) << run.err.substr(0, 4000) << panic_text();
    EXPECT_LOG_HAS(log, "load config file " + config.string() +
                            " err err: (InvalidFormat, parse app manager config err app-manager.toml nests deeper "
                            "than 64 levels, refused, None), use default");
    EXPECT_LOG_HAS(log, "sync app repo from " + list_id.to_string() + " success!");
  }
}

}  // namespace

}  // namespace installer_named_data_test
