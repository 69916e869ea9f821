#include "quil_util/net/get_if_addrs.h"

#include <cstring>

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_platform/net_if.h"

namespace quil_util::net {
namespace {

constexpr std::string_view kLogTarget = "quil_util::net::get_if_addrs::getifaddrs_windows";

}  // namespace

namespace ni = quil_platform::net_if;
namespace dt = quil_base::base;

namespace net_get_if_addrs {
namespace {
// The enumeration's log target, as filters and log readers know it.

Ipv4Addr first4(const std::array<uint8_t, 16>& a) { return {a[0], a[1], a[2], a[3]}; }

std::string opt_debug(const std::optional<std::string>& s) { return s ? dt::some(*s) : std::string(dt::kNone); }
}  // namespace
}  // namespace net_get_if_addrs

std::string ipv4_to_string(const Ipv4Addr& ip) { return IpAddr::v4(ip).to_string(); }
std::string ipv6_to_string(const Ipv6Addr& ip) { return IpAddr::v6(ip).to_string(); }

bool is_loopback_v4(const Ipv4Addr& ip) { return ip[0] == 127; }
bool is_link_local_v4(const Ipv4Addr& ip) { return ip[0] == 169 && ip[1] == 254; }
bool is_broadcast_v4(const Ipv4Addr& ip) { return ip == Ipv4Addr{255, 255, 255, 255}; }
bool is_documentation_v4(const Ipv4Addr& ip) {
  return (ip[0] == 192 && ip[1] == 0 && ip[2] == 2) || (ip[0] == 198 && ip[1] == 51 && ip[2] == 100) ||
         (ip[0] == 203 && ip[1] == 0 && ip[2] == 113);
}
bool is_unspecified_v4(const Ipv4Addr& ip) { return ip == Ipv4Addr{0, 0, 0, 0}; }
bool is_private_v4(const Ipv4Addr& ip) {
  return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) || (ip[0] == 192 && ip[1] == 168);
}

IpAddr Interface::ip() const {
  if (auto* v4 = std::get_if<Ifv4Addr>(&addr)) return IpAddr::v4(v4->ip);
  return IpAddr::v6(std::get<Ifv6Addr>(addr).ip);
}

std::string Interface::debug_string() const {
  std::string a;
  if (auto* v4 = std::get_if<Ifv4Addr>(&addr)) {
    a = fmt::format("V4(Ifv4Addr {{ ip: {}, netmask: {}, broadcast: {} }})", ipv4_to_string(v4->ip),
                    ipv4_to_string(v4->netmask),
                    net_get_if_addrs::opt_debug(v4->broadcast ? std::optional(ipv4_to_string(*v4->broadcast)) : std::nullopt));
  } else {
    auto& v6 = std::get<Ifv6Addr>(addr);
    a = fmt::format("V6(Ifv6Addr {{ ip: {}, netmask: {}, broadcast: {} }})", ipv6_to_string(v6.ip),
                    ipv6_to_string(v6.netmask),
                    net_get_if_addrs::opt_debug(v6.broadcast ? std::optional(ipv6_to_string(*v6.broadcast)) : std::nullopt));
  }
  return fmt::format("Interface {{ name: {}, addr: {}, description: {}, ifa_flags: {}, scope_id: {} }}",
                     dt::debug_str(name), a, dt::debug_str(description), ifa_flags, scope_id);
}

std::string io_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

quil_platform::PResult<std::vector<Interface>> get_if_addrs() {
  auto adapters = ni::adapters();
  if (!adapters) return std::unexpected(adapters.error());
  std::vector<Interface> out;
  for (const auto& ad : *adapters) {
    if (!ad.is_oper_up() || ad.is_tunnel() || ad.is_loopback()) continue;
    for (const auto& a : ad.addresses) {
      if (ad.name.starts_with("docker")) {
        QLOG_INFO("will ignore as Docker Virtual Ethernet Adapter: {}", ad.name);
        continue;
      }
      if (ad.description.find("VMware") != std::string::npos) {
        QLOG_INFO("will ignore as VMware addr: {}", ad.description);
        continue;
      }
      Interface rec{.name = ad.name, .addr = {}, .description = ad.description, .ifa_flags = ad.flags};
      if (a.family == ni::IpFamily::V4) {
        Ifv4Addr v4;
        v4.ip = net_get_if_addrs::first4(a.ip);
        if (is_loopback_v4(v4.ip) || is_link_local_v4(v4.ip) || is_broadcast_v4(v4.ip) ||
            is_documentation_v4(v4.ip) || is_unspecified_v4(v4.ip)) {
          QLOG_INFO("will ignore ip addr: desc={}, addr={}", ad.description, ipv4_to_string(v4.ip));
          continue;
        }
        if (a.netmask) {
          v4.netmask = net_get_if_addrs::first4(*a.netmask);
          Ipv4Addr b;
          for (int i = 0; i < 4; ++i) b[i] = uint8_t(v4.ip[i] | uint8_t(~v4.netmask[i]));
          v4.broadcast = b;
        }
        rec.addr = v4;
      } else {
        Ifv6Addr v6;
        v6.ip = a.ip;
        if (a.netmask) v6.netmask = *a.netmask;
        rec.addr = v6;
        rec.scope_id = a.scope_id;
      }
      out.push_back(std::move(rec));
    }
  }
  return out;
}

quil_base::Result<std::vector<IpAddr>> get_all_ips() {
  auto list = get_if_addrs();
  if (!list) return std::unexpected(quil_base::Error::from_error_code(list.error()));
  std::vector<IpAddr> out;
  out.reserve(list->size());
  for (const auto& i : *list) out.push_back(i.ip());
  return out;
}

}  // namespace quil_util::net
