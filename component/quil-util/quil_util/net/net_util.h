#pragma once
// The host lists: the host's IPv4 addresses (all, private, public) and its IPv6
// addresses, as socket addresses with port 0. The process keeps one set of lists,
// computed on first use and never changed afterwards.
#include <mutex>
#include <optional>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"

namespace quil_util::net {

struct SystemHostInfo {
  // Every kept IPv4 address, in enumeration order.
  std::vector<quil_base::base::SocketAddr> ip_v4;
  std::vector<quil_base::base::SocketAddr> private_ip_v4;
  std::vector<quil_base::base::SocketAddr> public_ip_v4;
  // Every IPv6 address, flow info 0, with the address's scope id.
  std::vector<quil_base::base::SocketAddr> ip_v6;
  friend bool operator==(const SystemHostInfo&, const SystemHostInfo&) = default;
};

// One enumeration (get_if_addrs) sorted into the four lists; VMware and Hyper-V
// adapters' and invalid (0.0.0.0, 169.254.x.x) IPv4 addresses are left out.
// Enumeration failure: Unknown "get_if_addrs error! err=...".
quil_base::Result<SystemHostInfo> scan_system_hosts();

// A once-only slot for host lists. The process has one (below); tests make their own.
class SystemHostsSlot {
 public:
  // Stores the lists when the slot is unset; otherwise logs the repeated bind and
  // keeps the stored lists. Returns whether the lists were stored.
  bool bind(SystemHostInfo hosts);
  // A copy of the stored lists; when unset, scans and binds first. A failed scan is
  // returned and not kept, so a later call scans again.
  quil_base::Result<SystemHostInfo> get();
  bool is_set() const;

 private:
  mutable std::mutex mu_;
  std::optional<SystemHostInfo> hosts_;
};

// The process-wide lists.
void bind_system_hosts(SystemHostInfo hosts);
quil_base::Result<SystemHostInfo> get_system_hosts();

}  // namespace quil_util::net
