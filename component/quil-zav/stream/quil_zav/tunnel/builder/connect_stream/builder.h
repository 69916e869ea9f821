#pragma once
// `ConnectStreamBuilder`: the active half of stream establishment, in charge of the
// remote's tunnel container while a connecting stream finds no usable tunnel.
//
// Its build, run once, follows the connect tunnel builder's route: direct paths to the
// remote's static or mapped WAN endpoints when its device is known (a `ConnectTcpStream`
// per new TCP tunnel, the first box on every new UDP tunnel and one `ConnectPackageStream`
// for them all); else an SN call through the SN nearest to the remote carrying the first
// box (whose SessionData is the stream's SYN) for at most `sn_call_wait`; then the rest of
// that window from the builder's start; then a call through the other SNs. The actions
// race: one arbiter per action queues it once it is PreEstablish, and only the head of
// the queue is continued; its failure hands over to the next. The builder never decides:
// only the establish watcher moves its state, following the stream, and the stream's own
// connect limit ends a build that gets nowhere.
//
// The first box: [SynTunnel, SYN] under a confirmed key, [Exchange, SynTunnel, SYN] under
// a new one; the SynTunnel carries the SYN's sequence and send time. No unsigned
// Exchange is ever sent: a signing failure gives no first box and the build ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/tunnel/builder/action.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/builder/connect_stream/package.h"
#include "quil_zav/tunnel/builder/connect_stream/tcp.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/tunnel.h"
#include "quil_zav/types/waiter_list.h"
#include "quil_base/async/timer.h"

namespace quil_zav::tunnel {
class TunnelContainer;
}

namespace quil_zav::tunnel::builder::connect_stream {

using StreamActionHandle = std::shared_ptr<StreamBuildAction>;

struct ConnectStreamConnecting {
  // One action per endpoint pair; the package action under two default endpoints.
  std::map<EndpointPair, StreamActionHandle> actions{};
  // Actions that reached PreEstablish, in that order; the head is being continued.
  std::deque<StreamActionHandle> pending_actions{};
  std::shared_ptr<ProxyBuilder> proxy_builder{};
  types::WaiterList establish_waiters{};
};
struct ConnectStreamEstablish {};
struct ConnectStreamClosed {};
using ConnectStreamBuilderState = std::variant<ConnectStreamConnecting, ConnectStreamEstablish, ConnectStreamClosed>;

// The pair a package action is keyed under: two default endpoints.
EndpointPair package_action_pair();

class ConnectStreamBuilder final : public TunnelBuilder,
                                   public SnCalledHandler,
                                   public stream::SessionDataHandler,
                                   public stream::TcpAckHandler,
                                   public std::enable_shared_from_this<ConnectStreamBuilder> {
 public:
  // Connecting with empty tables; `start_at` is now. Nothing runs until `build`.
  static std::shared_ptr<ConnectStreamBuilder> create(std::weak_ptr<stream::StreamHost> host,
                                                      BuildTunnelParams params,
                                                      std::shared_ptr<stream::StreamContainer> stream,
                                                      std::shared_ptr<TunnelContainer> tunnel);
  ~ConnectStreamBuilder() override;

  // The slot a container installs (kind ConnectStream; `build` spawns the procedure).
  BuilderSlot slot();

  // The build procedure; runs its steps once (a second call returns at once).
  asio::awaitable<void> build();

  // The first box for the stream's SYN: none when the stream gives no SYN (it is no
  // longer connecting); an error when the key or the Exchange's signature fails.
  Result<std::optional<PackageBox>> first_box(const Device& local_device) const;

  // One SN call through `sn_list` that ends Interrupted "canceled" once the builder
  // leaves Connecting; the call runs in its own task and goes on when this await is
  // dropped (its later result is discarded).
  asio::awaitable<Result<void>> call_sn_attempt(std::vector<DeviceId> sn_list,
                                                std::shared_ptr<const PackageBox> first_box);
  // The calls: one session per SN; every answered remote device (verified) starts the
  // proxy attempts and a second-pass exploration. Success when an SN answered.
  asio::awaitable<Result<void>> call_sn_inner(std::vector<DeviceId> sn_list,
                                              std::shared_ptr<const PackageBox> first_box);

  // Creates the tunnels of the device's trusted endpoints (first pass: static or mapped
  // WAN only) with their actions, registers them while Connecting and starts one arbiter
  // per action. Yields the actions: TCP ones in endpoint order, then the package action.
  std::vector<StreamActionHandle> explore_endpoint_pair(const Device& remote, const PackageBox& first_box,
                                                        bool static_wan_only);

  // Registers an action under its pair; AlreadyExists "action on endpoint pair exists",
  // ErrorState "builder not connecting".
  Result<void> add_action(const StreamActionHandle& action);

  // A SYN|ACK of the stream: to the package action. ErrorState "got syn ack  in no
  // connecting1 state", "got syn ack while package stream not connecting".
  Result<void> on_session_data(const protocol::SessionData& syn_ack);
  // The remote connected back with a TcpAckConnection: a new reverse action on the
  // connection's pair takes it. ErrorState "accept tcp interface with tcp ack connection
  // in no connecting1 state", AlreadyExists for a pair that has an action, InvalidInput
  // when the connection or the package is not from the stream's remote.
  Result<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                     std::shared_ptr<interface::AcceptInterface> iface);
  // The stream's handlers while its connector is this builder (Handled on success).
  Result<stream::OnPackageResult> on_package(const protocol::SessionData& pkg,
                                             const std::shared_ptr<interface::AcceptInterface>& iface) override;
  Result<stream::OnPackageResult> on_package(const protocol::TcpAckConnection& pkg,
                                             const std::shared_ptr<interface::AcceptInterface>& iface) override;
  // The connector slot the stream keeps for this builder.
  stream::ConnectorBuilder connector();

  // The arbiter of one action: queues it once PreEstablish; the task that found the
  // queue empty continues the head, and on its failure the next head.
  static asio::awaitable<void> arbitrate_action(std::shared_ptr<ConnectStreamBuilder> builder,
                                                StreamActionHandle action);
  void spawn_arbiter(const StreamActionHandle& action);

  // TunnelBuilder
  Result<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) override;
  // The stream's sequence.
  TempSeq sequence() const override { return sequence_; }
  TunnelBuilderState state() const override;
  asio::awaitable<Result<void>> wait_establish() override;
  // "ConnectStreamBuilder{stream:<stream>}"
  std::string to_string() const override { return display_; }

  // SnCalledHandler: prepares the proxy builder in a task; never waits.
  Result<void> on_sn_called(const protocol::SnCalled& called) override;

  // ---- inspection (tests, debug console) ----
  std::vector<StreamActionHandle> actions() const;
  std::vector<StreamActionHandle> pending_actions() const;
  std::shared_ptr<ProxyBuilder> proxy_builder() const;
  const std::shared_ptr<stream::StreamContainer>& stream() const { return stream_; }
  const std::shared_ptr<TunnelContainer>& tunnel() const { return tunnel_; }
  const BuildTunnelParams& params() const { return params_; }
  uint64_t start_at() const { return start_at_; }
  uint32_t build_count() const { return build_count_.load(); }

  ConnectStreamBuilder(std::weak_ptr<stream::StreamHost> host, BuildTunnelParams params,
                       std::shared_ptr<stream::StreamContainer> stream, std::shared_ptr<TunnelContainer> tunnel);

 private:
  static asio::awaitable<void> watch_establish(std::shared_ptr<ConnectStreamBuilder> self);
  static asio::awaitable<void> proxy_builder_task(std::shared_ptr<ConnectStreamBuilder> self,
                                                  uint64_t remote_timestamp);
  // The remote's verified device: the device cache's, else the parameters'.
  std::optional<Device> remote_device() const;
  asio::awaitable<void> proxy_attempts(const Device& remote, std::shared_ptr<const PackageBox> first_box);
  // Leaves Connecting for `to` (the watcher only); false when already left.
  bool leave(bool established);
  std::shared_ptr<BuilderSnSeam> sn() const;

  const BuildTunnelParams params_;
  const uint64_t start_at_;
  const quil_base::async::MonoTime start_mono_;
  const std::weak_ptr<stream::StreamHost> host_;
  const std::shared_ptr<stream::StreamContainer> stream_;
  const std::shared_ptr<TunnelContainer> tunnel_;
  const TempSeq sequence_;
  const std::string display_;
  std::atomic<uint32_t> build_count_{0};

  mutable std::shared_mutex mu_;
  ConnectStreamBuilderState state_{ConnectStreamConnecting{}};
};

}  // namespace quil_zav::tunnel::builder::connect_stream
