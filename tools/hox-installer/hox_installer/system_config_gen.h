#pragma once
// {root}/etc/hox-daemon/system-config.toml: the node daemon's basic settings (build
// target, device-configuration source, package repository), filled in from a built-in
// template by install target.
#include <filesystem>
#include <string>
#include <string_view>

#include "hox_installer/install_target.h"
#include "quil_base/base/channel.h"
#include "quil_base/base/error.h"

namespace hox_installer::system_config_gen {

// Ten lines, each ending with a line feed.
inline constexpr std::string_view kTemplate =
    "[device]\n"
    "target = \"${target}\"\n"
    "config_desc = \"${config_repo}\"\n"
    "#service_list_version = \"nightly\"\n"
    "#service_version = \"default\"\n"
    "#preview = false\n"
    "\n"
    "[[repository]]\n"
    "type = \"${repo_type}\"\n"
    "local_store = \"${repo_store}\"\n";

// "local" for solo, "quil_repo" for the other targets.
std::string_view config_repo_for(InstallTarget target);
// "named_data" for default and synology, "local" for wemb and solo.
std::string_view repo_type_for(InstallTarget target);

// The file's text. The repository store path {root}/repo_store is written as a TOML
// basic string with TOML's escapes, so quotes, backslashes or line breaks in the root
// stay inside the value. A root that is not valid UTF-8 cannot be written into TOML:
// InvalidParam.
quil_base::Result<std::string> render(const std::filesystem::path& root, InstallTarget target,
                                      std::string_view build_target = quil_base::base::channel::get_target());

// Writes {root}/etc/hox-daemon/system-config.toml (atomically). An existing file is kept
// unless settings.overwrite is set; either way a warning names what happens.
quil_base::Result<void> generate(const std::filesystem::path& root, const InstallSettings& settings);

}  // namespace hox_installer::system_config_gen
