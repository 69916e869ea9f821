#pragma once
// The daemon's table of services, kept in line with the service list of
// device-config.toml: which entries apply in the current mode, new services, changed
// packages, enable and target state changes, and services that left the list.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hox_daemon/config/service_config.h"
#include "hox_daemon/service/service.h"
#include "quil_base/base/error.h"
#include "quil_debug/check/reentry_checked_mutex.h"

namespace hox_daemon::service {

enum class ServiceMode : uint8_t { Installer = 0, Daemon = 1, Wemb = 2, Runtime = 3 };
// "installer", "daemon", "wemb", "runtime"
std::string_view service_mode_name(ServiceMode m);

struct ServiceItem {
  std::shared_ptr<Service> service;
  config::ServiceConfig config;

  // Stop when disabled, else the configured target state.
  void sync_state() const;
};

class ServiceManager {
 public:
  explicit ServiceManager(std::filesystem::path services_dir);
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // The process-wide manager on DaemonPaths::get().services_dir.
  static std::shared_ptr<ServiceManager> instance();

  ServiceMode mode();
  void set_mode(ServiceMode m);
  bool enable_gc();
  void set_enable_gc(bool v);

  // Selects entries by mode and syncs the table with them. Installer mode takes the
  // first "hox-daemon" entry (NotFound without one).
  quil_base::Result<void> load(const std::vector<config::ServiceConfig>& list);
  quil_base::Result<void> sync_service_list(const std::vector<config::ServiceConfig>& list);
  std::optional<std::pair<config::ServiceConfig, std::shared_ptr<Service>>> get_service(const std::string& name);
  quil_base::Result<std::shared_ptr<Service>> load_service(const config::ServiceConfig& config);
  std::vector<std::string> service_names();

 private:
  quil_base::Result<void> add_service(const config::ServiceConfig& config);
  quil_base::Result<void> change_service(const config::ServiceConfig& config);
  quil_base::Result<void> reload_service(const config::ServiceConfig& config);
  void remove_service(const std::string& name);
  void update_service_config(const config::ServiceConfig& config);
  void sync_service_state(const std::string& name);

  std::filesystem::path services_dir_;
  std::mutex sync_lock_;
  quil_debug::check::ReentryCheckedMutex<ServiceMode> mode_{ServiceMode::Daemon};
  quil_debug::check::ReentryCheckedMutex<bool> enable_gc_{true};
  quil_debug::check::ReentryCheckedMutex<std::map<std::string, ServiceItem>> services_;
};

}  // namespace hox_daemon::service
