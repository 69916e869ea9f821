// The TCP tunnel: creation, the Tunnel interface and the changes of its state.
#include "quil_zav/tunnel/tcp_parts.h"

namespace quil_zav::tunnel {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::tcp";

using quil_base::ErrorCode;
using quil_base::err;
using interface::PackageInterface;
using protocol::DynamicPackage;
using protocol::PackageCommand;
using tcp_parts::TaskAbort;
using tcp_parts::AbortHandle;
using tcp_parts::SendItem;
using tcp_parts::QueueCore;
using tcp_parts::QueueSender;
using tcp_parts::Queue;
using tcp_parts::Connector;
using tcp_parts::StConnecting;
using tcp_parts::StPreActive;
using tcp_parts::StActive;
using tcp_parts::StDead;
using tcp_parts::State;
using tcp_parts::Leftover;


bool tcp_seq_newer(TempSeq a, TempSeq b) {
  if (a.value == b.value) return false;
  const uint32_t big = std::max(a.value, b.value);
  const uint32_t small = std::min(a.value, b.value);
  const bool wrapped = a.value != 0 && b.value != 0 && static_cast<int32_t>(big - small) < 0;
  return (wrapped ? small : big) == a.value;
}

Result<void> check_raw_blocks(std::span<const uint8_t> blocks) {
  if (blocks.empty() || blocks.size() % kTcpRawBlockSize != 0)
    return err(ErrorCode::InvalidInput, "raw data not in whole blocks");
  for (size_t off = 0; off < blocks.size(); off += kTcpRawBlockSize) {
    const size_t len = (size_t(blocks[off]) << 8) | blocks[off + 1];
    if (len == 0 || len > kTcpRawBlockMaxPayload) return err(ErrorCode::InvalidInput, "raw block length out of range");
  }
  return {};
}

// ---- creation and the Tunnel interface ----

TcpTunnel::TcpTunnel(const std::shared_ptr<TunnelContainer>& container, Endpoint local, Endpoint remote)
    : local_(std::move(local)), remote_(std::move(remote)), remote_device_(container->remote()),
      inner_(std::make_unique<Inner>(State(StConnecting{Connector{}, container}))) {
  inner_->config = container->config();
  inner_->log_limit = container->shared_log_limit();
}

TcpTunnel::~TcpTunnel() = default;

std::shared_ptr<TcpTunnel> TcpTunnel::create(const std::shared_ptr<TunnelContainer>& container, Endpoint local,
                                             Endpoint remote) {
  std::shared_ptr<TcpTunnel> t(new TcpTunnel(container, std::move(local), std::move(remote)));
  QLOG_LIMITED(*t->inner_->log_limit, quil_base::log::Level::Info, "tcp tunnel created", t->to_string(),
               "{} created with state: {}", t->to_string(), t->state());
  return t;
}

std::string TcpTunnel::to_string() const {
  return fmt::format("TcpTunnel{{remote_device:{}, local:{}, remote:{}}}", remote_device_.to_string(),
                     local_.to_string(), remote_.to_string());
}

TunnelState TcpTunnel::state() const {
  auto g = inner_->state.lock();
  return tcp_parts::reported(*g);
}

TcpTunnelStateKind TcpTunnel::state_kind() const {
  auto g = inner_->state.lock();
  return static_cast<TcpTunnelStateKind>(g->index());
}

TcpConnectorKind TcpTunnel::connector_kind() const {
  auto g = inner_->state.lock();
  if (auto* c = std::get_if<StConnecting>(&*g)) return c->connector.kind;
  if (auto* p = std::get_if<StPreActive>(&*g)) return p->connector.kind;
  return TcpConnectorKind::None;
}

std::shared_ptr<PackageInterface> TcpTunnel::current_interface() const {
  auto g = inner_->state.lock();
  if (auto* a = std::get_if<StActive>(&*g)) return a->interface;
  return nullptr;
}

Result<void> TcpTunnel::enqueue(bool is_raw, DynamicPackage* package, std::span<uint8_t> raw) {
  QueueSender sender;
  bool pre_active = false;
  {
    auto g = inner_->state.lock();
    if (auto* p = std::get_if<StPreActive>(&*g)) {
      sender = p->queue.sender;
      pre_active = true;
    } else if (auto* a = std::get_if<StActive>(&*g)) {
      sender = a->sender;
    } else {
      return err(ErrorCode::ErrorState, "tunnel not active");
    }
  }
  SendItem item;
  if (is_raw) {
    item.raw.assign(raw.begin(), raw.end());
  } else {
    item.package = std::move(*package);
  }
  // A full queue drops the item: producers never wait on a slow connection.
  if (sender->q->items.try_send(std::error_code{}, std::move(item))) sender->q->ring();
  sender.reset();
  if (pre_active) (void)connect();
  return {};
}

Result<void> TcpTunnel::send_package(DynamicPackage package) {
  if (package.cmd_code() == PackageCommand::SessionData)
    return err(ErrorCode::UnSupport, "session data should not send from tcp tunnel");
  return enqueue(false, &package, {});
}

Result<void> TcpTunnel::send_raw_data(std::span<uint8_t> buf) {
  // A frame carries 1 to 32767 payload bytes behind the 2-byte header.
  if (buf.size() <= kTcpRawDataHeaderLen || buf.size() - kTcpRawDataHeaderLen > interface::kMaxRawData)
    return err(ErrorCode::InvalidInput, "raw data length out of range");
  return enqueue(true, nullptr, buf);
}

void TcpTunnel::retain_keeper() {
  QLOG_TCP_TUNNEL(Info, "{} retain keeper", to_string());
  if (keeper_count_.fetch_add(1) != 0) return;
  std::shared_ptr<TunnelContainer> container;
  bool active = false;
  {
    auto g = inner_->state.lock();
    if (auto* p = std::get_if<StPreActive>(&*g)) {
      container = p->container;
    } else if (std::holds_alternative<StActive>(*g)) {
      active = true;
    } else {
      return;
    }
  }
  if (active) {
    // Kept while already connected: the keep-alive starts now.
    start_ping_loop();
    return;
  }
  auto ex = tcp_parts::executor_of(container);
  if (!ex) return;
  const uint64_t ts = tcp_parts::node_now();
  retain_armed_mono_.store(tcp_parts::mono_ns());
  retain_timestamp_.store(ts);
  tcp_parts::spawn_task(*ex, [self = shared_from_this(), ts, container]() { return self->retain_connect(ts, container); });
}

void TcpTunnel::release_keeper() {
  QLOG_TCP_TUNNEL(Info, "{} release keeper", to_string());
  uint32_t v = keeper_count_.load();
  // Never below 0: an unpaired release is ignored.
  while (v != 0 && !keeper_count_.compare_exchange_weak(v, v - 1)) {
  }
}

void TcpTunnel::mark_dead(TunnelState former) {
  if (former.is_dead()) return;
  Leftover left;
  {
    auto g = inner_->state.lock();
    if (former.is_connecting()) {
      if (!std::holds_alternative<StConnecting>(*g)) return;
      QLOG_TCP_TUNNEL(Info, "{} Connecting=>Dead", to_string());
    } else {
      auto* a = std::get_if<StActive>(&*g);
      if (!a || a->remote_timestamp != former.remote_timestamp) return;
      QLOG_TCP_TUNNEL(Info, "{} Active({})=>Dead for active by {}", to_string(), a->remote_timestamp, former.remote_timestamp);
    }
    left = tcp_parts::leftover_of(*g);
    *g = StDead{former};
  }
  tcp_parts::report_death(*this, std::move(left), former);
}

std::optional<TunnelState> TcpTunnel::died_from() const {
  auto g = inner_->state.lock();
  auto* d = std::get_if<StDead>(&*g);
  return d ? d->former : std::nullopt;
}

void TcpTunnel::reset() {
  QLOG_TCP_TUNNEL(Info, "{} reset to Dead", to_string());
  Leftover left;
  {
    auto g = inner_->state.lock();
    if (std::holds_alternative<StDead>(*g)) return;
    left = tcp_parts::leftover_of(*g);
    *g = StDead{};
  }
  // The container is not told; its handle goes with the leftover.
}

// ---- connection and state ----

Result<std::shared_ptr<TunnelContainer>> TcpTunnel::pre_active(uint64_t ts) {
  last_active_mono_.store(tcp_parts::mono_ns());
  std::optional<TunnelState> former;
  std::shared_ptr<TunnelContainer> container;
  Leftover left;
  {
    auto g = inner_->state.lock();
    if (auto* c = std::get_if<StConnecting>(&*g)) {
      QLOG_TCP_TUNNEL(Info, "{} Connecting=>PreActive", to_string());
      auto ex = tcp_parts::executor_of(c->container);
      if (!ex) return err(ErrorCode::ErrorState, "stack gone");
      container = c->container;
      State next = StPreActive{std::move(c->connector), ts, c->container, tcp_parts::make_queue(*ex, inner_->config.tcp_queue_len)};
      *g = std::move(next);
      former = TunnelState::connecting();
    } else if (auto* p = std::get_if<StPreActive>(&*g)) {
      container = p->container;
      if (p->remote_timestamp < ts) {
        former = TunnelState::active(p->remote_timestamp);
        p->remote_timestamp = ts;
      }
    } else if (auto* a = std::get_if<StActive>(&*g)) {
      container = a->container;
      if (a->remote_timestamp < ts) {
        // The remote started anew: its old connection is stale.
        QLOG_TCP_TUNNEL(Info, "{} Active=>PreActive", to_string());
        auto ex = tcp_parts::executor_of(a->container);
        if (!ex) return err(ErrorCode::ErrorState, "stack gone");
        former = TunnelState::active(a->remote_timestamp);
        left = tcp_parts::leftover_of(*g);
        *g = StPreActive{Connector{}, ts, container, tcp_parts::make_queue(*ex, inner_->config.tcp_queue_len)};
      }
    } else {
      return err(ErrorCode::ErrorState, "tunnel dead");
    }
  }
  left.container.reset();
  left.finish();
  if (former) container->sync_tunnel_state(shared_from_this(), *former, TunnelState::active(ts));
  return container;
}

void TcpTunnel::active_with_interface(Result<TcpActivation> result) {
  if (!result) {
    QLOG_TCP_TUNNEL(Info, "{} dead for {}", to_string(), result.error().to_string());
    TunnelState former;
    Leftover left;
    {
      auto g = inner_->state.lock();
      if (std::holds_alternative<StConnecting>(*g)) {
        QLOG_TCP_TUNNEL(Info, "{} connecting => dead", to_string());
        former = TunnelState::connecting();
      } else if (auto* p = std::get_if<StPreActive>(&*g)) {
        QLOG_TCP_TUNNEL(Info, "{} PreActive => dead", to_string());
        former = TunnelState::active(p->remote_timestamp);
      } else {
        // A failed attempt does not disturb a working connection.
        return;
      }
      left = tcp_parts::leftover_of(*g);
      *g = StDead{former};
    }
    tcp_parts::report_death(*this, std::move(left), former);
    return;
  }

  auto act = std::move(*result);
  last_active_mono_.store(tcp_parts::mono_ns());
  const uint64_t ts = act.remote_timestamp;
  TunnelState former;
  std::shared_ptr<TunnelContainer> container;
  std::shared_ptr<SendQueueReceiver> receiver;
  AbortHandle recv;
  Leftover left;
  {
    auto g = inner_->state.lock();
    auto enter_active = [&](std::shared_ptr<TunnelContainer> c, Queue queue, const asio::any_io_executor& ex) {
      auto [writer, reader] = types::ByteRing::make(inner_->config.tcp_ring_blocks * kTcpRawBlockSize);
      receiver = std::make_shared<SendQueueReceiver>(SendQueueReceiver{queue.core, std::move(reader)});
      recv = std::make_shared<TaskAbort>(ex);
      *g = StActive{ts,    types::WaiterList{}, std::move(c), act.interface, std::move(queue.sender), std::move(writer),
                    act.seq, recv};
    };
    if (auto* c = std::get_if<StConnecting>(&*g)) {
      auto ex = tcp_parts::executor_of(c->container);
      if (!ex) return;
      QLOG_TCP_TUNNEL(Info, "{} connecting => active(remote:{}, seq:{})", to_string(), ts, act.seq.value);
      former = TunnelState::connecting();
      container = c->container;
      left = tcp_parts::leftover_of(*g);
      left.task.reset();  // a connect task that finished here ends by itself
      enter_active(container, tcp_parts::make_queue(*ex, inner_->config.tcp_queue_len), *ex);
    } else if (auto* p = std::get_if<StPreActive>(&*g)) {
      auto ex = tcp_parts::executor_of(p->container);
      if (!ex) return;
      QLOG_TCP_TUNNEL(Info, "{} PreActive => Active(remote:{}, seq:{})", to_string(), ts, act.seq.value);
      former = TunnelState::active(p->remote_timestamp);
      container = p->container;
      Queue queue = std::move(p->queue);  // queued packages go out on the new connection
      const bool reverse = p->connector.kind == TcpConnectorKind::ReverseConnecting;
      left = tcp_parts::leftover_of(*g);
      if (!reverse) left.task.reset();
      enter_active(container, std::move(queue), *ex);
    } else if (auto* a = std::get_if<StActive>(&*g)) {
      const bool newer = a->remote_timestamp < ts || (a->remote_timestamp == ts && tcp_seq_newer(act.seq, a->seq));
      if (!newer) {
        QLOG_TCP_TUNNEL(Info, "{} ignore older {}", to_string(), act.interface->to_string());
        act.interface->close();
        return;
      }
      auto ex = tcp_parts::executor_of(a->container);
      if (!ex) return;
      QLOG_TCP_TUNNEL(Info, "{} Active(remote:{}, seq:{}) => Active(remote:{}, seq:{})", to_string(), a->remote_timestamp,
                a->seq.value, ts, act.seq.value);
      former = TunnelState::active(a->remote_timestamp);
      container = a->container;
      left = tcp_parts::leftover_of(*g);
      enter_active(container, tcp_parts::make_queue(*ex, inner_->config.tcp_queue_len), *ex);
    } else {
      act.interface->close();
      return;
    }
  }

  auto ex = tcp_parts::executor_of(container);
  if (ex) {
    auto self = shared_from_this();
    auto iface = act.interface;
    tcp_parts::spawn_with(recv, [self, container, iface]() { return self->recv_loop(container, iface); });
    tcp_parts::spawn_task(*ex, [self, container, receiver]() { return self->send_loop(container, receiver); });
  }
  left.container.reset();
  if (former != TunnelState::active(ts)) container->sync_tunnel_state(shared_from_this(), former, TunnelState::active(ts));
  if (left.interface) QLOG_TCP_TUNNEL(Info, "{} will close older {}", to_string(), left.interface->to_string());
  left.finish();
}

void TcpTunnel::on_interface_error(const std::shared_ptr<PackageInterface>& iface, const Error& error) {
  QLOG_TCP_TUNNEL(Error, "{} interface error {} from {}", to_string(), error.to_string(), iface ? iface->to_string() : "None");
  TunnelState former;
  Leftover left;
  {
    auto g = inner_->state.lock();
    auto* a = std::get_if<StActive>(&*g);
    // The failure of a connection that was already replaced changes nothing.
    if (!a || a->interface != iface) return;
    QLOG_TCP_TUNNEL(Info, "{} Active({})=>Dead for interface error", to_string(), a->remote_timestamp);
    former = TunnelState::active(a->remote_timestamp);
    left = tcp_parts::leftover_of(*g);
    *g = StDead{former};
  }
  tcp_parts::report_death(*this, std::move(left), former);
}

bool TcpTunnel::on_ping(const protocol::PingTunnel& ping) {
  protocol::PingTunnelResp resp{ping.package_id, tcp_parts::node_now(), 0};
  (void)send_package(DynamicPackage::from(resp));
  return true;
}

Result<bool> TcpTunnel::raw_data_buffer_full() const {
  auto g = inner_->state.lock();
  auto* a = std::get_if<StActive>(&*g);
  if (!a) return err(ErrorCode::ErrorState, "not active");
  return a->ring.is_full();
}

Result<size_t> TcpTunnel::raw_data_buffer_free_blocks() const {
  auto g = inner_->state.lock();
  auto* a = std::get_if<StActive>(&*g);
  if (!a) return err(ErrorCode::ErrorState, "not active");
  return a->ring.free_space() / kTcpRawBlockSize;
}

Result<void> TcpTunnel::write_raw_data_buffer(std::span<const uint8_t> blocks) {
  // The send loop trusts each block's length word: a bad one would frame garbage.
  if (auto r = check_raw_blocks(blocks); !r) return r;
  std::shared_ptr<QueueCore> bell;
  {
    auto g = inner_->state.lock();
    auto* a = std::get_if<StActive>(&*g);
    if (!a) return err(ErrorCode::ErrorState, "not active");
    if (!a->ring.try_write(blocks)) return err(ErrorCode::Pending, "full");
    if (a->sender) bell = a->sender->q;
  }
  // The send loop drains at once instead of at its next flush tick: a ring filled just
  // after a flush would otherwise sit full for a whole flush interval.
  if (bell) bell->ring();
  return {};
}

}  // namespace quil_zav::tunnel
