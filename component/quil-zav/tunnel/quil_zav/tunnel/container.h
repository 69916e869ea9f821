#pragma once
// `TunnelContainer`: every tunnel to one remote device, in a table keyed by endpoint
// pair, with one container state: Connecting (a builder may be in charge; waiters and
// packages to send once active), Active (a default tunnel and the remote timestamp) or
// Dead. It picks the default among the active tunnels, follows every tunnel through
// `sync_tunnel_state`, guards each build with a time-out, sends, and routes what the
// remote sends: tunnel packages to the tunnels, SN calls and connection or stream
// requests to the builders and the stream manager, datagrams to the datagram manager,
// other raw data to the named-data channels.
//
// Every change is decided under the container's lock and acted on after it: keeper
// calls, resets, waking waiters, sending and spawning happen once it is released, so a
// tunnel may call back from any of them. Lock order: manager, container, tunnel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/protocol/shared_device.h"
#include "quil_zav/tunnel/builder/action.h"
#include "quil_zav/tunnel/config.h"
#include "quil_zav/tunnel/endpoint_policy.h"
#include "quil_zav/tunnel/live_connect.h"
#include "quil_zav/tunnel/path_check.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/temp_seq.h"
#include "quil_zav/tunnel/tunnel.h"
#include "quil_base/async/timer.h"
#include "quil_zav/tunnel/address_budget.h"
#include "quil_zav/types/log_limit.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::tunnel {

class UdpTunnel;
class TcpTunnel;

using protocol::DynamicPackage;
using protocol::PackageBox;
using protocol::SharedDevice;
using TunnelTable = std::map<EndpointPair, DynamicTunnel>;

// A package queued while connecting, with its plaintext flag.
struct PendingPackage {
  DynamicPackage package;
  bool plaintext = false;
};

struct ContainerConnecting {
  std::optional<BuilderSlot> builder{};
  types::WaiterList waiters{};
  std::deque<PendingPackage> pending{};
};
struct ContainerActive {
  DynamicTunnel default_tunnel;
  uint64_t remote_timestamp = 0;
};
struct ContainerDead {
  // The remote timestamp of the Active state that ended; none when it died connecting.
  std::optional<uint64_t> remote_timestamp{};
  uint64_t dead_at = 0;
};
using ContainerState = std::variant<ContainerConnecting, ContainerActive, ContainerDead>;

// What a new stream runs over: the chosen TCP tunnel, packages over the other active
// tunnels, or nothing.
struct TcpTunnelChoice {
  enum class Kind : uint8_t { None, Tcp, Package };
  Kind kind = Kind::None;
  DynamicTunnel tunnel{};
  uint64_t remote_timestamp = 0;
};

// The route `stream_route` found for a connecting stream.
struct StreamTunnelRoute {
  // Package: over the container's active UDP tunnels. Tcp: over `tcp`. Builder: the
  // candidate builder took the container.
  enum class Kind : uint8_t { Package, Tcp, Builder };
  Kind kind = Kind::Builder;
  uint64_t remote_timestamp = 0;
  std::shared_ptr<TcpTunnel> tcp{};
  // Kind::Builder: the candidate's builder, now in charge.
  std::shared_ptr<builder::TunnelBuilder> builder{};
};

// The size of the buffer a plaintext datagram is encoded in (one UDP datagram).
inline constexpr size_t kPlaintextBufferSize = 1472;

class TunnelContainer : public TunnelOwner, public std::enable_shared_from_this<TunnelContainer> {
 public:
  // Connecting without builder, empty table, `last_update` now. `remote` is the remote
  // device as it presented itself (its desc gives the remote id). Called by the manager.
  static std::shared_ptr<TunnelContainer> create(std::weak_ptr<TunnelHost> host, SharedDevice remote,
                                                 TunnelConfig config);
  ~TunnelContainer() override;
  TunnelContainer(const TunnelContainer&) = delete;
  TunnelContainer& operator=(const TunnelContainer&) = delete;

  // ---- identity ----
  const DeviceId& remote() const { return remote_.id(); }
  // The copy of the remote device given at creation.
  const SharedDevice& remote_device() const { return remote_; }
  const TunnelConfig& config() const { return config_; }
  TempSeqGenerator& sequence() { return sequence_; }
  // The stack; nullptr once it is gone.
  std::shared_ptr<TunnelHost> host() const { return host_.lock(); }
  // "TunnelContainer{local:<id>, remote:<id>}"
  std::string to_string() const;

  // ---- state ----
  // Connecting (whatever the builder), Active(ts), Dead.
  TunnelState state() const;
  // Monotonic time (`quil_base::async::mono_now_us`) of the latest state change.
  uint64_t last_update() const;
  // The last moment (monotonic) the container carried traffic: a datagram, session data
  // or raw data sent or received through it. None before any. Keep-alives do not count.
  std::optional<quil_base::async::MonoTime> last_used() const;
  // The kind of the builder in charge, while Connecting with one.
  std::optional<BuilderKind> builder_kind() const;
  std::shared_ptr<builder::TunnelBuilder> builder() const;
  // Connecting: the first active tunnel with a UDP local endpoint in pair order, else
  // NotFound "no default tunnel"; Active: the default; Dead: ErrorState "tunnel's dead".
  Result<DynamicTunnel> default_tunnel() const;
  // NotMatch "default tunnel not udp" for a TCP default.
  Result<std::shared_ptr<UdpTunnel>> default_udp_tunnel() const;
  // Copies of the table, in pair order.
  std::vector<DynamicTunnel> tunnels() const;

  // ---- TunnelOwner ----
  void sync_tunnel_state(const DynamicTunnel& tunnel, TunnelState former, TunnelState now) override;
  std::weak_ptr<TunnelOwner> clone_as_tunnel_owner() override { return weak_from_this(); }

  // A stream saw the remote gone: Active with `active_timestamp` goes Dead unless the
  // container changed since `last_update`. ErrorState "tunnel has updated", "tunnel's
  // connecting", "tunnel's dead", "default tcp tunnel", "tunnel's active" otherwise.
  Result<void> mark_dead(uint64_t active_timestamp, uint64_t last_update);
  // The last user let the container go: Dead, every tunnel reset, waiters woken, and
  // `create_tunnel` refused from then on (ErrorState "container released").
  void release();
  // The build timeout: Dead with "dead for connect timeout" unless active within
  // `config.container_timer_interval`.
  void spawn_timer();

  // ---- sending and building ----
  // Through the default tunnel. With `plaintext` the package must be a Datagram and goes
  // as raw data; InvalidInput otherwise.
  Result<void> send_package(DynamicPackage package, bool plaintext = false);
  // All through one default tunnel; the first error stops and is returned.
  Result<void> send_packages(std::vector<DynamicPackage> packages);
  // Sends when Active; otherwise queues the package and, with no builder in charge,
  // installs and starts a connect tunnel builder.
  Result<void> build_send(DynamicPackage package, builder::BuildTunnelParams params, bool plaintext);
  // The tunnel of `pair`, created on first use (UDP: on the stack's interface of the
  // pair's local endpoint; TCP: a new TcpTunnel); the flag tells whether it is new.
  // InvalidInput "remote is self"; NotFound "udp interface not found".
  Result<std::pair<DynamicTunnel, bool>> create_tunnel(const EndpointPair& pair, ProxyType proxy);
  template <class T>
  Result<std::pair<std::shared_ptr<T>, bool>> create_tunnel_as(const EndpointPair& pair, ProxyType proxy) {
    auto r = create_tunnel(pair, proxy);
    if (!r) return std::unexpected(std::move(r.error()));
    auto typed = clone_as<T>(r->first);
    if (!typed) return quil_base::err(quil_base::ErrorCode::InternalError, "tunnel kind unmatch");
    return std::pair{std::move(typed), r->second};
  }
  DynamicTunnel tunnel_of(const EndpointPair& pair) const;
  template <class T>
  std::shared_ptr<T> tunnel_of_as(const EndpointPair& pair) const {
    return clone_as<T>(tunnel_of(pair));
  }
  // Walks the table's active tunnels in pair order: an outgoing TCP tunnel (remote port
  // not 0) wins at once; an accepted one is the fallback, and a second accepted one wins;
  // else packages when another active tunnel exists.
  static TcpTunnelChoice select_tcp_tunnel(uint64_t remote_timestamp, const TunnelTable& tunnels);
  // Under the container's lock: the choice over the table while Active, else None.
  TcpTunnelChoice select_tcp_tunnel() const;
  // The state once the container is not Connecting; a Connecting result means the
  // waiter was woken by a release of its list (callers decide whether to wait again).
  asio::awaitable<TunnelState> wait_active();
  // A stream connect that found no usable tunnel installs its builder: Connecting
  // without builder takes it; Active (table emptied, tunnels reset) and Dead become
  // Connecting with it; a builder already in charge is AlreadyExists "another builder
  // exists". The caller starts the build timeout.
  Result<void> install_stream_builder(BuilderSlot slot);
  // A connecting stream's route: Active with a usable tunnel gives it; a builder in
  // charge is waited for, then the tunnels are searched again; otherwise `candidate` (a
  // connect stream builder, made by the stream layer) takes the container (the remote's
  // keys and cached device are dropped, the build timeout starts). An unused candidate
  // is dropped before the wait.
  asio::awaitable<Result<StreamTunnelRoute>> stream_route(BuilderSlot candidate);

  // The builder in charge sent `first_box`: until it leaves Connecting, another builder
  // takes charge or a UDP tunnel is up, the box that answers it (see LiveConnect) brings
  // a tunnel up from any endpoint. Called by the builders when they make their first box.
  void expect_answer(const std::shared_ptr<builder::TunnelBuilder>& by, const PackageBox& first_box) {
    live_.expect(by, first_box);
  }

  // ---- incoming ----
  // A box on the UDP tunnel of (interface's local endpoint, `from`). A box under a key
  // already known (no Exchange in front) from an endpoint no tunnel uses yet waits for
  // that endpoint to be proven (see PathCheck): a ping in it is answered, and the
  // endpoint is pinged; InvalidInput "endpoint not proven" until the answer comes. The
  // answer to the connect of the builder in charge (see LiveConnect) is taken at once.
  // A container that went Dead from Active (a stream's break or connect time-out, or its
  // last tunnel's death; not a release) comes back once its remote proves an endpoint:
  // the remote still holds the tunnel of the run this side knew, so its tunnel there
  // turns active as that run.
  Result<void> on_udp_package_box(const PackageBox& box, const std::shared_ptr<interface::UdpInterface>& iface,
                                  const Endpoint& from);
  // The manager proved `from` for this remote while it held no container for it (see
  // `TunnelManager`): the UDP tunnel of (interface's local endpoint, `from`) turns active
  // with `remote_timestamp`, then takes `held` (what came before the proof) and `answer`.
  Result<void> on_proven_udp_box(const PackageBox& answer, std::optional<PackageBox> held, uint64_t remote_timestamp,
                                 const std::shared_ptr<interface::UdpInterface>& iface, const Endpoint& from);
  // Raw data under a known key: activates that UDP tunnel, then `on_raw_data`. From an
  // endpoint no tunnel uses yet it is dropped and the endpoint pinged, as for a box.
  Result<void> on_udp_raw_data(std::span<const uint8_t> data, const history::FoundKey& key,
                               const std::shared_ptr<interface::UdpInterface>& iface, const Endpoint& from);
  // Endpoints of this remote being proven.
  size_t probe_count() const { return paths_.probe_count(); }
  // Raw data by its first byte: a plaintext Datagram (48) to the datagram manager, any
  // other command to the named-data channels; SessionData (64) and non-commands refused.
  Result<void> on_raw_data(std::span<const uint8_t> data, const DynamicTunnel& via);
  // An accepted TCP connection: to the TCP tunnel of (local endpoint, unspecified:0). A
  // SynTunnel that another connection brought before is refused (InvalidInput "replayed
  // syn tunnel"), and the connection closed unanswered.
  Result<void> on_tcp_interface(std::shared_ptr<interface::AcceptInterface> iface, PackageBox first);
  // An SN call from the remote with its caller's box (first package a SynTunnel).
  Result<void> on_package(const protocol::SnCalled& called, const PackageBox& caller);
  // Packages that concern the whole remote, handed over by its tunnels.
  Result<void> on_package(const protocol::SynTunnel& pkg);
  Result<void> on_package(const protocol::SessionData& pkg, const DynamicTunnel& via);
  // The same, from a tunnel that holds this container as `self` (no reference to it is
  // taken for the package).
  Result<void> on_package(const protocol::SessionData& pkg, const DynamicTunnel& via,
                          const std::shared_ptr<TunnelContainer>& self);
  Result<void> on_package(const protocol::TcpSynConnection& pkg, const DynamicTunnel& via);
  Result<void> on_package(const protocol::TcpSynConnection& pkg, std::shared_ptr<interface::AcceptInterface> iface);
  Result<void> on_package(const protocol::TcpAckConnection& pkg, std::shared_ptr<interface::AcceptInterface> iface);
  Result<void> on_package(const protocol::Datagram& pkg, const DynamicTunnel& via);
  Result<void> on_package(const protocol::AckProxy& pkg, const DeviceId& proxy);

 private:
  TunnelContainer(std::weak_ptr<TunnelHost> host, SharedDevice remote, TunnelConfig config);
  // The PN's answer after this container became Active: marks the tunnel on the relay
  // it names as running through it.
  Result<void> mark_relay_tunnel(const protocol::AckProxy& ack, const DeviceId& pn);

  struct Install;
  // What a tunnel's report changed, decided under the lock and acted on after it.
  struct Report;
  // Under the lock: `tunnel` turned active with remote timestamp `ts`.
  void take_active_report(const DynamicTunnel& tunnel, uint64_t ts, Report& out);
  // Under the lock: `tunnel`, formerly `former`, is dead.
  void take_dead_report(const DynamicTunnel& tunnel, TunnelState former, Report& out);
  // The TCP tunnel of `pair`, created when there is none or when the one there has died
  // (its death reported first, if the tunnel had not done so yet).
  Result<std::shared_ptr<TcpTunnel>> live_tcp_tunnel(const EndpointPair& pair);
  // Whether `tunnel`, active with `ts`, replaces the default of `active`.
  static bool replaces_default(const ContainerActive& active, const DynamicTunnel& tunnel, uint64_t ts);
  // Once the lock is released: wakes the waiters, moves the keeper from the former to
  // the new default, resets the tunnels that lost and sends what waited for a tunnel.
  void act_on(Report& report);
  // Installs an accept or stream builder by the rules of the incoming SN call (with
  // the caller's remote timestamp) or of a stream connect (none).
  Result<Install> install_builder(BuilderSlot slot, std::optional<uint64_t> caller_timestamp, bool stream_connect);
  Result<std::shared_ptr<UdpTunnel>> udp_tunnel_for(const std::shared_ptr<interface::UdpInterface>& iface,
                                                    const Endpoint& from);
  // The same for a pair already made (one per datagram is enough).
  Result<std::shared_ptr<UdpTunnel>> udp_tunnel_for(const EndpointPair& pair);
  // What came under `key` from the unproven `pair` (a box, or raw data of `raw_bytes`):
  // answers its pings, pings the pair and keeps the box (nothing for raw data) until the
  // answer, each send within the node's budget for unproven addresses. When `box` is
  // that answer, the proven pair with the box its probe held; otherwise none.
  std::optional<ProvenPath> prove(const PackageBox* box, const protocol::SessionKey& key,
                                                 const std::shared_ptr<interface::UdpInterface>& iface,
                                                 const EndpointPair& pair, size_t raw_bytes = 0);
  // Whether `box` from `pair` answers the connect of the builder in charge, which still
  // connects (see LiveConnect).
  bool answers_live_connect(const PackageBox& box, const EndpointPair& pair);
  // The builder whose connect a box from an unproven endpoint may answer: the one in
  // charge while the container connects; once a TCP tunnel made it active first, the
  // builder that registered the connect, until a UDP tunnel is up.
  std::shared_ptr<builder::TunnelBuilder> answering_builder() const;
  // The remote timestamp of the Active state this container was given up from, while it
  // is Dead that way and not released.
  std::optional<uint64_t> given_up_timestamp() const;
  Result<void> reverse_connect(const protocol::SnCalled& called);
  void start_builder(const BuilderSlot& slot, bool reset_remote);
  Result<void> handled(Result<void> r, std::string_view package) const;
  void mark_used();
 public:
  // The receive paths' lines about this remote's packages, limited: the node's one
  // limiter (the tunnel manager's), so that many remotes cost each kind of line once.
  types::LogLimiter& log_limit() const { return *log_limit_; }
  const std::shared_ptr<types::LogLimiter>& shared_log_limit() const { return log_limit_; }
 private:
  Result<void> on_connection_request(const SharedDevice& device, std::string_view name,
                                     const std::function<Result<void>(StreamSeam&)>& deliver);
  static TunnelState reduce(const ContainerState& s);
  static asio::awaitable<void> build_timeout_task(std::shared_ptr<TunnelContainer> self,
                                                  std::chrono::steady_clock::time_point deadline);
  static asio::awaitable<void> wait_settled(std::shared_ptr<TunnelContainer> self);

  std::weak_ptr<TunnelHost> host_;
  SharedDevice remote_;
  TunnelConfig config_;
  TempSeqGenerator sequence_;
  std::string local_text_;
  BurstGate reverse_gate_;
  std::shared_ptr<types::LogLimiter> log_limit_;
  // The node's budget of sends to unproven addresses (the tunnel manager's).
  std::shared_ptr<AddressBudget> budget_;
  PathCheck paths_;
  LiveConnect live_;

  mutable std::shared_mutex mu_;
  ContainerState state_;
  uint64_t last_update_ = 0;
  TunnelTable tunnels_;
  // Set by `release`: no tunnel is created after it.
  bool released_ = false;
  // `last_used` as a count of monotonic clock ticks; 0 for none.
  std::atomic<quil_base::async::MonoTime::rep> last_used_{0};
};

// A box without an Exchange in front, behind one of the same remote that reached an
// existing UDP tunnel from the same endpoint on the same interface in the receive batch
// open on this thread: that tunnel takes it, with no container looked up and no pair
// made (the tunnel refuses a box that is not from its remote). None, and nothing done,
// when there is no such tunnel or it is dead: the box then goes the whole way. The batch
// holds that tunnel and its container from its first such box until it ends, so the
// boxes after it take no reference to either.
std::optional<Result<void>> take_batch_udp_box(const PackageBox& box, const interface::UdpInterface* iface,
                                               const Endpoint& from);

}  // namespace quil_zav::tunnel
