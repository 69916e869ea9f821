#include "udp_link_support.h"

namespace tunnel_test {

std::optional<UdpLink> bring_up_udp(TestStack& from, TestStack& to) {
  UdpLink link{nullptr, from.container_for(to), std::nullopt};
  auto created =
      link.from_container->create_tunnel_as<quil_zav::tunnel::UdpTunnel>(from.udp_pair_to(to), ProxyType::none());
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
  link.tunnel->activate(first, std::chrono::milliseconds(200));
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
