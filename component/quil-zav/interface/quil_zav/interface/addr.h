#pragma once
// Conversions between the system's endpoints and the socket library's.
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "quil_base/base/endpoint.h"

namespace quil_zav::interface {

asio::ip::address to_asio_address(const quil_base::base::SocketAddr& addr);
quil_base::base::SocketAddr from_asio(const asio::ip::address& addr, uint16_t port);

template <class Ep>
Ep to_asio_endpoint(const quil_base::base::SocketAddr& addr) {
  return Ep(to_asio_address(addr), addr.port());
}
// Area Lan, the given protocol.
template <class Ep>
quil_base::base::Endpoint from_asio_endpoint(const Ep& ep, quil_base::base::EndpointProtocol protocol) {
  return quil_base::base::Endpoint(quil_base::base::EndpointArea::Lan, protocol, from_asio(ep.address(), ep.port()));
}

// The address a local endpoint binds: the unspecified one of its family for IPv6 and
// for area Default, its own otherwise; the endpoint's port.
quil_base::base::SocketAddr bind_address(const quil_base::base::Endpoint& local);

}  // namespace quil_zav::interface
