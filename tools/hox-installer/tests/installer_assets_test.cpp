// The asset table, the asset writer and system-config.toml.
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hox_installer/asset.h"
#include "hox_installer/system_config_gen.h"
#include "installer_test_support.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/standard_object.h"

namespace installer_assets_test {

namespace {

namespace fs = std::filesystem;
namespace objects = quil_base::objects;
using hox_installer::Asset;
using hox_installer::InstallSettings;
using hox_installer::InstallTarget;
using hox_installer::test::read_text;
using hox_installer::test::snapshot;
using hox_installer::test::TempDir;
using hox_installer::test::write_text;
using quil_base::ErrorCode;
using quil_base::base::ReleaseChannel;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

std::string asset_text(std::string_view path) {
  auto c = Asset::get(path);
  EXPECT_TRUE(c.has_value()) << path;
  return c ? std::string(c->begin(), c->end()) : std::string();
}

const char* const kNames[] = {"acl.toml",  "app-manager.toml",    "debug.toml", "gateway.toml",  "quil_repo.desc",
                              "beta/quil_repo.desc", "pn.desc", "beta/pn.desc", "app_repo.desc", "hox-daemon.sh"};

TEST(InstallerAssetTable, EveryFolderHoldsEveryName) {
  std::set<std::string> want;
  for (const char* folder : {"default", "synology", "wemb"}) {
    for (const char* name : kNames) want.insert(std::string(folder) + "/" + name);
  }
  want.insert("default/runtime.toml");
  std::set<std::string> got;
  for (auto p : Asset::paths()) got.insert(std::string(p));
  EXPECT_EQ(got, want);
  // A lookup reads "\" as "/".
  auto back = Asset::get("wemb\\beta\\pn.desc");
  auto fwd = Asset::get("wemb/beta/pn.desc");
  ASSERT_TRUE(back && fwd);
  EXPECT_EQ(back->data(), fwd->data());
  EXPECT_EQ(back->size(), fwd->size());
  EXPECT_FALSE(Asset::get("solo/acl.toml"));
}

TEST(InstallerAssetTable, TargetDifferencesAndSharedContents) {
  // Shared across folders: the same bytes as default.
  for (const char* name : {"acl.toml", "quil_repo.desc", "beta/quil_repo.desc", "pn.desc", "beta/pn.desc",
                           "app_repo.desc", "hox-daemon.sh"}) {
    for (const char* folder : {"synology", "wemb"}) {
      EXPECT_EQ(asset_text(std::string(folder) + "/" + name), asset_text(std::string("default/") + name)) << name;
    }
  }
  EXPECT_EQ(asset_text("synology/app-manager.toml"), asset_text("default/app-manager.toml"));
  EXPECT_EQ(asset_text("synology/debug.toml"), asset_text("default/debug.toml"));
  EXPECT_THAT(asset_text("wemb/app-manager.toml"), testing::HasSubstr("host_mode = \"dev\""));
  EXPECT_THAT(asset_text("default/app-manager.toml"), testing::HasSubstr("host_mode = \"default\""));
  EXPECT_THAT(asset_text("wemb/debug.toml"), testing::HasSubstr("console = \"off\""));
  EXPECT_THAT(asset_text("default/debug.toml"), testing::Not(testing::HasSubstr("console = \"off\"")));
  std::set<std::string> gateways = {asset_text("default/gateway.toml"), asset_text("synology/gateway.toml"),
                                    asset_text("wemb/gateway.toml")};
  EXPECT_EQ(gateways.size(), 3u);
  EXPECT_EQ(asset_text("default/acl.toml"), "[config]\n");
}

TEST(InstallerAssetTable, TextAssetsAreTheSourceFiles) {
  for (auto p : Asset::paths()) {
    if (p.ends_with(".desc")) continue;
    fs::path src = fs::path(QUIL_ASSET_SOURCE_DIR) / std::string(p);
    if (!fs::exists(src)) src = fs::path(QUIL_ASSET_SOURCE_DIR) / "default" / fs::path(std::string(p)).filename();
    EXPECT_EQ(asset_text(p), read_text(src)) << p;
  }
}

TEST(InstallerAssetTable, ChannelPicksTheDescriptorVariant) {
  using hox_installer::asset::content_for;
  auto plain = Asset::get("default/quil_repo.desc");
  auto beta = Asset::get("default/beta/quil_repo.desc");
  ASSERT_TRUE(plain && beta);
  EXPECT_FALSE(std::ranges::equal(*plain, *beta));
  struct Case {
    ReleaseChannel channel;
    std::string_view want_repo;
  };
  for (auto c : {Case{ReleaseChannel::Beta, "default/beta/quil_repo.desc"}, Case{ReleaseChannel::Nightly, "default/quil_repo.desc"},
                 Case{ReleaseChannel::Stable, "default/quil_repo.desc"}}) {
    for (auto target : {InstallTarget::Default, InstallTarget::Solo}) {
      EXPECT_TRUE(std::ranges::equal(content_for(target, c.channel, "quil_repo.desc"), *Asset::get(c.want_repo)));
    }
    EXPECT_TRUE(std::ranges::equal(content_for(InstallTarget::Wemb, c.channel, "app_repo.desc"),
                                   *Asset::get("default/app_repo.desc")));
  }
}

TEST(InstallerAssetTable, DescriptorAssetsAreUnsignedObjectsOfTheirKind) {
  struct Case {
    const char* path;
    size_t variant;  // StandardObject variant index: 0 Device, 1 People
  };
  std::set<objects::ObjectId> ids;
  for (auto c : {Case{"default/quil_repo.desc", 0}, Case{"default/beta/quil_repo.desc", 0}, Case{"default/pn.desc", 0},
                 Case{"default/beta/pn.desc", 0}, Case{"default/app_repo.desc", 1}}) {
    auto bytes = *Asset::get(c.path);
    auto obj = objects::StandardObject::raw_decode(bytes);
    ASSERT_TRUE(obj) << c.path << ": " << obj.error().to_string();
    EXPECT_TRUE(obj->second.empty()) << c.path;
    ASSERT_EQ(obj->first.value().index(), c.variant) << c.path;
    ids.insert(*obj->first.calculate_id());
    auto check = [&](const auto& o) {
      EXPECT_FALSE(o.desc.public_key.is_invalid()) << c.path;
      EXPECT_TRUE(o.desc.area.has_value()) << c.path;
      EXPECT_TRUE(o.desc.create_time.has_value()) << c.path;
      EXPECT_TRUE(o.body.has_value()) << c.path;
      EXPECT_FALSE(o.signs.desc_signs().has_value()) << c.path;
      EXPECT_FALSE(o.signs.body_signs().has_value()) << c.path;
    };
    if (const auto* d = obj->first.get_if<objects::Device>()) check(*d);
    if (const auto* p = obj->first.get_if<objects::People>()) check(*p);
  }
  EXPECT_EQ(ids.size(), 5u);
}

class InstallerExtract : public testing::Test {
 protected:
  const fs::path& root() const { return tmp_.path(); }
  TempDir tmp_;
};

TEST_F(InstallerExtract, WritesTheSetAndKeepsExistingFilesUnlessOverwrite) {
  const InstallSettings keep{InstallTarget::Wemb, false};
  ASSERT_TRUE(hox_installer::asset::extract_all(root(), keep, ReleaseChannel::Beta));
  const auto first = snapshot(root());
  EXPECT_THAT(first, testing::SizeIs(7));
  EXPECT_EQ(first.at("etc/gateway/gateway.toml"), asset_text("wemb/gateway.toml"));
  EXPECT_EQ(first.at("etc/desc/quil_repo.desc"), asset_text("wemb/beta/quil_repo.desc"));
  EXPECT_EQ(first.at("etc/desc/pn.desc"), asset_text("wemb/beta/pn.desc"));
  EXPECT_EQ(fs::status(root() / "etc" / "desc").permissions() & fs::perms::all, fs::perms::owner_all);

  write_text(root() / "etc" / "gateway" / "gateway.toml", "mine");
  fs::remove(root() / "etc" / "acl" / "acl.toml");
  ScopedCapture cap;
  ASSERT_TRUE(hox_installer::asset::extract_all(root(), keep, ReleaseChannel::Beta));
  auto second = snapshot(root());
  EXPECT_EQ(second.at("etc/gateway/gateway.toml"), "mine");
  EXPECT_EQ(second.at("etc/acl/acl.toml"), first.at("etc/acl/acl.toml"));
  EXPECT_EQ(cap.capture().count("extract file success!", Level::Info), 1u);

  ASSERT_TRUE(hox_installer::asset::extract_all(root(), {InstallTarget::Wemb, true}, ReleaseChannel::Beta));
  EXPECT_EQ(snapshot(root()), first);
}

TEST_F(InstallerExtract, FailureOfARequiredFileStopsOfAnOptionalOneDoesNot) {
  // etc/gateway is a file: the gateway step cannot create its folder.
  write_text(root() / "etc" / "gateway", "in the way");
  ScopedCapture cap;
  auto r = hox_installer::asset::extract_all(root(), {InstallTarget::Default, false}, ReleaseChannel::Beta);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Unknown);
  EXPECT_THAT(r.error().msg(), testing::StartsWith("create dir error! dir="));
  EXPECT_EQ(cap.capture().count("extract gateway config file err", Level::Error), 1u);
  EXPECT_TRUE(fs::exists(root() / "etc" / "desc" / "quil_repo.desc"));
  EXPECT_FALSE(fs::exists(root() / "etc" / "app-manager"));

  // etc/debug.toml is a folder: replacing it fails, is logged, and the install goes on.
  TempDir other;
  fs::create_directories(other.path() / "etc" / "debug.toml" / "x");
  ScopedCapture cap2;
  auto r2 = hox_installer::asset::extract_all(other.path(), {InstallTarget::Default, true}, ReleaseChannel::Beta);
  ASSERT_TRUE(r2) << r2.error().to_string();
  EXPECT_EQ(cap2.capture().count("extract file error! file=" + (other.path() / "etc" / "debug.toml").string(), Level::Error),
            1u);
  EXPECT_TRUE(fs::exists(other.path() / "etc" / "desc" / "pn.desc"));
}

TEST(InstallerSystemConfig, TemplateAndValuesByTarget) {
  EXPECT_EQ(hox_installer::system_config_gen::kTemplate.size(), 209u);
  struct Case {
    InstallTarget target;
    const char* config_desc;
    const char* type;
  };
  const Case cases[] = {{InstallTarget::Default, "quil_repo", "named_data"},
                        {InstallTarget::Synology, "quil_repo", "named_data"},
                        {InstallTarget::Wemb, "quil_repo", "local"},
                        {InstallTarget::Solo, "local", "local"}};
  for (const auto& c : cases) {
    auto text = hox_installer::system_config_gen::render("/quil", c.target, "x86_64-unknown-linux-gnu");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, fmt::format("[device]\ntarget = \"x86_64-unknown-linux-gnu\"\nconfig_desc = \"{}\"\n"
                                 "#service_list_version = \"nightly\"\n#service_version = \"default\"\n#preview = false\n"
                                 "\n[[repository]]\ntype = \"{}\"\nlocal_store = \"/quil/repo_store\"\n",
                                 c.config_desc, c.type));
  }
}

TEST(InstallerSystemConfig, HostileRootStaysInsideTheValue) {
  if (!hox_installer::test::python_has_tomllib()) GTEST_SKIP() << "python3 tomllib not available";
  const std::string roots[] = {
      "/data/node",
      "/odd\"\nconfig_desc = \"injected",
      "C:\\quil\\x",
      "/root ${target} ${repo_store}",
      "/ünï/cøde",
      "/tab\there\x01",
  };
  for (const auto& r : roots) {
    auto text = hox_installer::system_config_gen::render(r, InstallTarget::Solo, "tgt");
    ASSERT_TRUE(text) << r;
    TempDir tmp;
    write_text(tmp.path() / "system-config.toml", *text);
    auto json = hox_installer::test::tomllib_load(tmp.path() / "system-config.toml");
    ASSERT_TRUE(json) << "tomllib refused:\n" << *text;
    const nlohmann::json want = {
        {"device", {{"target", "tgt"}, {"config_desc", "local"}}},
        {"repository", nlohmann::json::array({{{"type", "local"}, {"local_store", (fs::path(r) / "repo_store").string()}}})},
    };
    EXPECT_EQ(*json, want) << *text;
  }
  auto bad = hox_installer::system_config_gen::render("/bad\xff", InstallTarget::Solo, "tgt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::InvalidParam);
}

TEST(InstallerSystemConfig, ExistingFileKeptUnlessOverwrite) {
  TempDir tmp;
  const fs::path file = tmp.path() / "etc" / "hox-daemon" / "system-config.toml";
  ASSERT_TRUE(hox_installer::system_config_gen::generate(tmp.path(), {InstallTarget::Wemb, false}));
  const std::string written = read_text(file);
  EXPECT_THAT(written, testing::HasSubstr("type = \"local\""));
  write_text(file, "mine");
  {
    ScopedCapture cap;
    ASSERT_TRUE(hox_installer::system_config_gen::generate(tmp.path(), {InstallTarget::Wemb, false}));
    EXPECT_EQ(read_text(file), "mine");
    EXPECT_EQ(cap.capture().count(file.string() + " already exists! now will skip save.", Level::Warn), 1u);
  }
  {
    ScopedCapture cap;
    ASSERT_TRUE(hox_installer::system_config_gen::generate(tmp.path(), {InstallTarget::Wemb, true}));
    EXPECT_EQ(read_text(file), written);
    EXPECT_EQ(cap.capture().count(file.string() + " already exists! now will overwrite.", Level::Warn), 1u);
  }
  TempDir blocked;
  write_text(blocked.path() / "etc" / "hox-daemon", "file in the way");
  auto r = hox_installer::system_config_gen::generate(blocked.path(), {InstallTarget::Wemb, false});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg(), testing::StartsWith("create system-config etc dir failed! dir="));
}

}  // namespace

}  // namespace installer_assets_test
