#include "hox_daemon/service/service_manager.h"

#include <fmt/format.h>

#include "hox_daemon/config/paths.h"
#include "hox_daemon/service/local_package_manager.h"
#include "quil_base/log/log.h"
#include "quil_core/app/system.h"
#include "quil_debug/panic/panic.h"

namespace hox_daemon::service {
namespace fs = std::filesystem;
using config::ServiceConfig;
using config::ServiceState;
using quil_base::ErrorCode;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::service::service_manager";

}  // namespace

namespace service_service_manager {
namespace {
constexpr std::string_view kDaemonName = "hox-daemon";

std::string_view bool_text(bool v) { return v ? "true" : "false"; }
}  // namespace
}  // namespace service_service_manager

std::string_view service_mode_name(ServiceMode m) {
  switch (m) {
    case ServiceMode::Installer: return "installer";
    case ServiceMode::Daemon: return "daemon";
    case ServiceMode::Wemb: return "wemb";
    case ServiceMode::Runtime: return "runtime";
  }
  return "daemon";
}

void ServiceItem::sync_state() const {
  if (!service) quil_debug::panic("service item without a service");
  // Applying an enabled entry needs the system application id: its first use in the
  // process computes it (and logs it once).
  if (config.enable) (void)quil_core::app::system_dec_app_id();
  service->sync_target_state(config.enable ? config.target_state : ServiceState::Stop);
}

ServiceManager::ServiceManager(fs::path services_dir) : services_dir_(std::move(services_dir)) {}

std::shared_ptr<ServiceManager> ServiceManager::instance() {
  static std::shared_ptr<ServiceManager> manager = std::make_shared<ServiceManager>(config::DaemonPaths::get().services_dir);
  return manager;
}

ServiceMode ServiceManager::mode() { return *mode_.lock(); }

void ServiceManager::set_mode(ServiceMode m) {
  auto g = mode_.lock();
  if (*g != m) {
    QLOG_INFO("service mode changed: {} => {}", service_mode_name(*g), service_mode_name(m));
    *g = m;
  }
}

bool ServiceManager::enable_gc() { return *enable_gc_.lock(); }

void ServiceManager::set_enable_gc(bool v) {
  auto g = enable_gc_.lock();
  if (*g != v) {
    QLOG_INFO("service enable gc changed: {} => {}", service_service_manager::bool_text(*g), service_service_manager::bool_text(v));
    *g = v;
  }
}

quil_base::Result<void> ServiceManager::load(const std::vector<ServiceConfig>& list) {
  switch (mode()) {
    case ServiceMode::Daemon:
      return sync_service_list(list);
    case ServiceMode::Wemb: {
      std::vector<ServiceConfig> kept;
      for (const auto& c : list)
        if (c.name != "hox-daemon" && c.name != "chunk-manager" && c.name != "file-manager") kept.push_back(c);
      return sync_service_list(kept);
    }
    case ServiceMode::Installer: {
      for (const auto& c : list)
        if (c.name == service_service_manager::kDaemonName) return sync_service_list({c});
      std::string msg = "hox-daemon not found in device_config!";
      QLOG_ERROR("{}", msg);
      return quil_base::err(ErrorCode::NotFound, std::move(msg));
    }
    case ServiceMode::Runtime:
      break;
  }
  quil_debug::panic("service list loaded in runtime mode");
}

quil_base::Result<void> ServiceManager::sync_service_list(const std::vector<ServiceConfig>& list) {
  std::lock_guard sync(sync_lock_);
  std::vector<std::string> gone;
  {
    auto g = services_.lock();
    for (const auto& [name, item] : *g) {
      bool listed = false;
      for (const auto& c : list) listed = listed || c.name == name;
      if (!listed) gone.push_back(name);
    }
  }
  for (const auto& name : gone) remove_service(name);
  for (const auto& c : list) {
    auto r = get_service(c.name) ? change_service(c) : add_service(c);
    if (!r) return r;
  }
  QLOG_INFO("sync service list success!");
  return {};
}

std::optional<std::pair<ServiceConfig, std::shared_ptr<Service>>> ServiceManager::get_service(const std::string& name) {
  auto g = services_.lock();
  auto it = g->find(name);
  if (it == g->end()) return std::nullopt;
  return std::make_pair(it->second.config, it->second.service);
}

std::vector<std::string> ServiceManager::service_names() {
  auto g = services_.lock();
  std::vector<std::string> out;
  for (const auto& [name, item] : *g) out.push_back(name);
  return out;
}

quil_base::Result<std::shared_ptr<Service>> ServiceManager::load_service(const ServiceConfig& config) {
  // A name or fid that could lead out of the services folder is refused before any
  // folder is made from it.
  if (auto r = config.check_paths(); !r) {
    std::string msg = fmt::format("invalid service config! name={}, fid={}, err={}", config.name, config.fid, r.error().msg());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidParam, std::move(msg));
  }
  auto service = std::make_shared<Service>(config);
  fs::path dir = services_dir_ / config.name;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      std::string msg = fmt::format("create service dir error! dir={}, err={}", dir.string(), ec.message());
      QLOG_ERROR("{}", msg);
      return quil_base::err(ErrorCode::IoError, std::move(msg));
    }
  }
  service->bind_root(dir);
  QUIL_TRY_VOID(service->init());
  // A disabled entry is never started, not even for the moment before its item applies
  // `enable`.
  service->sync_target_state(config.enable ? config.target_state : ServiceState::Stop);
  if (enable_gc()) LocalPackageManager::start_delayed_gc(dir, service->fid());
  return service;
}

quil_base::Result<void> ServiceManager::add_service(const ServiceConfig& config) {
  QLOG_INFO("will add new service: {}, {}, {}", config.name, config.fid, config.version);
  auto service = load_service(config);
  if (!service) {
    QLOG_ERROR("create service failed! name={}, e={}", config.name, service.error().to_string());
    return std::unexpected(service.error());
  }
  ServiceItem item{*service, config};
  item.sync_state();
  auto g = services_.lock();
  if (!g->emplace(config.name, std::move(item)).second) quil_debug::panic("service added twice");
  return {};
}

quil_base::Result<void> ServiceManager::change_service(const ServiceConfig& config) {
  auto stored = get_service(config.name);
  if (!stored) quil_debug::panic("changed service not in the table");
  const ServiceConfig& old = stored->first;
  if (old.fid != config.fid) {
    QLOG_INFO("service package changed! name={}, old={}, new={}", config.name, old.fid, config.fid);
    QUIL_TRY_VOID(reload_service(config));
    update_service_config(config);
  } else if (old.enable != config.enable) {
    QLOG_INFO("service enable changed! name={}, old={}, new={}", config.name, service_service_manager::bool_text(old.enable), service_service_manager::bool_text(config.enable));
    update_service_config(config);
    sync_service_state(config.name);
  } else if (old.target_state != config.target_state) {
    QLOG_INFO("service target_state changed! name={}, old={}, new={}", config.name, old.target_state.to_string(),
              config.target_state.to_string());
    update_service_config(config);
    sync_service_state(config.name);
  } else {
    update_service_config(config);
  }
  return {};
}

quil_base::Result<void> ServiceManager::reload_service(const ServiceConfig& config) {
  auto service = load_service(config);
  if (!service) {
    QLOG_ERROR("create service failed! service={}, err={}", config.name, service.error().to_string());
    return std::unexpected(service.error());
  }
  if (!(*service)->check_package()) {
    std::string msg = fmt::format("service package check failed! service={}", config.name);
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidFormat, std::move(msg));
  }
  std::shared_ptr<Service> old;
  ServiceItem copy;
  {
    auto g = services_.lock();
    auto it = g->find(config.name);
    if (it == g->end()) quil_debug::panic("reloaded service not in the table");
    old = std::move(it->second.service);
    it->second.service = *service;
    copy = it->second;
  }
  // load_service has brought the new package's process to its target state already; the
  // old package's process is stopped only now, then the new service follows the stored
  // enable and target state.
  if (old) old->sync_target_state(ServiceState::Stop);
  copy.sync_state();
  return {};
}

void ServiceManager::remove_service(const std::string& name) {
  QLOG_INFO("will remove service: {}", name);
  ServiceItem item;
  {
    auto g = services_.lock();
    auto it = g->find(name);
    if (it == g->end()) quil_debug::panic("removed service not in the table");
    item = std::move(it->second);
    g->erase(it);
  }
  if (!item.service) quil_debug::panic("service item without a service");
  item.service->sync_target_state(ServiceState::Stop);
}

void ServiceManager::update_service_config(const ServiceConfig& config) {
  auto g = services_.lock();
  auto it = g->find(config.name);
  if (it == g->end()) quil_debug::panic("updated service not in the table");
  it->second.config = config;
}

void ServiceManager::sync_service_state(const std::string& name) {
  auto stored = get_service(name);
  if (!stored || !stored->second) quil_debug::panic("synced service not in the table");
  ServiceItem{stored->second, stored->first}.sync_state();
}

}  // namespace hox_daemon::service
