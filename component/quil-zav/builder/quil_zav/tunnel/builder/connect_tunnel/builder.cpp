#include "quil_zav/tunnel/builder/connect_tunnel/builder.h"

#include <algorithm>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/ranges.h>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/protocol/common.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/tunnel/builder/proxy.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_base/async/timer.h"

namespace quil_zav::tunnel::builder::connect_tunnel {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::tunnel::builder::connect_tunnel::builder";
using quil_base::ErrorCode;
using quil_base::err;

// Completes once the builder left Connecting, whatever the outcome.
asio::awaitable<void> abort_on_finish(std::shared_ptr<BuilderStateCell> cell) {
  (void)co_await BuilderStateCell::wait_establish(std::move(cell));
}

asio::awaitable<void> on_sn_called_task(std::shared_ptr<ConnectTunnelBuilder> builder,
                                        std::shared_ptr<BuilderSnSeam> sn, uint64_t remote_timestamp) {
  auto host = builder->container()->host();
  if (!host) co_return;
  auto local = sn ? sn->local_device() : host->local_device();
  auto box = builder->first_box(local);
  if (!box) {
    QLOG_ERROR("{} make first box for proxy failed for {}", builder->to_string(), box.error().to_string());
    co_return;
  }
  auto container = builder->container();
  container->expect_answer(builder, *box);
  auto [proxy, created] = proxy_builder_of(*builder->cell(), container, remote_timestamp, *box, sn);
  if (created) QLOG_DEBUG("{} create proxy builder", builder->to_string());
}

}  // namespace

// ---- lifecycle ----

ConnectTunnelBuilder::ConnectTunnelBuilder(std::weak_ptr<TunnelHost> host, std::shared_ptr<BuilderSnSeam> sn,
                                           std::shared_ptr<TunnelContainer> container, BuildTunnelParams params)
    : params_(std::move(params)),
      start_at_(quil_base::base::time::node_time_now()),
      start_mono_(quil_base::async::mono_now()),
      cell_(BuilderStateCell::create(fmt::format("ConnectTunnelBuilder{{tunnel:{}}}", container->to_string()))),
      host_(std::move(host)),
      sn_(std::move(sn)),
      container_(std::move(container)),
      sequence_(container_->sequence().generate()) {}

std::shared_ptr<ConnectTunnelBuilder> ConnectTunnelBuilder::create(std::weak_ptr<TunnelHost> host,
                                                                   std::shared_ptr<BuilderSnSeam> sn,
                                                                   std::shared_ptr<TunnelContainer> container,
                                                                   BuildTunnelParams params) {
  return std::make_shared<ConnectTunnelBuilder>(std::move(host), std::move(sn), std::move(container),
                                                std::move(params));
}

ConnectTunnelBuilder::~ConnectTunnelBuilder() { cell_->close_on_drop(); }

// ---- first box ----

Result<PackageBox> ConnectTunnelBuilder::first_box(const Device& local_device) const {
  auto host = host_.lock();
  if (!host) return err(ErrorCode::ErrorState, "stack gone");
  auto keystore = host->keystore();
  auto key = keystore.create_key(container_->remote_device().device(), true);
  if (!key) return std::unexpected(std::move(key.error()));
  auto local = protocol::SharedDevice::make(local_device);
  if (!local) return std::unexpected(std::move(local.error()));
  protocol::SynTunnel syn{0, 0, sequence_, container_->remote(), *local, quil_base::base::time::node_time_now()};
  PackageBox box(container_->remote(), key->key);
  if (key->encrypted.is_unconfirmed()) {
    auto ex = protocol::Exchange::from(syn, key->encrypted.bytes, key->key.mix_key);
    // Never an unsigned Exchange: a signing failure ends the build.
    if (auto s = protocol::sign_package(ex, keystore.signer()); !s) return std::unexpected(std::move(s.error()));
    box.push(std::move(ex));
  }
  box.push(std::move(syn));
  return box;
}

// ---- build ----

std::optional<Device> ConnectTunnelBuilder::remote_device() const {
  auto host = host_.lock();
  auto cache = host ? host->device_cache() : nullptr;
  return known_remote_device(cache.get(), container_->remote(), params_.remote_desc);
}

size_t ConnectTunnelBuilder::explore(const Device& device, const PackageBox& first_box, bool static_wan_only) const {
  auto host = host_.lock();
  if (!host || !host->net_listener()) return 0;
  auto eps = trusted_endpoints(device, container_->remote(), local_endpoints(*host->net_listener()), to_string());
  auto actions = explore_endpoint_pair(container_, eps, first_box, ExploreOptions{static_wan_only, true});
  for (const auto& a : actions) QLOG_DEBUG("{} started {}", to_string(), a.to_string());
  return actions.size();
}

asio::awaitable<void> ConnectTunnelBuilder::build() {
  auto self = shared_from_this();
  if (build_count_.fetch_add(1) != 0) co_return;
  start_watcher(cell_, container_);
  auto host = host_.lock();
  if (!host) {
    QLOG_ERROR("{} build without stack", to_string());
    co_return;
  }
  const Device local = sn_ ? sn_->local_device() : host->local_device();
  auto made = first_box(local);
  if (!made) {
    QLOG_ERROR("{} build failed for {}", to_string(), made.error().to_string());
    co_return;
  }
  auto box = std::make_shared<const PackageBox>(std::move(*made));
  QLOG_INFO("{} build with key {}", to_string(), box->key().to_string());
  // The remote answers from whatever endpoint it has: its answer is ours from any.
  container_->expect_answer(self, *box);

  ConnectRoute route(container_->remote());
  route.display = to_string();
  route.remote_sn = params_.remote_sn;
  route.remote_device = remote_device();
  route.sn_cache = sn_ ? sn_->sn_cache() : nullptr;
  route.device_cache = host->device_cache();
  route.sn_call_wait = container_->config().sn_call_wait;
  route.start = start_mono_;
  route.explore = [self, box](const Device& d, bool static_wan_only) { return self->explore(d, *box, static_wan_only); };
  route.state = [self] { return self->state(); };
  route.call_sn_attempt = [self, box](std::vector<DeviceId> list) {
    return self->call_sn_attempt(std::move(list), box);
  };
  route.wait_establish = [self] { return self->wait_establish(); };
  // The stack is not held across a wait.
  host.reset();
  co_await run_connect_route(std::move(route));
}

// ---- SN calls ----

asio::awaitable<Result<void>> ConnectTunnelBuilder::call_sn_attempt(std::vector<DeviceId> sn_list,
                                                                    std::shared_ptr<const PackageBox> first_box) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) co_return err(ErrorCode::ErrorState, "stack gone");
  auto executor = host->executor();
  host.reset();
  auto call = [self, sn_list, first_box] { return self->call_sn_inner(sn_list, first_box); };
  auto stop = [cell = cell_] { return abort_on_finish(cell); };
  auto op = sn_call_attempt(executor, to_string(), sn_list, state() == TunnelBuilderState::Connecting, call, stop);
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> ConnectTunnelBuilder::call_sn_inner(std::vector<DeviceId> sn_list,
                                                                  std::shared_ptr<const PackageBox> first_box) {
  auto self = shared_from_this();
  // Each answer (the remote's device) starts the proxy attempts and a second pass.
  auto on_answer = [self, first_box](const Device& remote) -> asio::awaitable<void> {
    Device copy = remote;
    auto attempts = self->proxy_attempts(copy, first_box);
    co_await std::move(attempts);
    self->explore(copy, *first_box, false);
  };
  auto op = call_sn_sessions(sn_ ? sn_->call_manager() : nullptr, container_->remote(), std::move(sn_list),
                             std::move(first_box), to_string(), on_answer);
  co_return co_await std::move(op);
}

asio::awaitable<void> ConnectTunnelBuilder::proxy_attempts(const Device& remote,
                                                           std::shared_ptr<const PackageBox> first_box) {
  // The answer's device counts only when it is the remote's and its body verifies.
  const bool trusted = is_trusted_device(remote, container_->remote());
  const uint64_t ts = trusted ? remote_timestamp_of(remote) : 0;
  auto [proxy, created] = proxy_builder_of(*cell_, container_, ts, *first_box, sn_);
  if (!proxy) {
    QLOG_DEBUG("{} ignore proxy builder for not in connecting state", to_string());
    co_return;
  }
  if (created) QLOG_DEBUG("{} create proxy builder", to_string());
  auto attempts = syn_proxies(proxy, sn_ ? sn_->active_pn_list() : std::vector<DeviceId>{}, remote, trusted);
  co_await std::move(attempts);
}

// ---- handlers ----

Result<void> ConnectTunnelBuilder::on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) {
  return cell_->on_ack_proxy(ack, proxy);
}

Result<void> ConnectTunnelBuilder::on_sn_called(const protocol::SnCalled& called) {
  auto host = host_.lock();
  if (!host) return err(ErrorCode::ErrorState, "stack gone");
  const uint64_t ts = remote_timestamp_of(called.peer_info.device());
  asio::co_spawn(host->executor(), on_sn_called_task(shared_from_this(), sn_, ts), asio::detached);
  return {};
}

}  // namespace quil_zav::tunnel::builder::connect_tunnel
