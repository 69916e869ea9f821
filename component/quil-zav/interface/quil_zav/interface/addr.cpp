/*
 * Carries addresses between `SocketAddr` and the socket library, keeping an IPv6 scope id in both
 * directions, and picks the address to bind.
 */
#include "quil_zav/interface/addr.h"

namespace quil_zav::interface {

asio::ip::address to_asio_address(const quil_base::base::SocketAddr& addr) {
  if (addr.is_ipv4()) return asio::ip::address_v4(addr.ip().v4_octets());
  return asio::ip::address_v6(addr.ip().v6_octets(), addr.scope_id());
}

quil_base::base::SocketAddr from_asio(const asio::ip::address& addr, uint16_t port) {
  using quil_base::base::SocketAddr;
  if (addr.is_v4()) return SocketAddr::v4(addr.to_v4().to_bytes(), port);
  const auto v6 = addr.to_v6();
  return SocketAddr::v6(v6.to_bytes(), port, 0, uint32_t(v6.scope_id()));
}

quil_base::base::SocketAddr bind_address(const quil_base::base::Endpoint& local) {
  auto addr = local.addr();
  // The unspecified address gets the endpoint's port set on it, so only the IP is widened; an IPv4
  // endpoint outside area Default binds exactly its own address.
  if (addr.is_ipv6() || local.is_default_area()) {
    auto any = addr.unspecified_like();
    any.set_port(addr.port());
    return any;
  }
  return addr;
}

}  // namespace quil_zav::interface
