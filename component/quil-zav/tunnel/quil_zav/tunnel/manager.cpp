#include "quil_zav/tunnel/manager.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/protocol/package_command.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_base/async/timer.h"

namespace quil_zav::tunnel {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::manager";

}  // namespace

using quil_base::ErrorCode;
using quil_base::err;

namespace tunnel_manager {
namespace {
constexpr std::string_view kFirstNotSyn = "tunnel's first package shoud be SynTunnel";
constexpr std::string_view kTcpFirstNotSyn = "tunnel's tcp interface's first package shoud be SynTunnel or TcpSynConnection";

// The first package that is not an Exchange, if any.
const protocol::DynamicPackage* first_package(const PackageBox& box) {
  auto pkgs = box.packages_after_exchange();
  return pkgs.empty() ? nullptr : &pkgs[0];
}

std::string first_text(const protocol::DynamicPackage* p) {
  return p ? std::string(protocol::debug_name(p->cmd_code())) : std::string("None");
}

// Lines remotes can cause: per kind, a few a minute from each remote and some more from
// all of them together, whatever the number of remotes.
types::LogLimiter::Config remote_lines() {
  types::LogLimiter::Config c;
  c.total_burst = 20;
  return c;
}
}  // namespace
}  // namespace tunnel_manager

TunnelGuard::Core::~Core() {
  if (container) container->release();
}

std::shared_ptr<TunnelManager> TunnelManager::create(std::weak_ptr<TunnelHost> host) {
  return std::shared_ptr<TunnelManager>(new TunnelManager(std::move(host)));
}

TunnelManager::TunnelManager(std::weak_ptr<TunnelHost> host)
    : host_(std::move(host)), log_limit_(std::make_shared<types::LogLimiter>(tunnel_manager::remote_lines())) {
  auto h = host_.lock();
  if (h) local_text_ = h->local_device_id().to_string();
  budget_ = std::make_shared<AddressBudget>(AddressBudget::of(h ? h->tunnel_config() : TunnelConfig{}), log_limit_);
}

std::string TunnelManager::to_string() const { return "TunnelManager{local:" + local_text_ + "}"; }

void TunnelManager::start() {
  auto host = host_.lock();
  if (!host) return;
  asio::co_spawn(host->executor(), recycle_task(weak_from_this(), stopped_), asio::detached);
}

asio::awaitable<void> TunnelManager::recycle_task(std::weak_ptr<TunnelManager> weak,
                                                  std::shared_ptr<std::atomic<bool>> stopped) {
  while (!stopped->load()) {
    std::optional<asio::awaitable<bool>> sleep;
    {
      auto self = weak.lock();
      if (!self) break;
      self->recycle(quil_base::async::mono_now());
      // The next deadline is taken before the pass is counted: a test that moves the
      // clock once it sees the count moves it past that deadline, whenever the task
      // then reaches its wait.
      sleep.emplace(quil_base::async::sleep_for(kRecycleInterval));
      self->task_passes_.fetch_add(1, std::memory_order_release);
    }
    co_await std::move(*sleep);
  }
}

void TunnelManager::stop() { stopped_->store(true); }

void TunnelManager::release_all() {
  std::map<DeviceId, Entry> taken;
  {
    std::unique_lock l(mu_);
    taken = std::exchange(entries_, {});
  }
  taken.clear();
}

TunnelGuard TunnelManager::create_container(const SharedDevice& remote) {
  QLOG_DEBUG("{} create new tunnel container of remote {}", to_string(), remote.id());
  std::unique_lock l(mu_);
  if (auto it = entries_.find(remote.id()); it != entries_.end()) return it->second.guard;
  auto host = host_.lock();
  TunnelConfig config = host ? host->tunnel_config() : TunnelConfig{};
  auto container = TunnelContainer::create(host_, remote, config);
  TunnelGuard guard(std::make_shared<TunnelGuard::Core>(std::move(container)));
  entries_.emplace(remote.id(), Entry{std::nullopt, guard});
  return guard;
}

std::optional<TunnelGuard> TunnelManager::container_of(const DeviceId& remote) const {
  std::shared_lock l(mu_);
  auto it = entries_.find(remote);
  if (it == entries_.end()) return std::nullopt;
  return it->second.guard;
}

Result<void> TunnelManager::on_udp_package_box(const PackageBox& box,
                                               const std::shared_ptr<interface::UdpInterface>& iface,
                                               const Endpoint& from) {
  QLOG_TRACE("{} on_udp_package_box from remote {}", to_string(), box.remote());
  if (auto guard = container_of(box.remote())) return (*guard)->on_udp_package_box(box, iface, from);
  const auto* first = tunnel_manager::first_package(box);
  if (!first || !first->is<protocol::SynTunnel>()) {
    if (auto back = recover(&box, box.key(), box.remote(), iface, from)) return std::move(back->result);
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, "ignore udp package box", box.remote().to_string(),
                 "{} ignore udp package box from remote:{}, for first package is {}", to_string(), box.remote(),
                 tunnel_manager::first_text(first));
    return err(ErrorCode::InvalidInput, std::string(tunnel_manager::kFirstNotSyn));
  }
  const auto& syn = first->as_ref<protocol::SynTunnel>();
  // Only the key's owner may open a container for itself.
  if (syn.from_device_desc.id() != box.remote()) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, "ignore udp package box", box.remote().to_string(),
                 "{} ignore udp package box from remote:{}, for syn tunnel of device {}", to_string(), box.remote(),
                 syn.from_device_desc.id());
    return err(ErrorCode::InvalidInput, "syn tunnel from another device");
  }
  // Under a key already known nothing tells the SynTunnel from a copy of one sent before
  // (a container recycled here would come back at every replay): its path is pinged,
  // and the container comes only with the key holder's answer there.
  if (!box.starts_with_exchange()) {
    if (auto back = recover(&box, box.key(), box.remote(), iface, from)) return std::move(back->result);
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, "hold syn tunnel", box.remote().to_string(),
                 "{} hold syn tunnel from remote:{} under a known key until {} answers", to_string(), box.remote(),
                 from);
    return err(ErrorCode::InvalidInput, "endpoint not proven");
  }
  auto guard = create_container(syn.from_device_desc);
  return guard->on_udp_package_box(box, iface, from);
}

Result<void> TunnelManager::on_udp_raw_data(std::span<const uint8_t> data, const history::FoundKey& key,
                                            const std::shared_ptr<interface::UdpInterface>& iface,
                                            const Endpoint& from) {
  QLOG_TRACE("{} on_udp_raw_data from remote {}", to_string(), key.remote);
  auto guard = container_of(key.remote);
  if (!guard) {
    (void)recover(nullptr, key.key, key.remote, iface, from, data.size() + quil_base::crypto::KeyMixHash::kLen);
    return err(ErrorCode::InvalidInput, std::string(tunnel_manager::kFirstNotSyn));
  }
  return (*guard)->on_udp_raw_data(data, key, iface, from);
}

std::optional<TunnelManager::RecoveredContainer> TunnelManager::recover(const PackageBox* box, const protocol::SessionKey& key,
                                                   const DeviceId& remote,
                                                   const std::shared_ptr<interface::UdpInterface>& iface,
                                                   const Endpoint& from, size_t raw_bytes) {
  auto host = host_.lock();
  if (!host || !iface) return std::nullopt;
  auto pair = EndpointPair::make(iface->local(), from);
  if (!pair) return std::nullopt;
  budget_->received(from, box ? AddressBudget::size_of(*box) : raw_bytes);
  // Nothing to come back to without the remote's device and the time its body vouches
  // for: then no ping either, or ours would keep the remote's tunnel alive for nothing.
  // A SynTunnel brings the device itself; else it is the one the cache kept.
  std::optional<Device> device;
  if (box)
    if (const auto* syn = first_syn(*box);
        syn && syn->from_device_desc.id() == remote && verified_update_time(syn->from_device_desc.device()))
      device = syn->from_device_desc.device();
  if (!device)
    if (auto cache = host->device_cache()) device = cache->get_inner(remote);
  if (!device) return std::nullopt;
  const auto ts = verified_update_time(*device);
  if (!ts) return std::nullopt;

  bool pings_only = box != nullptr;
  if (box) {
    for (const auto& p : box->packages_after_exchange()) {
      if (p.is<protocol::PingTunnelResp>()) {
        auto proven = lost_paths_.answered(*pair, p.as_ref<protocol::PingTunnelResp>().ack_package_id);
        if (!proven) continue;
        auto shared = protocol::SharedDevice::make(std::move(*device));
        if (!shared) return std::nullopt;
        budget_->forget(from);
        // The table is shared by all remotes: a box another remote left on this path stays out.
        if (proven->held && proven->held->remote() != remote) proven->held.reset();
        QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "container is back", remote.to_string(),
                     "{} remote {} still holds its tunnel at {}: its container is back", to_string(), remote,
                     pair->to_string());
        auto guard = create_container(*shared);
        return RecoveredContainer{guard->on_proven_udp_box(*box, std::move(proven->held), *ts, iface, from)};
      }
      if (!p.is<protocol::PingTunnel>()) pings_only = false;
    }
  }
  // Keep-alives are no use: a remote that only pings lets its own container go as well,
  // and answering them would keep two idle containers bringing each other back.
  if (pings_only) return std::nullopt;
  std::optional<PackageBox> held;
  if (box) held = *box;
  if (auto id = lost_paths_.probe(*pair, std::move(held))) {
    PackageBox ping(remote, key);
    ping.push(protocol::PingTunnel{*id, quil_base::base::time::node_time_now(), 0});
    if (!budget_->send_box(*iface, ping, from, "path-check ping")) {
      lost_paths_.unping(*pair);
      return std::nullopt;
    }
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, "ping remote without container", remote.to_string(),
                 "{} ping remote {} at {}: it sent under its key without container here", to_string(), remote,
                 pair->to_string());
  }
  return std::nullopt;
}

Result<void> TunnelManager::on_tcp_interface(std::shared_ptr<interface::AcceptInterface> iface, PackageBox first) {
  if (!iface) return err(ErrorCode::InvalidInput, "no tcp interface");
  if (iface->remote_device_id() != first.remote())
    return err(ErrorCode::InvalidInput, "connection from another remote");
  const auto* pkg = tunnel_manager::first_package(first);
  // A stream's opening the streams refuse (a replay) makes no container and moves no tunnel.
  if (pkg && pkg->is<protocol::TcpSynConnection>())
    if (auto host = host_.lock())
      if (auto streams = host->streams())
        QUIL_TRY_VOID(streams->check_tcp_opening(first.remote(), pkg->as_ref<protocol::TcpSynConnection>(),
                                                 iface->sent_at()));
  if (auto guard = container_of(first.remote())) return (*guard)->on_tcp_interface(std::move(iface), std::move(first));
  const SharedDevice* device = nullptr;
  if (pkg && pkg->is<protocol::SynTunnel>()) device = &pkg->as_ref<protocol::SynTunnel>().from_device_desc;
  if (pkg && pkg->is<protocol::TcpSynConnection>())
    device = &pkg->as_ref<protocol::TcpSynConnection>().from_device_desc;
  if (!device) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, "ignore tcp interface", first.remote().to_string(),
                 "{} ignore tcp interface from remote:{}, for first package is {}", to_string(), first.remote(),
                 tunnel_manager::first_text(pkg));
    return err(ErrorCode::InvalidInput, std::string(tunnel_manager::kTcpFirstNotSyn));
  }
  if (device->id() != first.remote()) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, "ignore tcp interface", first.remote().to_string(),
                 "{} ignore tcp interface from remote:{}, for first package of device {}", to_string(), first.remote(),
                 device->id());
    return err(ErrorCode::InvalidInput, "first package from another device");
  }
  auto guard = create_container(*device);
  return guard->on_tcp_interface(std::move(iface), std::move(first));
}

Result<void> TunnelManager::on_called(const protocol::SnCalled& called, const PackageBox& caller) {
  QLOG_DEBUG("{} on_called from remote {} sequence {}", to_string(), called.peer_info.id(), called.seq.value);
  const auto* first = tunnel_manager::first_package(caller);
  if (!first || !first->is<protocol::SynTunnel>()) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, "ignore udp package box", caller.remote().to_string(),
                 "{} ignore udp package box from remote:{}, for first package is {}", to_string(), caller.remote(),
                 tunnel_manager::first_text(first));
    return err(ErrorCode::InvalidInput, std::string(tunnel_manager::kFirstNotSyn));
  }
  const auto& syn = first->as_ref<protocol::SynTunnel>();
  if (syn.from_device_desc.id() != caller.remote() || syn.from_device_desc.id() != called.peer_info.id()) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, "ignore sn called", caller.remote().to_string(),
                 "{} ignore sn called from remote:{}, for sender unmatch", to_string(), caller.remote());
    return err(ErrorCode::InvalidInput, "sn called sender unmatch");
  }
  // A caller without a verified body has no timestamp to be judged by; it opens nothing.
  if (!verify_device(syn.from_device_desc.device())) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, "ignore sn called", caller.remote().to_string(),
                 "{} ignore sn called from remote:{}, for device without verified body", to_string(), caller.remote());
    return err(ErrorCode::InvalidInput, "caller device has no verified body");
  }
  auto guard = container_of(caller.remote());
  if (!guard) guard = create_container(syn.from_device_desc);
  return (*guard)->on_package(called, caller);
}

void TunnelManager::recycle(quil_base::async::MonoTime now) {
  std::vector<TunnelGuard> removed;
  {
    std::unique_lock l(mu_);
    std::vector<DeviceId> marked;
    for (auto& [id, e] : entries_) {
      const auto delay = std::chrono::duration_cast<quil_base::async::MonoTime::duration>(e.guard->config().idle_recycle_delay);
      if (e.guard.use_count() > 1) {
        e.expire_at.reset();
      } else if (e.expire_at) {
        // Traffic since the mark moves it: the container goes only once it has been
        // idle for the whole delay.
        if (const auto used = e.guard->last_used(); used && e.guard->config().recycle_follows_use)
          e.expire_at = std::max(*e.expire_at, *used + delay);
        if (*e.expire_at < now) {
          QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "container expired", id.to_string(),
                       "{} expired at {}", e.guard->to_string(),
                       std::chrono::duration_cast<std::chrono::microseconds>(e.expire_at->time_since_epoch()).count());
          marked.push_back(id);
        }
      } else {
        e.expire_at = now + delay;
      }
    }
    for (const auto& id : marked) {
      QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "container removed", id.to_string(),
                   "{} will remove tunnel for not used, channel={}", to_string(), id);
      auto it = entries_.find(id);
      removed.push_back(std::move(it->second.guard));
      entries_.erase(it);
    }
  }
  // What this side knew of each remote stays known for the device cache's expiry: the
  // remote may still hold its tunnel, and its container can come back only with it.
  if (auto host = host_.lock(); host && !removed.empty())
    if (auto cache = host->device_cache())
      for (const auto& g : removed) cache->add(g->remote(), g->remote_device().device());
  // The last guard goes here, after the manager's lock: the container is released.
  removed.clear();
}

std::string TunnelManager::statistic() const { return "TunnelCount: " + std::to_string(container_count()); }

size_t TunnelManager::container_count() const {
  std::shared_lock l(mu_);
  return entries_.size();
}

}  // namespace quil_zav::tunnel
