/*
 * Turns the start parameters into the addresses to listen on and the addresses to show. A given
 * host settles both lists at once; otherwise they are gathered from the system's host lists,
 * filtered by address family, stripped of repeats and given one common port. The remaining
 * functions print addresses and kinds for the log and convert an address to the form asio takes.
 */
#include "hox_control/interface.h"

#include <algorithm>

#include <fmt/format.h>

#include "quil_base/log/log.h"

namespace hox_control {
namespace {
constexpr std::string_view kLogTarget = "hox_control::interface";
}  // namespace

std::string ControlTcpHost::to_string() const {
  return fmt::format("{}({})", kind == Kind::Strict ? "Strict" : "Default", ip.to_string());
}

std::string_view addr_type_name(ControlAddrType t) {
  switch (t) {
    case ControlAddrType::V4: return "V4";
    case ControlAddrType::V6: return "V6";
    case ControlAddrType::All: return "All";
  }
  // Reached only by a value outside the enum, such as one cast from a number.
  return "All";
}

uint16_t default_port(uint8_t service_kind) {
  switch (service_kind) {
    case 0: return 1320;
    case 1: return 1321;
    case 2: return 0;
    default: return 1325;
  }
}

std::string addrs_debug(std::span<const SocketAddr> addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ", ";
    out += addrs[i].to_string();
  }
  return out + "]";
}

ListenPlan plan_addresses(const HoxControlParam& param, const HostSource& hosts_in) {
  const HostSource hosts = hosts_in ? hosts_in : HostSource([] { return quil_util::net::get_system_hosts(); });
  // An explicit port wins even when it is 0. Without one, service kind 1 gives 1321.
  const uint16_t port = param.tcp_port ? *param.tcp_port : default_port(param.service_kind);
  ListenPlan plan;
  if (param.tcp_host) {
    const SocketAddr shown(param.tcp_host->ip, port);
    plan.display = {shown};
    if (param.tcp_host->kind == ControlTcpHost::Kind::Default) {
      SocketAddr any = shown.unspecified_like();
      any.set_port(port);
      plan.listen = {any};
    } else {
      plan.listen = {shown};
    }
    return plan;
  }

  std::vector<SocketAddr> list;
  const SocketAddr loopback = SocketAddr::v4({127, 0, 0, 1}, 0);
  auto first = hosts();
  if (!first) {
    QLOG_ERROR("retrieve system hosts failed, now will use default: {}", first.error().to_string());
    list.push_back(loopback);
  } else {
    list = first->private_ip_v4;
    if (list.empty()) QLOG_ERROR("retrieve system hosts but private ipv4 addrs not found!, now will use default");
    // Loopback is added on success as on failure, so the list has at least one entry before the
    // family filter.
    list.push_back(loopback);
  }
  // Public and IPv6 addresses join only when a token is required; without one the plan holds just
  // the private IPv4 addresses and loopback. If this second query fails, what was gathered so far
  // still stands.
  if (param.require_access_token) {
    auto second = hosts();
    if (!second) {
      QLOG_ERROR("retrieve system hosts failed, now will use default: {}", second.error().to_string());
    } else {
      if (second->public_ip_v4.empty()) QLOG_ERROR("retrieve system hosts but public ipv4 addrs not found!");
      list.insert(list.end(), second->public_ip_v4.begin(), second->public_ip_v4.end());
      list.insert(list.end(), second->ip_v6.begin(), second->ip_v6.end());
    }
  }
  std::erase_if(list, [&](const SocketAddr& a) {
    return (param.addr_type == ControlAddrType::V4 && !a.is_ipv4()) ||
           (param.addr_type == ControlAddrType::V6 && !a.is_ipv6());
  });
  // The loopback address shows up among the public ones too on some hosts; one
  // listener per address.
  std::vector<SocketAddr> unique;
  // A linear search instead of sorting, because the order of first appearance has to survive: a,
  // b, a becomes a, b.
  for (const auto& a : list) {
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
  }
  QLOG_INFO("got hox control tcp addrs: type={}, {}", addr_type_name(param.addr_type), addrs_debug(unique));
  for (auto& a : unique) a.set_port(port);
  // Copied here before the move on the next line; swapping the two would leave the listen list
  // empty.
  plan.listen = unique;
  plan.display = std::move(unique);
  return plan;
}

asio::ip::tcp::endpoint to_endpoint(const SocketAddr& addr) {
  if (addr.is_ipv4()) {
    return {asio::ip::address_v4(addr.ip().v4_octets()), addr.port()};
  }
  // The scope id is carried over because a link-local IPv6 address is ambiguous without its
  // interface.
  asio::ip::address_v6 v6(addr.ip().v6_octets(), addr.scope_id());
  return {v6, addr.port()};
}

}  // namespace hox_control
