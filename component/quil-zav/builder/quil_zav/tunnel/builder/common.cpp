#include "quil_zav/tunnel/builder/common.h"

#include <algorithm>

#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/ranges.h>

#include "quil_base/log/log.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/protocol/common.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/tunnel/builder/proxy.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/endpoint_policy.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_zav/tunnel/verify_device.h"

namespace quil_zav::tunnel::builder {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::builder::common";

}  // namespace

using quil_base::ErrorCode;
using quil_base::err;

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

namespace builder_common {
namespace {
std::optional<Result<void>> decided(TunnelBuilderState s) {
  if (s == TunnelBuilderState::Establish) return Result<void>{};
  if (s == TunnelBuilderState::Closed) return Result<void>(err(ErrorCode::Failed, "builder failed"));
  return std::nullopt;
}
}  // namespace
}  // namespace builder_common

std::optional<types::Waiter> BuilderStateCell::register_waiter() {
  std::unique_lock l(mu_);
  if (state_ != TunnelBuilderState::Connecting) return std::nullopt;
  return waiters_.new_waiter();
}

asio::awaitable<Result<void>> BuilderStateCell::wait_establish(std::shared_ptr<BuilderStateCell> cell) {
  // Registered under the lock; awaited after it is released.
  std::optional<types::Waiter> waiter = cell->register_waiter();
  if (waiter) co_await waiter->wait();
  auto r = builder_common::decided(cell->state());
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
      // A tunnel already on the pair is left to whoever sends its first box, unless no
      // one does: one made when the remote's box came there first (its endpoint proven
      // before this builder dialled it) is this builder's to dial, or nothing would go
      // out there and no stream would run over it.
      if (!r || (!r->second && !r->first->awaits_first_box())) continue;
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
    if (options.connect_tcp) (void)r->first->connect();
    actions.emplace_back(r->first, false);
  }
  return actions;
}

// ---- the connect builders' route ----

std::string ids_text(const std::vector<DeviceId>& list) {
  std::vector<std::string> parts;
  for (const auto& id : list) parts.push_back(id.to_string());
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

std::string endpoints_text(const Device& device) {
  if (!device.body) return "[]";
  return fmt::format("[{}]", fmt::join(device.body->content.endpoints(), ", "));
}

namespace builder_common {
namespace {
// The one result of an SN call task, handed to the attempt that waits for it.
struct AttemptSlot {
  std::mutex mu;
  std::optional<Result<void>> result;
  types::WaiterSignal signal;
  explicit AttemptSlot(types::WaiterSignal s) : signal(std::move(s)) {}
  void put(Result<void> r) {
    {
      std::lock_guard l(mu);
      if (result) return;
      result = std::move(r);
    }
    signal.signal();
  }
  std::optional<Result<void>> take() {
    std::lock_guard l(mu);
    return std::move(result);
  }
};

asio::awaitable<void> call_sn_task(std::string display, std::vector<DeviceId> sn_list, bool connecting,
                                   std::function<asio::awaitable<Result<void>>()> call,
                                   std::function<asio::awaitable<void>()> stop, std::shared_ptr<AttemptSlot> slot) {
  Result<void> result;
  bool interrupted = !connecting;
  if (!interrupted) {
    auto raced = quil_base::async::race(call(), stop());
    auto r = co_await std::move(raced);
    if (r.index() == 0)
      result = std::move(std::get<0>(r));
    else
      interrupted = true;
  }
  if (interrupted) {
    QLOG_INFO("{} call sn interrupted, sn={}", display, ids_text(sn_list));
    result = err(ErrorCode::Interrupted, "canceled");
  }
  slot->put(std::move(result));
}
}  // namespace
}  // namespace builder_common

asio::awaitable<Result<void>> sn_call_attempt(asio::any_io_executor executor, std::string display,
                                              std::vector<DeviceId> sn_list, bool connecting,
                                              std::function<asio::awaitable<Result<void>>()> call,
                                              std::function<asio::awaitable<void>()> stop) {
  auto [signal, waiter] = types::WaiterSignal::make();
  auto slot = std::make_shared<builder_common::AttemptSlot>(std::move(signal));
  asio::co_spawn(executor,
                 builder_common::call_sn_task(std::move(display), std::move(sn_list), connecting, std::move(call), std::move(stop), slot),
                 asio::detached);
  co_await waiter.wait();
  auto r = slot->take();
  if (!r) co_return err(ErrorCode::InternalError, "sn call ended without result");
  co_return std::move(*r);
}

asio::awaitable<Result<void>> call_sn_sessions(std::shared_ptr<sn::client::call::CallManager> manager,
                                               DeviceId remote, std::vector<DeviceId> sn_list,
                                               std::shared_ptr<const PackageBox> first_box, std::string display,
                                               std::function<asio::awaitable<void>(const Device&)> on_answer) {
  const std::string list_text = ids_text(sn_list);
  if (!manager) co_return err(ErrorCode::NotSupport, "no sn call manager");
  // A box that does not fit fails the whole call before anything is sent.
  auto make_payload = [&display, first_box](const protocol::SnCall& call) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> buf(kMaxCallPayload);
    interface::PackageBoxEncodeContext ctx;
    ctx.merge_context = protocol::MergeContext::from(call);
    auto rest = interface::encode_udp_box(*first_box, std::span<uint8_t>(buf), ctx);
    if (!rest) return err(ErrorCode::OutOfLimit, "first box does not fit in sn call: " + rest.error().to_string());
    buf.resize(buf.size() - rest->size());
    QLOG_INFO("{} encode first box to sn call, len: {}, package_box {}", display, buf.size(), first_box->to_string());
    return buf;
  };
  auto group = manager->call(std::nullopt, remote, sn_list, make_payload);
  if (!group) {
    QLOG_ERROR("{} call sn failed, sn={}, err={}", display, list_text, group.error().to_string());
    co_return std::unexpected(std::move(group.error()));
  }
  bool answered = false;
  for (;;) {
    auto next_op = (*group)->next();
    const auto session = co_await std::move(next_op);
    if (!session) break;
    auto device = session->remote_device();
    if (!device || !*device) {
      QLOG_ERROR("{} call sn session failed, sn={}, err={}", display, session->sn(),
                 device ? device->error().to_string() : std::string("no answer"));
      continue;
    }
    const Device& answer = **device;
    QLOG_INFO("{} call sn session responsed, sn={}, endpoints={}", display, session->sn(), endpoints_text(answer));
    auto handled = on_answer(answer);
    co_await std::move(handled);
    answered = true;
  }
  if (answered) co_return Result<void>{};
  QLOG_ERROR("{} call sn session failed, sn={}", display, list_text);
  co_return err(ErrorCode::Failed, "all failed");
}

bool is_trusted_device(const Device& device, const DeviceId& remote) {
  auto id = quil_base::objects::object_impl::device_id(device.desc);
  return id && *id == remote && verify_device(device);
}

std::optional<Device> known_remote_device(finder::DeviceCache* cache, const DeviceId& remote,
                                          const std::optional<Device>& given) {
  if (cache) {
    if (auto d = cache->get_inner(remote); d && is_trusted_device(*d, remote)) return d;
  }
  if (given && is_trusted_device(*given, remote)) return given;
  return std::nullopt;
}

asio::awaitable<void> syn_proxies(std::shared_ptr<ProxyBuilder> proxy, std::vector<DeviceId> active_pns,
                                  Device remote, bool trusted) {
  for (const auto& pn : active_pns) {
    auto op = proxy->syn_proxy(ProxyType::active(pn));
    (void)co_await std::move(op);
  }
  if (!trusted) co_return;
  const auto& passive = remote.body->content.passive_pn_list();
  for (size_t i = 0; i < passive.size() && i < kMaxCallerPns; ++i) {
    auto op = proxy->syn_proxy(ProxyType::passive(passive[i]));
    (void)co_await std::move(op);
  }
}

asio::awaitable<void> run_connect_route(ConnectRoute r) {
  const std::string& who = r.display;
  if (r.remote_device) {
    QLOG_INFO("{} explore_endpoint_pair with known remote {}", who, endpoints_text(*r.remote_device));
    if (r.explore(*r.remote_device, true) > 0) co_return;
  }
  std::optional<DeviceId> nearest;
  if (r.sn_cache) nearest = r.sn_cache->nearest_sn(r.remote, r.device_cache.get(), r.remote_device, r.remote_sn);
  if (!nearest) {
    if (!r.remote_device) {
      QLOG_WARN("{} no sn and unkown remote", who);
      co_return;
    }
    QLOG_INFO("{} explore_endpoint_pair with known remote {} again", who, endpoints_text(*r.remote_device));
    r.explore(*r.remote_device, false);
    co_return;
  }
  const DeviceId sn = *nearest;
  QLOG_INFO("{} call nearest sn, sn={}", who, sn);
  auto attempt = r.call_sn_attempt(std::vector<DeviceId>(1, sn));
  auto outcome = co_await quil_base::async::with_timeout(std::move(attempt), r.sn_call_wait);
  std::chrono::nanoseconds remaining{0};
  if (!outcome) {
    // The call goes on in its task; the endpoints are tried once more, then the others.
    QLOG_WARN("{} call nearest sn timeout {}", who, sn);
    if (r.remote_device) {
      QLOG_INFO("{} explore_endpoint_pair with known remote {} again", who, endpoints_text(*r.remote_device));
      r.explore(*r.remote_device, false);
    }
  } else if (*outcome) {
    QLOG_INFO("{} call nearest sn finished, sn={}", who, sn);
    if (r.state() == TunnelBuilderState::Establish) co_return;
    auto elapsed = quil_base::async::mono_now() - r.start;
    if (elapsed < decltype(elapsed)::zero()) elapsed = decltype(elapsed)::zero();
    if (elapsed < r.sn_call_wait) remaining = r.sn_call_wait - elapsed;
  } else if (outcome->error().code() == ErrorCode::Interrupted) {
    QLOG_INFO("{} call nearest sn canceled, sn={}", who, sn);
    co_return;
  } else {
    QLOG_ERROR("{} call nearest sn failed, sn={}, err={}", who, sn, outcome->error().to_string());
  }

  if (remaining > std::chrono::nanoseconds::zero()) {
    auto waited = co_await quil_base::async::with_timeout(r.wait_establish(), remaining);
    if (waited) co_return;
  } else if (r.state() != TunnelBuilderState::Connecting) {
    co_return;
  }
  auto list = r.sn_cache->sn_list_for(r.remote_sn, sn);
  if (list.empty()) co_return;
  QLOG_INFO("{} retry sn list call, sn={}", who, ids_text(list));
  (void)co_await r.call_sn_attempt(std::move(list));
}

}  // namespace quil_zav::tunnel::builder
