#pragma once
// One side of a UDP test on loopback: an identity, its recording host and a started
// interface on 127.0.0.1 at a port of the system's choice.
#include <memory>
#include <string>

#include "iface_support.h"

namespace iface_test {

struct LoopbackSide {
  Identity id;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<quil_zav::interface::UdpInterface> iface;
  explicit LoopbackSide(Identity i);
  ~LoopbackSide() { iface->stop(); }
  LoopbackSide(const LoopbackSide&) = delete;
  LoopbackSide& operator=(const LoopbackSide&) = delete;
  Endpoint reach() const;
};

}  // namespace iface_test
