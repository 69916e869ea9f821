/*
 * Sorts an address into a kind from its raw bytes and turns that kind into a verdict on dialling
 * it. The policy reads the local endpoints once, at construction, into two flags that
 * refuse_reason consults for loopback and link-local. filter puts each candidate through
 * refuse_reason before it applies the cap. The burst gate stands apart and keeps its last pass
 * time under a mutex.
 */
#include "quil_zav/tunnel/endpoint_policy.h"

#include "quil_base/log/log.h"
#include "quil_base/async/timer.h"

namespace quil_zav::tunnel {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::endpoint_policy";

}  // namespace

namespace tunnel_endpoint_policy {
namespace {
AddressKind v4_kind(const std::array<uint8_t, 4>& b) {
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return AddressKind::Unspecified;
  if (b[0] == 127) return AddressKind::Loopback;
  if (b[0] == 169 && b[1] == 254) return AddressKind::LinkLocal;
  // The mask keeps the top four bits, so first bytes 224 to 239 match; 240 stays 240 and goes on.
  if ((b[0] & 0xf0) == 224) return AddressKind::Multicast;
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return AddressKind::Broadcast;
  return AddressKind::Normal;
}
}  // namespace
}  // namespace tunnel_endpoint_policy

AddressKind address_kind(const quil_base::base::SocketAddr& addr) {
  const auto& ip = addr.ip();
  if (ip.is_v4()) {
    auto o = ip.v4_octets();
    return tunnel_endpoint_policy::v4_kind({o[0], o[1], o[2], o[3]});
  }
  const auto& b = ip.v6_octets();
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && b[i] == 0;
  // An IPv4-mapped address reaches the IPv4 address inside it.
  if (zero10 && b[10] == 0xff && b[11] == 0xff) return tunnel_endpoint_policy::v4_kind({b[12], b[13], b[14], b[15]});
  bool zero15 = zero10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (zero15 && b[15] == 0) return AddressKind::Unspecified;
  if (zero15 && b[15] == 1) return AddressKind::Loopback;
  // Only the top two bits of the second byte count: fe80 to febf match, while fec0 leaves 0xc0 and
  // is Normal.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressKind::LinkLocal;
  if (b[0] == 0xff) return AddressKind::Multicast;
  return AddressKind::Normal;
}

EndpointPolicy::EndpointPolicy(std::span<const Endpoint> locals, size_t max_per_call) : max_per_call_(max_per_call) {
  for (const auto& l : locals) {
    auto k = address_kind(l.addr());
    local_loopback_ = local_loopback_ || k == AddressKind::Loopback;
    local_link_local_ = local_link_local_ || k == AddressKind::LinkLocal;
  }
}

std::optional<std::string_view> EndpointPolicy::refuse_reason(const Endpoint& ep) const {
  if (ep.port() == 0) return "port 0";
  switch (address_kind(ep.addr())) {
    case AddressKind::Normal: return std::nullopt;
    case AddressKind::Unspecified: return "unspecified address";
    case AddressKind::Multicast: return "multicast address";
    case AddressKind::Broadcast: return "broadcast address";
    case AddressKind::Loopback:
      if (local_loopback_) return std::nullopt;
      return "loopback address";
    case AddressKind::LinkLocal:
      if (local_link_local_) return std::nullopt;
      return "link-local address";
  }
  // Reached only by a value outside the enumerators, which is refused rather than dialled.
  return "unknown address";
}

std::vector<Endpoint> EndpointPolicy::filter(std::span<const Endpoint> candidates) const {
  std::vector<Endpoint> out;
  for (const auto& ep : candidates) {
    if (auto why = refuse_reason(ep)) {
      QLOG_DEBUG("EndpointPolicy refused {} for {}", ep, *why);
      continue;
    }
    // Refused candidates use up no slot: with a cap of 2, one refused and three allowed endpoints
    // yield the first two allowed.
    if (out.size() >= max_per_call_) {
      QLOG_DEBUG("EndpointPolicy refused {} for more than {} endpoints", ep, max_per_call_);
      continue;
    }
    out.push_back(ep);
  }
  return out;
}

bool BurstGate::try_pass(std::chrono::nanoseconds interval) {
  auto now = quil_base::async::mono_now();
  std::lock_guard l(mu_);
  // A refused call leaves last_ alone, so retries don't prolong the wait: with a 10 s interval and
  // a pass at 0, a try at 9 fails and one at 10 passes.
  if (last_ && now - *last_ < interval) return false;
  last_ = now;
  return true;
}

}  // namespace quil_zav::tunnel
