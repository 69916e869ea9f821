/*
 * Keeps devices in two maps under one mutex and hands copies to an optional outer store. Both add
 * paths first check the id against the desc, and the learned one also verifies a body's signature.
 * Lookups try learned devices before declared ones. Expiry has no timer: inserts and lookups drop
 * idle entries as they run. Methods ending in _locked need the mutex already held.
 */
#include "quil_zav/finder/device_cache.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_zav/tunnel/verify_device.h"

namespace quil_zav::finder {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::finder::device_cache";
}

DeviceCache::DeviceCache(DeviceCacheConfig config, std::unique_ptr<OuterDeviceCache> outer,
                         std::optional<asio::any_io_executor> executor)
    : config_(config), outer_(std::move(outer)), executor_(std::move(executor)) {
  // Without an executor no add would ever reach the outer store.
  if (outer_ && !executor_) quil_base::panic("DeviceCache with an outer store but no executor");
}

bool DeviceCache::check_id(const DeviceId& id, const Device& device) const {
  auto calc = quil_base::objects::object_impl::device_id(device.desc);
  if (!calc) {
    QLOG_ERROR("add device but unmatch device_id! param_id={}, calc_id={}", id, calc.error().to_string());
    return false;
  }
  if (*calc != id) {
    QLOG_ERROR("add device but unmatch device_id! param_id={}, calc_id={}", id, *calc);
    return false;
  }
  return true;
}

void DeviceCache::expire_locked(std::chrono::steady_clock::time_point now) {
  // Use order puts the longest idle entry at the back, so the scan stops at the first fresh one.
  // With 300 s, an entry used at 100 s survives at 400 s and goes just after.
  while (!lru_.order.empty() && lru_.order.back().used + config_.expire < now) {
    lru_.index.erase(lru_.order.back().id);
    lru_.order.pop_back();
  }
}

void DeviceCache::send_outer(const DeviceId& id, const Device& device) {
  if (!outer_) return;
  // The task owns this handle and its own copies of id and device, so it does not depend on the
  // caller's references.
  std::shared_ptr<OuterDeviceCache> handle = outer_->clone_cache();
  asio::co_spawn(
      *executor_,
      [handle, id, device]() -> asio::awaitable<void> { co_await handle->add(id, device); },
      asio::detached);
}

void DeviceCache::add_static(const DeviceId& id, const Device& device) {
  if (!check_id(id, device)) return;
  {
    std::lock_guard lock(mu_);
    static_.insert_or_assign(id, device);
  }
  send_outer(id, device);
}

void DeviceCache::add(const DeviceId& id, const Device& device) {
  if (!check_id(id, device)) return;
  if (device.body && !tunnel::verify_device(device)) {
    QLOG_WARN("add device {} refused: body signature does not verify", id);
    return;
  }
  insert(id, device);
}

void DeviceCache::insert(const DeviceId& id, const Device& device) {
  {
    std::lock_guard lock(mu_);
    const auto now = quil_base::base::clock().mono_now();
    expire_locked(now);
    // An older entry goes first: emplace would not replace its index record, and a re-add must not
    // evict another id.
    erase_learned_locked(id);
    // Zero would keep the loop condition below true and reach back() on an empty list.
    if (config_.capacity == 0) return;
    while (lru_.index.size() >= config_.capacity) {
      lru_.index.erase(lru_.order.back().id);
      lru_.order.pop_back();
    }
    lru_.order.push_front(Lru::Entry{id, device, now});
    lru_.index.emplace(id, lru_.order.begin());
  }
  send_outer(id, device);
}

std::optional<Device> DeviceCache::get_inner(const DeviceId& id) {
  std::lock_guard lock(mu_);
  const auto now = quil_base::base::clock().mono_now();
  expire_locked(now);
  if (auto it = lru_.index.find(id); it != lru_.index.end()) {
    it->second->used = now;
    // splice relinks the node without copying it, so the iterator held in the index stays valid.
    lru_.order.splice(lru_.order.begin(), lru_.order, it->second);
    return it->second->device;
  }
  if (auto it = static_.find(id); it != static_.end()) return it->second;
  return std::nullopt;
}

asio::awaitable<std::optional<Device>> DeviceCache::get(DeviceId id) {
  if (auto d = get_inner(id)) co_return d;
  if (!outer_) co_return std::nullopt;
  co_return co_await outer_->get(id);
}

void DeviceCache::remove(const DeviceId& id) {
  std::lock_guard lock(mu_);
  static_.erase(id);
  erase_learned_locked(id);
}

void DeviceCache::forget_learned(const DeviceId& id) {
  std::lock_guard lock(mu_);
  erase_learned_locked(id);
}

void DeviceCache::erase_learned_locked(const DeviceId& id) {
  if (auto it = lru_.index.find(id); it != lru_.index.end()) {
    // The list node goes first, while the index record still holds its iterator.
    lru_.order.erase(it->second);
    lru_.index.erase(it);
  }
}

}  // namespace quil_zav::finder
