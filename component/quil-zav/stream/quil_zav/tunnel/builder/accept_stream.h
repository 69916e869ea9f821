#pragma once
// `AcceptStreamBuilder`: the passive half of stream establishment. An accepting stream
// gets one; the caller's tunnel container keeps it in its builder slot. Nothing is
// answered before the local user confirms the stream: `confirm` stores the two answers
// the stream builds (the SYN|ACK SessionData and the TcpAckConnection) and every answer
// path waits for them. Then the builder answers on whichever path the caller used, and
// the first one that establishes the stream ends the building:
// - package: the caller's SYN SessionData creates the package action, which resends the
//   SYN|ACK every first_box_resend_interval until the stream leaves Connecting;
// - TCP: a TcpSynConnection on a connection the caller opened to us is answered there
//   with the TcpAckConnection, and the stream runs over that connection;
// - reverse TCP: the caller asks (a TcpSynConnection with reverse endpoints, through a
//   tunnel) that we connect to it; one reverse TCP task per endpoint dials it, sends the
//   TcpAckConnection as the first box and reads the caller's TcpAckAckConnection;
// - SN call: `on_called` starts the build, which dials the caller's TCP endpoints (the
//   same reverse TCP task), answers over new UDP tunnels with [SynTunnel, SYN|ACK] and
//   offers that box through PN proxies.
//
// The state follows the stream: the establish watcher moves Connecting to Establish or
// Closed once the stream settles, which ends every loop and wait of the builder.
//
// Trust: endpoints this side dials come from a caller device whose id is the stream's
// remote and whose body verifies, or from a reverse request of that device; they pass
// the endpoint policy, at most kMaxAcceptDialsPerRequest per request. A TcpSynConnection
// on an accepted connection counts only when the connection's remote and the package's
// device are the stream's remote.
//
// Locks: the state lock is held only to test or change; never across a wait, a send or
// a call into the stream. The stream calls the first-package handlers under its own
// state read lock: they never wait for the stream's write lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/tunnel/builder/action.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::tunnel {
class TunnelContainer;
}
namespace quil_zav::stream::package {
class PackageStream;
}

namespace quil_zav::tunnel::builder {

class ProxyBuilder;
class AcceptStreamBuilder;

// Most endpoints one request (a reverse request, or a caller device) makes us dial.
inline constexpr size_t kMaxAcceptDialsPerRequest = 4;

// The two answers the stream built when the user confirmed it. Shared, never changed.
struct ConfirmedAnswer {
  // Flags Syn|Ack (12), the answer as payload.
  protocol::SessionData session_data;
  // The answer as payload, the local device, the caller's sequence and session id.
  protocol::TcpAckConnection tcp_ack;
};

// ---- state ----

struct AcceptUnconfirmed {
  types::WaiterList waiters{};
};
struct AcceptConfirmed {
  std::shared_ptr<const ConfirmedAnswer> answer;
};
using AcceptConfirm = std::variant<AcceptUnconfirmed, AcceptConfirmed>;

class AcceptPackageStream;

struct AcceptStreamConnecting {
  AcceptConfirm confirm{};
  types::WaiterList establish_waiters{};
  std::shared_ptr<AcceptPackageStream> package_action{};
  std::shared_ptr<ProxyBuilder> proxy_builder{};
};
struct AcceptStreamEstablish {};
struct AcceptStreamClosed {};
// Leaving Connecting drops the whole Connecting record (action and proxy builder too).
using AcceptStreamBuilderState = std::variant<AcceptStreamConnecting, AcceptStreamEstablish, AcceptStreamClosed>;
// "Connecting(Unconfirmed)", "Connecting(Confirmed)", "Establish", "Closed".
std::string state_name(const AcceptStreamBuilderState& s);

// ---- package action ----

// The caller's session data that reaches an accepting package stream before the stream
// exists (the caller sends its first window right after our SYN|ACK). Kept in arrival
// order within a cap of packages and of payload bytes, so a stranger cannot make us hold
// unbounded memory; what is over the cap is dropped and left to the caller's resends.
// Once the stream is established `take` hands it over batch by batch; after the last
// batch the hold forwards, so data a receive thread brings late goes straight on.
class EarlySessionData {
 public:
  enum class Kept : uint8_t { Held, Dropped, Forward };

  EarlySessionData(uint64_t max_packages, uint64_t max_bytes) : max_packages_(max_packages), max_bytes_(max_bytes) {}

  // Held (a copy is kept), Dropped (over a cap), or Forward (handed over already: the
  // caller passes `pkg` to the stream itself).
  Kept keep(const protocol::SessionData& pkg);
  // What is held, in arrival order, and empties the hold. Returns nothing once the hold
  // is empty, and from then on `keep` answers Forward.
  std::vector<protocol::SessionData> take();
  // Frees what is held and goes back to holding (an establishment that failed).
  void clear();

  size_t packages() const;
  uint64_t bytes() const;
  bool forwarding() const;

 private:
  const uint64_t max_packages_;
  const uint64_t max_bytes_;
  mutable std::mutex mu_;
  std::vector<protocol::SessionData> held_;
  uint64_t bytes_ = 0;
  bool forwarding_ = false;
};

// The package path of one accepting stream, made by the caller's first SYN. Holds the
// builder weakly: "AcceptPackageStream{stream:<stream>}" ("...{stream:unknown}" once the
// builder is gone).
class AcceptPackageStream : public std::enable_shared_from_this<AcceptPackageStream> {
 public:
  // Holds at most `early_packages` packages and `early_bytes` payload bytes of the
  // caller's data until the stream exists.
  AcceptPackageStream(std::weak_ptr<AcceptStreamBuilder> builder, IncreaseId remote_session_id,
                      uint64_t early_packages, uint64_t early_bytes);

  // SYN: the SYN|ACK at once when confirmed (send errors dropped), nothing before;
  // ErrorState "builder released" once the builder is gone. Other data: a task that
  // waits for the confirm and establishes the stream as a package stream with the
  // caller's session id; at most one such task at a time, so data sent before the
  // confirm cannot pile up tasks. That data is kept (see `EarlySessionData`) and handed
  // to the stream in order once it is established; freed when establishing fails.
  Result<void> on_session_data(const protocol::SessionData& pkg);

  // Waits for the confirm, then sends the SYN|ACK every `interval` while the stream is
  // Connecting. Holds the builder from its start.
  static asio::awaitable<void> resend_ack_loop(std::shared_ptr<AcceptPackageStream> self,
                                               std::chrono::nanoseconds interval);

  IncreaseId remote_session_id() const { return remote_session_id_; }
  std::string to_string() const;
  const EarlySessionData& early_data() const { return early_; }

 private:
  // Passes the kept data to the new package stream `to`, in order, before it is
  // installed; what comes later on the accepting route goes straight to it.
  void hand_over(const std::shared_ptr<stream::package::PackageStream>& to);
  // Data for the stream after the hand-over: to the package stream it went to.
  void forward(const protocol::SessionData& pkg);

  const std::weak_ptr<AcceptStreamBuilder> builder_;
  const IncreaseId remote_session_id_;
  EarlySessionData early_;
  std::mutex target_mu_;
  std::weak_ptr<stream::package::PackageStream> target_;
  std::atomic<bool> establishing_{false};
};

// ---- builder ----

class AcceptStreamBuilder final : public TunnelBuilder, public std::enable_shared_from_this<AcceptStreamBuilder> {
 public:
  // Connecting/Unconfirmed; starts the establish watcher.
  static std::shared_ptr<AcceptStreamBuilder> create(std::weak_ptr<stream::StreamHost> host,
                                                     std::shared_ptr<stream::StreamContainer> stream,
                                                     std::shared_ptr<TunnelContainer> container);
  ~AcceptStreamBuilder() override;

  // ---- entries from the stream (called under the stream's state read lock; no task
  // runs inline, so none reaches for the stream's write lock before they return) ----
  // A SessionData of the accepting stream. A SYN (syn_info, no Ack) makes the package
  // action on first sight and goes to it; later data goes to the action when there is
  // one. Outside Connecting: ignored (Ok).
  Result<void> on_session_data(const protocol::SessionData& pkg);
  // A TcpSynConnection that opened a connection to us: answered on that connection with
  // the confirmed TcpAckConnection by a task, then the stream runs over it. InvalidInput
  // when the connection's remote or the package's device is not the stream's remote.
  Result<void> on_tcp_syn_connection(const protocol::TcpSynConnection& pkg,
                                     std::shared_ptr<interface::AcceptInterface> iface);
  // A TcpSynConnection through a tunnel asking us to connect back: one reverse TCP task
  // per allowed endpoint, once per builder. InvalidInput without endpoints or without a
  // verified caller device; ErrorState "not connecting", "reverse connecting".
  Result<void> on_reverse_tcp_syn_connection(const protocol::TcpSynConnection& pkg);

  // The user's answer: ErrorState "stream not connecting" (not accepting, or the builder
  // left Connecting), "stream has confirmed" (second call). Wakes every answer path.
  Result<void> confirm(std::span<const uint8_t> answer);
  // The confirmed answers; ErrorState "builder not connecting" once Connecting was left
  // (before or during the wait).
  asio::awaitable<Result<std::shared_ptr<const ConfirmedAnswer>>> wait_confirm();

  // ---- SN hand-off ----
  // Starts the build with the call's PN list and the caller's box; returns at once.
  void on_called(const protocol::SnCalled& called, const protocol::PackageBox& caller);
  // One run per SN call: reverse TCP tasks to the caller's TCP endpoints, then (once
  // confirmed) [SynTunnel, SYN|ACK] on new UDP tunnels and through the PNs.
  static asio::awaitable<void> build(std::shared_ptr<AcceptStreamBuilder> self, protocol::PackageBox caller,
                                     std::vector<DeviceId> active_pn_list);
  // The answering box of a build: the caller's key, a SynTunnel (the caller's sequence,
  // send time 0) and the SYN|ACK. InvalidInput when the box has no SynTunnel.
  static Result<protocol::PackageBox> first_box(const protocol::PackageBox& caller, const Device& local_device,
                                                const ConfirmedAnswer& answer);

  // ---- reverse TCP ----
  struct ReverseTarget {
    Endpoint endpoint;
    // The caller's device (already verified) and its remote timestamp.
    Device caller;
    uint64_t remote_timestamp = 0;
    protocol::SessionKey key;
  };
  // Dials one caller endpoint, waits for the confirm, exchanges TcpAckConnection /
  // TcpAckAckConnection (result 0 establishes, 1 "remote rejected", else "invalid
  // response") and establishes the stream over the connection. Failures are logged and
  // leave the stream to its other paths.
  static asio::awaitable<Result<void>> reverse_tcp_task(std::shared_ptr<AcceptStreamBuilder> self,
                                                        ReverseTarget target);

  // ---- TunnelBuilder ----
  Result<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) override;
  TempSeq sequence() const override { return sequence_; }
  TunnelBuilderState state() const override;
  asio::awaitable<Result<void>> wait_establish() override;
  // "AcceptStreamBuilder{stream:<stream>}"
  std::string to_string() const override { return display_; }

  // ---- inspection ----
  std::string state_text() const;
  bool confirmed() const;
  bool reverse_connecting() const;
  std::shared_ptr<AcceptPackageStream> package_action() const;
  std::shared_ptr<ProxyBuilder> proxy_builder() const;
  const std::shared_ptr<stream::StreamContainer>& stream() const { return stream_; }
  const std::shared_ptr<TunnelContainer>& container() const { return container_; }
  std::shared_ptr<stream::StreamHost> host() const { return host_.lock(); }
  // How many of the builder's tasks (watcher, SYN|ACK resend, connection answers,
  // reverse TCP, build, package establish) run now.
  uint32_t running_tasks() const { return tasks_->load(); }

  AcceptStreamBuilder(std::weak_ptr<stream::StreamHost> host, std::shared_ptr<stream::StreamContainer> stream,
                      std::shared_ptr<TunnelContainer> container);

 private:
  friend class AcceptPackageStream;
  // Leaves Connecting once the stream settles.
  static asio::awaitable<void> watch_establish(std::shared_ptr<AcceptStreamBuilder> self);
  // Connecting -> Establish/Closed; false when it was left already.
  bool leave(bool established);
  // The confirmed answers while Connecting/Confirmed, else nullptr.
  std::shared_ptr<const ConfirmedAnswer> confirmed_answer() const;
  // Starts `op` on the host's executor as one of the builder's counted tasks; never
  // inline (callers may hold the stream's state lock).
  void spawn_task(asio::awaitable<void> op);
  // Spawns the reverse TCP task for each target on the host's executor.
  void spawn_reverse(std::vector<ReverseTarget> targets);
  // The key the store holds for the remote, else a new one for its device.
  Result<protocol::SessionKey> session_key(const stream::StreamHost& host) const;

  mutable std::shared_mutex mu_;
  AcceptStreamBuilderState state_{AcceptStreamConnecting{}};
  bool reverse_connecting_ = false;

  const std::weak_ptr<stream::StreamHost> host_;
  const std::shared_ptr<stream::StreamContainer> stream_;
  const std::shared_ptr<TunnelContainer> container_;
  const TempSeq sequence_;
  const std::string display_;
  // Shared with the tasks, which may outlive the builder's last outside handle.
  std::shared_ptr<std::atomic<uint32_t>> tasks_ = std::make_shared<std::atomic<uint32_t>>(0);
};

}  // namespace quil_zav::tunnel::builder
