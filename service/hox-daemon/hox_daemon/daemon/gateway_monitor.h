#pragma once
// The daemon's gateway monitor, as far as service supervision reads it: one flag that
// nothing in this system sets, so it reads false.
#include <mutex>

namespace hox_daemon::daemon {

class GatewayMonitor {
 public:
  // The process-wide monitor, created once on first use.
  static GatewayMonitor& instance();
  bool get_flag() const;

 private:
  GatewayMonitor() = default;
  struct State {
    bool flag = false;
  };
  mutable std::mutex mu_;
  State state_;
};

}  // namespace hox_daemon::daemon
