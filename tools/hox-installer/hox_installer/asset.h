#pragma once
// The configuration assets of the install targets: the compiled-in table, looked up by
// target folder and release channel, and written under {root}/etc without touching
// files that already exist unless asked to.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "hox_installer/install_target.h"
#include "quil_base/base/channel.h"
#include "quil_base/base/error.h"

namespace hox_installer {

struct Asset {
  // The exact bytes of the entry with this relative path; "\" separators read as "/".
  static std::optional<std::span<const uint8_t>> get(std::string_view path);
  // Every entry's path, in ascending order.
  static std::vector<std::string_view> paths();
};

namespace asset {

// The content for `name` in the target's folder: folder/channel/name when the table has
// it, else folder/name. A name the table lacks is a fault of the table (panic).
std::span<const uint8_t> content_for(InstallTarget target, quil_base::base::ReleaseChannel channel,
                                     std::string_view name);

// Writes one asset to `file`. Without overwrite an existing file is kept untouched (and
// that is success). Parent folders are created ("create dir error! dir={}, err={}",
// Unknown); the file is replaced atomically ("extract file error! file={}, err={}",
// IoError). Both failures are logged.
quil_base::Result<void> extract_file(const InstallSettings& settings, const std::filesystem::path& file,
                                     std::string_view name,
                                     quil_base::base::ReleaseChannel channel = quil_base::base::channel::get_channel());

// The whole set under `root`, in order: etc/desc/quil_repo.desc, etc/gateway/gateway.toml,
// etc/app-manager/app-manager.toml, etc/desc/app_repo.desc (each failure logged and
// returned), then etc/debug.toml, etc/acl/acl.toml and etc/desc/pn.desc (failures only
// logged). The identity folder etc/desc is given mode 0700.
quil_base::Result<void> extract_all(const std::filesystem::path& root, const InstallSettings& settings,
                                    quil_base::base::ReleaseChannel channel = quil_base::base::channel::get_channel());

// {root}/etc/app-manager/app-manager.toml and {root}/etc/desc/app_repo.desc alone, for
// the application sync.
quil_base::Result<void> extract_app_manager_config(
    const std::filesystem::path& root, const InstallSettings& settings,
    quil_base::base::ReleaseChannel channel = quil_base::base::channel::get_channel());
quil_base::Result<void> extract_app_repo_desc(
    const std::filesystem::path& root, const InstallSettings& settings,
    quil_base::base::ReleaseChannel channel = quil_base::base::channel::get_channel());

}  // namespace asset
}  // namespace hox_installer
