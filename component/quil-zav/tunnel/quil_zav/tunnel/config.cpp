/*
 * Checks the tunnel and datagram settings and reports the first one out of range as InvalidParam,
 * with the field's dotted name in front. The values are only read: nothing is clamped or replaced.
 */
#include "quil_zav/tunnel/config.h"

#include <string>

namespace quil_zav::tunnel {
namespace tunnel_config {
namespace {
quil_base::Result<void> bad(const char* field, const char* why) {
  return quil_base::err(quil_base::ErrorCode::InvalidParam, std::string(field) + " " + why);
}
}  // namespace
}  // namespace tunnel_config

quil_base::Result<void> TunnelConfig::validate() const {
  // The order of the rows decides which field is named when several are bad.
  const std::pair<const char*, milliseconds> positive[] = {
      {"tunnel.tcp_connect_timeout", tcp_connect_timeout},
      {"tunnel.tcp_confirm_timeout", tcp_confirm_timeout},
      {"tunnel.tcp_ping_interval", tcp_ping_interval},
      {"tunnel.tcp_ping_timeout", tcp_ping_timeout},
      {"tunnel.flush_interval", flush_interval},
      {"tunnel.first_box_resend_interval", first_box_resend_interval},
      {"tunnel.udp_connect_timeout", udp_connect_timeout},
      {"tunnel.udp_ping_interval", udp_ping_interval},
      {"tunnel.udp_ping_timeout", udp_ping_timeout},
      {"tunnel.container_timer_interval", container_timer_interval},
  };
  for (const auto& [name, d] : positive)
    if (d.count() <= 0) return tunnel_config::bad(name, "must be above 0");
  if (tcp_queue_len == 0) return tunnel_config::bad("tunnel.tcp_queue_len", "must be above 0");
  if (tcp_ring_blocks == 0) return tunnel_config::bad("tunnel.tcp_ring_blocks", "must be above 0");
  // Zero is accepted for these three delays, unlike the durations above: 0 ms passes and -1 ms
  // fails.
  if (retain_delay.count() < 0) return tunnel_config::bad("tunnel.retain_delay", "must not be negative");
  if (idle_recycle_delay.count() < 0) return tunnel_config::bad("tunnel.idle_recycle_delay", "must not be negative");
  if (sn_call_wait.count() < 0) return tunnel_config::bad("tunnel.sn_call_wait", "must not be negative");
  // One datagram at least, or no path-check ping could ever leave.
  if (unproven_send_burst < 1472) return tunnel_config::bad("tunnel.unproven_send_burst", "must be at least 1472");
  // At rate 0 the bucket would never refill, and once the burst was spent each later send to an
  // unproven address would be refused.
  if (unproven_send_rate == 0) return tunnel_config::bad("tunnel.unproven_send_rate", "must be above 0");
  // A budget that keeps no addresses credits none, so it could cover no send.
  if (unproven_addresses == 0) return tunnel_config::bad("tunnel.unproven_addresses", "must be above 0");
  return {};
}

quil_base::Result<void> DatagramConfig::validate() const {
  // The high end is excluded, so equal ends leave nothing to draw: 5000 to 5000 fails, while 5000
  // to 5001 leaves just 5000.
  if (random_vport_range.first >= random_vport_range.second)
    return tunnel_config::bad("datagram.random_vport_range", "low must be below high");
  if (random_vport_tries == 0) return tunnel_config::bad("datagram.random_vport_tries", "must be above 0");
  if (fragment_clean_secs == 0) return tunnel_config::bad("datagram.fragment_clean_secs", "must be above 0");
  return {};
}

}  // namespace quil_zav::tunnel
