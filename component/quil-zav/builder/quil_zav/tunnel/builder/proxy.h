#pragma once
// `ProxyBuilder`: the proxy-node attempts of one build. For each PN it tries, a
// `SynProxyTunnel` sends the PN a SynProxy (naming the remote and carrying the mix part
// of the key this device shares with it) every first_box_resend_interval until
// udp_connect_timeout, and waits for the PN's AckProxy. An AckProxy with an endpoint
// makes a proxied UDP tunnel to that endpoint in the remote's container, started with the
// builder's first box; without an endpoint the attempt is Canceled. An attempt that got
// no answer in time resets the PN's keys, so the next attempt opens a new key.
//
// Locks: the action list's and each attempt's state lock are held only to test or
// change; never across a send, a sleep or a signature.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/tunnel.h"

namespace quil_zav::tunnel {
class TunnelContainer;
}

namespace quil_zav::tunnel::builder {

struct SynProxyInit {};
struct SynProxySending {
  std::shared_ptr<const PackageBox> first_box;
  TempSeq seq{};
};
struct SynProxyTunnelUp {};
struct SynProxyCanceled {
  Error error;
};
using SynProxyState = std::variant<SynProxyInit, SynProxySending, SynProxyTunnelUp, SynProxyCanceled>;
// "Init", "SynProxy", "SynTunnel", "Canceled".
std::string_view state_name(const SynProxyState& s);

// One proxy attempt through one PN.
class SynProxyTunnel : public std::enable_shared_from_this<SynProxyTunnel> {
 public:
  SynProxyTunnel(std::shared_ptr<TunnelContainer> container, std::shared_ptr<interface::UdpInterface> iface,
                 Endpoint proxy_endpoint, ProxyType proxy);

  // Under the state lock: not SynProxy -> ErrorState "tunnel's not syn proxy"; another
  // seq -> InvalidInput "sequence mismatch" (the attempt goes on: a stale answer must not
  // end a live one); no endpoint -> Canceled with the PN's code and InvalidInput "no
  // proxy endpoint"; an endpoint that is not UDP of the interface's IP version, or that
  // the endpoint policy refuses -> InvalidInput, the attempt goes on. Otherwise
  // SynTunnel, then the proxied tunnel is created and a new one started with the first
  // box.
  Result<void> on_ack_proxy(const protocol::AckProxy& ack);

  // The send loop: Init -> SynProxy, then `box` to the PN every `interval` while the
  // state stays SynProxy, at most `timeout`; a loop ended by the time-out resets the
  // PN's keys (the state stays SynProxy: a late answer still counts).
  asio::awaitable<void> syn_proxy_task(PackageBox box, std::shared_ptr<const PackageBox> first_box, TempSeq seq,
                                       std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout);

  SynProxyState state() const;
  const ProxyType& proxy() const { return proxy_; }
  const Endpoint& proxy_endpoint() const { return proxy_endpoint_; }
  // How many SynProxy boxes the loop sent.
  uint32_t sent_count() const { return sent_.load(); }
  // "SynProxyTunnel{tunnel:<container>, proxy:<proxy>}"
  std::string to_string() const;

 private:
  mutable std::shared_mutex mu_;
  SynProxyState state_{SynProxyInit{}};
  std::shared_ptr<TunnelContainer> container_;
  std::shared_ptr<interface::UdpInterface> interface_;
  Endpoint proxy_endpoint_;
  ProxyType proxy_;
  std::atomic<uint32_t> sent_{0};
  std::string display_;
};

class ProxyBuilder : public std::enable_shared_from_this<ProxyBuilder> {
 public:
  // `interface`: the first UDP interface of the stack with an IPv4 local endpoint that
  // knows its outer endpoint; none without such (then `syn_proxy` fails with "no local
  // interface": a PN relays between outer endpoints). The sequence is the first box's
  // SynTunnel's (InvalidInput without one).
  static Result<std::shared_ptr<ProxyBuilder>> create(std::shared_ptr<TunnelContainer> container,
                                                      uint64_t to_peer_timestamp, PackageBox first_box,
                                                      std::shared_ptr<BuilderSnSeam> sn);

  // Starts one attempt through the PN that `proxy` names: ErrorState "no local
  // interface"; InvalidInput for ProxyType None or a PN device without a verified body,
  // without endpoints or whose first endpoint is not UDP; NotFound "proxy Device not
  // found"; AlreadyExists "action to proxy exists". Nothing is sent on any error. The
  // box is signed here: a signing failure ends the attempt with its error.
  asio::awaitable<Result<void>> syn_proxy(ProxyType proxy);

  // The AckProxy of the PN `from`: to the attempt through that PN; NotFound "action not
  // exists" when none. The answer must name the container's remote as to_peer_id
  // (InvalidInput otherwise).
  Result<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& from);

  std::vector<std::shared_ptr<SynProxyTunnel>> actions() const;
  TempSeq sequence() const { return sequence_; }
  uint64_t to_peer_timestamp() const { return to_peer_timestamp_; }
  const std::shared_ptr<interface::UdpInterface>& interface() const { return interface_; }
  const std::shared_ptr<const PackageBox>& first_box() const { return first_box_; }
  // "ProxyBuilder{tunnel:<container>}"
  std::string to_string() const;

  ProxyBuilder(std::shared_ptr<TunnelContainer> container, uint64_t to_peer_timestamp,
               std::shared_ptr<interface::UdpInterface> iface, std::shared_ptr<const PackageBox> first_box,
               TempSeq sequence, std::shared_ptr<BuilderSnSeam> sn);

 private:
  const uint64_t to_peer_timestamp_;
  const std::shared_ptr<interface::UdpInterface> interface_;
  mutable std::shared_mutex actions_mu_;
  std::vector<std::shared_ptr<SynProxyTunnel>> actions_;
  const std::shared_ptr<TunnelContainer> container_;
  const std::shared_ptr<const PackageBox> first_box_;
  const TempSeq sequence_;
  const std::shared_ptr<BuilderSnSeam> sn_;
  std::string display_;
};

// The builder's proxy builder while it is Connecting, made from these values under the
// state's write lock when it has none yet (second: made now); {nullptr, false} otherwise.
std::pair<std::shared_ptr<ProxyBuilder>, bool> proxy_builder_of(BuilderStateCell& cell,
                                                                const std::shared_ptr<TunnelContainer>& container,
                                                                uint64_t to_peer_timestamp, const PackageBox& first_box,
                                                                const std::shared_ptr<BuilderSnSeam>& sn);

}  // namespace quil_zav::tunnel::builder
