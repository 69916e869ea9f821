#pragma once
// The node daemon's environment as the installer loads it: system-config.toml, the
// device configuration from its source, and the package repository list.
#include "quil_base/base/error.h"

namespace hox_installer::daemon_env {

// Loads the daemon environment; with `fetch_device_config` the device configuration is
// fetched from its source and written when it changed.
quil_base::Result<void> init_daemon_env(bool fetch_device_config);

}  // namespace hox_installer::daemon_env
