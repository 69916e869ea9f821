/*
 * Probes a port by binding a short-lived UDP socket on each IPv4 address, redrawing after a failed
 * probe.
 */
#include "quil_client/local_port.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "quil_base/log/log.h"

namespace quil_client {

namespace {
constexpr std::string_view kLogTarget = "quil_client::named_data_client";
}

bool udp_port_free(const std::vector<quil_base::codec::IpAddr>& ips, uint16_t port) {
  asio::io_context io;
  for (const auto& ip : ips) {
    // With no IPv4 address in the list nothing is probed, so the first draw wins.
    if (!ip.is_v4()) continue;
    // Closed at the end of each pass, so a true result reserves nothing.
    asio::ip::udp::socket s(io);
    std::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4(ip.v4_octets()), port), ec);
    // Any open or bind error counts as taken, not only a port in use.
    if (ec) return false;
  }
  return true;
}

uint16_t draw_local_port(const std::vector<quil_base::codec::IpAddr>& ips, const std::function<uint16_t()>& draw) {
  uint16_t port = 0;
  for (int i = 0; i < kLocalPortDraws; ++i) {
    port = draw();
    if (udp_port_free(ips, port)) return port;
    QLOG_INFO("named data client port {} is taken, draw another", port);
  }
  return port;
}

}  // namespace quil_client
