#pragma once
// `EndpointPolicy`: the one check every endpoint a peer names (SN answers,
// reverse-connect requests, proxy answers, device bodies) passes before it is dialled.
// A peer must not make this device dial its own loopback or link-local services, flood
// multicast or broadcast addresses, or dial nowhere (unspecified address, port 0).
//
// Refused: unspecified addresses, multicast, broadcast, port 0; loopback and link-local
// addresses unless one of the local endpoints is of that kind (a test stack on
// 127.0.0.1 talks to its peers there). IPv4-mapped IPv6 addresses are judged by their
// IPv4 address. At most `max_per_call` endpoints pass one call.
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quil_base/base/endpoint.h"

namespace quil_zav::tunnel {

using quil_base::base::Endpoint;

enum class AddressKind : uint8_t { Normal, Unspecified, Loopback, LinkLocal, Multicast, Broadcast };
AddressKind address_kind(const quil_base::base::SocketAddr& addr);

class EndpointPolicy {
 public:
  EndpointPolicy(std::span<const Endpoint> locals, size_t max_per_call);

  // Why `ep` may not be dialled ("port 0", "unspecified address", "loopback address",
  // "link-local address", "multicast address", "broadcast address"), or nothing.
  std::optional<std::string_view> refuse_reason(const Endpoint& ep) const;
  bool allowed(const Endpoint& ep) const { return !refuse_reason(ep).has_value(); }
  // The allowed endpoints in their order, at most `max_per_call` of them; each refused
  // one is logged at debug with its reason.
  std::vector<Endpoint> filter(std::span<const Endpoint> candidates) const;

 private:
  bool local_loopback_ = false;
  bool local_link_local_ = false;
  size_t max_per_call_;
};

// At most one burst per interval: the first `try_pass` passes, later ones only once the
// interval has passed since the last that passed (project clock). Thread-safe.
class BurstGate {
 public:
  bool try_pass(std::chrono::nanoseconds interval);

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_{};
};

}  // namespace quil_zav::tunnel
