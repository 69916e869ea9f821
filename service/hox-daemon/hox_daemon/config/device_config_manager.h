#pragma once
// The owner of device-config.toml: the configuration source chosen from the system
// configuration's config_desc, the SHA-256 of the file on disk, the fetch that replaces
// the file when the source has something new, and the loading of the service list.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "hox_daemon/config/paths.h"
#include "hox_daemon/config/service_config.h"
#include "hox_daemon/config/system_config.h"
#include "hox_daemon/config_repo/http.h"
#include "hox_daemon/config_repo/repo.h"
#include "quil_base/crypto/hash.h"

namespace hox_daemon::config {

struct DeviceConfigManagerSettings {
  // The whole of one fetch from the source must finish within this time.
  std::chrono::milliseconds fetch_timeout{std::chrono::seconds(300)};
  // Builds the meta-chain source for "quil_repo" and "device" (checked once with the
  // given configuration). Without one those descriptors are refused.
  std::function<quil_base::Result<std::shared_ptr<config_repo::DeviceConfigRepo>>(std::shared_ptr<const SystemConfig>)>
      meta_repo_factory;
  config_repo::HttpRepoSettings http;
  // When set, a fetched configuration that changed is held, not written: load_config()
  // serves it and commit_fetched_config() writes it once the package it names is
  // installed, so that a package that is then refused leaves the stored configuration
  // naming the package still on disk.
  bool hold_fetched_until_installed = false;
};

class DeviceConfigManager {
 public:
  explicit DeviceConfigManager(DaemonPaths paths, DeviceConfigManagerSettings settings = {});
  DeviceConfigManager(const DeviceConfigManager&) = delete;
  DeviceConfigManager& operator=(const DeviceConfigManager&) = delete;

  // The process-wide manager on DaemonPaths::get().
  static DeviceConfigManager& instance();
  // Settings of the process-wide manager; call before its first use.
  static void set_instance_settings(DeviceConfigManagerSettings settings);

  // init_repo(), then records the hash of the file on disk. Needs a loaded SystemConfig.
  quil_base::Result<void> init();
  // Makes the selected source match the current config_desc; an unchanged text keeps
  // the existing source. A failure leaves the previous source selected.
  quil_base::Result<void> init_repo();
  // SHA-256 of the file, or nothing when it is missing or unreadable (logged).
  std::optional<quil_base::crypto::HashValue> file_hash() const;
  // The selected source; panics before a successful init_repo().
  std::shared_ptr<config_repo::DeviceConfigRepo> get_repo() const;
  // The selected source, or null before the first successful init_repo().
  std::shared_ptr<config_repo::DeviceConfigRepo> get_repo_if_any() const;
  // The service list of the file, or of the fetched configuration held back (see
  // hold_fetched_until_installed).
  quil_base::Result<std::vector<ServiceConfig>> load_config() const;

  // Fetches the text from the source within the time limit; when its hash differs from
  // the file's, checks it as a service list and replaces the file atomically (or holds
  // it, see hold_fetched_until_installed). True when the text changed. Runs on util::io().
  asio::awaitable<quil_base::Result<bool>> fetch_config();
  // Writes the fetched configuration held back, if any; nothing to do otherwise.
  quil_base::Result<void> commit_fetched_config();
  // Checks the text as a complete service list (every entry valid, at least one), then
  // writes it atomically (temporary file, fsync, rename); the old file stays when either
  // step fails.
  quil_base::Result<void> save_config(std::string_view text) const;

  std::optional<quil_base::crypto::HashValue> current_hash() const;
  const DaemonPaths& paths() const { return paths_; }

 private:
  // Fails (logged) when the text is not a service list, lists nothing, or holds entries
  // that the reader drops.
  quil_base::Result<void> check_config(std::string_view text) const;

  DaemonPaths paths_;
  DeviceConfigManagerSettings settings_;
  mutable std::mutex repo_mu_;
  std::optional<std::pair<std::string, std::shared_ptr<config_repo::DeviceConfigRepo>>> config_repo_;
  mutable std::mutex hash_mu_;
  std::optional<quil_base::crypto::HashValue> current_hash_;
  // A fetched configuration not yet written, with its hash.
  std::optional<std::pair<std::string, quil_base::crypto::HashValue>> held_;
};

}  // namespace hox_daemon::config
