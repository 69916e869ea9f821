#include "hox_installer/daemon_env.h"

#include "hox_daemon/config/device_config_manager.h"
#include "hox_daemon/config/paths.h"
#include "hox_daemon/config_repo/meta_chain.h"
#include "hox_daemon/config/system_config.h"
#include "hox_daemon/repo/manager.h"
#include "hox_daemon/repo/named_data.h"
#include "hox_daemon/service/service.h"
#include "hox_control/controller.h"
#include "hox_daemon/util/async_util.h"

namespace hox_installer::daemon_env {

using hox_daemon::config::DeviceConfigManager;

namespace {
// The meta-chain source reads the descriptors that config_desc names from {root}/etc/desc.
// A fetched configuration is written only once the packages it names are in place
// (hox_daemon_init::init, RepoDownloader::sync).
hox_daemon::config::DeviceConfigManagerSettings installer_settings() {
  hox_daemon::config::DeviceConfigManagerSettings s;
  s.hold_fetched_until_installed = true;
  s.meta_repo_factory = hox_daemon::config_repo::meta_repo_factory(hox_daemon::config::DaemonPaths::get().root / "etc/desc");
  return s;
}
}  // namespace

void connect_daemon() {
  static const bool connected = [] {
    auto settings = *hox_daemon::service::service_settings();
    settings.is_bind = [] { return hox_control::HoxController::node_is_bound(); };
    hox_daemon::service::set_service_settings(std::move(settings));
    hox_daemon::repo::use_named_data_repos();
    return true;
  }();
  (void)connected;
}

quil_base::Result<void> init_daemon_env_with(const hox_daemon::config::DaemonPaths& paths,
                                             hox_daemon::repo::RepoManager& repos, DeviceConfigManager& manager,
                                             bool fetch_device_config) {
  QUIL_TRY_VOID(hox_daemon::config::SystemConfig::init(paths, repos));
  QUIL_TRY_VOID(manager.init());
  if (fetch_device_config) {
    QUIL_TRY_VOID(hox_daemon::util::block_on(manager.fetch_config()));
  }
  return {};
}

quil_base::Result<void> init_daemon_env(bool fetch_device_config) {
  connect_daemon();
  static const bool configured = [] {
    DeviceConfigManager::set_instance_settings(installer_settings());
    return true;
  }();
  (void)configured;
  return init_daemon_env_with(hox_daemon::config::DaemonPaths::get(), hox_daemon::repo::RepoManager::instance(),
                              DeviceConfigManager::instance(), fetch_device_config);
}

}  // namespace hox_installer::daemon_env
