#include "quil_zav/tunnel/builder/proxy.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/log/log.h"
#include "quil_zav/protocol/common.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/endpoint_policy.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_base/async/timer.h"

namespace quil_zav::tunnel::builder {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::tunnel::builder::proxy";
using quil_base::ErrorCode;
using quil_base::err;
}  // namespace

std::string_view state_name(const SynProxyState& s) {
  switch (s.index()) {
    case 0: return "Init";
    case 1: return "SynProxy";
    case 2: return "SynTunnel";
    default: return "Canceled";
  }
}

// ---- SynProxyTunnel ----

SynProxyTunnel::SynProxyTunnel(std::shared_ptr<TunnelContainer> container,
                               std::shared_ptr<interface::UdpInterface> iface, Endpoint proxy_endpoint,
                               ProxyType proxy)
    : container_(std::move(container)),
      interface_(std::move(iface)),
      proxy_endpoint_(std::move(proxy_endpoint)),
      proxy_(std::move(proxy)),
      display_(fmt::format("SynProxyTunnel{{tunnel:{}, proxy:{}}}", container_->to_string(), proxy_.to_string())) {}

std::string SynProxyTunnel::to_string() const { return display_; }

SynProxyState SynProxyTunnel::state() const {
  std::shared_lock l(mu_);
  return state_;
}

Result<void> SynProxyTunnel::on_ack_proxy(const protocol::AckProxy& ack) {
  std::shared_ptr<const PackageBox> first_box;
  Endpoint pn_endpoint;
  {
    std::unique_lock l(mu_);
    auto* sending = std::get_if<SynProxySending>(&state_);
    if (!sending) {
      QLOG_DEBUG("{} ignore AckProxy for tunnel's not syn proxy, seq={}", display_, ack.seq.value);
      return err(ErrorCode::ErrorState, "tunnel's not syn proxy");
    }
    if (ack.seq != sending->seq) {
      // A stale answer (an earlier attempt's seq) must not end this one.
      QLOG_DEBUG("{} ignore AckProxy for expect seq={}, but got {}", display_, sending->seq.value, ack.seq.value);
      return err(ErrorCode::InvalidInput, "sequence mismatch");
    }
    if (!ack.proxy_endpoint) {
      const ErrorCode code = ack.err.value_or(ErrorCode::Failed);
      QLOG_DEBUG("{} SynProxy=>Canceled({})", display_, code.debug_string());
      state_ = SynProxyCanceled{Error(code, "remote ack error code")};
      return err(ErrorCode::InvalidInput, "no proxy endpoint");
    }
    pn_endpoint = *ack.proxy_endpoint;
    const Endpoint local = interface_->local();
    if (!pn_endpoint.is_udp() || !pn_endpoint.is_same_ip_version(local)) {
      QLOG_DEBUG("{} ignore AckProxy for proxy endpoint {} unlike {}", display_, pn_endpoint, local);
      return err(ErrorCode::InvalidInput, "proxy endpoint not udp of local ip version");
    }
    first_box = sending->first_box;
  }
  // The endpoint the PN names is dialled: it passes the same policy as every peer's.
  auto host = container_->host();
  if (!host || !host->net_listener()) return err(ErrorCode::ErrorState, "stack gone");
  const auto locals = local_endpoints(*host->net_listener());
  EndpointPolicy policy(locals, 1);
  if (auto why = policy.refuse_reason(pn_endpoint)) {
    QLOG_DEBUG("{} ignore AckProxy for proxy endpoint {}: {}", display_, pn_endpoint, *why);
    return err(ErrorCode::InvalidInput, std::string("proxy endpoint refused: ") + std::string(*why));
  }
  {
    std::unique_lock l(mu_);
    if (!std::holds_alternative<SynProxySending>(state_)) return err(ErrorCode::ErrorState, "tunnel's not syn proxy");
    state_ = SynProxyTunnelUp{};
  }
  QLOG_INFO("{} SynProxy=>SynTunnel", display_);
  auto pair = EndpointPair::make(interface_->local(), pn_endpoint);
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto r = container_->create_tunnel_as<UdpTunnel>(*pair, proxy_);
  if (!r) return std::unexpected(std::move(r.error()));
  // A tunnel already on the relay's pair is left to whoever sends its first box, unless
  // no one does: the remote's box came through the relay before this answer, proving the
  // endpoint, and the container made the tunnel then. Undialled, it would carry nothing
  // and wait Connecting until the connect timed out.
  if (r->second || r->first->awaits_first_box())
    r->first->activate(*first_box, container_->config().first_box_resend_interval);
  // The same tunnel came up without a mark: it runs through the relay all the same.
  if (!r->second && r->first->take_proxy_mark(proxy_))
    QLOG_INFO("{} {} runs through the proxy", display_, r->first->to_string());
  return {};
}

asio::awaitable<void> SynProxyTunnel::syn_proxy_task(PackageBox box, std::shared_ptr<const PackageBox> first_box,
                                                     TempSeq seq, std::chrono::nanoseconds interval,
                                                     std::chrono::nanoseconds timeout) {
  auto self = shared_from_this();
  {
    std::unique_lock l(mu_);
    if (!std::holds_alternative<SynProxyInit>(state_)) {
      QLOG_DEBUG("{} ignore syn proxy for tunnel's not init, seq={}", display_, seq.value);
      co_return;
    }
    state_ = SynProxySending{first_box, seq};
  }
  QLOG_INFO("{} begin syn proxy with key {} seq {}", display_, first_box->key().to_string(), seq.value);
  const auto deadline = quil_base::async::mono_now() + std::chrono::duration_cast<quil_base::async::MonoTime::duration>(timeout);
  for (;;) {
    if (quil_base::async::mono_now() >= deadline) break;
    if (!std::holds_alternative<SynProxySending>(state())) {
      QLOG_DEBUG("{} stop send SynProxy with seq {} for not syn proxy", display_, seq.value);
      co_return;
    }
    auto sent = interface_->send_box_to({}, box, proxy_endpoint_);
    QLOG_DEBUG("{} send SynProxy with seq {} to {}: {}", display_, seq.value, proxy_endpoint_,
               sent ? std::to_string(*sent) : sent.error().to_string());
    sent_.fetch_add(1);
    auto next = quil_base::async::mono_now() + std::chrono::duration_cast<quil_base::async::MonoTime::duration>(interval);
    co_await quil_base::async::sleep_until(std::min(next, deadline));
  }
  // No answer in time: the PN may have lost the key, so the next attempt opens a new one.
  if (auto host = container_->host(); host && proxy_.pn) {
    QLOG_INFO("{} syn proxy timeout, seq {}, reset keys of {}", display_, seq.value, *proxy_.pn);
    host->keystore().reset_peer(*proxy_.pn);
  }
}

// ---- ProxyBuilder ----

ProxyBuilder::ProxyBuilder(std::shared_ptr<TunnelContainer> container, uint64_t to_peer_timestamp,
                           std::shared_ptr<interface::UdpInterface> iface, std::shared_ptr<const PackageBox> first_box,
                           TempSeq sequence, std::shared_ptr<BuilderSnSeam> sn)
    : to_peer_timestamp_(to_peer_timestamp),
      interface_(std::move(iface)),
      container_(std::move(container)),
      first_box_(std::move(first_box)),
      sequence_(sequence),
      sn_(std::move(sn)),
      display_(fmt::format("ProxyBuilder{{tunnel:{}}}", container_->to_string())) {}

std::string ProxyBuilder::to_string() const { return display_; }

Result<std::shared_ptr<ProxyBuilder>> ProxyBuilder::create(std::shared_ptr<TunnelContainer> container,
                                                           uint64_t to_peer_timestamp, PackageBox first_box,
                                                           std::shared_ptr<BuilderSnSeam> sn) {
  const auto* syn = syn_tunnel_of(first_box);
  if (!syn) return err(ErrorCode::InvalidInput, "first box without SynTunnel");
  const TempSeq seq = syn->sequence;
  std::shared_ptr<interface::UdpInterface> iface;
  if (auto host = container->host()) {
    if (auto listener = host->net_listener()) {
      for (const auto& u : listener->udp()) {
        if (u->local().addr().is_ipv4() && u->outer()) {
          iface = u;
          break;
        }
      }
    }
  }
  return std::make_shared<ProxyBuilder>(std::move(container), to_peer_timestamp, std::move(iface),
                                        std::make_shared<const PackageBox>(std::move(first_box)), seq, std::move(sn));
}

std::vector<std::shared_ptr<SynProxyTunnel>> ProxyBuilder::actions() const {
  std::shared_lock l(actions_mu_);
  return actions_;
}

asio::awaitable<Result<void>> ProxyBuilder::syn_proxy(ProxyType proxy) {
  auto self = shared_from_this();
  QLOG_INFO("{} syn proxy {}", display_, proxy.to_string());
  auto fail = [&](Error e) -> Result<void> {
    QLOG_ERROR("{} syn proxy {} failed for {}", display_, proxy.to_string(), e.to_string());
    return std::unexpected(std::move(e));
  };
  if (!interface_) {
    Error e(ErrorCode::ErrorState, "no local interface");
    QLOG_ERROR("{} syn proxy failed for {}", display_, e.to_string());
    co_return std::unexpected(std::move(e));
  }
  if (proxy.is_none() || !proxy.pn) co_return fail(Error(ErrorCode::InvalidInput, "proxy type none"));
  const DeviceId pn = *proxy.pn;
  std::shared_ptr<finder::DeviceCache> cache;
  if (auto h = container_->host()) cache = h->device_cache();
  std::optional<Device> pn_device;
  // The stack is not held across the wait.
  if (cache) pn_device = co_await cache->get(pn);
  auto host = container_->host();
  if (!host || !host->net_listener()) co_return fail(Error(ErrorCode::ErrorState, "stack gone"));
  if (!pn_device) co_return fail(Error(ErrorCode::NotFound, "proxy Device not found"));
  auto pn_id = quil_base::objects::object_impl::device_id(pn_device->desc);
  if (!pn_id || *pn_id != pn || !verify_device(*pn_device))
    co_return fail(Error(ErrorCode::InvalidInput, "proxy Device not verified"));
  const auto& eps = pn_device->body->content.endpoints();
  if (eps.empty() || !eps.front().is_udp())
    co_return fail(Error(ErrorCode::InvalidInput, "proxy Device has no udp endpoint"));
  const Endpoint command = eps.front();
  if (!command.is_same_ip_version(interface_->local()))
    co_return fail(Error(ErrorCode::InvalidInput, "proxy endpoint unlike local interface"));
  if (auto why = EndpointPolicy(local_endpoints(*host->net_listener()), 1).refuse_reason(command))
    co_return fail(Error(ErrorCode::InvalidInput, std::string("proxy endpoint refused: ") + std::string(*why)));

  auto action = std::make_shared<SynProxyTunnel>(container_, interface_, command, proxy);
  {
    std::unique_lock l(actions_mu_);
    for (const auto& a : actions_) {
      if (a->proxy().pn == proxy.pn) {
        l.unlock();
        Error e(ErrorCode::AlreadyExists, "action to proxy exists");
        QLOG_DEBUG("{} syn proxy {} failed for {}", display_, proxy.to_string(), e.to_string());
        co_return std::unexpected(std::move(e));
      }
    }
    actions_.push_back(action);
  }

  // The box for the PN: its key, a signed Exchange while that key is new, the SynProxy.
  auto keystore = host->keystore();
  auto key = keystore.create_key(*pn_device, true);
  if (!key) co_return fail(key.error());
  auto local = protocol::SharedDevice::make(sn_ ? sn_->local_device() : host->local_device());
  if (!local) co_return fail(local.error());
  protocol::SynProxy syn{0, 0, sequence_, container_->remote(), *local, to_peer_timestamp_, first_box_->key().mix_key};
  QLOG_TRACE("syn_proxy key={}", key->key.to_string());
  PackageBox box(pn, key->key);
  if (key->encrypted.is_unconfirmed()) {
    auto ex = protocol::Exchange::from(syn, key->encrypted.bytes, key->key.mix_key);
    // The key block is for the PN: the signed Exchange names the PN as its receiver (the
    // SynProxy's to_device_id is the remote, which the PN must not take as the receiver).
    ex.to_device_id = pn;
    if (auto s = protocol::sign_package(ex, keystore.signer()); !s) {
      // Never an unsigned Exchange: this attempt ends here, nothing sent.
      co_return fail(s.error());
    }
    box.push(std::move(ex));
  }
  box.push(std::move(syn));
  asio::co_spawn(host->executor(),
                 action->syn_proxy_task(std::move(box), first_box_, sequence_,
                                        container_->config().first_box_resend_interval,
                                        container_->config().udp_connect_timeout),
                 asio::detached);
  co_return Result<void>{};
}

Result<void> ProxyBuilder::on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& from) {
  if (ack.to_peer_id != container_->remote()) {
    QLOG_DEBUG("{} ignore AckProxy from {} for peer {}", display_, from, ack.to_peer_id);
    return err(ErrorCode::InvalidInput, "ack proxy for another peer");
  }
  std::shared_ptr<SynProxyTunnel> action;
  {
    std::shared_lock l(actions_mu_);
    for (const auto& a : actions_)
      if (a->proxy().pn == from) {
        action = a;
        break;
      }
  }
  if (!action) {
    QLOG_DEBUG("{} ignore AckProxy for action {} not found", display_, from);
    return err(ErrorCode::NotFound, "action not exists");
  }
  return action->on_ack_proxy(ack);
}

std::pair<std::shared_ptr<ProxyBuilder>, bool> proxy_builder_of(BuilderStateCell& cell,
                                                                const std::shared_ptr<TunnelContainer>& container,
                                                                uint64_t to_peer_timestamp, const PackageBox& first_box,
                                                                const std::shared_ptr<BuilderSnSeam>& sn) {
  return cell.proxy_or_create([&]() -> std::shared_ptr<ProxyBuilder> {
    auto p = ProxyBuilder::create(container, to_peer_timestamp, first_box, sn);
    return p ? *p : nullptr;
  });
}

}  // namespace quil_zav::tunnel::builder
