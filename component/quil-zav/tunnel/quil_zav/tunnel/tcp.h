#pragma once
// `TcpTunnel`: the tunnel of one TCP endpoint pair inside a remote's tunnel container.
//
// States: Connecting{connector} -> PreActive{connector, remote ts, package queue}
// -> Active{remote ts, waiters, connection, queue sender, raw-data ring writer, seq}
// -> Dead. PreActive (the remote is known alive, this tunnel has no connection yet)
// reports as Active(ts) through the tunnel interface. One connection is current at a
// time; a newer one (larger remote timestamp, or newer SynTunnel sequence) replaces it,
// and whenever a connection stops being current its socket is shut down both ways, its
// waiters are woken and its receive loop is aborted.
//
// Tasks per entry into Active: a receive loop and a send loop (the only writer of the
// connection). Connect, reverse-connect, retain and ping tasks run while
// the tunnel lives; at most one connect task and one ping loop at a time. Every task
// holds the tunnel strongly until it ends; `reset` aborts the connect tasks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/tunnel/tunnel.h"
#include "quil_zav/types.h"

namespace quil_zav::tunnel {

class TunnelContainer;  // tunnel/container.h

using quil_base::Error;

// Fixed sizes of the TCP tunnel.
inline constexpr size_t kTcpTunnelMtu = 1460;
// Bytes in front of raw data: the frame's length word.
inline constexpr size_t kTcpRawDataHeaderLen = 2;
// One block of the raw-data ring: u16 big-endian payload length L (1..1470), the
// payload, filler up to the block size. The ring holds whole blocks only.
inline constexpr size_t kTcpRawBlockSize = 1472;
inline constexpr size_t kTcpRawBlockMaxPayload = kTcpRawBlockSize - 2;
// The receive and box-encode buffers of one connection.
inline constexpr size_t kTcpFrameBufferSize = 30720;
// The mtu an accepted SynTunnel is answered with.
inline constexpr uint16_t kTcpAckMtu = 1472;

// A confirmed connection: what a connect or an accepted SynTunnel hands to
// `active_with_interface`.
struct TcpActivation {
  uint64_t remote_timestamp = 0;
  std::shared_ptr<interface::PackageInterface> interface;
  TempSeq seq{};
};

// What a reverse connect asks of an SN: have `remote` connect back to one of
// `reverse_endpoints`, carrying `box` (the SynTunnel, after an Exchange for a new key).
struct ReverseConnectCall {
  DeviceId remote;
  DeviceId sn;
  std::vector<Endpoint> reverse_endpoints;
  protocol::PackageBox box;
};
using ReverseCallFn =
    std::function<asio::awaitable<Result<void>>(std::shared_ptr<TunnelContainer>, ReverseConnectCall)>;

// The SN call client as a reverse connect uses it. The SN layer implements it; the stack
// hands it down (`TunnelHost::sn_call_manager`).
class ReverseConnectCaller {
 public:
  virtual ~ReverseConnectCaller() = default;
  // Asks `call.sn` to hand `call.box` and the reverse endpoints to `call.remote`. Success
  // once the SN answered with the remote's Device within `limit`; the SN's refusal, its
  // silence or the limit passing fail.
  virtual asio::awaitable<Result<void>> reverse_connect_call(ReverseConnectCall call,
                                                             std::chrono::milliseconds limit) = 0;
};

// The internal state's kind, for logs, tests and the debug console.
enum class TcpTunnelStateKind : uint8_t { Connecting, PreActive, Active, Dead };
// The connector of Connecting and PreActive: no task, a connect task, a reverse connect.
enum class TcpConnectorKind : uint8_t { None, Connecting, ReverseConnecting };

// Whether SynTunnel sequence `a` is newer than `b`: when both are non-zero and their
// difference as a signed 32-bit number is negative (the counter wrapped) the smaller is
// newer, otherwise the larger.
bool tcp_seq_newer(TempSeq a, TempSeq b);

// Checks a block handed to `write_raw_data_buffer`: whole blocks, each with a payload
// length of 1 to 1470 (0 would frame as a box; more overruns the block). InvalidInput
// otherwise.
Result<void> check_raw_blocks(std::span<const uint8_t> blocks);

class TcpTunnel final : public Tunnel, public std::enable_shared_from_this<TcpTunnel> {
 public:
  struct Inner;

  // A new tunnel in Connecting{None}; logs "{tunnel} created with state: {state}".
  // Called by the container when it creates the tunnel of a TCP pair.
  static std::shared_ptr<TcpTunnel> create(const std::shared_ptr<TunnelContainer>& container, Endpoint local,
                                           Endpoint remote);
  ~TcpTunnel() override;
  TcpTunnel(const TcpTunnel&) = delete;
  TcpTunnel& operator=(const TcpTunnel&) = delete;

  // ---- Tunnel ----
  // "TcpTunnel{remote_device:<id>, local:<ep>, remote:<ep>}"
  std::string to_string() const override;
  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  // Connecting -> Connecting; PreActive(t) and Active(t) -> Active(t); Dead -> Dead.
  TunnelState state() const override;
  ProxyType proxy() const override { return ProxyType::none(); }
  // Queued, not yet sent. SessionData: UnSupport. Connecting/Dead: ErrorState "tunnel
  // not active". PreActive also starts a connect. A full queue drops the package.
  Result<void> send_package(protocol::DynamicPackage package) override;
  size_t raw_data_header_len() const override { return kTcpRawDataHeaderLen; }
  // As send_package; the first 2 bytes of `buf` get the frame's length word.
  Result<void> send_raw_data(std::span<uint8_t> buf) override;
  // The first keeper starts the retain task (PreActive) or the ping loop (Active).
  void retain_keeper() override;
  void release_keeper() override;
  void mark_dead(TunnelState former) override;
  // Dead at once from every state, connect tasks aborted; the owner is not told.
  void reset() override;
  size_t mtu() const override { return kTcpTunnelMtu; }

  // ---- connection and state ----
  // The remote showed itself alive with `remote_timestamp` by another path. Dead:
  // ErrorState "tunnel dead". Returns the container.
  Result<std::shared_ptr<TunnelContainer>> pre_active(uint64_t remote_timestamp);
  // Applies the outcome of a connection attempt (connect, adopted or accepted).
  void active_with_interface(Result<TcpActivation> result);
  // A send or receive failure of `iface`; only the current connection's failure counts.
  void on_interface_error(const std::shared_ptr<interface::PackageInterface>& iface, const Error& error);
  // Answers a PingTunnel with a PingTunnelResp; always true.
  bool on_ping(const protocol::PingTunnel& ping);
  // Active: whether the raw-data ring is full. Else ErrorState "not active".
  Result<bool> raw_data_buffer_full() const;
  // Active: how many whole blocks the raw-data ring takes now (0 when full); only the
  // send loop changes it meanwhile, and only upward. Else ErrorState "not active".
  Result<size_t> raw_data_buffer_free_blocks() const;
  // Active: all blocks or none (Pending "full"); the send loop is woken to drain them.
  // Else ErrorState "not active".
  Result<void> write_raw_data_buffer(std::span<const uint8_t> blocks);

  // ---- connecting and retain ----
  // Dials the remote (port != 0) or, in PreActive with port 0, asks it to connect back.
  // Returns at once; the attempt runs in a task.
  Result<void> connect();
  // Confirms a connection another layer opened (Connecting{None} only).
  Result<void> connect_with_interface(std::shared_ptr<interface::TcpInterface> iface);
  // SynTunnel/AckTunnel over `iface`, or over a new connection to `remote`.
  asio::awaitable<Result<TcpActivation>> connect_interface(std::shared_ptr<TunnelContainer> container,
                                                           std::shared_ptr<interface::TcpInterface> iface);
  // Has the remote connect back through an SN call; the incoming connection is handled
  // by `on_interface`. Fails when no connection came within connect + confirm time-outs.
  asio::awaitable<Result<void>> reverse_connect(std::shared_ptr<TunnelContainer> container);
  // The SN call of a reverse connect (its own source): success once the SN accepted it.
  static asio::awaitable<Result<void>> reverse_sn_call(std::shared_ptr<TunnelContainer> container,
                                                       ReverseConnectCall call);
  // Replaces how the SN call is placed (tests, and stacks without an SN call client);
  // an empty function restores the default.
  static void set_reverse_call(ReverseCallFn fn);
  // The retain task: after the retain delay, reconnects and starts the ping loop.
  asio::awaitable<void> retain_connect(uint64_t retain_timestamp, std::shared_ptr<TunnelContainer> container);

  // ---- accepted connections and keep-alive ----
  // An accepted connection and its first box (on the tunnel with remote port 0). Dead:
  // no answer, and success.
  Result<void> on_interface(std::shared_ptr<interface::AcceptInterface> iface, protocol::PackageBox first);
  // As on_interface; false when a dead tunnel refused the connection, which was left
  // untouched for another tunnel to take.
  Result<bool> offer_interface(std::shared_ptr<interface::AcceptInterface> iface, protocol::PackageBox first);
  // Writes the AckTunnel on an accepted connection, then makes it current (accepted).
  asio::awaitable<void> answer_syn_tunnel(protocol::AckTunnel ack, uint64_t remote_timestamp,
                                          std::shared_ptr<interface::PackageInterface> iface, bool refused);
  asio::awaitable<void> ping_loop(std::chrono::milliseconds ping_timeout, std::chrono::milliseconds ping_interval);

  // ---- data path (spawned by active_with_interface) ----
  struct SendQueueReceiver;
  asio::awaitable<void> recv_loop(std::shared_ptr<TunnelContainer> container,
                                  std::shared_ptr<interface::PackageInterface> iface);
  asio::awaitable<void> send_loop(std::shared_ptr<TunnelContainer> container, std::shared_ptr<SendQueueReceiver> queue);
  // Drains the raw-data ring, its blocks gathered into few writes, yielding to queued
  // packages.
  asio::awaitable<Result<void>> flush_raw_data(interface::PackageInterface& iface, SendQueueReceiver& queue);

  // ---- inspection ----
  TcpTunnelStateKind state_kind() const;
  TcpConnectorKind connector_kind() const;
  // The current connection of Active, else nullptr.
  std::shared_ptr<interface::PackageInterface> current_interface() const;
  const DeviceId& remote_device() const { return remote_device_; }
  uint32_t keeper_count() const { return keeper_count_.load(); }
  // Monotonic time (`quil_base::async::mono_now_us`) the far end was last heard from; 0 before.
  uint64_t last_active() const { return last_active_mono_.load() / 1000; }
  uint64_t retain_timestamp() const { return retain_timestamp_.load(); }
  bool ping_loop_running() const { return ping_running_.load(); }
  // Dead: the state it died from, as its report of the death gives it to the container;
  // none when it was reset (the container is not told of a reset).
  std::optional<TunnelState> died_from() const;

 private:
  TcpTunnel(const std::shared_ptr<TunnelContainer>& container, Endpoint local, Endpoint remote);
  Result<void> enqueue(bool is_raw, protocol::DynamicPackage* package, std::span<uint8_t> raw);
  void start_ping_loop();
  void on_reverse_connect_failed(const void* connector_id, Error error);
  bool accepting() const { return remote_.port() == 0; }

  // When the far end was last heard from, by the monotonic clock (ns): what idle times
  // are measured by.
  std::atomic<uint64_t> last_active_mono_{0};
  std::atomic<uint64_t> retain_timestamp_{0};
  // Monotonic (ns) moments the retain delay and the ping passes count from: taken when
  // the task is started, not when it first runs.
  std::atomic<uint64_t> retain_armed_mono_{0};
  std::atomic<uint64_t> ping_epoch_mono_{0};
  std::atomic<bool> ping_running_{false};
  Endpoint local_;
  Endpoint remote_;
  std::atomic<uint32_t> keeper_count_{0};
  DeviceId remote_device_;
  std::unique_ptr<Inner> inner_;
};

}  // namespace quil_zav::tunnel
