#pragma once
// `ProxyManager`: the stack's client side of proxy nodes (PN). It keeps the ids of the
// proxies the device uses actively (to reach others through them) and passively (to be
// reached through them), makes their Devices known to the device cache, and takes the
// proxy packages the stack's box dispatch routes to it: an AckProxy goes to the tunnel
// container of the device it names.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/protocol/package_box.h"

namespace quil_zav::pn::client {

using quil_base::Result;
using quil_base::objects::Device;
using quil_base::objects::DeviceId;

class ProxyManager {
 public:
  // Hands an AckProxy from `from` to the tunnel container of its `to_peer_id`: the
  // container's result, or none when there is no such container.
  using AckProxyRoute =
      std::function<std::optional<Result<void>>(const protocol::AckProxy& ack, const DeviceId& from)>;

  ProxyManager(std::weak_ptr<finder::DeviceCache> devices, AckProxyRoute route);
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // Both add the proxy's Device to the device cache; a passive proxy is an active one
  // too. Adding one twice keeps one entry. A Device without an id is refused.
  Result<void> add_active_proxy(const Device& proxy);
  Result<void> add_passive_proxy(const Device& proxy);
  // Snapshots in ascending id order.
  std::vector<DeviceId> active_proxies() const;
  std::vector<DeviceId> passive_proxies() const;

  // A received UDP box of the proxy kinds; `box.remote()` is its sender. Only an
  // AckProxy (alone or behind an Exchange) is taken, and only from an active proxy.
  // Runs on the receive thread: takes the lock only for the sender check.
  Result<void> on_package_box(const protocol::PackageBox& box);

  // "ProxyManager"
  std::string to_string() const { return "ProxyManager"; }

 private:
  Result<DeviceId> add(const Device& proxy, bool passive);

  mutable std::shared_mutex mu_;
  std::set<DeviceId> active_;
  std::set<DeviceId> passive_;
  const std::weak_ptr<finder::DeviceCache> devices_;
  const AckProxyRoute route_;
};

}  // namespace quil_zav::pn::client
