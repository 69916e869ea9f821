#pragma once
// `StreamContainer`: the per-stream object, on the side that opens a stream and on the
// side that accepts it. It owns the stream's state machine (Initial, Connecting or
// Accepting, Establish, Closed), builds the first packages of the stream, routes the
// stream packages the manager hands it to the builder, connect action or provider that
// the state names, refuses TCP connections it cannot take, and ends the stream on error
// or close. Established streams carry their bytes through a `StreamProvider` (a TCP
// stream or a package stream); the byte operations behind `StreamGuard` are here too.
//
// Locks: the state lock (read for readers, write for transitions) is taken before the
// answer-buffer lock and before the tunnel container's lock. Providers and the handlers
// of SYN-ACK, data and TcpAckConnection packages are called after the state lock is
// released; the accept builder's first-package handlers run under the read lock (they
// must not wait for the stream's write lock).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/types.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::tunnel {
class TunnelContainer;
class TcpTunnel;
}  // namespace quil_zav::tunnel

namespace quil_zav::stream {

using quil_base::Error;
using quil_base::IoErrorKind;
using quil_base::IoFailure;
using quil_base::Result;
using quil_base::base::Endpoint;

class StreamContainer;
struct ProviderSpec;  // stream/container/connector.h
using StreamContainerPtr = std::shared_ptr<StreamContainer>;

// ---- byte operations ----

template <class T>
using IoResult = std::expected<T, IoFailure>;
// An I/O failure of `kind` with `text`.
IoFailure io_failure(IoErrorKind kind, std::string text = {});
inline std::unexpected<IoFailure> io_fail(IoErrorKind kind, std::string text = {}) {
  return std::unexpected(io_failure(kind, std::move(text)));
}
// "NotConnected", "BrokenPipe", "Other", ...
std::string_view to_string(IoErrorKind kind);
// "<kind>" or "<kind>: <text>".
std::string to_string(const IoFailure& f);

// A poll step: empty while pending (the waker given to the step will be called when
// polling again can make progress), else the result.
template <class T>
using Poll = std::optional<IoResult<T>>;
// Called by a provider once a pending step can go on. Called without the provider's
// lock held, from any thread; may be called more than once or spuriously.
using Waker = std::function<void()>;

enum class ShutdownHow : uint8_t { Read, Write, Both };

// ---- package handlers ----

enum class OnPackageResult : uint8_t { Continue = 0, Handled = 1 };

// The handler of one received package kind. `iface` is the accepted TCP connection the
// package came on, or nullptr when it came through a tunnel.
template <class Pkg>
class OnPackage {
 public:
  virtual ~OnPackage() = default;
  virtual Result<OnPackageResult> on_package(const Pkg& pkg,
                                             const std::shared_ptr<interface::AcceptInterface>& iface) = 0;
};
using SessionDataHandler = OnPackage<protocol::SessionData>;
using TcpSynHandler = OnPackage<protocol::TcpSynConnection>;
using TcpAckHandler = OnPackage<protocol::TcpAckConnection>;

// ---- providers ----

// What an established stream's provider (a TCP stream, a package stream) offers. The
// container holds one handle and calls the provider only through fresh handles made by
// `clone_as_provider`, never under its state lock. The poll steps are synchronous
// machines under the provider's own lock; a pending step keeps the waker.
class StreamProvider {
 public:
  virtual ~StreamProvider() = default;
  virtual std::string to_string() const = 0;
  // The remote end's id (0 for a TCP stream).
  virtual IncreaseId remote_id() const = 0;
  virtual Endpoint local_endpoint() const = 0;
  virtual Endpoint remote_endpoint() const = 0;
  // Once, by `establish_with`, after the state became Establish (under the state lock:
  // it must not take the stream's lock synchronously).
  virtual void start(const StreamContainerPtr& owner) = 0;
  // The handler of SessionData for this provider; nullptr for a TCP stream.
  virtual std::shared_ptr<SessionDataHandler> clone_as_package_handler() = 0;
  virtual std::shared_ptr<StreamProvider> clone_as_provider() = 0;
  // What answers the remote's late packages once the stream is Closed (the closed stream
  // keeps it while the manager retains it); nullptr when nothing needs an answer.
  virtual std::shared_ptr<SessionDataHandler> closed_package_handler() { return nullptr; }
  virtual IoResult<void> shutdown(ShutdownHow how, const StreamContainerPtr& owner) = 0;
  virtual Poll<size_t> readable(const Waker& waker) = 0;
  virtual Poll<size_t> read(const Waker& waker, std::span<uint8_t> buf) = 0;
  virtual Poll<size_t> write(const Waker& waker, std::span<const uint8_t> buf) = 0;
  virtual Poll<void> flush(const Waker& waker) = 0;
  // Closes the write direction.
  virtual Poll<void> close(const Waker& waker) = 0;
};

// ---- states ----

// The connector slot of Connecting, filled by `select_provider` (stream/container/
// connector.h). The actions and the builder are held as the handlers the stream needs
// of them; the handle keeps the object alive.
struct ConnectorNone {};
struct ConnectorTcp {
  uint64_t remote_timestamp = 0;
  std::shared_ptr<tunnel::TcpTunnel> tunnel;
};
struct ConnectorPackage {
  uint64_t remote_timestamp = 0;
  // The ConnectPackageStream action: the SYN-ACK's handler.
  std::shared_ptr<SessionDataHandler> action;
};
struct ConnectorReverse {
  uint64_t remote_timestamp = 0;
  // The AcceptReverseTcpStream action: the TcpAckConnection's handler.
  std::shared_ptr<TcpAckHandler> action;
  // The local endpoint on which the action expects the remote's connection, and the
  // TCP tunnel's remote endpoint.
  Endpoint local;
  Endpoint remote;
};
struct ConnectorBuilder {
  // The ConnectStreamBuilder, as the handler of SYN-ACKs and of TcpAckConnections.
  std::shared_ptr<SessionDataHandler> on_session_data;
  std::shared_ptr<TcpAckHandler> on_tcp_ack;
};
using ConnectorState = std::variant<ConnectorNone, ConnectorTcp, ConnectorPackage, ConnectorReverse, ConnectorBuilder>;
// "None", "Tcp", "Package", "Reverse", "Builder".
std::string_view connector_name(const ConnectorState& c);

// The accepting side's builder (the AcceptStreamBuilder) as the stream and its manager
// use it: its handlers of the first packages, its confirm, and the builder handle the
// tunnel container and the SN hand-off take.
struct AcceptingBuilder {
  // SYN and data SessionData.
  std::shared_ptr<SessionDataHandler> on_session_data;
  // TcpSynConnection on an accepted connection (iface set) or through a tunnel asking
  // for a reverse connection (iface nullptr).
  std::shared_ptr<TcpSynHandler> on_tcp_syn;
  // Stores the answer and lets the builder answer on its paths; ErrorState "stream has
  // confirmed" the second time. Never waits.
  std::function<Result<void>(std::span<const uint8_t> answer)> confirm;
  std::shared_ptr<tunnel::builder::TunnelBuilder> builder;
  // The SN hand-off (tunnel::StreamSeam::AcceptStream::on_called).
  std::function<void(const protocol::SnCalled&, const protocol::PackageBox&)> on_called;
};
// Makes the accepting stream's builder; called once, under the stream's write lock.
using AcceptBuilderFactory =
    std::function<AcceptingBuilder(const StreamContainerPtr& stream, const std::shared_ptr<tunnel::TunnelContainer>&)>;

struct InitialState {
  std::shared_ptr<tunnel::TunnelContainer> tunnel;
};
struct ConnectingState {
  types::WaiterList waiters{};
  // When connecting began (monotonic microseconds, as the tunnel container's
  // `last_update`); set again when the connector is chosen.
  uint64_t start_at = 0;
  std::vector<uint8_t> question{};
  ConnectorState connector{};
  std::shared_ptr<tunnel::TunnelContainer> tunnel;
};
struct AcceptingState {
  types::WaiterList waiters{};
  AcceptingBuilder builder{};
  // The id the remote's first package carries for the stream.
  IncreaseId remote_id{};
  std::shared_ptr<tunnel::TunnelContainer> tunnel;
};
struct EstablishState {
  std::shared_ptr<StreamProvider> provider;
  uint64_t established_at = 0;
  // The tunnel container's active timestamp the stream was established with.
  uint64_t remote_timestamp = 0;
  std::shared_ptr<tunnel::TunnelContainer> tunnel;
};
// Same payload as Establish; nothing enters it (kept for the public state's sake).
struct ClosingState : EstablishState {};
struct ClosedState {
  // The closed provider's answer to late packages (closed_package_handler), if any.
  std::shared_ptr<SessionDataHandler> late{};
  // Set when a break closed the stream: reads report it, so a cut stream never reads
  // as a clean end of stream.
  std::optional<IoFailure> broken{};
};
using StreamStateImpl =
    std::variant<InitialState, ConnectingState, AcceptingState, EstablishState, ClosingState, ClosedState>;

// The variants of StreamStateImpl by index, for the transition table.
enum class StreamPhase : uint8_t { Initial = 0, Connecting, Accepting, Establish, Closing, Closed };
// "Initial", "Connecting", ...
std::string_view to_string(StreamPhase p);
inline StreamPhase phase_of(const StreamStateImpl& s) { return StreamPhase(s.index()); }

// The operations that move a stream.
enum class StreamOp : uint8_t { Connect, Accept, EstablishWith, CancelConnecting, BreakWithError, OnClosed };
std::string_view to_string(StreamOp op);

// One allowed transition and the log line it writes after the stream's text form ("" for
// none); "{}" stands for the operation's argument (remote id, provider, error).
struct StreamTransition {
  StreamPhase from;
  StreamPhase to;
  StreamOp op;
  std::string_view log;
};
// Every transition a stream can make. `on_closed` goes from any state.
extern const std::array<StreamTransition, 13> kStreamTransitions;
// The row for (from, op), if the table allows the operation there.
const StreamTransition* find_transition(StreamPhase from, StreamOp op);

// The public state.
struct StreamState {
  enum class Kind : uint8_t { Connecting, Establish, Closing, Closed };
  Kind kind = Kind::Connecting;
  // Establish only.
  uint64_t remote_timestamp = 0;
  // "StreamState::Connecting", "StreamState::Establish(<ts>)", "StreamState::Closing",
  // "StreamState::Closed".
  std::string to_string() const;
  friend bool operator==(const StreamState&, const StreamState&) = default;
};

// ---- the container ----

class StreamContainer : public std::enable_shared_from_this<StreamContainer> {
 public:
  // A stream in Initial holding `tunnel`; the remote is the tunnel container's remote.
  static StreamContainerPtr create(std::weak_ptr<StreamHost> host, std::shared_ptr<tunnel::TunnelContainer> tunnel,
                                   uint16_t port, IncreaseId local_id, TempSeq sequence);
  ~StreamContainer();
  StreamContainer(const StreamContainer&) = delete;
  StreamContainer& operator=(const StreamContainer&) = delete;

  // ---- accessors ----
  // The stack; nullptr once it is gone.
  std::shared_ptr<StreamHost> stack() const { return host_.lock(); }
  std::weak_ptr<StreamHost> weak_stack() const { return host_; }
  IncreaseId local_id() const { return local_id_; }
  // The id the remote gave this stream in its first package, once it was accepted.
  std::optional<IncreaseId> accepted_remote_id() const;
  // The remote end's id while the stream is established over a package stream.
  std::optional<IncreaseId> established_remote_id() const;
  TempSeq sequence() const { return sequence_; }
  uint16_t port() const { return port_; }
  const DeviceId& remote_device() const { return remote_; }
  std::pair<DeviceId, uint16_t> remote() const { return {remote_, port_}; }
  // The tunnel container of the current state; nullptr when Closed.
  std::shared_ptr<tunnel::TunnelContainer> tunnel() const;
  StreamState state() const;
  StreamPhase phase() const;
  // Closed by a break after it was established (a dead tunnel, a break rule): to its
  // remote it is a stream that no longer exists. A stream that closed cleanly still
  // answers a resent FIN or late data itself, and one cancelled while it connected or
  // accepted takes late packages silently.
  bool gone_to_remote() const;
  // The accept builder while Accepting.
  std::optional<AcceptingBuilder> accept_builder() const;
  // The connector kind while Connecting.
  std::optional<std::string_view> connector_kind() const;
  // "StreamContainer {sequence:TempSeq(7), local:<id>, remote:<id>, port:80, id:42 }"
  std::string to_string() const;

  // ---- transitions ----
  // Initial -> Connecting with the question, start_at now and connector None (the
  // first half of connect: stream/connect.cpp drives the rest). ErrorState "stream not
  // initial" when the stream already left Initial (its stack closed it first).
  Result<void> enter_connecting(std::vector<uint8_t> question);
  // Connecting with connector None: stores the connector and sets start_at to now.
  // ErrorState "stream not connecting" once the stream left Connecting, "stream connector
  // exists" with a connector already chosen; nothing changes then.
  Result<void> set_connector(ConnectorState connector);
  // The connect procedure (stream/connect.cpp).
  asio::awaitable<Result<void>> connect(std::vector<uint8_t> question, tunnel::builder::BuildTunnelParams params);
  // Initial -> Accepting with the stack's accept stream builder; starts the accept-side
  // establishment timer.
  void accept(IncreaseId remote_id);
  // The same with the builder `make` gives.
  void accept(IncreaseId remote_id, const AcceptBuilderFactory& make);
  // Connecting or Accepting -> Closed, waking the waiters; with a Tcp, Package or
  // Reverse connector the tunnel is marked dead for its remote timestamp. ErrorState
  // "stream not connecting" in any other state (nothing changes).
  Result<void> cancel_connecting_with(const Error& error);
  // Establish -> Closed (optionally marking the tunnel dead), then removal from the
  // manager whatever the state was.
  void break_with_error(const Error& error, bool reserve, bool mark_tunnel_dead);
  // Any state -> Closed, then removal from the manager.
  void on_closed(bool reserve);
  // Establish: the provider's shutdown; Closed: Ok; otherwise Other "not support when
  // state is not establish".
  IoResult<void> shutdown(ShutdownHow how);
  // Ok when (or once) Establish; ErrorState "stream not established" otherwise.
  asio::awaitable<Result<void>> wait_establish();
  // The same wait, quiet: true when (or once) Establish, false when the stream left
  // Connecting or Accepting otherwise (or was in neither).
  asio::awaitable<bool> wait_settled();
  // Accepting (not yet confirmed): the builder's confirm, then the wait for
  // establishment; any other state ErrorState "confirm on error state".
  asio::awaitable<Result<void>> confirm(std::vector<uint8_t> answer);
  // The only way into Establish: waits until the tunnel container is Active (else
  // ErrorState "tunnel not active"), builds the provider that `spec` (a `ProviderSpec`) names (a package stream
  // over the default UDP tunnel, or a TCP stream) and installs it. Defined in stream/container/connector.cpp.
  asio::awaitable<Result<void>> establish_with(ProviderSpec spec);
  // Connecting or Accepting -> Establish with `provider` (the last step of
  // establish_with, stream/container/connector.h): starts the provider, wakes the
  // waiters; a connecting stream keeps a non-empty answer. ErrorState "stream not
  // connecting" otherwise (the provider is dropped).
  Result<void> install_provider(std::shared_ptr<StreamProvider> provider, uint64_t remote_timestamp,
                                std::optional<std::vector<uint8_t>> answer);

  // ---- first packages (none when the state does not fit) ----
  std::optional<protocol::SessionData> syn_session_data() const;
  std::optional<protocol::SessionData> syn_ack_session_data(std::span<const uint8_t> answer) const;
  std::optional<protocol::TcpSynConnection> syn_tcp_connection() const;
  std::optional<protocol::TcpAckConnection> ack_tcp_connection(std::span<const uint8_t> answer) const;

  // ---- package handlers (called by the stream manager) ----
  Result<OnPackageResult> on_session_data(const protocol::SessionData& pkg);
  // As `on_session_data`, but none (and nothing done) where the stream is gone to its
  // remote (`gone_to_remote`) and the package is no reset: read under the one lock the
  // package takes anyway.
  std::optional<Result<OnPackageResult>> on_session_data_unless_gone(const protocol::SessionData& pkg);
  Result<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection& pkg,
                                                const std::shared_ptr<interface::AcceptInterface>& iface);
  Result<OnPackageResult> on_reverse_tcp_syn_connection(const protocol::TcpSynConnection& pkg);
  Result<OnPackageResult> on_tcp_ack_connection(const protocol::TcpAckConnection& pkg,
                                                const std::shared_ptr<interface::AcceptInterface>& iface);

  // Sends a TcpAckAckConnection with result 1 on `iface`; when even that fails, marks the
  // TCP tunnel of that connection dead. A task.
  static asio::awaitable<void> refuse_tcp_connection(StreamContainerPtr stream,
                                                     std::shared_ptr<interface::AcceptInterface> iface);

  // ---- byte operations behind StreamGuard ----
  // Bytes from the front of the answer buffer (0 when it is empty).
  size_t read_answer(std::span<uint8_t> buf);
  bool has_answer() const;
  // What a read of a stream that is no longer established gets: the failure of the
  // break that closed it, else 0 (end of stream).
  IoResult<size_t> read_after_close() const;
  Poll<size_t> poll_read(const Waker& waker, std::span<uint8_t> buf);
  // `guard_text` is the guard's text form for the error log.
  Poll<size_t> poll_write(const Waker& waker, std::span<const uint8_t> buf, std::string_view guard_text = {});
  Poll<void> poll_flush(const Waker& waker, std::string_view guard_text = {});
  // Establish: the provider's readable; otherwise NotConnected "not establish".
  Poll<size_t> readable(const Waker& waker);
  // A provider handle while Establish.
  std::shared_ptr<StreamProvider> provider() const;

  // The last StreamGuard went. Established: shut down both directions. Accepting and
  // never confirmed: cancelled at once (nobody can confirm it any more). Confirmed or
  // connecting: shut down as soon as it establishes.
  void on_guard_released();
  bool confirmed() const { return confirmed_.load(std::memory_order_acquire); }

 private:
  StreamContainer(std::weak_ptr<StreamHost> host, std::shared_ptr<tunnel::TunnelContainer> tunnel, uint16_t port,
                  IncreaseId local_id, TempSeq sequence);

  // A waiter for the end of Connecting or Accepting; none in any other state, with
  // `established` telling whether that state is Establish.
  std::optional<types::Waiter> establish_waiter(bool& established);
  // The connect's limit: past `deadline` with the stream still connecting, marks
  // `expired` and cancels the connecting with the time-out.
  static asio::awaitable<void> watch_connect_deadline(std::shared_ptr<StreamContainer> self,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      std::shared_ptr<std::atomic<bool>> expired);

  // The two `on_session_data` entries; none only with `unless_gone`.
  std::optional<Result<OnPackageResult>> take_session_data(const protocol::SessionData& pkg, bool unless_gone);

  // Replaces the state along the table's row for (current, op), logging its line with
  // `arg`; a move the table does not allow is a programming error. Under the write lock.
  void move_locked(StreamStateImpl next, StreamOp op, std::string_view arg = {});
  // Starts a task that waits for establishment (or failure), then calls `waker`.
  void spawn_establish_wait(Waker waker);
  // The accept-side establishment timer.
  static asio::awaitable<void> accept_timer(std::weak_ptr<StreamContainer> stream);
  void remove_from_manager(bool reserve);
  // Keeps the closed provider's answer to late packages in the Closed state (asked of
  // the provider without the state lock).
  void keep_late_handler(const std::shared_ptr<StreamProvider>& closed);
  // Monotonic microseconds: what the stream's moments are compared with the tunnel
  // container's `last_update` in.
  uint64_t now() const;
  Device local_device() const;

  std::weak_ptr<StreamHost> host_;
  const uint16_t port_;
  const IncreaseId local_id_;
  const TempSeq sequence_;
  DeviceId remote_;
  std::string local_text_;

  mutable std::shared_mutex mu_;
  // Kept past the accepting state, so a closed stream still tells its remote's id.
  std::optional<IncreaseId> accepted_remote_id_;
  StreamStateImpl state_;
  mutable std::shared_mutex answer_mu_;
  std::optional<std::vector<uint8_t>> answer_;
  std::atomic<bool> confirmed_{false};
  std::atomic<bool> released_{false};
};

}  // namespace quil_zav::stream
