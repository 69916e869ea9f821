#pragma once
// An outer device store in memory for device cache tests: a map behind a lock that
// wakes waiters on every add.
#include <asio/awaitable.hpp>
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
  bool wait_for(const DeviceId& id);
};

class MapOuter : public quil_zav::finder::OuterDeviceCache {
 public:
  explicit MapOuter(std::shared_ptr<MapStore> s) : s_(std::move(s)) {}
  asio::awaitable<void> add(DeviceId id, Device device) override;
  asio::awaitable<std::optional<Device>> get(DeviceId id) override;
  std::unique_ptr<quil_zav::finder::OuterDeviceCache> clone_cache() const override;

 private:
  std::shared_ptr<MapStore> s_;
};

}  // namespace outer_test
