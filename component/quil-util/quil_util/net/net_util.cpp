#include "quil_util/net/net_util.h"

#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_util/net/get_if_addrs.h"

namespace quil_util::net {
namespace {

constexpr std::string_view kLogTarget = "quil_util::net::net_util";
using quil_base::ErrorCode;
using quil_base::base::SocketAddr;

}  // namespace

namespace net_net_util {
namespace {

bool is_invalid_for_hosts(const Ipv4Addr& ip) { return is_unspecified_v4(ip) || is_link_local_v4(ip); }

SystemHostsSlot& process_slot() {
  static SystemHostsSlot slot;
  return slot;
}

}  // namespace
}  // namespace net_net_util

quil_base::Result<SystemHostInfo> scan_system_hosts() {
  auto list = get_if_addrs();
  if (!list) {
    std::string msg = fmt::format("get_if_addrs error! err={}", io_error_text(list.error()));
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::Unknown, std::move(msg));
  }
  SystemHostInfo hosts;
  for (const auto& iface : *list) {
    QLOG_INFO("got iface={}", iface.debug_string());
    if (auto* v6 = std::get_if<Ifv6Addr>(&iface.addr)) {
      hosts.ip_v6.push_back(SocketAddr::v6(v6->ip, 0, 0, iface.scope_id));
      continue;
    }
    const auto& ip = std::get<Ifv4Addr>(iface.addr).ip;
    std::string text = ipv4_to_string(ip);
    QLOG_INFO("got ip: {} {}", text, iface.description);
    if (iface.description.find("VMware") != std::string::npos) {
      QLOG_INFO("will ignore as VMware addr: {}", text);
      continue;
    }
    if (iface.description.find("Hyper-V Virtual Ethernet Adapter") != std::string::npos) {
      QLOG_INFO("will ignore as Hyper-V Virtual Ethernet Adapter addr: {}", text);
      continue;
    }
    if (net_net_util::is_invalid_for_hosts(ip)) {
      QLOG_INFO("will ignore as invalid addr: {}", text);
      continue;
    }
    SocketAddr addr = SocketAddr::v4(ip, 0);
    hosts.ip_v4.push_back(addr);
    (is_private_v4(ip) ? hosts.private_ip_v4 : hosts.public_ip_v4).push_back(addr);
  }
  return hosts;
}

bool SystemHostsSlot::bind(SystemHostInfo hosts) {
  std::lock_guard lk(mu_);
  if (hosts_) {
    QLOG_ERROR("bind_system_hosts must be call only once or on startup before stack init!");
    return false;
  }
  hosts_ = std::move(hosts);
  return true;
}

quil_base::Result<SystemHostInfo> SystemHostsSlot::get() {
  {
    std::lock_guard lk(mu_);
    if (hosts_) return *hosts_;
  }
  // Scanned without the lock; when two threads both scan, the first bind wins and the
  // second is logged and dropped.
  QUIL_TRY(auto scanned, scan_system_hosts());
  bind(std::move(scanned));
  std::lock_guard lk(mu_);
  return *hosts_;
}

bool SystemHostsSlot::is_set() const {
  std::lock_guard lk(mu_);
  return hosts_.has_value();
}

void bind_system_hosts(SystemHostInfo hosts) { net_net_util::process_slot().bind(std::move(hosts)); }

quil_base::Result<SystemHostInfo> get_system_hosts() { return net_net_util::process_slot().get(); }

}  // namespace quil_util::net
