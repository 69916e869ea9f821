#pragma once
// The tunnel contract: `EndpointPair` (a tunnel's identity), `TunnelState`, `ProxyType`,
// the `Tunnel` interface that UDP and TCP tunnels implement, the `DynamicTunnel` handle
// and the `TunnelOwner` interface through which a tunnel reports to its container.
//
// A tunnel guards its state with its own lock and reports to its owner only after
// releasing it; the container calls `state`, `local`, `remote`, `proxy` and `ptr_eq`
// under its own lock and everything else after releasing it (lock order: container
// before tunnel).
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/protocol/package.h"

namespace quil_zav::tunnel {

using quil_base::Result;
using quil_base::base::Endpoint;
using quil_base::objects::DeviceId;

// A local and a remote endpoint of one protocol and one IP version. Ordered by the
// local endpoint, then the remote one (each by protocol, then socket address): the
// iteration order of every table keyed by pairs.
class EndpointPair {
 public:
  // Panics when the endpoints differ in protocol or IP version: callers build pairs
  // from endpoints of one kind (a pair of a peer's endpoint goes through `make`).
  EndpointPair(Endpoint local, Endpoint remote);
  // InternalError with the assertion text when the endpoints differ in either.
  static Result<EndpointPair> make(Endpoint local, Endpoint remote);

  const Endpoint& local() const { return local_; }
  const Endpoint& remote() const { return remote_; }

  // "{L4udp127.0.0.1:1,L4udp127.0.0.1:2}"
  std::string to_string() const;

  friend bool operator==(const EndpointPair& a, const EndpointPair& b) {
    return a.local_ == b.local_ && a.remote_ == b.remote_;
  }
  friend std::weak_ordering operator<=>(const EndpointPair& a, const EndpointPair& b) {
    if (auto c = a.local_ <=> b.local_; c != 0) return c;
    return a.remote_ <=> b.remote_;
  }

 private:
  struct Checked {};
  EndpointPair(Endpoint local, Endpoint remote, Checked) : local_(std::move(local)), remote_(std::move(remote)) {}
  Endpoint local_;
  Endpoint remote_;
};

// The state of one tunnel as the interface reports it. `remote_timestamp` (node time of
// the remote device's body when the tunnel came up) is meaningful only when Active.
struct TunnelState {
  enum class Kind : uint8_t { Connecting, Active, Dead };
  Kind kind = Kind::Connecting;
  uint64_t remote_timestamp = 0;

  static TunnelState connecting() { return {Kind::Connecting, 0}; }
  static TunnelState active(uint64_t ts) { return {Kind::Active, ts}; }
  static TunnelState dead() { return {Kind::Dead, 0}; }
  bool is_connecting() const { return kind == Kind::Connecting; }
  bool is_active() const { return kind == Kind::Active; }
  bool is_dead() const { return kind == Kind::Dead; }

  // "Connecting", "Active(10)", "Dead".
  std::string to_string() const;
  friend bool operator==(const TunnelState& a, const TunnelState& b) {
    return a.kind == b.kind && (a.kind != Kind::Active || a.remote_timestamp == b.remote_timestamp);
  }
};

// Whether a tunnel runs through a proxy node: None, or Active / Passive through the PN
// with `pn`.
struct ProxyType {
  enum class Kind : uint8_t { None, Active, Passive };
  Kind kind = Kind::None;
  std::optional<DeviceId> pn{};

  static ProxyType none() { return {}; }
  static ProxyType active(const DeviceId& pn) { return {Kind::Active, pn}; }
  static ProxyType passive(const DeviceId& pn) { return {Kind::Passive, pn}; }
  bool is_none() const { return kind == Kind::None; }

  // "None", "Active(<id>)", "Passive(<id>)".
  std::string to_string() const;
  friend bool operator==(const ProxyType&, const ProxyType&) = default;
};

class Tunnel;
// The owned handle of a tunnel of either kind. Tunnels are shared objects: copying the
// handle never copies the tunnel, and the tunnel lives while any handle exists.
using DynamicTunnel = std::shared_ptr<Tunnel>;

// Implemented by `UdpTunnel` and `TcpTunnel`; usable from any thread. The downcast to the
// kind (the interface's `as_any`) is `clone_as<T>` below, over the handle.
class Tunnel {
 public:
  virtual ~Tunnel() = default;

  // The display form: names the kind and the endpoints; written into the container's logs.
  virtual std::string to_string() const = 0;

  // Local and remote endpoint of the pair; they never change.
  virtual const Endpoint& local() const = 0;
  virtual const Endpoint& remote() const = 0;
  virtual TunnelState state() const = 0;
  // A TCP tunnel always answers None.
  virtual ProxyType proxy() const = 0;
  // Boxed and encrypted under the remote's session key; refused unless active.
  virtual Result<void> send_package(protocol::DynamicPackage package) = 0;
  // The answer to a box that came in on this tunnel. As `send_package`, but a UDP tunnel
  // that is still connecting sends it under the key the remote last used on it, as it
  // answers a ping there: the remote learns of what it asked for (a stream this node no
  // longer has) on the path it came by, before this node has a tunnel of its own there.
  virtual Result<void> send_answer(protocol::DynamicPackage package) { return send_package(std::move(package)); }
  // Bytes the tunnel writes in front of raw data: 8 for UDP (the key mix hash), 2 for
  // TCP (the length).
  virtual size_t raw_data_header_len() const = 0;
  // `buf` begins with `raw_data_header_len()` bytes left free for the header; the
  // payload follows.
  virtual Result<void> send_raw_data(std::span<uint8_t> buf) = 0;
  // True when `other` refers to this very tunnel object.
  bool ptr_eq(const DynamicTunnel& other) const { return other.get() == this; }
  // Keepers come in pairs: the container keeps one on its default tunnel.
  virtual void retain_keeper() = 0;
  virtual void release_keeper() = 0;
  // Moves to Dead if still in `former` (Connecting, or Active with the same timestamp),
  // then reports the change to the owner.
  virtual void mark_dead(TunnelState former) = 0;
  // Dead at once, without a report to the owner.
  virtual void reset() = 0;
  // Largest package the tunnel carries: 1472 for UDP, 1460 for TCP.
  virtual size_t mtu() const = 0;

  EndpointPair pair() const { return EndpointPair(local(), remote()); }
};

// A new handle on the same tunnel.
inline DynamicTunnel clone_as_tunnel(const DynamicTunnel& t) { return t; }
// The tunnel as its own kind (`UdpTunnel`, `TcpTunnel`); nullptr when it is of the other
// kind (callers test the local endpoint's protocol first).
template <class T>
std::shared_ptr<T> clone_as(const DynamicTunnel& t) {
  return std::dynamic_pointer_cast<T>(t);
}
// The display form of a handle, "None" for an empty one.
inline std::string tunnel_text(const DynamicTunnel& t) { return t ? t->to_string() : std::string("None"); }

// Implemented by the tunnel container; every tunnel holds its owner weakly (the owner's
// table holds the tunnels) and upgrades it per report.
class TunnelOwner {
 public:
  virtual ~TunnelOwner() = default;
  // `now` is Active or Dead; a report of Connecting is refused (logged) without effect.
  virtual void sync_tunnel_state(const DynamicTunnel& tunnel, TunnelState former, TunnelState now) = 0;
  // A new owner handle of the same owner.
  virtual std::weak_ptr<TunnelOwner> clone_as_tunnel_owner() = 0;
};

}  // namespace quil_zav::tunnel

template <>
struct fmt::formatter<quil_zav::tunnel::EndpointPair> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_zav::tunnel::EndpointPair& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<quil_zav::tunnel::TunnelState> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_zav::tunnel::TunnelState& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
