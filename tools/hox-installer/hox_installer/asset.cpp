#include "hox_installer/asset.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "hox_installer/asset_table.h"
#include "hox_installer/paths.h"
#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_platform/fs.h"

namespace hox_installer {
namespace {

constexpr std::string_view kLogTarget = "hox_installer::asset";

}  // namespace

namespace fs = std::filesystem;
using quil_base::ErrorCode;
using quil_base::Result;

namespace installer_asset {
namespace {

std::span<const asset::detail::AssetEntry> entries() {
  return {asset::detail::kAssetEntries, asset::detail::kAssetEntryCount};
}

Result<void> create_desc_folder(const fs::path& root) {
  if (std::error_code ec = create_desc_dir(root)) {
    std::string msg = fmt::format("create dir error! dir={}, err={}", desc_dir(root).string(), sys_error_text(ec));
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::Unknown, std::move(msg));
  }
  return {};
}
}  // namespace
}  // namespace installer_asset

std::optional<std::span<const uint8_t>> Asset::get(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto all = installer_asset::entries();
  auto it = std::lower_bound(all.begin(), all.end(), key,
                             [](const asset::detail::AssetEntry& e, const std::string& k) { return e.path < k; });
  if (it == all.end() || it->path != key) return std::nullopt;
  return it->data;
}

std::vector<std::string_view> Asset::paths() {
  std::vector<std::string_view> out;
  for (const auto& e : installer_asset::entries()) out.push_back(e.path);
  return out;
}

namespace asset {

std::span<const uint8_t> content_for(InstallTarget target, quil_base::base::ReleaseChannel channel,
                                     std::string_view name) {
  const std::string_view folder = target.asset_folder();
  if (auto c = Asset::get(fmt::format("{}/{}/{}", folder, channel.to_string(), name))) return *c;
  if (auto c = Asset::get(fmt::format("{}/{}", folder, name))) return *c;
  quil_base::panic(fmt::format("asset not found in the table: {}/{}", folder, name));
}

Result<void> extract_file(const InstallSettings& settings, const fs::path& file, std::string_view name,
                          quil_base::base::ReleaseChannel channel) {
  std::error_code ec;
  if (!settings.overwrite && fs::exists(fs::symlink_status(file, ec))) return {};

  const fs::path dir = file.parent_path();
  ec.clear();
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    std::string msg = fmt::format("create dir error! dir={}, err={}", dir.string(), sys_error_text(ec));
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::Unknown, std::move(msg));
  }

  auto data = content_for(settings.target, channel, name);
  if (auto w = quil_platform::fs::write_file_atomic(file, data, kConfigFileMode); !w) {
    std::string msg = fmt::format("extract file error! file={}, err={}", file.string(), sys_error_text(w.error()));
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::IoError, std::move(msg));
  }
  QLOG_INFO("extract file success! file={}", file.string());
  return {};
}

Result<void> extract_all(const fs::path& root, const InstallSettings& settings,
                         quil_base::base::ReleaseChannel channel) {
  const fs::path etc = root / "etc";
  const fs::path desc = desc_dir(root);
  auto repo = installer_asset::create_desc_folder(root);
  if (repo) repo = extract_file(settings, desc / "quil_repo.desc", "quil_repo.desc", channel);
  if (auto& r = repo; !r) {
    QLOG_ERROR("extract quil repo file err {}", r.error().to_string());
    return r;
  }
  if (auto r = extract_file(settings, etc / "gateway" / "gateway.toml", "gateway.toml", channel); !r) {
    QLOG_ERROR("extract gateway config file err {}", r.error().to_string());
    return r;
  }
  if (auto r = extract_app_manager_config(root, settings, channel); !r) {
    QLOG_ERROR("extract app-manager config file err {}", r.error().to_string());
    return r;
  }
  if (auto r = extract_app_repo_desc(root, settings, channel); !r) {
    QLOG_ERROR("extract app repo file err {}", r.error().to_string());
    return r;
  }
  // The remaining files are not needed by the steps that follow; their failures were
  // logged by the writer and the install goes on.
  (void)extract_file(settings, etc / "debug.toml", "debug.toml", channel);
  (void)extract_file(settings, etc / "acl" / "acl.toml", "acl.toml", channel);
  (void)extract_file(settings, desc / "pn.desc", "pn.desc", channel);
  return {};
}

Result<void> extract_app_manager_config(const fs::path& root, const InstallSettings& settings,
                                        quil_base::base::ReleaseChannel channel) {
  return extract_file(settings, root / "etc" / "app-manager" / "app-manager.toml", "app-manager.toml", channel);
}

Result<void> extract_app_repo_desc(const fs::path& root, const InstallSettings& settings,
                                   quil_base::base::ReleaseChannel channel) {
  QUIL_TRY_VOID(installer_asset::create_desc_folder(root));
  return extract_file(settings, desc_dir(root) / "app_repo.desc", "app_repo.desc", channel);
}

}  // namespace asset
}  // namespace hox_installer
