#pragma once
// `TunnelManager`: the stack's registry of tunnel containers, one per remote device.
// It decides which incoming traffic may create a container (a box whose first package,
// after an optional Exchange, is a SynTunnel sent by the box's own remote), routes boxes,
// raw data, accepted connections and SN calls to the container of their remote, and
// removes containers nobody has used for `idle_recycle_delay`.
//
// A remote whose container went here may still hold its tunnel to us: each side recycles
// by its own rule and clock. Its traffic under the key both sides still hold (a stream's
// Syn, a datagram, raw data) then finds no container, and would be dropped until the
// remote's ping time-out ended its tunnel. Such a box opens nothing by itself (it carries
// no Exchange, so nothing tells it from a replay): the path it came from is pinged under
// the key, and only the key's holder, still keeping that tunnel, can answer. The answer
// brings the container back, its tunnel on that path active with the time the remote's
// cached device vouches for, and the box held meanwhile is handled. Keep-alive pings are
// not traffic and bring nothing back (two idle ends would keep reviving each other); nor
// is a remote pinged whose device is not cached or whose body does not verify.
//
// The same holds for a SynTunnel under a known key: it may be a copy of one the remote
// sent long ago, replayed after the container went, and it creates no container until
// its path answered (stack_hostile_test,
// `StackHostileClock.AReplayedSynTunnelAfterRecycleCreatesNoContainerUntilThePeerAnswers`;
// tunnel_manager_test, `TunnelFirstPackage`). Only a box led by an Exchange the
// interfaces admitted (fresh, and not seen before from another address) makes one at
// once. What the node sends to a path not yet proven is bounded by the address budget
// (address_budget.h).
//
// Lines a remote can make the node write (a container made, a tunnel active, a key
// added, a container let go, a refusal) go through one limiter of the node's, shared by
// the manager, every container and their tunnels: a stranger that makes thousands of
// devices costs each kind of line its budget once a period (stack_hostile_test,
// `StackHostileClock.ThreeThousandSignedDevicesCostTheLogABoundedNumberOfLines`).
//
// Users hold a container through a `TunnelGuard`; when its last clone goes (the manager
// removed the entry and nobody else holds one), the container is released. Tunnels and
// builders hold the container itself and do not keep it registered.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "quil_base/base/error.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/tunnel/address_budget.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/path_check.h"
#include "quil_base/async/timer.h"

namespace quil_zav::tunnel {

// The shared holder of one container; copying it adds a user.
class TunnelGuard {
 public:
  TunnelContainer* operator->() const { return core_->container.get(); }
  TunnelContainer& operator*() const { return *core_->container; }
  const std::shared_ptr<TunnelContainer>& container() const { return core_->container; }
  // Holders of this guard, the manager's own included.
  long use_count() const { return core_.use_count(); }

 private:
  friend class TunnelManager;
  struct Core {
    explicit Core(std::shared_ptr<TunnelContainer> c) : container(std::move(c)) {}
    ~Core();
    std::shared_ptr<TunnelContainer> container;
  };
  explicit TunnelGuard(std::shared_ptr<Core> c) : core_(std::move(c)) {}
  std::shared_ptr<Core> core_;
};

// How often the recycle task runs.
inline constexpr std::chrono::milliseconds kRecycleInterval{1000};

class TunnelManager : public std::enable_shared_from_this<TunnelManager> {
 public:
  static std::shared_ptr<TunnelManager> create(std::weak_ptr<TunnelHost> host);
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // Starts the recycle task on the host's executor: `recycle` every second until the
  // manager goes or `stop` is called. Without a host nothing starts.
  void start();
  void stop();
  // Takes every container out of the map and releases those nobody else holds (the
  // stack's close).
  void release_all();

  // The remote's container, created (from a copy of the host's tunnel group) when the
  // map has none. Every call logs at debug.
  TunnelGuard create_container(const SharedDevice& remote);
  std::optional<TunnelGuard> container_of(const DeviceId& remote) const;

  // A box from a UDP interface. Without a container, only a SynTunnel first package
  // whose device is the box's remote creates one, and only behind an Exchange the
  // interface admitted: one under a key already known (no Exchange) may be a replay,
  // and brings the container up only once its path answered our ping (see above).
  // Any other first package: InvalidInput "tunnel's first package shoud be SynTunnel".
  Result<void> on_udp_package_box(const PackageBox& box, const std::shared_ptr<interface::UdpInterface>& iface,
                                  const Endpoint& from);
  // Raw data never creates a container.
  Result<void> on_udp_raw_data(std::span<const uint8_t> data, const history::FoundKey& key,
                               const std::shared_ptr<interface::UdpInterface>& iface, const Endpoint& from);
  // An accepted connection with its first box: SynTunnel or TcpSynConnection may create
  // the container; else InvalidInput "tunnel's tcp interface's first package shoud be
  // SynTunnel or TcpSynConnection".
  Result<void> on_tcp_interface(std::shared_ptr<interface::AcceptInterface> iface, PackageBox first);
  // An SN call with the caller's box: the box must start with a SynTunnel whose device is
  // the box's remote and the call's peer_info.
  Result<void> on_called(const protocol::SnCalled& called, const PackageBox& caller);

  // One recycle pass at monotonic time `now`: marks containers held by nobody else,
  // removes the marked ones whose mark has passed, clears the marks of those in use. A
  // container that carried traffic is kept until the idle delay has passed since its
  // last package as well: a datagram sender holds no guard between its sends.
  void recycle(quil_base::async::MonoTime now);
  // Passes the recycle task has finished (tests wait for the next one after moving a
  // manual clock). Each is counted after the task took the deadline of the next.
  uint64_t task_passes() const { return task_passes_.load(std::memory_order_acquire); }
  // "TunnelCount: 3"
  std::string statistic() const;
  size_t container_count() const;
  // "TunnelManager{local:<id>}"
  std::string to_string() const;

  // The node's one limiter of the lines that remotes and strangers can make it write:
  // the manager's and every container's (and their tunnels'), so that however many
  // devices a stranger makes, each kind of line costs its budget once.
  const std::shared_ptr<types::LogLimiter>& log_limit() const { return log_limit_; }
  // The node's one budget of sends to unproven addresses (address_budget.h).
  const std::shared_ptr<AddressBudget>& address_budget() const { return budget_; }

 private:
  explicit TunnelManager(std::weak_ptr<TunnelHost> host);
  static asio::awaitable<void> recycle_task(std::weak_ptr<TunnelManager> weak,
                                            std::shared_ptr<std::atomic<bool>> stopped);
  // A container brought back by a box that answered our ping on its path, with what
  // the container made of the box.
  struct RecoveredContainer {
    Result<void> result;
  };
  // A box (none: raw data of `raw_bytes` on the wire) under `key` of `remote`, which has
  // no container, from `from`: the container brought back when the box answers our ping
  // there; none otherwise (the path is then pinged, within the address budget, and the
  // box held, when the remote can come back).
  std::optional<RecoveredContainer> recover(const PackageBox* box, const protocol::SessionKey& key, const DeviceId& remote,
                                      const std::shared_ptr<interface::UdpInterface>& iface, const Endpoint& from,
                                      size_t raw_bytes = 0);

  struct Entry {
    std::optional<quil_base::async::MonoTime> expire_at{};
    TunnelGuard guard;
  };

  std::weak_ptr<TunnelHost> host_;
  std::string local_text_;
  mutable std::shared_mutex mu_;
  std::map<DeviceId, Entry> entries_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<uint64_t> task_passes_{0};
  // Lines that remotes can cause, limited per kind and source (remote device or address).
  std::shared_ptr<types::LogLimiter> log_limit_ = std::make_shared<types::LogLimiter>();
  std::shared_ptr<AddressBudget> budget_;
  // Paths of remotes without container being pinged (see above); no SynTunnels kept.
  PathCheck lost_paths_{PathCheck::Config{64, std::chrono::seconds(1), 0}};
};

}  // namespace quil_zav::tunnel
