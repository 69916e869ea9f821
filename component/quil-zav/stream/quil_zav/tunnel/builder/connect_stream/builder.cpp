#include "quil_zav/tunnel/builder/connect_stream/builder.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/ranges.h>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/protocol/common.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/tunnel/builder/proxy.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/verify_device.h"

namespace quil_zav::tunnel::builder::connect_stream {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::builder::connect_stream::builder";

}  // namespace

using quil_base::ErrorCode;
using quil_base::err;

namespace connect_stream_builder {
namespace {
asio::awaitable<void> abort_on_finish(std::shared_ptr<ConnectStreamBuilder> builder) {
  (void)co_await builder->wait_establish();
}

asio::awaitable<void> run_build(std::shared_ptr<ConnectStreamBuilder> b) { co_await b->build(); }

asio::awaitable<void> run_arbiter(std::shared_ptr<ConnectStreamBuilder> b, StreamActionHandle a) {
  co_await ConnectStreamBuilder::arbitrate_action(std::move(b), std::move(a));
}

Result<EndpointPair> key_of(const StreamBuildAction& action) { return EndpointPair::make(action.local(), action.remote()); }

Result<void> add_action_to(ConnectStreamConnecting& connecting, const StreamActionHandle& action) {
  auto key = key_of(*action);
  if (!key) return std::unexpected(std::move(key.error()));
  if (connecting.actions.contains(*key)) return err(ErrorCode::AlreadyExists, "action on endpoint pair exists");
  connecting.actions.emplace(std::move(*key), action);
  return {};
}
}  // namespace
}  // namespace connect_stream_builder

EndpointPair package_action_pair() { return EndpointPair(Endpoint(), Endpoint()); }

// ---- lifecycle ----

ConnectStreamBuilder::ConnectStreamBuilder(std::weak_ptr<stream::StreamHost> host, BuildTunnelParams params,
                                           std::shared_ptr<stream::StreamContainer> stream,
                                           std::shared_ptr<TunnelContainer> tunnel)
    : params_(std::move(params)),
      start_at_(quil_base::base::time::node_time_now()),
      start_mono_(quil_base::async::mono_now()),
      host_(std::move(host)),
      stream_(std::move(stream)),
      tunnel_(std::move(tunnel)),
      sequence_(stream_->sequence()),
      display_("ConnectStreamBuilder{stream:" + stream_->to_string() + "}") {}

std::shared_ptr<ConnectStreamBuilder> ConnectStreamBuilder::create(std::weak_ptr<stream::StreamHost> host,
                                                                   BuildTunnelParams params,
                                                                   std::shared_ptr<stream::StreamContainer> stream,
                                                                   std::shared_ptr<TunnelContainer> tunnel) {
  return std::make_shared<ConnectStreamBuilder>(std::move(host), std::move(params), std::move(stream),
                                                std::move(tunnel));
}

ConnectStreamBuilder::~ConnectStreamBuilder() = default;

BuilderSlot ConnectStreamBuilder::slot() {
  auto self = shared_from_this();
  return BuilderSlot{BuilderKind::ConnectStream, self, self, [self]() { return connect_stream_builder::run_build(self); }};
}

std::shared_ptr<BuilderSnSeam> ConnectStreamBuilder::sn() const {
  auto host = host_.lock();
  return host ? host->sn() : nullptr;
}

// ---- state ----

TunnelBuilderState ConnectStreamBuilder::state() const {
  std::shared_lock l(mu_);
  if (std::holds_alternative<ConnectStreamConnecting>(state_)) return TunnelBuilderState::Connecting;
  if (std::holds_alternative<ConnectStreamEstablish>(state_)) return TunnelBuilderState::Establish;
  return TunnelBuilderState::Closed;
}

asio::awaitable<Result<void>> ConnectStreamBuilder::wait_establish() {
  auto self = shared_from_this();
  std::optional<types::Waiter> waiter;
  {
    std::unique_lock l(mu_);
    if (auto* c = std::get_if<ConnectStreamConnecting>(&state_)) waiter = c->establish_waiters.new_waiter();
  }
  if (waiter) co_await waiter->wait();
  switch (state()) {
    case TunnelBuilderState::Establish: co_return Result<void>{};
    case TunnelBuilderState::Closed: co_return err(ErrorCode::Failed, "builder failed");
    case TunnelBuilderState::Connecting: break;
  }
  co_return err(ErrorCode::InternalError, "builder woken while connecting");
}

bool ConnectStreamBuilder::leave(bool established) {
  types::WaiterList woken;
  std::optional<ConnectStreamConnecting> dropped;
  {
    std::unique_lock l(mu_);
    auto* c = std::get_if<ConnectStreamConnecting>(&state_);
    if (!c) {
      const bool was_establish = std::holds_alternative<ConnectStreamEstablish>(state_);
      l.unlock();
      if (established)
        QLOG_ERROR("{} {}", display_,
                   was_establish ? "connection never establish when builder has established"
                                 : "connection never establish when builder has closed");
      else
        QLOG_ERROR("{} {}", display_,
                   was_establish ? "connection never close when builder has established"
                                 : "connection never close when builder has closed");
      return false;
    }
    woken = c->establish_waiters.take();
    dropped = std::move(*c);
    if (established)
      state_ = ConnectStreamEstablish{};
    else
      state_ = ConnectStreamClosed{};
  }
  if (established)
    QLOG_INFO("{} connecting => establish", display_);
  else
    QLOG_INFO("{} connecting1 => closed", display_);
  // The tables and the proxy builder go before the waiters run.
  dropped.reset();
  woken.wake();
  return true;
}

asio::awaitable<void> ConnectStreamBuilder::watch_establish(std::shared_ptr<ConnectStreamBuilder> self) {
  auto wait = self->stream_->wait_establish();
  auto outcome = co_await std::move(wait);
  self->leave(outcome.has_value());
}

std::vector<StreamActionHandle> ConnectStreamBuilder::actions() const {
  std::shared_lock l(mu_);
  std::vector<StreamActionHandle> out;
  if (auto* c = std::get_if<ConnectStreamConnecting>(&state_))
    for (const auto& [k, a] : c->actions) out.push_back(a);
  return out;
}

std::vector<StreamActionHandle> ConnectStreamBuilder::pending_actions() const {
  std::shared_lock l(mu_);
  if (auto* c = std::get_if<ConnectStreamConnecting>(&state_))
    return {c->pending_actions.begin(), c->pending_actions.end()};
  return {};
}

std::shared_ptr<ProxyBuilder> ConnectStreamBuilder::proxy_builder() const {
  std::shared_lock l(mu_);
  if (auto* c = std::get_if<ConnectStreamConnecting>(&state_)) return c->proxy_builder;
  return nullptr;
}

Result<void> ConnectStreamBuilder::add_action(const StreamActionHandle& action) {
  std::unique_lock l(mu_);
  auto* c = std::get_if<ConnectStreamConnecting>(&state_);
  if (!c) return err(ErrorCode::ErrorState, "builder not connecting");
  return connect_stream_builder::add_action_to(*c, action);
}

// ---- first box ----

Result<std::optional<PackageBox>> ConnectStreamBuilder::first_box(const Device& local_device) const {
  auto host = host_.lock();
  if (!host) return err(ErrorCode::ErrorState, "stack gone");
  auto syn = stream_->syn_session_data();
  if (!syn) return std::optional<PackageBox>{};
  auto keystore = host->keystore();
  auto key = keystore.create_key(tunnel_->remote_device().device(), true);
  if (!key) return std::unexpected(std::move(key.error()));
  auto local = protocol::SharedDevice::make(local_device);
  if (!local) return std::unexpected(std::move(local.error()));
  const TempSeq seq = syn->syn_info ? syn->syn_info->sequence : sequence_;
  protocol::SynTunnel st{0, 0, seq, tunnel_->remote(), *local, syn->send_time};
  PackageBox box(tunnel_->remote(), key->key);
  if (key->encrypted.is_unconfirmed()) {
    auto ex = protocol::Exchange::from(st, key->encrypted.bytes, key->key.mix_key);
    // Never an unsigned Exchange: a signing failure gives no first box.
    if (auto s = protocol::sign_package(ex, keystore.signer()); !s) return std::unexpected(std::move(s.error()));
    box.push(std::move(ex));
  }
  box.push(std::move(st));
  box.push(std::move(*syn));
  return std::optional<PackageBox>(std::move(box));
}

// ---- exploring ----

std::optional<Device> ConnectStreamBuilder::remote_device() const {
  auto host = host_.lock();
  auto cache = host ? host->device_cache() : nullptr;
  return known_remote_device(cache.get(), tunnel_->remote(), params_.remote_desc);
}

void ConnectStreamBuilder::spawn_arbiter(const StreamActionHandle& action) {
  auto host = host_.lock();
  if (!host) return;
  asio::co_spawn(host->executor(), connect_stream_builder::run_arbiter(shared_from_this(), action), asio::detached);
}

std::vector<StreamActionHandle> ConnectStreamBuilder::explore_endpoint_pair(const Device& remote,
                                                                            const PackageBox& first_box,
                                                                            bool static_wan_only) {
  std::vector<StreamActionHandle> collected;
  auto host = host_.lock();
  if (!host) return collected;
  auto listener = host->net_listener();
  if (!listener) return collected;
  // Only the remote's own verified endpoints that pass the endpoint policy are dialled.
  auto eps = trusted_endpoints(remote, tunnel_->remote(), local_endpoints(*listener), display_);
  ExploreOptions options{static_wan_only, true, false};
  auto started = builder::explore_endpoint_pair(tunnel_, eps, first_box, options);
  bool udp = false;
  for (const auto& a : started) {
    if (a.is_udp()) {
      udp = true;
      continue;
    }
    auto tcp = clone_as<TcpTunnel>(a.tunnel());
    if (!tcp) continue;
    collected.push_back(ConnectTcpStream::create(host_, stream_, std::move(tcp)));
  }
  if (udp) {
    auto pkg = ConnectPackageStream::create(stream_);
    pkg->start();
    collected.push_back(pkg);
  }
  host.reset();
  {
    std::unique_lock l(mu_);
    if (auto* c = std::get_if<ConnectStreamConnecting>(&state_))
      for (const auto& a : collected) (void)connect_stream_builder::add_action_to(*c, a);
  }
  for (const auto& a : collected) {
    QLOG_DEBUG("{} started {}", display_, a->to_string());
    spawn_arbiter(a);
  }
  return collected;
}

// ---- the arbiter ----

asio::awaitable<void> ConnectStreamBuilder::arbitrate_action(std::shared_ptr<ConnectStreamBuilder> builder,
                                                             StreamActionHandle action) {
  auto wait = action->wait_pre_establish();
  const StreamActionState ready = co_await std::move(wait);
  if (ready != StreamActionState::PreEstablish) co_return;
  StreamActionHandle current;
  {
    std::unique_lock l(builder->mu_);
    if (auto* c = std::get_if<ConnectStreamConnecting>(&builder->state_)) {
      const bool first = c->pending_actions.empty();
      c->pending_actions.push_back(action->clone_as_action());
      if (first) current = c->pending_actions.front();
    }
  }
  while (current) {
    auto cont = current->continue_connect();
    auto spec = co_await std::move(cont);
    if (spec) {
      auto est = builder->stream_->establish_with(std::move(*spec));
      (void)co_await std::move(est);
      co_return;
    }
    QLOG_DEBUG("{} continue {} failed for {}", builder->display_, current->to_string(), spec.error().to_string());
    StreamActionHandle next;
    {
      std::unique_lock l(builder->mu_);
      if (auto* c = std::get_if<ConnectStreamConnecting>(&builder->state_)) {
        if (!c->pending_actions.empty()) c->pending_actions.pop_front();
        if (!c->pending_actions.empty()) next = c->pending_actions.front();
      }
    }
    current = std::move(next);
  }
}

// ---- build ----

asio::awaitable<void> ConnectStreamBuilder::build() {
  auto self = shared_from_this();
  if (build_count_.fetch_add(1) != 0) co_return;
  auto host = host_.lock();
  if (!host) {
    QLOG_ERROR("{} build without stack", display_);
    co_return;
  }
  asio::co_spawn(host->executor(), watch_establish(self), asio::detached);
  auto sn = host->sn();
  const Device local = sn ? sn->local_device() : host->local_device();
  auto made = first_box(local);
  if (!made) {
    QLOG_ERROR("{} build failed for {}", display_, made.error().to_string());
    co_return;
  }
  // The stream left connecting before the build: nothing to send.
  if (!*made) co_return;
  auto box = std::make_shared<const PackageBox>(std::move(**made));
  QLOG_INFO("{} build with key {}", display_, box->key().to_string());
  // The remote answers from whatever endpoint it has: its answer is ours from any.
  tunnel_->expect_answer(self, *box);

  ConnectRoute route(tunnel_->remote());
  route.display = display_;
  route.remote_sn = params_.remote_sn;
  route.remote_device = remote_device();
  route.sn_cache = sn ? sn->sn_cache() : nullptr;
  route.device_cache = host->device_cache();
  route.sn_call_wait = host->config().sn_call_wait;
  route.start = start_mono_;
  route.explore = [self, box](const Device& d, bool static_wan_only) {
    return self->explore_endpoint_pair(d, *box, static_wan_only).size();
  };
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

asio::awaitable<Result<void>> ConnectStreamBuilder::call_sn_attempt(std::vector<DeviceId> sn_list,
                                                                    std::shared_ptr<const PackageBox> first_box) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) co_return err(ErrorCode::ErrorState, "stack gone");
  auto executor = host->executor();
  host.reset();
  auto call = [self, sn_list, first_box] { return self->call_sn_inner(sn_list, first_box); };
  auto stop = [self] { return connect_stream_builder::abort_on_finish(self); };
  auto op = sn_call_attempt(executor, display_, sn_list, state() == TunnelBuilderState::Connecting, call, stop);
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> ConnectStreamBuilder::call_sn_inner(std::vector<DeviceId> sn_list,
                                                                  std::shared_ptr<const PackageBox> first_box) {
  auto self = shared_from_this();
  auto seam = sn();
  // Each answer (the remote's device) starts the proxy attempts and a second pass.
  auto on_answer = [self, first_box](const Device& remote) -> asio::awaitable<void> {
    Device copy = remote;
    auto attempts = self->proxy_attempts(copy, first_box);
    co_await std::move(attempts);
    self->explore_endpoint_pair(copy, *first_box, false);
  };
  auto op = call_sn_sessions(seam ? seam->call_manager() : nullptr, tunnel_->remote(), std::move(sn_list),
                             std::move(first_box), display_, on_answer);
  co_return co_await std::move(op);
}

// ---- proxies ----

asio::awaitable<void> ConnectStreamBuilder::proxy_attempts(const Device& remote,
                                                           std::shared_ptr<const PackageBox> first_box) {
  // The answer's device counts only when it is the remote's and its body verifies.
  const bool trusted = is_trusted_device(remote, tunnel_->remote());
  const uint64_t ts = trusted ? remote_timestamp_of(remote) : 0;
  auto seam = sn();
  std::shared_ptr<ProxyBuilder> proxy;
  bool created = false;
  {
    std::unique_lock l(mu_);
    if (auto* c = std::get_if<ConnectStreamConnecting>(&state_)) {
      if (!c->proxy_builder) {
        if (auto made = ProxyBuilder::create(tunnel_, ts, *first_box, seam)) {
          c->proxy_builder = std::move(*made);
          created = true;
        }
      }
      proxy = c->proxy_builder;
    }
  }
  if (!proxy) {
    QLOG_DEBUG("{} ignore proxy builder for not in connecting state", display_);
    co_return;
  }
  if (created) QLOG_DEBUG("{} create proxy builder", display_);
  auto attempts = syn_proxies(proxy, seam ? seam->active_pn_list() : std::vector<DeviceId>{}, remote, trusted);
  co_await std::move(attempts);
}

asio::awaitable<void> ConnectStreamBuilder::proxy_builder_task(std::shared_ptr<ConnectStreamBuilder> self,
                                                               uint64_t remote_timestamp) {
  auto host = self->host_.lock();
  if (!host) co_return;
  auto seam = host->sn();
  const Device local = seam ? seam->local_device() : host->local_device();
  host.reset();
  auto box = self->first_box(local);
  if (!box) {
    QLOG_ERROR("{} make first box for proxy failed for {}", self->display_, box.error().to_string());
    co_return;
  }
  if (!*box) co_return;
  self->tunnel_->expect_answer(self, **box);
  bool created = false;
  {
    std::unique_lock l(self->mu_);
    if (auto* c = std::get_if<ConnectStreamConnecting>(&self->state_); c && !c->proxy_builder) {
      if (auto made = ProxyBuilder::create(self->tunnel_, remote_timestamp, std::move(**box), seam)) {
        c->proxy_builder = std::move(*made);
        created = true;
      }
    }
  }
  if (created) QLOG_DEBUG("{} create proxy builder", self->display_);
}

// ---- handlers ----

Result<void> ConnectStreamBuilder::on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) {
  auto pb = proxy_builder();
  if (!pb) {
    Error e(ErrorCode::ErrorState, "proxy builder not exists");
    QLOG_DEBUG("{} ignore ack proxy from {} for {}", display_, proxy, e.to_string());
    return std::unexpected(std::move(e));
  }
  return pb->on_ack_proxy(ack, proxy);
}

Result<void> ConnectStreamBuilder::on_sn_called(const protocol::SnCalled& called) {
  auto host = host_.lock();
  if (!host) return err(ErrorCode::ErrorState, "stack gone");
  const uint64_t ts = remote_timestamp_of(called.peer_info.device());
  asio::co_spawn(host->executor(), proxy_builder_task(shared_from_this(), ts), asio::detached);
  return {};
}

Result<void> ConnectStreamBuilder::on_session_data(const protocol::SessionData& syn_ack) {
  std::shared_ptr<ConnectPackageStream> pkg;
  {
    std::shared_lock l(mu_);
    auto* c = std::get_if<ConnectStreamConnecting>(&state_);
    if (!c) return err(ErrorCode::ErrorState, "got syn ack  in no connecting1 state");
    auto it = c->actions.find(package_action_pair());
    if (it == c->actions.end()) return err(ErrorCode::ErrorState, "got syn ack while package stream not connecting");
    pkg = ConnectPackageStream::from(it->second);
  }
  if (!pkg) return err(ErrorCode::InternalError, "package action of another kind");
  return pkg->on_session_data(syn_ack);
}

Result<stream::OnPackageResult> ConnectStreamBuilder::on_package(const protocol::SessionData& pkg,
                                                                 const std::shared_ptr<interface::AcceptInterface>&) {
  if (auto r = on_session_data(pkg); !r) return std::unexpected(std::move(r.error()));
  return stream::OnPackageResult::Handled;
}

Result<stream::OnPackageResult> ConnectStreamBuilder::on_package(
    const protocol::TcpAckConnection& pkg, const std::shared_ptr<interface::AcceptInterface>& iface) {
  if (auto r = on_tcp_ack_connection(pkg, iface); !r) return std::unexpected(std::move(r.error()));
  return stream::OnPackageResult::Handled;
}

stream::ConnectorBuilder ConnectStreamBuilder::connector() {
  auto self = shared_from_this();
  return stream::ConnectorBuilder{self, self};
}

Result<void> ConnectStreamBuilder::on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                                         std::shared_ptr<interface::AcceptInterface> iface) {
  if (!iface) return err(ErrorCode::InvalidInput, "no interface");
  QLOG_DEBUG("{} on package {} from {}", display_, ack.to_string(), iface->to_string());
  // Only the stream's remote may take this stream over a connection it opened.
  const DeviceId& remote = tunnel_->remote();
  if (iface->remote_device_id() != remote || ack.to_device_desc.id() != remote) {
    QLOG_WARN("{} ignore tcp ack connection from {} for not the remote", display_, iface->to_string());
    return err(ErrorCode::InvalidInput, "tcp ack connection not from the stream's remote");
  }
  auto action = AcceptReverseTcpStream::create(stream_, iface->local(), iface->remote());
  Result<void> added;
  {
    std::unique_lock l(mu_);
    auto* c = std::get_if<ConnectStreamConnecting>(&state_);
    if (!c)
      added = err(ErrorCode::ErrorState, "accept tcp interface with tcp ack connection in no connecting1 state");
    else
      added = connect_stream_builder::add_action_to(*c, action);
  }
  if (!added) {
    QLOG_DEBUG("{} ingore tcp ack connection for not in connecting1", display_);
    return added;
  }
  spawn_arbiter(action);
  return action->on_tcp_ack_connection(ack, std::move(iface));
}

}  // namespace quil_zav::tunnel::builder::connect_stream
