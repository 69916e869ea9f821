#include "quil_zav/stream/host.h"

#include "quil_base/base/panic.h"
#include "quil_zav/tunnel/manager.h"

namespace quil_zav::stream {

std::shared_ptr<BasicStreamHost> BasicStreamHost::create(std::weak_ptr<tunnel::TunnelHost> tunnel_host,
                                                         StreamConfig config,
                                                         std::shared_ptr<tunnel::builder::BuilderSnSeam> sn,
                                                         uint32_t id_seed) {
  auto live = tunnel_host.lock();
  if (!live) return nullptr;
  return std::shared_ptr<BasicStreamHost>(
      new BasicStreamHost(std::move(tunnel_host), *live, std::move(config), std::move(sn), id_seed));
}

BasicStreamHost::BasicStreamHost(std::weak_ptr<tunnel::TunnelHost> tunnel_host, const tunnel::TunnelHost& live,
                                 StreamConfig config, std::shared_ptr<tunnel::builder::BuilderSnSeam> sn,
                                 uint32_t id_seed)
    : tunnel_host_(std::move(tunnel_host)), executor_(live.executor()), local_id_(live.local_device_id()),
      keystore_(live.keystore()), config_(std::move(config)), sn_(std::move(sn)), ids_(id_seed) {}

void BasicStreamHost::set_stream_manager(std::shared_ptr<StreamManager> manager) {
  std::lock_guard l(mu_);
  manager_ = std::move(manager);
}

void BasicStreamHost::clear_stream_manager() {
  std::shared_ptr<StreamManager> gone;
  {
    std::lock_guard l(mu_);
    gone = std::move(manager_);
  }
}

std::shared_ptr<StreamManager> BasicStreamHost::stream_manager() const {
  std::lock_guard l(mu_);
  return manager_;
}

Device BasicStreamHost::local_device() const {
  if (sn_) return sn_->local_device();
  if (auto t = tunnel_host_.lock()) return t->local_device();
  return Device{};
}

std::shared_ptr<finder::DeviceCache> BasicStreamHost::device_cache() const {
  auto t = tunnel_host_.lock();
  return t ? t->device_cache() : nullptr;
}

std::shared_ptr<interface::NetListener> BasicStreamHost::net_listener() const {
  auto t = tunnel_host_.lock();
  return t ? t->net_listener() : nullptr;
}

std::shared_ptr<tunnel::TunnelManager> BasicStreamHost::tunnel_manager() const {
  auto t = tunnel_host_.lock();
  return t ? t->tunnel_manager() : nullptr;
}

}  // namespace quil_zav::stream
