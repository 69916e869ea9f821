#pragma once
// An outer device store in memory for device cache tests: a map behind a lock that
// wakes waiters on every add.
#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "quil_zav/finder/device_cache.h"

namespace outer_test {

using quil_base::objects::Device;
using quil_base::objects::DeviceId;

struct MapStore {
  std::mutex mu;
  std::condition_variable cv;
  std::map<DeviceId, Device> devices;

  // Blocks until `id` was added (a limit that only a hang reaches).
  bool wait_for(const DeviceId& id) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return devices.count(id) > 0; });
  }
};

class MapOuter : public quil_zav::finder::OuterDeviceCache {
 public:
  explicit MapOuter(std::shared_ptr<MapStore> s) : s_(std::move(s)) {}
  asio::awaitable<void> add(DeviceId id, Device device) override {
    {
      std::lock_guard l(s_->mu);
      s_->devices.insert_or_assign(id, std::move(device));
    }
    s_->cv.notify_all();
    co_return;
  }
  asio::awaitable<std::optional<Device>> get(DeviceId id) override {
    std::lock_guard l(s_->mu);
    auto it = s_->devices.find(id);
    co_return it == s_->devices.end() ? std::nullopt : std::optional<Device>(it->second);
  }
  std::unique_ptr<quil_zav::finder::OuterDeviceCache> clone_cache() const override {
    return std::make_unique<MapOuter>(s_);
  }

 private:
  std::shared_ptr<MapStore> s_;
};

}  // namespace outer_test
