#pragma once
// A UDP tunnel between two test stacks brought up the way a builder does: a tunnel on
// the stacks' UDP pair, its first box sent and resent until the remote answers, and
// both containers Active over it. One helper for every suite that needs the link
// before its real subject (datagrams, stream builders, streams).
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "quil_zav/tunnel/udp.h"
#include "tunnel_support.h"

namespace tunnel_test {

// The active UDP tunnel `from` brought up to `to`, and both containers' guards (held
// for as long as the caller keeps the link).
struct UdpLink {
  std::shared_ptr<quil_zav::tunnel::UdpTunnel> tunnel;
  TunnelGuard from_container;
  std::optional<TunnelGuard> to_container;
};

// Brings `from`'s container for `to` up over UDP and waits (real time, `eventually`)
// until both sides' containers are Active. nullopt, with the test failed, when either
// side does not get there.
std::optional<UdpLink> bring_up_udp(TestStack& from, TestStack& to);

}  // namespace tunnel_test
