/*
 * Answers a caller's request for a tunnel from the accepting side. It checks the caller's box,
 * prepares an answer under the same key and sequence, tries the caller's endpoints directly, and
 * then tries proxies one after another. The builder state lives in a shared cell, which the
 * watcher and the proxy builder also work with. The object must be owned by a shared_ptr, since
 * build takes shared ownership of itself.
 */
#include "quil_zav/tunnel/builder/accept_tunnel.h"

#include "quil_base/log/log.h"
#include "quil_zav/protocol/common.h"
#include "quil_zav/tunnel/builder/proxy.h"
#include "quil_zav/tunnel/container.h"

namespace quil_zav::tunnel::builder {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::tunnel::builder::accept_tunnel";
using quil_base::ErrorCode;
using quil_base::err;
}  // namespace

// The cell's name is read from the container parameter before that parameter is moved into
// container_. Members initialise in declaration order, so cell_ must stay declared ahead of
// container_. The host is held weakly, so a builder does not keep it alive.
AcceptTunnelBuilder::AcceptTunnelBuilder(std::weak_ptr<TunnelHost> host, std::shared_ptr<BuilderSnSeam> sn,
                                         std::shared_ptr<TunnelContainer> container, TempSeq sequence)
    : cell_(BuilderStateCell::create(fmt::format("AcceptTunnelBuilder{{tunnel:{}}}", container->to_string()))),
      host_(std::move(host)),
      sn_(std::move(sn)),
      container_(std::move(container)),
      sequence_(sequence) {}

std::shared_ptr<AcceptTunnelBuilder> AcceptTunnelBuilder::create(std::weak_ptr<TunnelHost> host,
                                                                 std::shared_ptr<BuilderSnSeam> sn,
                                                                 std::shared_ptr<TunnelContainer> container,
                                                                 TempSeq sequence) {
  return std::make_shared<AcceptTunnelBuilder>(std::move(host), std::move(sn), std::move(container), sequence);
}

// The cell is shared and may outlive the builder, so it is told explicitly that the builder is
// gone.
AcceptTunnelBuilder::~AcceptTunnelBuilder() { cell_->close_on_drop(); }

Result<void> AcceptTunnelBuilder::on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) {
  return cell_->on_ack_proxy(ack, proxy);
}

// Fails with InvalidInput when the caller's box has no SynTunnel, and passes on the error if the
// local device cannot be wrapped.
Result<PackageBox> AcceptTunnelBuilder::first_box(const PackageBox& caller, const Device& local_device) const {
  const auto* syn = syn_tunnel_of(caller);
  if (!syn) return err(ErrorCode::InvalidInput, "caller box without SynTunnel");
  auto local = protocol::SharedDevice::make(local_device);
  if (!local) return std::unexpected(std::move(local.error()));
  // The caller holds the key already: no Exchange; its sequence is echoed, send time 0.
  PackageBox box(syn->from_device_desc.id(), caller.key());
  box.push(protocol::SynTunnel{0, 0, syn->sequence, syn->from_device_desc.id(), *local, 0});
  return box;
}

// The box and the list are taken by value because the coroutine can suspend, and references to a
// caller's objects could dangle by then.
asio::awaitable<void> AcceptTunnelBuilder::build(PackageBox caller, std::vector<DeviceId> active_pn_list) {
  // Keeps the builder alive across the waits below, even if its other owners let go.
  auto self = shared_from_this();
  QLOG_INFO("{} build", to_string());
  start_watcher(cell_, container_);
  auto host = host_.lock();
  if (!host) co_return;

  const auto* syn = syn_tunnel_of(caller);
  if (!syn) {
    QLOG_WARN("{} ignore caller box without SynTunnel", to_string());
    co_return;
  }
  const DeviceId caller_id = syn->from_device_desc.id();
  // The sender named in the SynTunnel must match both the box's remote and the container's remote;
  // otherwise the answer would mix two devices.
  if (caller_id != caller.remote() || caller_id != container_->remote()) {
    QLOG_WARN("{} ignore caller box of {} from {}", to_string(), caller_id, caller.remote());
    co_return;
  }
  const Device caller_device = syn->from_device_desc.device();
  // The device known to sn_ takes precedence; the host's is used when there is no sn_.
  const Device local = sn_ ? sn_->local_device() : host->local_device();
  auto made = first_box(caller, local);
  if (!made) {
    QLOG_ERROR("{} build failed for {}", to_string(), made.error().to_string());
    co_return;
  }
  PackageBox box = std::move(*made);
  QLOG_INFO("{} build with key {}", to_string(), box.key().to_string());
  // The caller's AckTunnel may come from an endpoint this side did not dial.
  container_->expect_answer(shared_from_this(), box);

  // Without a body there are no endpoints to dial, but the proxies below are still tried.
  if (!caller_device.body) {
    QLOG_INFO("{} caller without body, no endpoint to answer on", to_string());
  } else if (auto listener = host->net_listener()) {
    auto eps = trusted_endpoints(caller_device, caller_id, local_endpoints(*listener), to_string());
    auto actions = explore_endpoint_pair(container_, eps, box, ExploreOptions{false, false});
    for (const auto& a : actions) QLOG_DEBUG("{} started {}", to_string(), a.to_string());
  }

  // The stack is not held across the proxy attempts' waits.
  host.reset();
  const uint64_t ts = remote_timestamp_of(caller_device);
  // No proxy builder comes back once the cell has left the connecting state. When created is
  // false, an existing one is reused.
  auto [proxy, created] = proxy_builder_of(*cell_, container_, ts, box, sn_);
  if (!proxy) {
    QLOG_DEBUG("{} ignore proxy build for not connecting", to_string());
    co_return;
  }
  if (created) QLOG_DEBUG("{} create proxy buidler", to_string());
  // A caller names its PNs; only the first few are tried.
  for (size_t i = 0; i < active_pn_list.size() && i < kMaxCallerPns; ++i)
    (void)co_await proxy->syn_proxy(ProxyType::active(active_pn_list[i]));
  // Passive PNs follow the caller's active ones and are not capped by kMaxCallerPns. Results are
  // discarded, so a failed attempt does not stop the next.
  if (sn_) {
    for (const auto& pn : sn_->passive_pn_list()) (void)co_await proxy->syn_proxy(ProxyType::passive(pn));
  }
}

}  // namespace quil_zav::tunnel::builder
