// The TCP tunnel connecting: a direct connect, a reverse connect through the SN, and
// the reconnect of a kept tunnel.
#include "quil_zav/tunnel/tcp_parts.h"

namespace quil_zav::tunnel {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::tcp";

using quil_base::ErrorCode;
using quil_base::err;
using interface::PackageInterface;
using interface::TcpInterface;
using protocol::DynamicPackage;
using tcp_parts::TaskAbort;
using tcp_parts::Connector;
using tcp_parts::StConnecting;
using tcp_parts::StPreActive;
using tcp_parts::StActive;
using tcp_parts::StDead;

// ---- connecting ----

Result<void> TcpTunnel::connect() {
  auto fail = [&](Error e) -> Result<void> {
    QLOG_DEBUG("{} connect failed for {}", to_string(), e.to_string());
    return std::unexpected(std::move(e));
  };
  const bool reverse = accepting();
  if (reverse) {
    QLOG_TCP_TUNNEL(Info, "{} reverse connect", to_string());
  } else {
    QLOG_TCP_TUNNEL(Info, "{} connect", to_string());
  }
  std::shared_ptr<TunnelContainer> container;
  std::optional<asio::any_io_executor> ex;
  {
    auto g = inner_->state.lock();
    Connector* connector = nullptr;
    if (auto* c = std::get_if<StConnecting>(&*g)) {
      // Nothing to dial and no remote timestamp to ask for: left unchanged.
      if (reverse) return fail(Error(ErrorCode::ErrorState, "reverse connect needs pre active"));
      connector = &c->connector;
      container = c->container;
    } else if (auto* p = std::get_if<StPreActive>(&*g)) {
      connector = &p->connector;
      container = p->container;
    } else if (std::holds_alternative<StActive>(*g)) {
      return fail(Error(ErrorCode::ErrorState, "tunnel already active"));
    } else {
      return fail(Error(ErrorCode::ErrorState, "tunnel already dead"));
    }
    if (connector->kind != TcpConnectorKind::None) {
      if (reverse) QLOG_DEBUG("{} ignore reverse connect for reverse connecting", to_string());
      return fail(Error(ErrorCode::AlreadyExists, "connector exists"));
    }
    ex = tcp_parts::executor_of(container);
    if (!ex) return fail(Error(ErrorCode::ErrorState, "stack gone"));
    auto self = shared_from_this();
    if (reverse) {
      connector->kind = TcpConnectorKind::ReverseConnecting;
      auto task = std::make_shared<TaskAbort>(*ex);
      connector->task = task;
      // The task holds its own handle (spawn_with keeps it), so the raw pointer stays valid.
      tcp_parts::spawn_with(task, [self, container, h = task.get()]() -> asio::awaitable<void> {
        auto op = self->reverse_connect(container);
        auto r = co_await std::move(op);
        if (h->aborted.load()) co_return;
        if (!r) {
          QLOG_INFO("{} reverse connect failed for {}", self->to_string(), r.error().to_string());
          self->on_reverse_connect_failed(h, std::move(r.error()));
        }
      });
    } else {
      connector->kind = TcpConnectorKind::Connecting;
      auto task = std::make_shared<TaskAbort>(*ex);
      connector->task = task;
      tcp_parts::spawn_with(task, [self, container, h = task.get()]() -> asio::awaitable<void> {
        auto op = self->connect_interface(container, nullptr);
        auto r = co_await std::move(op);
        // An aborted attempt (reset) reports nothing; its time-out may look like a result.
        if (h->aborted.load()) co_return;
        self->active_with_interface(std::move(r));
      });
    }
  }
  return {};
}

void TcpTunnel::on_reverse_connect_failed(const void* connector_id, Error error) {
  // Only the reverse connect still recorded as the connector may end the tunnel: an
  // older one whose tunnel moved on in between changes nothing.
  {
    auto g = inner_->state.lock();
    auto* p = std::get_if<StPreActive>(&*g);
    if (!p || p->connector.kind != TcpConnectorKind::ReverseConnecting || p->connector.task.get() != connector_id)
      return;
  }
  active_with_interface(std::unexpected(std::move(error)));
}

Result<void> TcpTunnel::connect_with_interface(std::shared_ptr<TcpInterface> iface) {
  QLOG_TCP_TUNNEL(Info, "{} connect_with_interface", to_string());
  auto fail = [&](Error e) -> Result<void> {
    QLOG_DEBUG("{} connect failed for {}", to_string(), e.to_string());
    return std::unexpected(std::move(e));
  };
  auto g = inner_->state.lock();
  if (auto* c = std::get_if<StConnecting>(&*g)) {
    if (c->connector.kind != TcpConnectorKind::None) return fail(Error(ErrorCode::AlreadyExists, "connector exists"));
    auto ex = tcp_parts::executor_of(c->container);
    if (!ex) return fail(Error(ErrorCode::ErrorState, "stack gone"));
    c->connector.kind = TcpConnectorKind::Connecting;
    auto container = c->container;
    auto task = std::make_shared<TaskAbort>(*ex);
    c->connector.task = task;
    tcp_parts::spawn_with(task, [self = shared_from_this(), container, iface, h = task.get()]() -> asio::awaitable<void> {
      auto op = self->connect_interface(container, iface);
      auto r = co_await std::move(op);
      if (h->aborted.load()) co_return;
      self->active_with_interface(std::move(r));
    });
    return {};
  }
  if (std::holds_alternative<StDead>(*g)) return fail(Error(ErrorCode::ErrorState, "tunnel already dead"));
  return fail(Error(ErrorCode::ErrorState, "tunnel already active"));
}

asio::awaitable<Result<TcpActivation>> TcpTunnel::connect_interface(std::shared_ptr<TunnelContainer> container,
                                                                    std::shared_ptr<TcpInterface> iface) {
  QLOG_TCP_TUNNEL(Info, "{} connect interface", to_string());
  // The stack is held only here, never across a wait (its executor runs this task).
  std::shared_ptr<finder::DeviceCache> cache;
  std::optional<history::Keystore> ks;
  Result<protocol::SharedDevice> local = err(ErrorCode::ErrorState, "stack gone");
  if (auto host = container->host()) {
    cache = host->device_cache();
    ks = host->keystore();
    local = protocol::SharedDevice::make(host->local_device());
  }
  if (!ks) co_return err(ErrorCode::ErrorState, "stack gone");
  if (!local) co_return std::unexpected(std::move(local.error()));
  const auto& cfg = container->config();
  auto keystore = *ks;
  auto found = keystore.create_key(container->remote_device().device(), true);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!iface) {
    auto op = TcpInterface::connect(remote_, remote_device_, container->remote_device().device().desc, found->key,
                                    cfg.tcp_connect_timeout);
    auto c = co_await std::move(op);
    if (!c) co_return std::unexpected(std::move(c.error()));
    iface = std::move(*c);
  }
  const TempSeq seq = container->sequence().generate();
  protocol::SynTunnel syn{0, 0, seq, remote_device_, *local, tcp_parts::node_now()};
  std::vector<DynamicPackage> first;
  first.push_back(DynamicPackage::from(std::move(syn)));
  auto confirm = iface->confirm_connect(keystore, std::move(first), cfg.tcp_confirm_timeout);
  auto answer = co_await std::move(confirm);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto& pkgs = answer->packages();
  if (pkgs.size() != 1 || !pkgs.front().is<protocol::AckTunnel>())
    co_return err(ErrorCode::InvalidData, "should response AckTunnel");
  const auto& ack = pkgs.front().as_ref<protocol::AckTunnel>();
  // Only the remote may answer for itself.
  if (ack.to_device_desc.id() != remote_device_) co_return err(ErrorCode::InvalidInput, "ack from another device");
  if (cache) cache->add(remote_device_, ack.to_device_desc.device());
  if (ack.result == 1) co_return err(ErrorCode::InvalidData, "refused");
  if (ack.result != 0) co_return err(ErrorCode::InvalidData, "should response AckTunnel");
  auto ts = verified_update_time(ack.to_device_desc.device());
  if (!ts) co_return err(ErrorCode::InvalidData, "ack device without verified body");
  co_return TcpActivation{*ts, PackageInterface::from(*iface), seq};
}

asio::awaitable<Result<void>> TcpTunnel::reverse_connect(std::shared_ptr<TunnelContainer> container) {
  auto host = container->host();
  if (!host) co_return err(ErrorCode::ErrorState, "stack gone");
  auto cache = host->device_cache();
  auto device = cache ? cache->get_inner(remote_device_) : std::nullopt;
  if (!device) co_return err(ErrorCode::NotFound, "device not cached");
  // An SN list counts only from a body the remote signed.
  if (!verify_device(*device) || device->body->content.sn_list().empty())
    co_return err(ErrorCode::NotFound, "device no sn");
  const DeviceId sn = device->body->content.sn_list().front();

  auto keystore = host->keystore();
  auto found = keystore.create_key(*device, true);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto local = protocol::SharedDevice::make(host->local_device());
  if (!local) co_return std::unexpected(std::move(local.error()));
  protocol::SynTunnel syn{0, 0, container->sequence().generate(), remote_device_, *local,
                          tcp_parts::node_now()};
  protocol::PackageBox box(remote_device_, found->key);
  if (found->encrypted.is_unconfirmed()) {
    auto ex = protocol::Exchange::from(syn, found->encrypted.bytes, found->key.mix_key);
    if (auto s = protocol::sign_package(ex, keystore.signer()); !s) co_return std::unexpected(std::move(s.error()));
    box.push(std::move(ex));
  }
  box.push(std::move(syn));

  // Where the remote may connect back: per TCP listener its mapped outer endpoint when it
  // belongs to this tunnel's local endpoint, else the local endpoint itself (so several
  // listeners without outer endpoints name it several times). The list may end empty;
  // the call goes out all the same.
  std::vector<Endpoint> candidates;
  std::vector<Endpoint> locals;
  if (auto net = host->net_listener()) {
    for (const auto& l : net->tcp()) {
      // A listener bound on port 0 is known by the port the system gave it.
      Endpoint l_local = l->local();
      if (l_local.port() == 0) l_local.set_port(l->bound_port());
      locals.push_back(l_local);
      Endpoint ep = local_;
      if (auto outer = l->outer()) {
        if (!(*outer == local_) && !(l_local == local_)) continue;
        ep = *outer;
      }
      candidates.push_back(ep);
    }
  }
  host.reset();
  EndpointPolicy policy(locals, container->config().max_reverse_endpoints);
  auto endpoints = policy.filter(candidates);

  ReverseConnectCall call{remote_device_, sn, std::move(endpoints), std::move(box)};
  auto op = reverse_sn_call(container, std::move(call));
  auto called = co_await std::move(op);
  if (!called) co_return called;
  // The SN passed the call on; the remote's connection must come within the time a
  // forward connect would take, or the tunnel gives up instead of waiting for ever.
  const auto bound = container->config().tcp_connect_timeout + container->config().tcp_confirm_timeout;
  container.reset();
  if (!co_await quil_base::async::sleep_for(bound)) co_return Result<void>{};
  co_return err(ErrorCode::Timeout, "reverse connect got no connection");
}

asio::awaitable<void> TcpTunnel::retain_connect(uint64_t retain_timestamp, std::shared_ptr<TunnelContainer> container) {
  const auto armed = quil_base::async::MonoTime(std::chrono::duration_cast<quil_base::async::MonoTime::duration>(
      std::chrono::nanoseconds(retain_armed_mono_.load())));
  co_await quil_base::async::sleep_until(armed + container->config().retain_delay);
  if (retain_timestamp_.load() != retain_timestamp) {
    QLOG_DEBUG("ignore retain connect for timestamp missmatch, tunnel:{}", to_string());
    co_return;
  }
  if (keeper_count_.load() == 0) {
    QLOG_DEBUG("ignore retain connect for zero retain count, tunnel:{}", to_string());
    co_return;
  }
  if (!accepting()) {
    QLOG_INFO("begin retain connect, tunnel:{}", to_string());
    (void)connect();
  }
  container.reset();
  start_ping_loop();
}

}  // namespace quil_zav::tunnel
