#include "quil_zav/tunnel/tunnel.h"

#include "quil_base/base/panic.h"

namespace quil_zav::tunnel {
namespace tunnel_tunnel {
namespace {
constexpr std::string_view kVersionText = "assertion failed: ep_pair.0.is_same_ip_version(&ep_pair.1)";
constexpr std::string_view kProtocolText = "assertion failed: ep_pair.0.protocol() == ep_pair.1.protocol()";

std::optional<std::string_view> pair_fault(const Endpoint& local, const Endpoint& remote) {
  if (!local.is_same_ip_version(remote)) return kVersionText;
  if (local.protocol() != remote.protocol()) return kProtocolText;
  return std::nullopt;
}
}  // namespace
}  // namespace tunnel_tunnel

EndpointPair::EndpointPair(Endpoint local, Endpoint remote) {
  if (auto fault = tunnel_tunnel::pair_fault(local, remote)) quil_base::panic(*fault);
  local_ = std::move(local);
  remote_ = std::move(remote);
}

Result<EndpointPair> EndpointPair::make(Endpoint local, Endpoint remote) {
  if (auto fault = tunnel_tunnel::pair_fault(local, remote))
    return quil_base::err(quil_base::ErrorCode::InternalError, std::string(*fault));
  return EndpointPair(std::move(local), std::move(remote), Checked{});
}

// Appended piece by piece: g++ 12 misreads `"{" + a + ...` here as an overlapping copy
// (-Wrestrict) in optimised builds.
std::string EndpointPair::to_string() const {
  std::string s = "{";
  s += local_.to_string();
  s += ',';
  s += remote_.to_string();
  s += '}';
  return s;
}

std::string TunnelState::to_string() const {
  switch (kind) {
    case Kind::Connecting: return "Connecting";
    case Kind::Active: return "Active(" + std::to_string(remote_timestamp) + ")";
    case Kind::Dead: return "Dead";
  }
  return "Dead";
}

std::string ProxyType::to_string() const {
  switch (kind) {
    case Kind::None: return "None";
    case Kind::Active: return "Active(" + (pn ? pn->to_string() : std::string()) + ")";
    case Kind::Passive: return "Passive(" + (pn ? pn->to_string() : std::string()) + ")";
  }
  return "None";
}

}  // namespace quil_zav::tunnel
