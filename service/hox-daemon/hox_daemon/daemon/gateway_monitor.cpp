#include "hox_daemon/daemon/gateway_monitor.h"

namespace hox_daemon::daemon {

GatewayMonitor& GatewayMonitor::instance() {
  static GatewayMonitor monitor;
  return monitor;
}

bool GatewayMonitor::get_flag() const {
  std::lock_guard lock(mu_);
  return state_.flag;
}

}  // namespace hox_daemon::daemon
