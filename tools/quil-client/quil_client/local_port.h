#pragma once
// The UDP port a client without endpoints of its own listens on: drawn at random, and
// drawn again when another socket already holds it on one of the addresses, so that a
// busy machine costs the client neither an address nor its whole stack.
#include <cstdint>
#include <functional>
#include <vector>

#include "quil_base/codec/types.h"

namespace quil_client {

// How many ports are drawn at most.
inline constexpr int kLocalPortDraws = 8;

// Whether a UDP socket binds `port` on every IPv4 address of `ips` now.
bool udp_port_free(const std::vector<quil_base::codec::IpAddr>& ips, uint16_t port);

// The first of up to `kLocalPortDraws` ports of `draw` that is free on every address of
// `ips`; the last one drawn when none is (the stack's bind then reports what holds it).
uint16_t draw_local_port(const std::vector<quil_base::codec::IpAddr>& ips, const std::function<uint16_t()>& draw);

}  // namespace quil_client
