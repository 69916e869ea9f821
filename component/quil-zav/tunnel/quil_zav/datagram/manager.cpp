#include "quil_zav/datagram/manager.h"

#include <mutex>
#include <random>

#include "quil_base/log/log.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/manager.h"

namespace quil_zav::datagram {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::datagram::manager";
using quil_base::ErrorCode;

}  // namespace

namespace datagram_manager {
namespace {

std::mt19937& thread_rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}
}  // namespace
}  // namespace datagram_manager

// ---- over the tunnel layer ----

asio::any_io_executor TunnelDatagramHost::executor() {
  auto host = host_.lock();
  if (!host) return {};
  return host->executor();
}

DatagramHost::DirectSend TunnelDatagramHost::send_if_active(const DeviceId& remote, const protocol::Datagram& pkg,
                                                            bool plaintext) {
  auto host = host_.lock();
  auto manager = host ? host->tunnel_manager() : nullptr;
  if (!manager) return {Route::Sent, quil_base::err(ErrorCode::ErrorState, "stack is gone")};
  auto guard = manager->container_of(remote);
  if (!guard) return {Route::NoContainer, {}};
  if (!(*guard)->state().is_active()) return {Route::NotActive, {}};
  return {Route::Sent, (*guard)->send_package(protocol::DynamicPackage::from(pkg), plaintext)};
}

asio::awaitable<std::optional<Device>> TunnelDatagramHost::cached_device(DeviceId remote) {
  std::shared_ptr<finder::DeviceCache> cache;
  if (auto host = host_.lock()) cache = host->device_cache();
  if (!cache) co_return std::nullopt;
  auto found = co_await cache->get(remote);
  if (found) co_return found;
  // A build that has started drops the remote from the cache; a container that is
  // still there knows its remote's device, so later sends join its queue.
  auto host = host_.lock();
  auto manager = host ? host->tunnel_manager() : nullptr;
  if (!manager) co_return std::nullopt;
  if (auto guard = manager->container_of(remote)) co_return (*guard)->remote_device().device();
  co_return std::nullopt;
}

quil_base::Result<void> TunnelDatagramHost::build_send(const Device& remote, protocol::Datagram pkg,
                                                       bool plaintext, bool create) {
  auto host = host_.lock();
  auto manager = host ? host->tunnel_manager() : nullptr;
  if (!manager) return quil_base::err(ErrorCode::ErrorState, "stack is gone");
  QUIL_TRY(auto shared, protocol::SharedDevice::make(remote));
  std::optional<tunnel::TunnelGuard> guard = manager->container_of(shared.id());
  if (!guard) {
    if (!create) QLOG_DEBUG("container of {} gone before its build, creating it again", shared.id().to_string());
    guard = manager->create_container(shared);
  }
  tunnel::builder::BuildTunnelParams params{.remote_identity = remote.desc, .remote_desc = remote};
  return (*guard)->build_send(protocol::DynamicPackage::from(std::move(pkg)), std::move(params), plaintext);
}

// ---- the manager ----

DatagramManager::DatagramManager(std::weak_ptr<DatagramHost> host, tunnel::DatagramConfig config)
    : config_(config), host_(std::move(host)) {}

quil_base::Result<std::shared_ptr<DatagramManager>> DatagramManager::create(std::weak_ptr<DatagramHost> host,
                                                                             tunnel::DatagramConfig config) {
  // An empty random range cannot be drawn from; refuse it here rather than at the
  // first bind of vport 0.
  if (auto v = config.validate(); !v) return std::unexpected(v.error());
  return std::shared_ptr<DatagramManager>(new DatagramManager(std::move(host), config));
}

quil_base::Result<std::shared_ptr<DatagramManager>> DatagramManager::create(std::weak_ptr<tunnel::TunnelHost> host) {
  auto strong = host.lock();
  if (!strong) return quil_base::err(ErrorCode::ErrorState, "stack is gone");
  auto own = std::make_shared<TunnelDatagramHost>(host);
  QUIL_TRY(auto manager, create(own, strong->datagram_config()));
  manager->owned_host_ = std::move(own);
  return manager;
}

quil_base::Result<DatagramTunnelGuard> DatagramManager::bind(uint16_t vport) {
  // A manager held past its stack's close has nowhere to run the tunnel's tasks.
  if (auto host = host_.lock(); !host || !host->executor()) {
    return quil_base::err(ErrorCode::ErrorState, "stack closed");
  }
  std::shared_ptr<DatagramTunnel> tunnel;
  {
    std::unique_lock lock(mu_);
    if (vport == 0) {
      const auto [low, high] = config_.random_vport_range;
      std::uniform_int_distribution<uint32_t> draw(low, uint32_t(high) - 1);
      for (uint64_t i = 0; i < config_.random_vport_tries; ++i) {
        const auto candidate = uint16_t(draw(datagram_manager::thread_rng()));
        if (candidate == 0) break;
        if (!table_.contains(candidate)) {
          vport = candidate;
          break;
        }
      }
      if (vport == 0) {
        QLOG_WARN("datagram bind random-vport failed.");
        return quil_base::err(ErrorCode::AddrInUse, "try random-vport failed");
      }
    } else if (table_.contains(vport)) {
      return quil_base::err(ErrorCode::AddrInUse, "the vport is in-use");
    }
    tunnel = DatagramTunnel::create(host_, vport,
                                    DatagramTunnel::Config{.queue_capacity = kQueueCapacity,
                                                           .fragments = {.limit = config_.fragment_cache_limit,
                                                                         .expire_us = config_.fragment_expire_us},
                                                           .fragment_clean_secs = config_.fragment_clean_secs});
    table_.emplace(vport, tunnel);
  }
  QLOG_DEBUG("datagram bind vport {}", vport);
  return DatagramTunnelGuard(std::move(tunnel), weak_from_this());
}

quil_base::Result<DatagramTunnelGuard> DatagramManager::bind_reserved(uint16_t vport) {
  if (vport == 0 || vport >= kReservedVportEnd) {
    return quil_base::err(ErrorCode::InvalidInput, "vport " + std::to_string(vport) + " is not a reserved vport");
  }
  return bind(vport);
}

void DatagramManager::unbind(uint16_t vport) {
  if (vport < kReservedVportEnd) return;
  std::shared_ptr<DatagramTunnel> removed;
  {
    std::unique_lock lock(mu_);
    auto it = table_.find(vport);
    if (it == table_.end()) return;
    removed = std::move(it->second);
    table_.erase(it);
  }
  QLOG_DEBUG("datagram unbind vport {}", vport);
  // `removed` is dropped here, after the lock.
}

quil_base::Result<void> DatagramManager::on_datagram(const protocol::Datagram& pkg, const DeviceId& remote,
                                                     bool plaintext) {
  std::shared_ptr<DatagramTunnel> tunnel;
  {
    std::shared_lock lock(mu_);
    if (auto it = table_.find(pkg.to_vport); it != table_.end()) tunnel = it->second;
  }
  if (!tunnel) {
    QLOG_WARN("datagram recv data to unknown vport: {}, from: {}.", pkg.to_vport, remote.to_string());
    return quil_base::err(ErrorCode::ErrorState, "no datagram-tunnel bind");
  }
  return tunnel->on_datagram(pkg, remote, plaintext);
}

bool DatagramManager::is_bound(uint16_t vport) const {
  std::shared_lock lock(mu_);
  return table_.contains(vport);
}

}  // namespace quil_zav::datagram
