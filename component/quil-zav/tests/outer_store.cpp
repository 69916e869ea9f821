/*
 * Keeps devices in one mutex-guarded map that a cache shares with its clones, so a device added
 * through one is found through the others and wakes threads blocked in wait_for.
 */
#include "outer_store.h"

#include <chrono>

namespace outer_test {

bool MapStore::wait_for(const DeviceId& id) {
  std::unique_lock l(mu);
  // True at once for an id already present, false after 30 seconds without it.
  return cv.wait_for(l, std::chrono::seconds(30), [&] { return devices.count(id) > 0; });
}

asio::awaitable<void> MapOuter::add(DeviceId id, Device device) {
  {
    std::lock_guard l(s_->mu);
    s_->devices.insert_or_assign(id, std::move(device));
  }
  s_->cv.notify_all();
  co_return;
}

asio::awaitable<std::optional<Device>> MapOuter::get(DeviceId id) {
  std::lock_guard l(s_->mu);
  auto it = s_->devices.find(id);
  co_return it == s_->devices.end() ? std::nullopt : std::optional<Device>(it->second);
}

std::unique_ptr<quil_zav::finder::OuterDeviceCache> MapOuter::clone_cache() const {
  return std::make_unique<MapOuter>(s_);
}

}  // namespace outer_test
