/*
 * Keeps the sets of active and passive proxies and lets an AckProxy through only when its sender
 * is in the active set. Adding a proxy also feeds the device cache, so its device can be looked up
 * later. Accepted acks go to the route callback, whose result becomes the result of the package.
 */
#include "quil_zav/pn/client/manager.h"

#include "quil_base/log/log.h"

namespace quil_zav::pn::client {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::pn::client::manager";
using quil_base::ErrorCode;
using quil_base::err;
}  // namespace

ProxyManager::ProxyManager(std::weak_ptr<finder::DeviceCache> devices, AckProxyRoute route)
    : devices_(std::move(devices)), route_(std::move(route)) {}

// The id is worked out first, so a refused device reaches neither the cache nor the sets.
Result<DeviceId> ProxyManager::add(const Device& proxy, bool passive) {
  QUIL_TRY(auto id, quil_base::objects::object_impl::device_id(proxy.desc));
  QLOG_INFO("{} add {} proxy {}", to_string(), passive ? "passive" : "active", id.to_string());
  // Done before taking the lock, so the cache is not called under mu_. If the cache is gone, the
  // proxy is still added.
  if (auto devices = devices_.lock()) devices->add_static(id, proxy);
  std::unique_lock l(mu_);
  active_.insert(id);
  // Passive ids are always in active_ as well, which is why the sender check looks at active_
  // alone.
  if (passive) passive_.insert(id);
  return id;
}

Result<void> ProxyManager::add_active_proxy(const Device& proxy) {
  QUIL_TRY_VOID(add(proxy, false));
  return {};
}

Result<void> ProxyManager::add_passive_proxy(const Device& proxy) {
  QUIL_TRY_VOID(add(proxy, true));
  return {};
}

std::vector<DeviceId> ProxyManager::active_proxies() const {
  std::shared_lock l(mu_);
  return {active_.begin(), active_.end()};
}

std::vector<DeviceId> ProxyManager::passive_proxies() const {
  std::shared_lock l(mu_);
  return {passive_.begin(), passive_.end()};
}

Result<void> ProxyManager::on_package_box(const protocol::PackageBox& box) {
  const DeviceId& from = box.remote();
  auto picked = box.packages_after_exchange();
  auto ignore = [&](quil_base::Error e) -> Result<void> {
    QLOG_DEBUG("{} ignore package from {} for {}", to_string(), from.to_string(), e.to_string());
    return std::unexpected(std::move(e));
  };
  if (picked.empty()) return ignore(quil_base::Error(ErrorCode::InvalidInput, "package box without package"));
  const auto& first = picked.front();
  if (!first.is<protocol::AckProxy>())
    return ignore(quil_base::Error(ErrorCode::InvalidInput, "package box with first package " +
                                                                std::string(protocol::debug_name(first.cmd_code()))));
  const auto& ack = first.as_ref<protocol::AckProxy>();
  QLOG_TRACE("{} got {} from {}", to_string(), ack.debug_string(), from.to_string());
  {
    std::shared_lock l(mu_);
    if (!active_.contains(from)) {
      // Released early so that logging and building the error do not hold up writers.
      l.unlock();
      return ignore(quil_base::Error(ErrorCode::InvalidInput, "ack proxy from unknown pn"));
    }
  }
  // Called without the lock, so a route may use this manager again. A missing route counts as no
  // tunnel.
  std::optional<Result<void>> routed = route_ ? route_(ack, from) : std::nullopt;
  if (!routed) {
    quil_base::Error e(ErrorCode::NotFound, "tunnel not exists");
    QLOG_DEBUG("{} ignore {} from {} for {}", to_string(), ack.debug_string(), from.to_string(), e.to_string());
    return std::unexpected(std::move(e));
  }
  return std::move(*routed);
}

}  // namespace quil_zav::pn::client
