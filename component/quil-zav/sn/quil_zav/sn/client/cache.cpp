/*
 * Remembers the known SNs and the endpoint pair that worked for each, and picks which SN to call
 * for a remote. The two tables have separate locks, and readers get copies, so no caller holds a
 * reference into either. Choosing an SN goes from the remote's own list to the caller's list to
 * the known set.
 */
#include "quil_zav/sn/client/cache.h"

#include <algorithm>
#include <mutex>

#include "quil_zav/dht/node.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/tunnel/verify_device.h"

namespace quil_zav::sn::client {

void SnCache::reset_known_sn(const std::vector<DeviceId>& list) {
  // Clearing and filling happen under one lock, so no reader sees a half-filled set.
  std::unique_lock l(known_mu_);
  known_.clear();
  known_.insert(list.begin(), list.end());
}

std::vector<DeviceId> SnCache::known_list() const {
  std::shared_lock l(known_mu_);
  return {known_.begin(), known_.end()};
}

void SnCache::add_active(const DeviceId& sn, const EndpointPair& pair) {
  if (!pair.is_consistent()) return;
  std::unique_lock l(active_mu_);
  active_.insert_or_assign(sn, pair);
}

std::optional<EndpointPair> SnCache::get_active(const DeviceId& sn) const {
  std::shared_lock l(active_mu_);
  auto it = active_.find(sn);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

void SnCache::remove_active(const DeviceId& sn) {
  std::unique_lock l(active_mu_);
  active_.erase(sn);
}

std::optional<DeviceId> nearest_of(const std::vector<DeviceId>& list, const DeviceId& target) {
  std::optional<DeviceId> best;
  dht::NodeDistance best_d{};
  for (const auto& id : list) {
    // For a target ending in bits 0100, an id differing only in the end bits 0101 has distance 1
    // and beats 0110 with distance 2.
    auto d = dht::node_distance(id.object_id(), target.object_id());
    // A later entry wins only when strictly nearer.
    if (!best || d < best_d) {
      best = id;
      best_d = d;
    }
  }
  return best;
}

std::optional<DeviceId> SnCache::nearest_sn(const DeviceId& remote, finder::DeviceCache* devices,
                                            const std::optional<Device>& remote_desc,
                                            const std::optional<std::vector<DeviceId>>& remote_sn) const {
  std::optional<Device> candidate;
  if (devices) candidate = devices->get_inner(remote);
  // The description is used only when the cache has no device. A cached device that fails
  // verification does not fall back to it; the choice moves on to remote_sn.
  if (!candidate) candidate = remote_desc;
  if (candidate && candidate->body && tunnel::verify_device(*candidate)) {
    const auto& list = candidate->body->content.sn_list();
    if (!list.empty()) return nearest_of(list, remote);
  }
  if (remote_sn && !remote_sn->empty()) return nearest_of(*remote_sn, remote);
  return nearest_of(known_list(), remote);
}

std::vector<DeviceId> SnCache::sn_list_for(const std::optional<std::vector<DeviceId>>& remote_sn,
                                           const DeviceId& exclude) const {
  // An empty remote_sn stays empty here, whereas nearest_sn would turn to the known set.
  std::vector<DeviceId> list = remote_sn ? *remote_sn : known_list();
  std::erase(list, exclude);
  return list;
}

}  // namespace quil_zav::sn::client
