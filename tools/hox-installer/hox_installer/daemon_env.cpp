#include "hox_installer/daemon_env.h"

#include "hox_installer/not_built.h"

namespace hox_installer::daemon_env {

quil_base::Result<void> init_daemon_env(bool fetch_device_config) {
  (void)fetch_device_config;
  return std::unexpected(not_built("hox_installer", "load daemon environment",
                                   "the node daemon's configuration loader (system-config.toml, device-config.toml, "
                                   "repository list)"));
}

}  // namespace hox_installer::daemon_env
