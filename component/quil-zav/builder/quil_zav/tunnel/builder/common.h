#pragma once
// The pieces every tunnel builder shares beside `action.h`: the builder state record
// (Connecting with its waiters and proxy builder, Establish, Closed) with the wait for
// establishment and the watcher that follows the container, the exploration of a
// remote's endpoint pairs, the builders' view of the SN and PN clients, and the
// factory through which a container gets its tunnel builders.
//
// The state record is shared by the builder, its watcher and every caller of
// `wait_establish`: a builder that goes away while still Connecting closes the record
// and wakes its waiters, which then see Failed "builder failed".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/tunnel/builder/action.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/tunnel.h"
#include "quil_zav/types/waiter_list.h"
#include "quil_base/async/timer.h"

namespace quil_zav::finder {
class DeviceCache;
}

namespace quil_zav::sn::client {
class SnCache;
namespace call {
class CallManager;
}
}  // namespace quil_zav::sn::client

namespace quil_zav::tunnel {
class TunnelContainer;
class UdpTunnel;
class TcpTunnel;
}  // namespace quil_zav::tunnel

namespace quil_zav::tunnel::builder {

using quil_base::Error;
using quil_base::base::Endpoint;
using protocol::PackageBox;

class ProxyBuilder;  // builder/proxy.h

// Most endpoints of one device that one exploration pass dials.
inline constexpr size_t kMaxEndpointsPerDevice = 8;
// Most PNs a caller's active PN list makes this side try.
inline constexpr size_t kMaxCallerPns = 8;
// The largest encoded first box an SN call carries.
inline constexpr size_t kMaxCallPayload = 30720;

// What the builders use of the SN and PN clients. The stack implements it; tests plug
// in the clients they run.
class BuilderSnSeam {
 public:
  virtual ~BuilderSnSeam() = default;
  // The SN call manager; nullptr where the stack calls no SN.
  virtual std::shared_ptr<sn::client::call::CallManager> call_manager() const = 0;
  // The SN cache (known SNs, nearest SN); nullptr without SN client.
  virtual std::shared_ptr<sn::client::SnCache> sn_cache() const = 0;
  // The local device as the SN ping client announces it.
  virtual Device local_device() const = 0;
  // The PNs the local device uses actively, and those it is registered with passively.
  virtual std::vector<DeviceId> active_pn_list() const = 0;
  virtual std::vector<DeviceId> passive_pn_list() const = 0;
};

// ---- builder state ----

// The shared state record of one builder. Only Connecting is left, and only once; the
// waiters are woken after the lock is released.
class BuilderStateCell : public std::enable_shared_from_this<BuilderStateCell> {
 public:
  // `display` is the builder's display form, written in front of its log lines.
  static std::shared_ptr<BuilderStateCell> create(std::string display);
  BuilderStateCell(const BuilderStateCell&) = delete;
  BuilderStateCell& operator=(const BuilderStateCell&) = delete;

  const std::string& display() const { return display_; }
  TunnelBuilderState state() const;

  // Connecting -> `to` (Establish or Closed), logging "{builder} connecting=>establish"
  // or "{builder} connecting=>dead"; the proxy builder is dropped and the waiters woken.
  // False (and nothing changes) when the state was left already.
  bool leave(TunnelBuilderState to);

  // The proxy builder while Connecting.
  std::shared_ptr<ProxyBuilder> proxy() const;
  // While Connecting: the proxy builder, made by `make` under the write lock when none
  // exists yet (second: true when made now). Outside Connecting: {nullptr, false}, and
  // `make` is not called. A `make` that gives nullptr leaves the slot empty.
  std::pair<std::shared_ptr<ProxyBuilder>, bool> proxy_or_create(
      const std::function<std::shared_ptr<ProxyBuilder>()>& make);

  // Success once Establish, Failed "builder failed" once Closed; while Connecting it
  // waits for the state to be left.
  static asio::awaitable<Result<void>> wait_establish(std::shared_ptr<BuilderStateCell> cell);

  // The proxy builder's answer while Connecting with one; otherwise ErrorState "proxy
  // builder not exists", logged at debug "{builder} ignore ack proxy from {pn} for {err}".
  Result<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& pn) const;

  // The builder record goes away: a Connecting state becomes Closed (waiters woken).
  void close_on_drop();

 private:
  explicit BuilderStateCell(std::string display) : display_(std::move(display)) {}
  // A new waiter while Connecting; none once decided.
  std::optional<types::Waiter> register_waiter();

  mutable std::shared_mutex mu_;
  TunnelBuilderState state_ = TunnelBuilderState::Connecting;
  types::WaiterList waiters_;
  std::shared_ptr<ProxyBuilder> proxy_;
  const std::string display_;
};

// The establishment watcher: waits until the container is Active or Dead and moves the
// state along. Holds the record and the container, not the builder.
asio::awaitable<void> watch_active(std::shared_ptr<BuilderStateCell> cell, std::shared_ptr<TunnelContainer> container);
// Spawns `watch_active` on the container's executor (nothing without a host).
void start_watcher(const std::shared_ptr<BuilderStateCell>& cell, const std::shared_ptr<TunnelContainer>& container);

// ---- device helpers ----

// The remote timestamp of a device: the larger of its body's update time and the
// newest signature time; 0 for a device whose body does not verify under its own key.
uint64_t remote_timestamp_of(const Device& device);

// The endpoints of `device` that may be dialled: none unless its id is `expect` and its
// body verifies under its own key; then the body's endpoints that pass the endpoint
// policy of `locals`, at most kMaxEndpointsPerDevice. A refused device is logged at
// warn with `who`.
std::vector<Endpoint> trusted_endpoints(const Device& device, const DeviceId& expect,
                                        const std::vector<Endpoint>& locals, std::string_view who);
// The stack's local endpoints (UDP interfaces, TCP listeners), for the endpoint policy.
std::vector<Endpoint> local_endpoints(const interface::NetListener& listener);

// The SynTunnel of a first box: its first package, or its second behind an Exchange.
const protocol::SynTunnel* syn_tunnel_of(const PackageBox& box);

// ---- actions ----

// What a builder started on one endpoint pair: the first box on a new UDP tunnel
// ("SynUdpTunnel{tunnel:..}") or a connect of a new TCP tunnel ("ConnectTunnel{tunnel:..}").
class BuildTunnelAction {
 public:
  BuildTunnelAction(DynamicTunnel tunnel, bool udp) : tunnel_(std::move(tunnel)), udp_(udp) {}
  std::string to_string() const;
  const Endpoint& local() const { return tunnel_->local(); }
  const Endpoint& remote() const { return tunnel_->remote(); }
  const DynamicTunnel& tunnel() const { return tunnel_; }
  bool is_udp() const { return udp_; }

 private:
  DynamicTunnel tunnel_;
  bool udp_;
};

struct ExploreOptions {
  // First pass: only static or mapped WAN endpoints of the remote.
  bool static_wan_only = false;
  // Pair UDP only from interfaces with an IPv4 local endpoint (the connect builders);
  // otherwise from every interface of the endpoint's IP version.
  bool ipv4_udp_only = true;
  // Dial every new TCP tunnel (`TcpTunnel::connect`). The stream builder leaves the
  // dialling to its TCP connect actions.
  bool connect_tcp = true;
};

// Pairs the local interfaces with `endpoints` (already trusted): UDP pairs first (per
// interface in listener order, per endpoint in list order), then TCP pairs from the
// unspecified local endpoint. Each newly created tunnel gets its action: the first box
// on a UDP tunnel (`UdpTunnel::activate` at the container's first_box_resend_interval),
// `TcpTunnel::connect` on a TCP one (unless `connect_tcp` is off). Existing tunnels
// and failed creations get none.
// TCP endpoints with port 0 are skipped.
std::vector<BuildTunnelAction> explore_endpoint_pair(const std::shared_ptr<TunnelContainer>& container,
                                                     const std::vector<Endpoint>& endpoints,
                                                     const PackageBox& first_box, const ExploreOptions& options);

// ---- the connect builders' route ----

// "[<id>, <id>]"
std::string ids_text(const std::vector<DeviceId>& list);
// The device body's endpoints, "[<ep>, <ep>]".
std::string endpoints_text(const Device& device);

// One SN call attempt: `call` runs in its own task on `executor` until it ends or `stop`
// completes (the builder left Connecting; then "{display} call sn interrupted, sn={list}"
// and Interrupted "canceled"); the attempt waits for that one result. Dropping the
// attempt leaves the task running; its result is then lost quietly.
asio::awaitable<Result<void>> sn_call_attempt(asio::any_io_executor executor, std::string display,
                                              std::vector<DeviceId> sn_list, bool connecting,
                                              std::function<asio::awaitable<Result<void>>()> call,
                                              std::function<asio::awaitable<void>()> stop);

// The calls of one attempt: one session per SN through `manager`, the first box as the
// payload (at most kMaxCallPayload, encoded under the call's merge context). Each answered
// remote device is handed to `on_answer`. Success when at least one SN answered, Failed
// "all failed" otherwise.
asio::awaitable<Result<void>> call_sn_sessions(std::shared_ptr<sn::client::call::CallManager> manager,
                                               DeviceId remote, std::vector<DeviceId> sn_list,
                                               std::shared_ptr<const PackageBox> first_box, std::string display,
                                               std::function<asio::awaitable<void>(const Device&)> on_answer);

// What a connect builder's route needs of its builder.
struct ConnectRoute {
  explicit ConnectRoute(DeviceId remote_id) : remote(std::move(remote_id)) {}
  std::string display;
  DeviceId remote;
  std::optional<std::vector<DeviceId>> remote_sn;
  // The remote's verified device, when known.
  std::optional<Device> remote_device;
  std::shared_ptr<sn::client::SnCache> sn_cache;
  std::shared_ptr<finder::DeviceCache> device_cache;
  // The window of the nearest SN's call, counted from the builder's start.
  std::chrono::nanoseconds sn_call_wait{};
  quil_base::async::MonoTime start{};
  // Explores the device's endpoints; how many paths it started.
  std::function<size_t(const Device&, bool static_wan_only)> explore;
  std::function<TunnelBuilderState()> state;
  std::function<asio::awaitable<Result<void>>(std::vector<DeviceId>)> call_sn_attempt;
  std::function<asio::awaitable<Result<void>>()> wait_establish;
};
// The remote's device a build may use: the device cache's entry, else `given`; only a
// device with the remote's id whose body verifies.
std::optional<Device> known_remote_device(finder::DeviceCache* cache, const DeviceId& remote,
                                          const std::optional<Device>& given);
// Whether `device` is the remote's own, verified.
bool is_trusted_device(const Device& device, const DeviceId& remote);
// The PN attempts an SN answer starts on `proxy`: through the local active PNs, then,
// for a trusted remote device, through its passive PNs (at most kMaxCallerPns).
asio::awaitable<void> syn_proxies(std::shared_ptr<ProxyBuilder> proxy, std::vector<DeviceId> active_pns,
                                  Device remote, bool trusted);

// The route of a build: direct paths to the remote's static or mapped WAN endpoints when
// its device is known (nothing more when any started); else the SN nearest to the remote
// for at most `sn_call_wait` (on its time-out the endpoints once more, all of them); after
// an answer the rest of the window from the start; then the other SNs.
asio::awaitable<void> run_connect_route(ConnectRoute route);

// ---- the factory ----

// The container's source of tunnel builders: connect tunnel builders for sends that
// find no tunnel, accept tunnel builders for SN calls that ask for one.
std::shared_ptr<BuilderSeam> make_builder_seam(std::weak_ptr<TunnelHost> host, std::shared_ptr<BuilderSnSeam> sn);

}  // namespace quil_zav::tunnel::builder
