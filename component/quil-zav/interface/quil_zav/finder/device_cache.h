#pragma once
// `DeviceCache`: the devices a stack has met or been told about, by device id.
//
// Two parts behind one mutex: a static part for devices the stack declares (known
// devices, SN and PN servers), kept until removed, and an expiring part for devices
// learned from traffic, a least-recently-used map with a capacity and an idle expiry.
// An optional outer store gets a copy of every added device and is asked when both
// parts miss.
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil_base/objects/object_impl/device.h"

namespace quil_zav::finder {

using quil_base::objects::Device;
using quil_base::objects::DeviceId;

struct DeviceCacheConfig {
  // Idle time after which an entry of the expiring part is dropped.
  std::chrono::milliseconds expire{std::chrono::seconds(300)};
  // Entries of the expiring part.
  uint64_t capacity = 1048576;
};

// The outer store; its speed never delays the cache (adds run in detached tasks).
class OuterDeviceCache {
 public:
  virtual ~OuterDeviceCache() = default;
  virtual asio::awaitable<void> add(DeviceId id, Device device) = 0;
  virtual asio::awaitable<std::optional<Device>> get(DeviceId id) = 0;
  // A new handle on the same store.
  virtual std::unique_ptr<OuterDeviceCache> clone_cache() const = 0;
};

class DeviceCache {
 public:
  // `executor` runs the outer store's add tasks: an outer store needs one (a cache with
  // an outer store and no executor is a programming error and panics).
  explicit DeviceCache(DeviceCacheConfig config, std::unique_ptr<OuterDeviceCache> outer = nullptr,
                       std::optional<asio::any_io_executor> executor = std::nullopt);

  // A device the stack declares (its known devices, SN and PN servers, from its own
  // configuration): kept without bound or expiry until removed. No body signature check,
  // since nothing a peer sent is in it. Refused (logged) when `id` is not the desc's id.
  void add_static(const DeviceId& id, const Device& device);
  // A device seen in traffic. Refused (logged) when `id` is not the desc's id, or when
  // it has a body whose signature does not verify under its desc key: a peer cannot
  // plant endpoints or SN lists for a device it does not hold the key of.
  void add(const DeviceId& id, const Device& device);
  // Memory only; a hit in the expiring part is refreshed.
  std::optional<Device> get_inner(const DeviceId& id);
  // Memory first, then the outer store (whose answer is not copied into memory).
  asio::awaitable<std::optional<Device>> get(DeviceId id);
  // Drops the id from both parts.
  void remove(const DeviceId& id);
  // Drops what traffic taught about the id (the expiring part) and keeps a declared
  // device: a tunnel that starts over with a remote forgets the remote's learned desc,
  // while the node's own configuration stays the way to reach it.
  void forget_learned(const DeviceId& id);

 private:
  struct Lru {
    struct Entry {
      DeviceId id;
      Device device;
      std::chrono::steady_clock::time_point used;
    };
    std::list<Entry> order;  // most recently used first
    std::unordered_map<DeviceId, std::list<Entry>::iterator> index;
  };

  bool check_id(const DeviceId& id, const Device& device) const;
  void insert(const DeviceId& id, const Device& device);
  void expire_locked(std::chrono::steady_clock::time_point now);
  void erase_learned_locked(const DeviceId& id);
  void send_outer(const DeviceId& id, const Device& device);

  DeviceCacheConfig config_;
  std::unique_ptr<OuterDeviceCache> outer_;
  std::optional<asio::any_io_executor> executor_;
  std::mutex mu_;
  Lru lru_;
  std::map<DeviceId, Device> static_;
};

}  // namespace quil_zav::finder
