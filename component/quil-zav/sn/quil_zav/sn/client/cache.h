#pragma once
// `SnCache`: what the SN client knows about SNs outside its ping and call machinery:
// the known SN list, and per SN the endpoint pair over which it last answered. A plain
// value, shared through the SN client manager; no tasks, no timers.
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/objects/object_impl/device.h"

namespace quil_zav::finder {
class DeviceCache;
}

namespace quil_zav::sn::client {

using quil_base::base::Endpoint;
using quil_base::objects::Device;
using quil_base::objects::DeviceId;

// A local and a remote endpoint of one protocol and IP version.
struct EndpointPair {
  Endpoint local;
  Endpoint remote;

  // Same protocol and IP version on both sides.
  bool is_consistent() const { return local.protocol() == remote.protocol() && local.is_same_ip_version(remote); }
  friend bool operator==(const EndpointPair&, const EndpointPair&) = default;
};

class SnCache {
 public:
  SnCache() = default;
  SnCache(const SnCache&) = delete;
  SnCache& operator=(const SnCache&) = delete;

  // Replaces the known set; duplicates collapse, the list's order is not kept.
  void reset_known_sn(const std::vector<DeviceId>& list);
  // A snapshot in ascending id order (bytes compared unsigned, first most significant).
  std::vector<DeviceId> known_list() const;

  // Inserts or replaces the SN's pair. A pair whose sides differ in protocol or IP
  // version is not a pair that answered and is ignored.
  void add_active(const DeviceId& sn, const EndpointPair& pair);
  std::optional<EndpointPair> get_active(const DeviceId& sn) const;
  // No-op for an SN without a pair.
  void remove_active(const DeviceId& sn);

  // The SN to call for `remote`: the nearest (XOR distance to `remote`, first of equals)
  // of the candidate device's SN list, where the candidate is the remote's device from
  // `devices`, else `remote_desc`; a candidate whose body does not verify under its own
  // key has no SN list to trust. Else the nearest of `remote_sn` when given and not empty,
  // else the nearest known SN; nothing when all are empty.
  std::optional<DeviceId> nearest_sn(const DeviceId& remote, finder::DeviceCache* devices,
                                     const std::optional<Device>& remote_desc,
                                     const std::optional<std::vector<DeviceId>>& remote_sn) const;
  // `remote_sn` when given (even empty), else the known list; every entry equal to
  // `exclude` removed, the others in order.
  std::vector<DeviceId> sn_list_for(const std::optional<std::vector<DeviceId>>& remote_sn,
                                    const DeviceId& exclude) const;

 private:
  // Locks: each call takes one of the two, never both; nothing is sent under either.
  mutable std::shared_mutex known_mu_;
  std::set<DeviceId> known_;
  mutable std::shared_mutex active_mu_;
  std::map<DeviceId, EndpointPair> active_;
};

// The entry of `list` nearest to `target` by XOR distance; ties keep the earlier entry.
std::optional<DeviceId> nearest_of(const std::vector<DeviceId>& list, const DeviceId& target);

}  // namespace quil_zav::sn::client
