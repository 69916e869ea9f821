#pragma once
// The node daemon's environment as the installer loads it: system-config.toml, the
// device configuration from its source, and the package repository list.
#include "quil_base/base/error.h"

namespace hox_daemon::config {
struct DaemonPaths;
class DeviceConfigManager;
}  // namespace hox_daemon::config
namespace hox_daemon::repo {
class RepoManager;
}

namespace hox_installer::daemon_env {

// Connects the daemon's library to what the installer links above it: the bind
// controller answers whether the node is bound, and `named_data` repository entries
// get the named-data client. Once per process; init_daemon_env and the daemon's
// service initialisation call it.
void connect_daemon();

// Loads the daemon environment (connect_daemon first); with `fetch_device_config` the device configuration is
// fetched from its source and written when it changed.
quil_base::Result<void> init_daemon_env(bool fetch_device_config);

// The same steps on the given paths, repository manager and configuration manager
// (the process-wide ones in init_daemon_env).
quil_base::Result<void> init_daemon_env_with(const hox_daemon::config::DaemonPaths& paths,
                                             hox_daemon::repo::RepoManager& repos,
                                             hox_daemon::config::DeviceConfigManager& manager,
                                             bool fetch_device_config);

}  // namespace hox_installer::daemon_env
