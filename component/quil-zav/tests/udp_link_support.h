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
inline std::optional<UdpLink> bring_up_udp(TestStack& from, TestStack& to) {
  UdpLink link{nullptr, from.container_for(to), std::nullopt};
  auto created = link.from_container->create_tunnel_as<quil_zav::tunnel::UdpTunnel>(from.udp_pair_to(to),
                                                                                   ProxyType::none());
  if (!created) {
    ADD_FAILURE() << "udp tunnel not created: " << created.error().to_string();
    return std::nullopt;
  }
  link.tunnel = created->first;
  auto first = first_box(from, to);
  if (auto sent = link.tunnel->send_box(first); !sent) {
    ADD_FAILURE() << "first box not sent: " << sent.error().to_string();
    return std::nullopt;
  }
  link.tunnel->activate(first, 200ms);
  if (!eventually([&] { return link.from_container->state().is_active(); })) {
    ADD_FAILURE() << "udp tunnel not active on the dialling side: " << link.from_container->state().to_string();
    return std::nullopt;
  }
  if (!eventually([&] {
        link.to_container = to.manager->container_of(from.id());
        return link.to_container && (*link.to_container)->state().is_active();
      })) {
    ADD_FAILURE() << "udp tunnel not active on the answering side";
    return std::nullopt;
  }
  return link;
}

}  // namespace tunnel_test
