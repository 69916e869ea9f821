#include "quil_zav/tunnel/builder/common.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/log/log.h"
#include "quil_zav/tunnel/builder/proxy.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/endpoint_policy.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_zav/tunnel/verify_device.h"

namespace quil_zav::tunnel::builder {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::tunnel::builder::common";
using quil_base::ErrorCode;
using quil_base::err;
}  // namespace

// ---- BuilderStateCell ----

std::shared_ptr<BuilderStateCell> BuilderStateCell::create(std::string display) {
  return std::shared_ptr<BuilderStateCell>(new BuilderStateCell(std::move(display)));
}

TunnelBuilderState BuilderStateCell::state() const {
  std::shared_lock l(mu_);
  return state_;
}

bool BuilderStateCell::leave(TunnelBuilderState to) {
  if (to == TunnelBuilderState::Connecting) return false;
  types::WaiterList woken;
  std::shared_ptr<ProxyBuilder> dropped;
  {
    std::unique_lock l(mu_);
    if (state_ != TunnelBuilderState::Connecting) return false;
    state_ = to;
    woken = waiters_.take();
    dropped = std::move(proxy_);
  }
  QLOG_INFO("{} connecting=>{}", display_, to == TunnelBuilderState::Establish ? "establish" : "dead");
  woken.wake();
  return true;
}

std::shared_ptr<ProxyBuilder> BuilderStateCell::proxy() const {
  std::shared_lock l(mu_);
  return state_ == TunnelBuilderState::Connecting ? proxy_ : nullptr;
}

std::pair<std::shared_ptr<ProxyBuilder>, bool> BuilderStateCell::proxy_or_create(
    const std::function<std::shared_ptr<ProxyBuilder>()>& make) {
  std::unique_lock l(mu_);
  if (state_ != TunnelBuilderState::Connecting) return {nullptr, false};
  if (proxy_) return {proxy_, false};
  proxy_ = make();
  return {proxy_, proxy_ != nullptr};
}

namespace {
std::optional<Result<void>> decided(TunnelBuilderState s) {
  if (s == TunnelBuilderState::Establish) return Result<void>{};
  if (s == TunnelBuilderState::Closed) return Result<void>(err(ErrorCode::Failed, "builder failed"));
  return std::nullopt;
}
}  // namespace

std::optional<types::Waiter> BuilderStateCell::register_waiter() {
  std::unique_lock l(mu_);
  if (state_ != TunnelBuilderState::Connecting) return std::nullopt;
  return waiters_.new_waiter();
}

asio::awaitable<Result<void>> BuilderStateCell::wait_establish(std::shared_ptr<BuilderStateCell> cell) {
  // Registered under the lock; awaited after it is released.
  std::optional<types::Waiter> waiter = cell->register_waiter();
  if (waiter) co_await waiter->wait();
  auto r = decided(cell->state());
  // The list is woken only when Connecting is left.
  if (!r) r = Result<void>(err(ErrorCode::InternalError, "builder woken while connecting"));
  co_return std::move(*r);
}

Result<void> BuilderStateCell::on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& pn) const {
  auto proxy = this->proxy();
  if (!proxy) {
    Error e(ErrorCode::ErrorState, "proxy builder not exists");
    QLOG_DEBUG("{} ignore ack proxy from {} for {}", display_, pn, e.to_string());
    return std::unexpected(std::move(e));
  }
  return proxy->on_ack_proxy(ack, pn);
}

void BuilderStateCell::close_on_drop() { leave(TunnelBuilderState::Closed); }

// ---- watcher ----

asio::awaitable<void> watch_active(std::shared_ptr<BuilderStateCell> cell, std::shared_ptr<TunnelContainer> container) {
  // A Connecting answer means the container's waiter list was replaced (another builder
  // took over); the container still decides, so wait again.
  for (;;) {
    if (cell->state() != TunnelBuilderState::Connecting) co_return;
    TunnelState s = co_await container->wait_active();
    if (s.is_active()) {
      cell->leave(TunnelBuilderState::Establish);
      co_return;
    }
    if (s.is_dead()) {
      cell->leave(TunnelBuilderState::Closed);
      co_return;
    }
  }
}

void start_watcher(const std::shared_ptr<BuilderStateCell>& cell, const std::shared_ptr<TunnelContainer>& container) {
  auto host = container->host();
  if (!host) return;
  asio::co_spawn(host->executor(), watch_active(cell, container), asio::detached);
}

// ---- device helpers ----

uint64_t remote_timestamp_of(const Device& device) {
  if (!verify_device(device)) return 0;
  return std::max(device.body->update_time, device.signs.newest_sign_time());
}

std::vector<Endpoint> local_endpoints(const interface::NetListener& listener) {
  std::vector<Endpoint> out;
  for (const auto& u : listener.udp()) out.push_back(u->local());
  for (const auto& t : listener.tcp()) out.push_back(t->local());
  return out;
}

std::vector<Endpoint> trusted_endpoints(const Device& device, const DeviceId& expect,
                                        const std::vector<Endpoint>& locals, std::string_view who) {
  auto id = quil_base::objects::object_impl::device_id(device.desc);
  if (!id || *id != expect) {
    QLOG_WARN("{} ignore endpoints of device {} for not the remote {}", who,
              id ? id->to_string() : std::string("<no id>"), expect);
    return {};
  }
  if (!verify_device(device)) {
    QLOG_WARN("{} ignore endpoints of device {} for its body not verified", who, expect);
    return {};
  }
  EndpointPolicy policy(locals, kMaxEndpointsPerDevice);
  return policy.filter(device.body->content.endpoints());
}

const protocol::SynTunnel* syn_tunnel_of(const PackageBox& box) {
  auto pkgs = box.packages_after_exchange();
  if (pkgs.empty() || !pkgs.front().is<protocol::SynTunnel>()) return nullptr;
  return &pkgs.front().as_ref<protocol::SynTunnel>();
}

// ---- actions ----

std::string BuildTunnelAction::to_string() const {
  return fmt::format("{}{{tunnel:{}}}", udp_ ? "SynUdpTunnel" : "ConnectTunnel", tunnel_->to_string());
}

std::vector<BuildTunnelAction> explore_endpoint_pair(const std::shared_ptr<TunnelContainer>& container,
                                                     const std::vector<Endpoint>& endpoints,
                                                     const PackageBox& first_box, const ExploreOptions& options) {
  std::vector<BuildTunnelAction> actions;
  auto host = container->host();
  if (!host) return actions;
  auto listener = host->net_listener();
  if (!listener) return actions;
  auto wanted = [&](const Endpoint& ep) {
    return !options.static_wan_only || ep.is_static_wan();
  };
  const auto interval = container->config().first_box_resend_interval;
  for (const auto& iface : listener->udp()) {
    const Endpoint local = iface->local();
    if (options.ipv4_udp_only && !local.addr().is_ipv4()) continue;
    for (const auto& ep : endpoints) {
      if (!ep.is_udp() || !ep.is_same_ip_version(local) || !wanted(ep)) continue;
      auto pair = EndpointPair::make(local, ep);
      if (!pair) continue;
      auto r = container->create_tunnel_as<UdpTunnel>(*pair, ProxyType::none());
      if (!r || !r->second) continue;
      r->first->activate(first_box, interval);
      actions.emplace_back(r->first, true);
    }
  }
  for (const auto& ep : endpoints) {
    if (!ep.is_tcp() || !wanted(ep) || ep.addr().port() == 0) continue;
    auto pair = EndpointPair::make(Endpoint::default_tcp(ep), ep);
    if (!pair) continue;
    auto r = container->create_tunnel_as<TcpTunnel>(*pair, ProxyType::none());
    if (!r || !r->second) continue;
    (void)r->first->connect();
    actions.emplace_back(r->first, false);
  }
  return actions;
}

}  // namespace quil_zav::tunnel::builder
