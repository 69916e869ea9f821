#pragma once
// `UdpTunnel`: the tunnel of one UDP endpoint pair (a local endpoint of one of the
// stack's UDP interfaces, a remote endpoint) inside a remote's tunnel container.
//
// States: Connecting{owner, waiters, container, interface} -> Active{key, owner, remote
// timestamp, container, interface} -> Dead (final). Every state but Dead holds the
// container strongly. Transitions are decided under the state lock and acted on after
// it: waiters are woken, `last_active` refreshed and the owner told only once the lock
// is released.
//
// Tasks: a connect-timeout task per tunnel (Connecting too long -> Dead), one keep-alive
// task while the tunnel is kept (pings after the ping interval of silence, Dead after
// the ping timeout), and the first-box resend task of `activate`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/tunnel/tunnel.h"
#include "quil_zav/types/log_limit.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::tunnel {

class TunnelContainer;  // tunnel/container.h

using protocol::PackageBox;
using protocol::SessionKey;

// Fixed sizes of the UDP tunnel.
inline constexpr size_t kUdpTunnelMtu = 1472;
// Bytes in front of raw data: the key's mix hash (top bit of byte 0 set).
inline constexpr size_t kUdpRawDataHeaderLen = 8;

struct UdpTunnelConnecting {
  std::weak_ptr<TunnelOwner> owner;
  types::WaiterList waiters;
  std::shared_ptr<TunnelContainer> container;
  std::shared_ptr<interface::UdpInterface> interface;
  // The key of the last box the remote sent on this endpoint pair: answers go under it.
  std::optional<SessionKey> heard_key;
};
struct UdpTunnelActive {
  // Shared with every box sent under it (never null).
  protocol::SharedSessionKey key;
  std::weak_ptr<TunnelOwner> owner;
  uint64_t remote_timestamp = 0;
  std::shared_ptr<TunnelContainer> container;
  std::shared_ptr<interface::UdpInterface> interface;
};
struct UdpTunnelDead {};
using UdpTunnelState = std::variant<UdpTunnelConnecting, UdpTunnelActive, UdpTunnelDead>;

class UdpTunnel;

// The action of a builder that brought up (or is bringing up) a UDP tunnel with its
// first box; "SynUdpTunnel{tunnel:<tunnel>}".
class SynUdpTunnel {
 public:
  explicit SynUdpTunnel(std::shared_ptr<UdpTunnel> tunnel) : tunnel_(std::move(tunnel)) {}
  const std::shared_ptr<UdpTunnel>& tunnel() const { return tunnel_; }
  std::string to_string() const;

 private:
  std::shared_ptr<UdpTunnel> tunnel_;
};

class UdpTunnel final : public Tunnel, public std::enable_shared_from_this<UdpTunnel> {
 public:
  // A new tunnel in Connecting; starts its connect-timeout task (the container's
  // `udp_connect_timeout`) on the container's executor. `owner` is kept (as its clone)
  // in the state and handed to the timeout task. Called by the container only.
  static std::shared_ptr<UdpTunnel> create(std::shared_ptr<TunnelContainer> container,
                                           std::weak_ptr<TunnelOwner> owner,
                                           std::shared_ptr<interface::UdpInterface> iface, Endpoint remote,
                                           ProxyType proxy);
  ~UdpTunnel() override;
  UdpTunnel(const UdpTunnel&) = delete;
  UdpTunnel& operator=(const UdpTunnel&) = delete;

  // The remote showed itself through this tunnel under `key`. With a timestamp a
  // Connecting tunnel goes Active (and an Active one takes a larger timestamp); with
  // `update_key` an Active tunnel takes a key of another mix_key. The result is the
  // container; ErrorState "tunnel's dead" when Dead.
  Result<std::shared_ptr<TunnelContainer>> active(const SessionKey& key, bool update_key,
                                                  std::optional<uint64_t> remote_timestamp);
  // A new session key on an Active tunnel: ErrorState "not active" / "same key".
  Result<void> update_key(const SessionKey& key);
  Result<void> update_active_key(const SessionKey& key) { return update_key(key); }
  // A builder's first box: switches the active key to the box's key; when that fails
  // (not active yet, or the key is already in use) the box is sent again every
  // `syn_interval` while the tunnel stays Connecting.
  std::shared_ptr<SynUdpTunnel> activate(PackageBox first_box, std::chrono::nanoseconds syn_interval);
  // Connecting with no first box going out: a tunnel made for a box that came from the
  // remote first (a proven endpoint) waits for a builder's `activate`, since nothing
  // else sends the remote the SynTunnel it answers with its AckTunnel.
  bool awaits_first_box() const;
  // Sends a whole box, whatever it holds, in any state but Dead ("tunnel dead").
  Result<void> send_box(const PackageBox& box);
  // The container in Connecting and Active; nullptr when Dead.
  std::shared_ptr<TunnelContainer> container() const;
  // One box that arrived on this pair, under its key. A box with a package this tunnel
  // does not take, or whose SynTunnel/AckTunnel device is not the box's sender or has
  // no verified body, is refused whole (InvalidInput) before anything happens.
  Result<void> on_package_box(const PackageBox& box);
  // As `on_package_box`, but none (and nothing done) when the tunnel is Dead (read under
  // the lock the box takes anyway), from a caller that holds this tunnel as `self` and,
  // as `container`, the container it was in: while the tunnel is Active in that
  // container, its packages go there with no reference to either taken for them.
  std::optional<Result<void>> on_batch_box(const PackageBox& box, const DynamicTunnel& self,
                                           const std::shared_ptr<TunnelContainer>& container);
  // Completes with the state as soon as the tunnel is not Connecting.
  asio::awaitable<TunnelState> wait_active();
  // The same within a time limit (a moment of the project's monotonic clock): nothing
  // when it passes first. A tunnel that is not Connecting answers at once, whatever the
  // limit. A woken wait answers the state it then reads, which may still be Connecting.
  asio::awaitable<std::optional<TunnelState>> wait_active(std::chrono::steady_clock::time_point deadline);
  // The limit counted from the call.
  asio::awaitable<std::optional<TunnelState>> wait_active_for(std::chrono::nanoseconds limit);

  // Monotonic time (`quil_base::async::mono_now_us`) of the last accepted activation; 0 before any.
  uint64_t last_active() const { return last_active_.load(); }
  uint32_t keeper_count() const { return keeper_count_.load(); }
  // The session key while Active.
  std::optional<SessionKey> active_key() const;

  // Tunnel
  // "UdpTunnel{local:<ep>,remote:<ep>}"
  std::string to_string() const override;
  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  TunnelState state() const override;
  ProxyType proxy() const override;
  // A tunnel the container made for a box that came through a proxy node's relay before
  // the proxy's answer named that relay takes the proxy's mark (`proxy`), so it counts as
  // proxied: a direct tunnel replaces it as the default, and its boxes carry no Exchange.
  // A tunnel that has a mark keeps it. True when the mark was taken.
  bool take_proxy_mark(const ProxyType& proxy);
  Result<void> send_package(protocol::DynamicPackage package) override;
  Result<void> send_answer(protocol::DynamicPackage package) override;
  // The same, giving the bytes that went on the wire (a package stream counts them).
  Result<size_t> send_package_counted(protocol::DynamicPackage package);
  // Each package in a box of its own, as send_package_counted sends it, the boxes in few
  // system calls. `sent` (as long as `packages`) gets each one's bytes on the wire, 0 for
  // one that did not go; returns the first failure. The packages are moved from.
  std::optional<quil_base::Error> send_packages_counted(std::span<protocol::DynamicPackage> packages, std::span<size_t> sent);
  // SessionData packages, each in a box of its own as send_packages_counted sends them,
  // without making the boxes: one key and one mix hash for them all. Same `sent` and
  // result.
  std::optional<quil_base::Error> send_session_data_counted(std::span<const protocol::SessionData> packages,
                                                            std::span<size_t> sent);
  size_t raw_data_header_len() const override { return kUdpRawDataHeaderLen; }
  // `buf` must hold at least one payload byte behind the header (else InvalidInput).
  Result<void> send_raw_data(std::span<uint8_t> buf) override;
  // Several raw-data buffers, each as `send_raw_data` takes it, in order and in few
  // system calls; a buffer that cannot go out is skipped. The bytes sent.
  Result<size_t> send_raw_data_many(std::span<const std::span<uint8_t>> bufs);
  void retain_keeper() override;
  void release_keeper() override;
  void mark_dead(TunnelState former) override;
  // Dead at once without telling the owner; the waiters of a Connecting state are woken.
  void reset() override;
  size_t mtu() const override { return mtu_; }

 private:
  // Active: the session key and interface raw data goes out with. Else ErrorState
  // "tunnel not active" (Connecting) or "tunnel dead".
  Result<std::pair<SessionKey, std::shared_ptr<interface::UdpInterface>>> raw_sender() const;
  UdpTunnel(Endpoint local, Endpoint remote, ProxyType proxy);
  // What a send of packages needs of the Active state, taken under the lock once a
  // burst. ErrorState "send packages on tunnel not active" in any other state.
  struct ActiveSender {
    protocol::SharedSessionKey key;
    std::shared_ptr<TunnelContainer> container;
    std::shared_ptr<interface::UdpInterface> iface;
    ProxyType proxy;
  };
  Result<ActiveSender> active_sender() const;

  static TunnelState state_of(const UdpTunnelState& s);
  void start_keep_alive(std::weak_ptr<TunnelOwner> owner, std::shared_ptr<TunnelContainer> container);
  static asio::awaitable<void> connect_timeout_task(std::shared_ptr<UdpTunnel> self, std::weak_ptr<TunnelOwner> owner,
                                                    std::chrono::steady_clock::time_point deadline);
  static asio::awaitable<void> keep_alive_task(std::shared_ptr<UdpTunnel> self, std::weak_ptr<TunnelOwner> owner,
                                               std::chrono::nanoseconds ping_timeout,
                                               std::chrono::nanoseconds ping_interval);
  static asio::awaitable<void> resend_task(std::shared_ptr<UdpTunnel> self, PackageBox box,
                                           std::shared_ptr<SynUdpTunnel> action, std::chrono::nanoseconds interval);
  // What a caller of `take_box` holds: this tunnel, and the container it was in.
  struct Holder {
    const DynamicTunnel* self = nullptr;
    const std::shared_ptr<TunnelContainer>* container = nullptr;
  };
  // The `on_package_box` entries; none only with `unless_dead`.
  std::optional<Result<void>> take_box(const PackageBox& box, bool unless_dead, Holder holder);
  // With `held`, the container of the Active tunnel the box came to, read with the box's
  // check: a package that changes nothing of the tunnel's state goes there without
  // `active` reading it again. `self`, when given, is this tunnel as its caller holds it.
  Result<void> on_package(const protocol::DynamicPackage& pkg, const SessionKey& key, bool update_key,
                          std::optional<uint64_t> device_time, const std::shared_ptr<TunnelContainer>* held,
                          const DynamicTunnel* self);
  // A PingTunnel's answer, sent while Active only.
  void answer_ping(const protocol::PingTunnel& ping);
  void report(std::weak_ptr<TunnelOwner> owner, TunnelState former, TunnelState now);
  // Where a line of this tunnel comes from, for the limiter: the tunnel.
  std::string log_source() const { return to_string(); }

  // The container's (the node's) limiter of lines a remote can cause: a tunnel opens
  // for any device that signs a first box, and a stranger makes as many as it likes.
  std::shared_ptr<types::LogLimiter> log_limit_;
  mutable std::shared_mutex mu_;
  UdpTunnelState state_;
  std::atomic<uint64_t> last_active_{0};
  const size_t mtu_ = kUdpTunnelMtu;
  std::atomic<uint32_t> keeper_count_{0};
  // Whether a keep-alive task runs: at most one per tunnel.
  std::atomic<bool> keep_alive_running_{false};
  // Resend tasks of first boxes running (`activate`).
  std::atomic<uint32_t> first_box_senders_{0};
  Endpoint local_;
  Endpoint remote_;
  // Under `mu_`: set at creation, or once by `take_proxy_mark`.
  ProxyType proxy_;
};

}  // namespace quil_zav::tunnel
