#pragma once
// `LiveConnect`: the connect that the builder in charge of a container has under way,
// as the container recognises its answer.
//
// A builder sends its SynTunnel (sequence S) under a session key K on every path it
// tries, and through the SN. The remote answers with a SynTunnel of its own or an
// AckTunnel that echoes S, under K, with no Exchange (it holds K already), from whatever
// endpoint it has: a second address of a multi-homed host, or a mapping of a NAT that
// depends on the destination, neither of which the builder dialled. Such a box is that
// connect's answer and brings the tunnel up from any endpoint, while the builder that
// sent S is in charge and connecting; no path check holds it (the remote's tunnel there
// is connecting too and answers no ping). Only K's holder can make it.
//
// What a stranger can do with it is bounded by the connect: a copy of the answer sent
// from an address of its own while the builder connects (or an older answer under K
// whose sequence the container's counter has reached again) can bring a tunnel up at
// that address then, and only then. The rule ends with the connect's answer over UDP:
// once it made a UDP tunnel active, a copy from another address goes through the path
// check like any box under a known key. A TCP tunnel that made the container active
// first (the remote connecting back to a listener of ours) does not end it: the
// remote's UDP tunnel is still connecting then and would answer no ping, so the path
// check would lose that path for good.
//
// A leaf lock of its own; it calls out to nothing.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quil_zav/protocol/package_box.h"
#include "quil_zav/tunnel/builder/action.h"

namespace quil_zav::tunnel {

class LiveConnect {
 public:
  // `builder` sent `first_box` (its SynTunnel's sequence, under the box's key). A
  // builder that sends several first boxes (one made again for its proxy attempts)
  // registers each; another builder's registration replaces the former one's.
  void expect(const std::shared_ptr<builder::TunnelBuilder>& builder, const protocol::PackageBox& first_box);
  // Whether `box` answers the connect of `in_charge` (the builder now in charge of the
  // container; whether it still connects is the caller's to ask): a SynTunnel or
  // AckTunnel in it echoes the registered sequence under a registered key.
  bool answers(const std::shared_ptr<builder::TunnelBuilder>& in_charge, const protocol::PackageBox& box) const;
  // The builder whose connect is registered, while it lives.
  std::shared_ptr<builder::TunnelBuilder> registered() const;

  // The sequence a box's SynTunnel or AckTunnel carries, if any.
  static std::optional<uint32_t> echoed_sequence(const protocol::PackageBox& box);

 private:
  mutable std::mutex mu_;
  std::weak_ptr<builder::TunnelBuilder> builder_;
  uint32_t sequence_ = 0;
  std::vector<protocol::SessionKey> keys_;
};

}  // namespace quil_zav::tunnel
