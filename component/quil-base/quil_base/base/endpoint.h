#pragma once
// `Endpoint`: a device's network address as the system publishes it: an IP socket
// address tagged with the protocol reachable there and the area that tells how the
// address was obtained.
//
// Text form: area letter (L D W M), family digit (4 or 6), protocol ("tcp", "udp",
// "unk") and the socket address, with nothing between: L4udp192.168.1.2:8050,
// W6tcp[2001:db8::1]:8050.
//
// Binary form (7 bytes for IPv4, 19 for IPv6):
//   0      flags: 0x01 Default, 0x40 StaticWan or MappedWan, 0x02 Tcp, 0x04 Udp,
//          0x08 IPv4, 0x10 IPv6
//   1..2   port, u16 little-endian (the one little-endian port of the system)
//   3..    the 4 or 16 address bytes in network order
// Flow info and scope id are not written; MappedWan reads back as StaticWan.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quil_base/codec/raw.h"
#include "quil_base/codec/types.h"

namespace quil_base::base {

// An IP socket address: IPv4 (address, port) or IPv6 (address, port, flow info,
// scope id).
class SocketAddr {
 public:
  // 0.0.0.0 port 0.
  SocketAddr() = default;
  // Flow info and scope id are kept for IPv6 addresses only.
  SocketAddr(const codec::IpAddr& ip, uint16_t port, uint32_t flowinfo = 0, uint32_t scope_id = 0)
      : ip_(ip), port_(port), flowinfo_(ip.is_v6() ? flowinfo : 0), scope_id_(ip.is_v6() ? scope_id : 0) {}
  static SocketAddr v4(const codec::IpAddr::V4Bytes& ip, uint16_t port) { return SocketAddr(codec::IpAddr::v4(ip), port); }
  static SocketAddr v6(const codec::IpAddr::V6Bytes& ip, uint16_t port, uint32_t flowinfo = 0, uint32_t scope_id = 0) {
    return SocketAddr(codec::IpAddr::v6(ip), port, flowinfo, scope_id);
  }
  // The unspecified address of this family (0.0.0.0 or ::), port 0, flow info and scope id 0.
  SocketAddr unspecified_like() const { return is_ipv6() ? v6({}, 0) : v4({}, 0); }

  const codec::IpAddr& ip() const { return ip_; }
  bool is_ipv4() const { return ip_.is_v4(); }
  bool is_ipv6() const { return ip_.is_v6(); }
  // 4 or 16 bytes in network order.
  std::span<const uint8_t> ip_octets() const { return ip_.octets(); }
  uint16_t port() const { return port_; }
  void set_port(uint16_t p) { port_ = p; }
  uint32_t flowinfo() const { return flowinfo_; }
  uint32_t scope_id() const { return scope_id_; }
  // Ignored for IPv4 addresses, which have neither.
  void set_flowinfo(uint32_t v) { if (is_ipv6()) flowinfo_ = v; }
  void set_scope_id(uint32_t v) { if (is_ipv6()) scope_id_ = v; }

  // "1.2.3.4:80", "[2001:db8::1]:80", "[fe80::1%3]:80" (a scope id shows only when set).
  std::string to_string() const;
  // Reads the forms to_string writes; the scope id is optional, flow info is 0.
  static std::optional<SocketAddr> parse(std::string_view text);

  // Family, address, port, and for IPv6 flow info and scope id.
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  codec::IpAddr ip_;
  uint16_t port_ = 0;
  uint32_t flowinfo_ = 0;
  uint32_t scope_id_ = 0;
};

enum class EndpointArea : uint8_t { Lan = 0, Default = 1, StaticWan = 2, MappedWan = 3 };
enum class EndpointProtocol : uint8_t { Unk = 0, Tcp = 1, Udp = 2 };

class Endpoint {
 public:
  static constexpr size_t kV4RawSize = 7;
  static constexpr size_t kV6RawSize = 19;

  // 0.0.0.0 port 0, area Lan, protocol Unk.
  Endpoint() = default;
  Endpoint(EndpointArea area, EndpointProtocol protocol, const SocketAddr& addr)
      : addr_(addr), area_(area), protocol_(protocol) {}

  // Area Lan.
  static Endpoint from_protocol_addr(EndpointProtocol protocol, const SocketAddr& addr) {
    return Endpoint(EndpointArea::Lan, protocol, addr);
  }
  // Area Lan; an IPv6 address gets flow info 0 and scope id 0.
  static Endpoint from_protocol_addr(EndpointProtocol protocol, const codec::IpAddr& ip, uint16_t port) {
    return Endpoint(EndpointArea::Lan, protocol, SocketAddr(ip, port));
  }
  // The unspecified address of the given endpoint's family, port 0, area Lan.
  static Endpoint default_tcp(const Endpoint& ep) { return default_with(ep, EndpointProtocol::Tcp); }
  static Endpoint default_udp(const Endpoint& ep) { return default_with(ep, EndpointProtocol::Udp); }
  static Endpoint default_like(const Endpoint& ep) { return default_with(ep, ep.protocol_); }

  // Parses the text form; every failure is InvalidInput "invalid endpoint string".
  static Result<Endpoint> from_str(std::string_view text);

  EndpointProtocol protocol() const { return protocol_; }
  void set_protocol(EndpointProtocol p) { protocol_ = p; }
  EndpointArea area() const { return area_; }
  void set_area(EndpointArea a) { area_ = a; }
  const SocketAddr& addr() const { return addr_; }
  SocketAddr& mut_addr() { return addr_; }
  uint16_t port() const { return addr_.port(); }
  void set_port(uint16_t p) { addr_.set_port(p); }

  bool is_tcp() const { return protocol_ == EndpointProtocol::Tcp; }
  bool is_udp() const { return protocol_ == EndpointProtocol::Udp; }
  bool is_default_area() const { return area_ == EndpointArea::Default; }
  // StaticWan or MappedWan.
  bool is_static_wan() const { return uint8_t(area_) > 1; }
  bool is_mapped_wan() const { return area_ == EndpointArea::MappedWan; }
  bool is_same_ip_version(const Endpoint& o) const { return addr_.is_ipv6() == o.addr_.is_ipv6(); }
  // The socket addresses are equal once both ports are 0 (flow info and scope id
  // still count); area and protocol are ignored.
  bool is_same_ip_addr(const Endpoint& o) const;

  // The text form; the diagnostic form is the same text.
  std::string to_string() const;
  std::string debug_string() const { return to_string(); }

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const {
    return addr_.is_ipv6() ? kV6RawSize : kV4RawSize;
  }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<Endpoint>> raw_decode(codec::Input buf);

  // Same protocol and same socket address; the area is not compared.
  friend bool operator==(const Endpoint& a, const Endpoint& b) {
    return a.protocol_ == b.protocol_ && a.addr_ == b.addr_;
  }
  // Protocol, then address (every IPv4 before every IPv6; each by its bytes as a
  // big-endian number), then port, then flow info and scope id so that ordering agrees
  // with equality. The area takes no part.
  friend std::weak_ordering operator<=>(const Endpoint& a, const Endpoint& b);

 private:
  static Endpoint default_with(const Endpoint& ep, EndpointProtocol p) {
    return Endpoint(EndpointArea::Lan, p, ep.addr_.unspecified_like());
  }

  SocketAddr addr_;
  EndpointArea area_ = EndpointArea::Lan;
  EndpointProtocol protocol_ = EndpointProtocol::Unk;
};

}  // namespace quil_base::base

// Prints the display form.
template <>
struct fmt::formatter<quil_base::base::Endpoint> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_base::base::Endpoint& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
