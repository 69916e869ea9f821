#pragma once
// The tunnel and datagram groups of the stack configuration, in record order. Every
// tunnel container keeps a copy of the tunnel group taken when it was created; its
// tunnels and builders read their time-outs and limits from that copy. The datagram
// manager takes the datagram group whole.
#include <chrono>
#include <cstdint>
#include <utility>

#include "quil_base/base/error.h"

namespace quil_zav::tunnel {

using std::chrono::milliseconds;

struct TunnelConfig {
  // Opening the TCP connection of a TCP tunnel (also the TCP stream builders' limit).
  milliseconds tcp_connect_timeout{5000};
  // On a new TCP connection: sending the first box and reading the answer.
  milliseconds tcp_confirm_timeout{5000};
  // Sleep of a TCP tunnel's retain task before it connects.
  milliseconds retain_delay{5000};
  // Carried unchanged for its reader.
  milliseconds duration_d{5000};
  // TCP ping loop: sleep between passes and the idle time before a PingTunnel.
  milliseconds tcp_ping_interval{30000};
  // TCP ping loop: idle time after which the tunnel is dead.
  milliseconds tcp_ping_timeout{60000};
  // Longest wait of the TCP send loop for a queued item before it drains the raw ring.
  milliseconds flush_interval{10};
  // Capacity of a TCP tunnel's package queue.
  uint64_t tcp_queue_len = 100;
  // Capacity of a TCP tunnel's raw-data ring, in blocks of 1472 bytes.
  uint64_t tcp_ring_blocks = 1000;
  // While a UDP tunnel a builder activates is connecting, its first box is resent this often.
  milliseconds first_box_resend_interval{200};
  // A UDP tunnel still connecting this long after creation is marked dead.
  milliseconds udp_connect_timeout{5000};
  // Keep-alive of a kept UDP tunnel: period, and the idle time before a PingTunnel.
  milliseconds udp_ping_interval{30000};
  // A UDP tunnel that heard nothing for this long is marked dead by its keep-alive.
  milliseconds udp_ping_timeout{180000};
  // A container held by nobody but the manager goes this long after it was found so.
  milliseconds idle_recycle_delay{60000};
  // Traffic through such a container moves its removal: it goes once it has carried
  // nothing for the whole delay. Off: it goes on the first pass past the delay from the
  // moment it was found unheld, whatever it carried since.
  bool recycle_follows_use = true;
  // The tunnel builder's wait for its call through the nearest SN.
  milliseconds sn_call_wait{2000};
  // The build timeout: a connecting container not active within it goes Dead.
  milliseconds container_timer_interval{5000};

  // Safety limits on endpoints that peers name (reverse-connect requests): at most this
  // many are dialled per request, and at most one such burst per remote per build
  // timeout.
  uint64_t max_reverse_endpoints = 4;
  // Safety limits on what the node sends to addresses not yet proven (path-check pings,
  // answers to pings from there; see address_budget.h): each such address is sent no
  // more bytes than it sent, and all of them together at most `unproven_send_rate`
  // bytes a second after a burst of `unproven_send_burst` bytes. The credit of at most
  // `unproven_addresses` addresses is kept.
  uint64_t unproven_send_burst = 8192;
  uint64_t unproven_send_rate = 2048;
  uint64_t unproven_addresses = 1024;

  // The error names the first bad field.
  quil_base::Result<void> validate() const;
};

struct DatagramConfig {
  // Datagram manager setting, carried unchanged.
  milliseconds duration_a{1000};
  // Draws of a random vport for a bind to vport 0 before the bind fails.
  uint64_t random_vport_tries = 5;
  // Datagram manager setting, carried unchanged.
  uint64_t count_b = 16;
  // Period of each datagram tunnel's fragment-cleaning task, whole seconds.
  uint64_t fragment_clean_secs = 10;
  // Most fragment bytes one datagram tunnel buffers for reassembly.
  uint64_t fragment_cache_limit = 104857600;
  // A partly received datagram expires this long after its first fragment (microseconds).
  uint64_t fragment_expire_us = 30000000;
  // Random vports are drawn from low (included) to high (excluded).
  std::pair<uint16_t, uint16_t> random_vport_range{32767, 65535};

  quil_base::Result<void> validate() const;
};

}  // namespace quil_zav::tunnel
