#include "hox_installer/hox_daemon_init.h"

#include <fmt/format.h>

#include "hox_daemon/config/device_config_manager.h"
#include "hox_daemon/service/service_manager.h"
#include "hox_installer/daemon_env.h"
#include "quil_base/log/log.h"

namespace hox_installer::hox_daemon_init {
namespace {
constexpr std::string_view kLogTarget = "hox_installer::hox_daemon_init";
using hox_daemon::service::ServiceManager;
}  // namespace

quil_base::Result<void> init() {
  daemon_env::connect_daemon();
  auto manager = ServiceManager::instance();
  manager->set_mode(hox_daemon::service::ServiceMode::Installer);
  manager->set_enable_gc(false);
  auto& configs = hox_daemon::config::DeviceConfigManager::instance();
  auto list = configs.load_config();
  quil_base::Result<void> r = list ? manager->load(*list) : quil_base::Result<void>(std::unexpected(list.error()));
  // The daemon's package is installed: only now may the configuration name it.
  if (r) r = configs.commit_fetched_config();
  if (!r) {
    std::string msg = fmt::format("load device config failed! err={}", r.error().to_string());
    QLOG_ERROR("{}", msg);
    return quil_base::err(quil_base::ErrorCode::Unknown, std::move(msg));
  }
  return {};
}

quil_base::Result<void> start_daemon() {
  auto found = ServiceManager::instance()->get_service("hox-daemon");
  if (!found || !found->second) {
    std::string msg = "hox-daemon service not found!";
    QLOG_ERROR("{}", msg);
    return quil_base::err(quil_base::ErrorCode::Unknown, std::move(msg));
  }
  QLOG_INFO("init hox-daemon success! fid={}, version={}", found->first.fid, found->first.version);
  // A start that could not spawn the program leaves no daemon running: the install must
  // not end as if it did.
  if (auto started = found->second->start(); !started) {
    std::string msg = fmt::format("hox-daemon not started, no daemon is running! {}", started.error().msg());
    QLOG_ERROR("{}", msg);
    return quil_base::err(quil_base::ErrorCode::Unknown, std::move(msg));
  }
  return {};
}

}  // namespace hox_installer::hox_daemon_init
