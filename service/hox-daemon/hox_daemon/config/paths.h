#pragma once
// The daemon's fixed places under the root folder.
#include <filesystem>

namespace hox_daemon::config {

struct DaemonPaths {
  std::filesystem::path root;
  std::filesystem::path system_config_file;  // {root}/etc/hox-daemon/system-config.toml
  std::filesystem::path device_config_file;  // {root}/etc/hox-daemon/device-config.toml
  std::filesystem::path services_dir;        // {root}/services
  std::filesystem::path repo_cache_dir;      // {root}/tmp/repo
  std::filesystem::path tmp_dir;             // {root}/tmp

  // The paths under `root`; creates {root}/tmp when missing (a failure is only logged).
  static DaemonPaths new_at(const std::filesystem::path& root);
  // The process-wide paths, built once from the bound root folder on first use.
  static const DaemonPaths& get();
};

}  // namespace hox_daemon::config
