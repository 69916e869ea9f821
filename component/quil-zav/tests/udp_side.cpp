#include "udp_side.h"

namespace iface_test {
using zav_test::endpoint;

LoopbackSide::LoopbackSide(Identity i) : id(std::move(i)) {
  host = std::make_shared<FakeHost>(id);
  iface = quil_zav::interface::UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
  iface->start(host);
}

Endpoint LoopbackSide::reach() const { return endpoint("L4udp127.0.0.1:" + std::to_string(iface->bound_port())); }

}  // namespace iface_test
