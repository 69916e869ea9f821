#pragma once
// `TunnelManager`: the stack's registry of tunnel containers, one per remote device.
// It decides which incoming traffic may create a container (a box whose first package,
// after an optional Exchange, is a SynTunnel sent by the box's own remote), routes boxes,
// raw data, accepted connections and SN calls to the container of their remote, and
// removes containers nobody has used for `idle_recycle_delay`.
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
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/types/timer.h"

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
  // whose device is the box's remote creates one; else InvalidInput "tunnel's first
  // package shoud be SynTunnel".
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
  void recycle(types::MonoTime now);
  // Passes the recycle task has finished (tests wait for the next one after moving a
  // manual clock). Each is counted after the task took the deadline of the next.
  uint64_t task_passes() const { return task_passes_.load(std::memory_order_acquire); }
  // "TunnelCount: 3"
  std::string statistic() const;
  size_t container_count() const;
  // "TunnelManager{local:<id>}"
  std::string to_string() const;

 private:
  explicit TunnelManager(std::weak_ptr<TunnelHost> host);
  static asio::awaitable<void> recycle_task(std::weak_ptr<TunnelManager> weak,
                                            std::shared_ptr<std::atomic<bool>> stopped);
  struct Entry {
    std::optional<types::MonoTime> expire_at{};
    TunnelGuard guard;
  };

  std::weak_ptr<TunnelHost> host_;
  std::string local_text_;
  mutable std::shared_mutex mu_;
  std::map<DeviceId, Entry> entries_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<uint64_t> task_passes_{0};
  // Lines about boxes that open nothing, per remote device.
  types::LogLimiter log_limit_;
};

}  // namespace quil_zav::tunnel
