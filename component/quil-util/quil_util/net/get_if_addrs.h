#pragma once
// The host's usable interface addresses: one `Interface` record per address of every
// adapter that is up and is neither a loopback nor a tunnel, without Docker and VMware
// adapters and without loopback, link-local, broadcast, documentation and unspecified
// IPv4 addresses. The adapters come from the platform enumeration
// (quil_platform::net_if::adapters, which tests replace).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/codec/types.h"
#include "quil_platform/platform.h"

namespace quil_util::net {

using quil_base::codec::IpAddr;
// Address bytes in network order.
using Ipv4Addr = IpAddr::V4Bytes;
using Ipv6Addr = IpAddr::V6Bytes;

std::string ipv4_to_string(const Ipv4Addr& ip);  // "192.168.1.2"
std::string ipv6_to_string(const Ipv6Addr& ip);  // "2001:db8::1"

// IPv4 address classes, on the octets a.b.c.d.
bool is_loopback_v4(const Ipv4Addr& ip);       // 127.x.x.x
bool is_link_local_v4(const Ipv4Addr& ip);     // 169.254.x.x
bool is_broadcast_v4(const Ipv4Addr& ip);      // 255.255.255.255
bool is_documentation_v4(const Ipv4Addr& ip);  // 192.0.2.x, 198.51.100.x, 203.0.113.x
bool is_unspecified_v4(const Ipv4Addr& ip);    // 0.0.0.0
bool is_private_v4(const Ipv4Addr& ip);        // 10/8, 172.16/12, 192.168/16

struct Ifv4Addr {
  Ipv4Addr ip{};
  Ipv4Addr netmask{};
  std::optional<Ipv4Addr> broadcast;
  friend bool operator==(const Ifv4Addr&, const Ifv4Addr&) = default;
};

struct Ifv6Addr {
  Ipv6Addr ip{};
  Ipv6Addr netmask{};
  std::optional<Ipv6Addr> broadcast;  // always absent
  friend bool operator==(const Ifv6Addr&, const Ifv6Addr&) = default;
};

using IfAddr = std::variant<Ifv4Addr, Ifv6Addr>;

// One usable address of one adapter.
struct Interface {
  std::string name;
  IfAddr addr;
  std::string description;
  uint32_t ifa_flags = 0;
  // The IPv6 address's scope id; 0 for IPv4.
  uint32_t scope_id = 0;

  bool is_ipv4() const { return std::holds_alternative<Ifv4Addr>(addr); }
  IpAddr ip() const;
  // Interface { name: "eth0", addr: V4(Ifv4Addr { ip: 192.168.1.2, netmask: 255.255.255.0,
  // broadcast: Some(192.168.1.255) }), description: "virtio_net", ifa_flags: 69699, scope_id: 0 }
  std::string debug_string() const;
  friend bool operator==(const Interface&, const Interface&) = default;
};

// One enumeration of the adapters, filtered as above; an enumeration failure is the
// system's error.
quil_platform::PResult<std::vector<Interface>> get_if_addrs();

// The ip of every record of get_if_addrs, in order, both families.
quil_base::Result<std::vector<IpAddr>> get_all_ips();

// An I/O error as its display text: "Permission denied (os error 13)".
std::string io_error_text(const std::error_code& ec);

}  // namespace quil_util::net
