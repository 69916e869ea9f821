#include "quil_zav/tunnel/tcp.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>
#include <vector>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_debug/check/reentry_checked_mutex.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_zav/types/byte_ring.h"
#include "quil_base/async/doorbell.h"
#include "quil_zav/types/waiter_list.h"
#include "quil_base/async/timer.h"

namespace quil_zav::tunnel {

using quil_base::ErrorCode;
using quil_base::err;
using interface::AcceptInterface;
using interface::PackageInterface;
using interface::TcpInterface;
using protocol::DynamicPackage;
using protocol::PackageCommand;

namespace {
constexpr std::string_view kLogTarget = "quil_zav::tunnel::tcp";

uint64_t node_now() { return quil_base::base::time::node_time_now(); }

uint64_t mono_ns() {
  return static_cast<uint64_t>(quil_base::async::mono_now().time_since_epoch() / std::chrono::nanoseconds(1));
}

// A task that can be aborted: it runs on its own strand, and abort emits a terminal
// cancellation there (the signal is not thread-safe). The flag covers an abort that
// comes before the task awaits anything.
struct TaskAbort : std::enable_shared_from_this<TaskAbort> {
  explicit TaskAbort(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> aborted{false};

  void abort() {
    if (aborted.exchange(true)) return;
    asio::post(strand, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
  }
};
using AbortHandle = std::shared_ptr<TaskAbort>;

// Spawns `task` abortable; exceptions (an aborted await throws) end the task quietly.
template <class F>
void spawn_with(const AbortHandle& h, F make_task) {
  asio::co_spawn(
      h->strand,
      [h, make_task = std::move(make_task)]() mutable -> asio::awaitable<void> {
        if (h->aborted.load()) co_return;
        try {
          co_await make_task();
        } catch (const std::exception&) {
        }
      },
      asio::bind_cancellation_slot(h->signal.slot(), asio::detached));
}

template <class F>
void spawn_task(asio::any_io_executor ex, F make_task) {
  asio::co_spawn(
      ex,
      [make_task = std::move(make_task)]() mutable -> asio::awaitable<void> {
        try {
          co_await make_task();
        } catch (const std::exception&) {
        }
      },
      asio::detached);
}

std::optional<asio::any_io_executor> executor_of(const std::shared_ptr<TunnelContainer>& c) {
  if (!c) return std::nullopt;
  auto h = c->host();
  if (!h) return std::nullopt;
  return h->executor();
}

// ---- the package queue ----
// A bounded channel between many producers (try_send, never waiting) and the send loop.
// It closes with its last sender: the send loop then writes what is left and ends. The
// consumer never cancels a receive (a receive cancelled by a time-out could swallow an
// item); it polls with try_receive and sleeps on a doorbell instead, which producers
// ring after they queued.
struct SendItem {
  std::optional<DynamicPackage> package;
  std::vector<uint8_t> raw;
};
struct QueueCore {
  QueueCore(asio::any_io_executor ex, size_t cap) : items(ex, cap), bell(ex) {}
  asio::experimental::concurrent_channel<void(std::error_code, SendItem)> items;
  quil_base::async::Doorbell bell;
  std::atomic<bool> closed{false};
  void ring() { bell.ring(); }
};
struct SenderToken {
  explicit SenderToken(std::shared_ptr<QueueCore> q) : q(std::move(q)) {}
  ~SenderToken() {
    q->closed.store(true);
    q->ring();
  }
  std::shared_ptr<QueueCore> q;
};
using QueueSender = std::shared_ptr<SenderToken>;

struct Queue {
  std::shared_ptr<QueueCore> core;
  QueueSender sender;
};
Queue make_queue(asio::any_io_executor ex, size_t cap) {
  auto core = std::make_shared<QueueCore>(ex, std::max<size_t>(cap, 1));
  return {core, std::make_shared<SenderToken>(core)};
}

// ---- the state ----
struct Connector {
  TcpConnectorKind kind = TcpConnectorKind::None;
  AbortHandle task{};
};
struct StConnecting {
  Connector connector;
  std::shared_ptr<TunnelContainer> container;
};
struct StPreActive {
  Connector connector;
  uint64_t remote_timestamp = 0;
  std::shared_ptr<TunnelContainer> container;
  Queue queue;
};
struct StActive {
  uint64_t remote_timestamp = 0;
  types::WaiterList waiters;
  std::shared_ptr<TunnelContainer> container;
  std::shared_ptr<PackageInterface> interface;
  QueueSender sender;
  types::ByteRing::Writer ring;
  TempSeq seq{};
  // The receive loop of this connection: aborted whenever the connection stops being
  // current, so no loop outlives its state.
  AbortHandle recv{};
};
// What the tunnel was when it died, for the report of its death (none after a reset,
// which nobody reports): a container that finds the tunnel dead before the report came
// makes the report itself, and the second of the two changes nothing.
struct StDead {
  std::optional<TunnelState> former{};
};
using State = std::variant<StConnecting, StPreActive, StActive, StDead>;

TunnelState reported(const State& s) {
  if (std::holds_alternative<StConnecting>(s)) return TunnelState::connecting();
  if (auto* p = std::get_if<StPreActive>(&s)) return TunnelState::active(p->remote_timestamp);
  if (auto* a = std::get_if<StActive>(&s)) return TunnelState::active(a->remote_timestamp);
  return TunnelState::dead();
}

// What leaving a state leaves to do once the lock is released: abort its connect task,
// shut its connection, wake its waiters. Destroying it does all three.
struct Leftover {
  AbortHandle task{};
  AbortHandle recv{};
  std::shared_ptr<PackageInterface> interface{};
  types::WaiterList waiters{};
  std::shared_ptr<TunnelContainer> container{};
  Leftover() = default;
  Leftover(Leftover&&) = default;
  Leftover& operator=(Leftover&&) = default;
  ~Leftover() { finish(); }
  void finish() {
    if (task) std::exchange(task, nullptr)->abort();
    if (recv) std::exchange(recv, nullptr)->abort();  // its receive loop ends
    if (interface) std::exchange(interface, nullptr)->close();
    waiters.wake();
  }
};
// Moves the live parts of `s` into a leftover (the queue sender and ring writer drop
// with `s` itself, which closes the send loop's queue).
Leftover leftover_of(State& s) {
  Leftover l;
  if (auto* c = std::get_if<StConnecting>(&s)) {
    l.task = std::move(c->connector.task);
    l.container = std::move(c->container);
  } else if (auto* p = std::get_if<StPreActive>(&s)) {
    l.task = std::move(p->connector.task);
    l.container = std::move(p->container);
  } else if (auto* a = std::get_if<StActive>(&s)) {
    l.interface = std::move(a->interface);
    l.recv = std::move(a->recv);
    l.waiters = a->waiters.take();
    l.container = std::move(a->container);
  }
  return l;
}

// Ends what the left state held, then tells its container.
void report_death(TcpTunnel& tunnel, Leftover left, TunnelState former) {
  auto container = std::move(left.container);
  left.finish();
  if (container) container->sync_tunnel_state(tunnel.shared_from_this(), former, TunnelState::dead());
}

}  // namespace

struct TcpTunnel::SendQueueReceiver {
  std::shared_ptr<QueueCore> queue;
  types::ByteRing::Reader ring;
  bool has_items() const { return queue->items.ready(); }
};

struct TcpTunnel::Inner {
  explicit Inner(State s) : state(std::move(s)) {}
  quil_debug::check::ReentryCheckedMutex<State> state;
  TunnelConfig config;
  // The container's (the node's) limiter of lines a remote can cause: a tunnel comes
  // with every connection of any device that signs its first box.
  std::shared_ptr<types::LogLimiter> log_limit;
};

// A line about this tunnel through that limiter: its text is its kind, the tunnel its
// source.
#define QLOG_TCP_TUNNEL(lvl, format, ...)                                                                      \
  QLOG_LIMITED(*inner_->log_limit, ::quil_base::log::Level::lvl, format, to_string(), format, __VA_ARGS__)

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
  return reported(*g);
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
  auto ex = executor_of(container);
  if (!ex) return;
  const uint64_t ts = node_now();
  retain_armed_mono_.store(mono_ns());
  retain_timestamp_.store(ts);
  spawn_task(*ex, [self = shared_from_this(), ts, container]() { return self->retain_connect(ts, container); });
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
    left = leftover_of(*g);
    *g = StDead{former};
  }
  report_death(*this, std::move(left), former);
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
    left = leftover_of(*g);
    *g = StDead{};
  }
  // The container is not told; its handle goes with the leftover.
}

// ---- connection and state ----

Result<std::shared_ptr<TunnelContainer>> TcpTunnel::pre_active(uint64_t ts) {
  last_active_mono_.store(mono_ns());
  std::optional<TunnelState> former;
  std::shared_ptr<TunnelContainer> container;
  Leftover left;
  {
    auto g = inner_->state.lock();
    if (auto* c = std::get_if<StConnecting>(&*g)) {
      QLOG_TCP_TUNNEL(Info, "{} Connecting=>PreActive", to_string());
      auto ex = executor_of(c->container);
      if (!ex) return err(ErrorCode::ErrorState, "stack gone");
      container = c->container;
      State next = StPreActive{std::move(c->connector), ts, c->container, make_queue(*ex, inner_->config.tcp_queue_len)};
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
        auto ex = executor_of(a->container);
        if (!ex) return err(ErrorCode::ErrorState, "stack gone");
        former = TunnelState::active(a->remote_timestamp);
        left = leftover_of(*g);
        *g = StPreActive{Connector{}, ts, container, make_queue(*ex, inner_->config.tcp_queue_len)};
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
      left = leftover_of(*g);
      *g = StDead{former};
    }
    report_death(*this, std::move(left), former);
    return;
  }

  auto act = std::move(*result);
  last_active_mono_.store(mono_ns());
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
      auto ex = executor_of(c->container);
      if (!ex) return;
      QLOG_TCP_TUNNEL(Info, "{} connecting => active(remote:{}, seq:{})", to_string(), ts, act.seq.value);
      former = TunnelState::connecting();
      container = c->container;
      left = leftover_of(*g);
      left.task.reset();  // a connect task that finished here ends by itself
      enter_active(container, make_queue(*ex, inner_->config.tcp_queue_len), *ex);
    } else if (auto* p = std::get_if<StPreActive>(&*g)) {
      auto ex = executor_of(p->container);
      if (!ex) return;
      QLOG_TCP_TUNNEL(Info, "{} PreActive => Active(remote:{}, seq:{})", to_string(), ts, act.seq.value);
      former = TunnelState::active(p->remote_timestamp);
      container = p->container;
      Queue queue = std::move(p->queue);  // queued packages go out on the new connection
      const bool reverse = p->connector.kind == TcpConnectorKind::ReverseConnecting;
      left = leftover_of(*g);
      if (!reverse) left.task.reset();
      enter_active(container, std::move(queue), *ex);
    } else if (auto* a = std::get_if<StActive>(&*g)) {
      const bool newer = a->remote_timestamp < ts || (a->remote_timestamp == ts && tcp_seq_newer(act.seq, a->seq));
      if (!newer) {
        QLOG_TCP_TUNNEL(Info, "{} ignore older {}", to_string(), act.interface->to_string());
        act.interface->close();
        return;
      }
      auto ex = executor_of(a->container);
      if (!ex) return;
      QLOG_TCP_TUNNEL(Info, "{} Active(remote:{}, seq:{}) => Active(remote:{}, seq:{})", to_string(), a->remote_timestamp,
                a->seq.value, ts, act.seq.value);
      former = TunnelState::active(a->remote_timestamp);
      container = a->container;
      left = leftover_of(*g);
      enter_active(container, make_queue(*ex, inner_->config.tcp_queue_len), *ex);
    } else {
      act.interface->close();
      return;
    }
  }

  auto ex = executor_of(container);
  if (ex) {
    auto self = shared_from_this();
    auto iface = act.interface;
    spawn_with(recv, [self, container, iface]() { return self->recv_loop(container, iface); });
    spawn_task(*ex, [self, container, receiver]() { return self->send_loop(container, receiver); });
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
    left = leftover_of(*g);
    *g = StDead{former};
  }
  report_death(*this, std::move(left), former);
}

bool TcpTunnel::on_ping(const protocol::PingTunnel& ping) {
  protocol::PingTunnelResp resp{ping.package_id, node_now(), 0};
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
    ex = executor_of(container);
    if (!ex) return fail(Error(ErrorCode::ErrorState, "stack gone"));
    auto self = shared_from_this();
    if (reverse) {
      connector->kind = TcpConnectorKind::ReverseConnecting;
      auto task = std::make_shared<TaskAbort>(*ex);
      connector->task = task;
      // The task holds its own handle (spawn_with keeps it), so the raw pointer stays valid.
      spawn_with(task, [self, container, h = task.get()]() -> asio::awaitable<void> {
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
      spawn_with(task, [self, container, h = task.get()]() -> asio::awaitable<void> {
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
    auto ex = executor_of(c->container);
    if (!ex) return fail(Error(ErrorCode::ErrorState, "stack gone"));
    c->connector.kind = TcpConnectorKind::Connecting;
    auto container = c->container;
    auto task = std::make_shared<TaskAbort>(*ex);
    c->connector.task = task;
    spawn_with(task, [self = shared_from_this(), container, iface, h = task.get()]() -> asio::awaitable<void> {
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
  protocol::SynTunnel syn{0, 0, seq, remote_device_, *local, node_now()};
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
                          node_now()};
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

// ---- accepted connections and keep-alive ----

Result<void> TcpTunnel::on_interface(std::shared_ptr<AcceptInterface> iface, protocol::PackageBox first) {
  QUIL_TRY(const bool taken, offer_interface(std::move(iface), std::move(first)));
  (void)taken;
  return {};
}

Result<bool> TcpTunnel::offer_interface(std::shared_ptr<AcceptInterface> iface, protocol::PackageBox first) {
  if (!accepting()) return err(ErrorCode::InternalError, "on_interface on a dialling tunnel");
  auto pkgs = first.packages_after_exchange();
  if (pkgs.size() != 1) return err(ErrorCode::InvalidInput, "first box should hold one package");
  const auto& pkg = pkgs.front();
  // The package names its sender's device: it must be the key's owner.
  auto check_sender = [&](const protocol::SharedDevice& d) -> Result<uint64_t> {
    if (d.id() != first.remote() || d.id() != iface->remote_device_id() || d.id() != remote_device_)
      return err(ErrorCode::InvalidInput, "first package from another device");
    auto ts = verified_update_time(d.device());
    if (!ts) return err(ErrorCode::InvalidInput, "first package device without verified body");
    return *ts;
  };
  switch (pkg.cmd_code()) {
    case PackageCommand::TcpAckConnection:
    case PackageCommand::TcpSynConnection: {
      const bool syn = pkg.cmd_code() == PackageCommand::TcpSynConnection;
      const auto& dev = syn ? pkg.as_ref<protocol::TcpSynConnection>().from_device_desc
                            : pkg.as_ref<protocol::TcpAckConnection>().to_device_desc;
      auto ts = check_sender(dev);
      if (!ts) return std::unexpected(std::move(ts.error()));
      auto container = pre_active(*ts);
      if (!container) return std::unexpected(std::move(container.error()));
      auto r = syn ? (*container)->on_package(pkg.as_ref<protocol::TcpSynConnection>(), std::move(iface))
                   : (*container)->on_package(pkg.as_ref<protocol::TcpAckConnection>(), std::move(iface));
      if (!r) return std::unexpected(std::move(r.error()));
      return true;
    }
    case PackageCommand::SynTunnel:
      break;
    default:
      return err(ErrorCode::InvalidInput, "first box of unexpected kind");
  }
  const auto& syn = pkg.as_ref<protocol::SynTunnel>();
  auto ts = check_sender(syn.from_device_desc);
  if (!ts) return std::unexpected(std::move(ts.error()));
  const TempSeq s = syn.sequence;
  bool refused = false;
  std::shared_ptr<TunnelContainer> container;
  {
    auto g = inner_->state.lock();
    const auto text = iface->to_string();
    if (auto* c = std::get_if<StConnecting>(&*g)) {
      QLOG_TCP_TUNNEL(Info, "{} accept interface {} in connecting", to_string(), text);
      container = c->container;
    } else if (auto* p = std::get_if<StPreActive>(&*g)) {
      QLOG_TCP_TUNNEL(Info, "{} accept interface {} in PreActive", to_string(), text);
      container = p->container;
    } else if (auto* a = std::get_if<StActive>(&*g)) {
      container = a->container;
      if (a->remote_timestamp < *ts) {
        QLOG_TCP_TUNNEL(Info, "{} accept interface {} for active remote timestamp update from {} to {}", to_string(), text,
                  a->remote_timestamp, *ts);
      } else if (tcp_seq_newer(s, a->seq)) {
        QLOG_TCP_TUNNEL(Info, "{} accept interface {} for active sequence update from {} to {}", to_string(), text,
                  a->seq.value, s.value);
      } else {
        QLOG_TCP_TUNNEL(Info, "{} refuse interface {} for already active", to_string(), text);
        refused = true;
      }
    } else {
      QLOG_TCP_TUNNEL(Info, "{} refuse interface {} for dead", to_string(), text);
    }
  }
  if (!container) return false;
  if (auto r = container->on_package(syn); !r) return std::unexpected(std::move(r.error()));
  auto host = container->host();
  if (!host) return err(ErrorCode::ErrorState, "stack gone");
  auto local = protocol::SharedDevice::make(host->local_device());
  if (!local) return std::unexpected(std::move(local.error()));
  protocol::AckTunnel ack{0, 0, s, static_cast<uint8_t>(refused ? 1 : 0), node_now(),
                          kTcpAckMtu, *local};
  auto piface = PackageInterface::from(*iface);
  spawn_task(host->executor(), [self = shared_from_this(), ack, ts = *ts, piface, refused]() {
    return self->answer_syn_tunnel(ack, ts, piface, refused);
  });
  return true;
}

asio::awaitable<void> TcpTunnel::answer_syn_tunnel(protocol::AckTunnel ack, uint64_t remote_timestamp,
                                                   std::shared_ptr<PackageInterface> iface, bool refused) {
  const TempSeq seq = ack.sequence;
  std::vector<DynamicPackage> pkgs;
  pkgs.push_back(DynamicPackage::from(std::move(ack)));
  auto send = iface->send_package(std::move(pkgs));
  auto sent = co_await std::move(send);
  if (refused) {
    iface->close();
    co_return;
  }
  if (!sent) {
    iface->close();
    active_with_interface(std::unexpected(std::move(sent.error())));
    co_return;
  }
  active_with_interface(TcpActivation{remote_timestamp, std::move(iface), seq});
}

void TcpTunnel::start_ping_loop() {
  // One keep-alive per tunnel.
  if (ping_running_.exchange(true)) return;
  std::shared_ptr<TunnelContainer> container;
  {
    auto g = inner_->state.lock();
    if (auto* c = std::get_if<StConnecting>(&*g)) container = c->container;
    if (auto* p = std::get_if<StPreActive>(&*g)) container = p->container;
    if (auto* a = std::get_if<StActive>(&*g)) container = a->container;
  }
  auto ex = executor_of(container);
  if (!ex) {
    ping_running_.store(false);
    return;
  }
  ping_epoch_mono_.store(mono_ns());
  const auto timeout = inner_->config.tcp_ping_timeout;
  const auto interval = inner_->config.tcp_ping_interval;
  spawn_task(*ex, [self = shared_from_this(), timeout, interval]() -> asio::awaitable<void> {
    co_await self->ping_loop(timeout, interval);
  });
}

asio::awaitable<void> TcpTunnel::ping_loop(std::chrono::milliseconds ping_timeout,
                                           std::chrono::milliseconds ping_interval) {
  // Clears the one-loop flag on every way out; an exception (an aborted await) too.
  struct Running {
    TcpTunnel* t;
    bool armed = true;
    ~Running() {
      if (armed) t->ping_running_.store(false);
    }
  } running{this};
  // Passes at fixed points from the loop's start: a slow pass does not shift the rest,
  // and a loop that fell behind (a stalled process, a clock step) goes on at the next
  // point to come instead of running the missed passes back to back, a ping each.
  const auto epoch = quil_base::async::MonoTime(
      std::chrono::duration_cast<quil_base::async::MonoTime::duration>(std::chrono::nanoseconds(ping_epoch_mono_.load())));
  const auto next_pass = [&](uint64_t pass) {
    const auto since = quil_base::async::mono_now() - epoch;
    const uint64_t due = since.count() > 0 && ping_interval.count() > 0 ? uint64_t(since / ping_interval) : 0;
    return std::max(pass + 1, due + 1);
  };
  // A connection that loses many of its segments can hold a ping (and so its answer)
  // behind a long send queue for longer than the time-out while the queue still drains:
  // the peer's kernel acknowledging more of our bytes while some still wait shows the
  // peer alive then, as a package from it would. Acknowledgements alone prove nothing
  // (a hung peer's kernel still takes a ping now and then), so only a queue that drains
  // counts.
  uint64_t acked_seen = 0;
  for (uint64_t pass = 0;; pass = next_pass(pass)) {
    if (pass != 0) co_await quil_base::async::sleep_until(epoch + ping_interval * pass);
    if (keeper_count_.load() == 0) {
      QLOG_TCP_TUNNEL(Info, "break ping loop for release keeper, tunnel:{}", to_string());
      running.armed = false;
      ping_running_.store(false);
      // A keeper that came back while this loop was ending found the flag still set
      // and started nothing: the keep-alive starts again for it.
      if (keeper_count_.load() > 0 && state_kind() == TcpTunnelStateKind::Active) start_ping_loop();
      co_return;
    }
    std::optional<uint64_t> active_ts;
    std::shared_ptr<PackageInterface> iface;
    {
      auto g = inner_->state.lock();
      if (auto* a = std::get_if<StActive>(&*g)) {
        active_ts = a->remote_timestamp;
        iface = a->interface;
      } else if (std::holds_alternative<StDead>(*g)) {
        QLOG_TCP_TUNNEL(Error, "break ping loop, tunnel:{}, err:{}", to_string(),
                   Error(ErrorCode::ErrorState, "tunnel's dead").to_string());
        co_return;
      }
    }
    if (!active_ts) continue;
    if (const auto progress = iface ? iface->send_progress() : std::nullopt) {
      if (progress->acked > acked_seen && progress->queued > 0 && acked_seen > 0) last_active_mono_.store(mono_ns());
      acked_seen = progress->acked;
    }
    // Idle time by the monotonic clock: a wall-clock step is no silence.
    const auto idle = std::chrono::nanoseconds(mono_ns() - last_active_mono_.load());
    if (idle > ping_timeout) {
      Leftover left;
      {
        auto g = inner_->state.lock();
        auto* a = std::get_if<StActive>(&*g);
        if (!a) co_return;
        QLOG_TCP_TUNNEL(Error, "dead for ping timeout, tunnel:{}", to_string());
        active_ts = a->remote_timestamp;
        left = leftover_of(*g);
        *g = StDead{TunnelState::active(*active_ts)};
      }
      report_death(*this, std::move(left), TunnelState::active(*active_ts));
      co_return;
    }
    if (idle > ping_interval && keeper_count_.load() > 0) {
      QLOG_INFO("send ping, tunnel:{}", to_string());
      (void)send_package(DynamicPackage::from(protocol::PingTunnel{0, node_now(), 0}));
    }
  }
}

// ---- data path ----

asio::awaitable<void> TcpTunnel::recv_loop(std::shared_ptr<TunnelContainer> container,
                                           std::shared_ptr<PackageInterface> iface) {
  std::vector<uint8_t> buf(kTcpFrameBufferSize);
  auto self = shared_from_this();
  for (;;) {
    auto frame = co_await iface->receive_package(buf);
    if (!frame) {
      on_interface_error(iface, frame.error());
      co_return;
    }
      last_active_mono_.store(mono_ns());
    if (auto* raw = std::get_if<std::span<uint8_t>>(&*frame)) {
      (void)container->on_raw_data(*raw, self);
      continue;
    }
    auto& box = std::get<protocol::PackageBox>(*frame);
    if (box.starts_with_exchange()) {
      // The key is recorded only when the exchange verifies for this device.
      auto host = container->host();
      if (host && protocol::verify_package(box.packages().front().as_ref<protocol::Exchange>(),
                                           host->local_device_id()))
        host->keystore().add_key(box.key(), box.remote());
    }
    for (const auto& pkg : box.packages_after_exchange()) {
      Result<void> r;
      switch (pkg.cmd_code()) {
        case PackageCommand::PingTunnel:
          on_ping(pkg.as_ref<protocol::PingTunnel>());
          break;
        case PackageCommand::PingTunnelResp:
          break;
        case PackageCommand::Datagram:
          r = container->on_package(pkg.as_ref<protocol::Datagram>(), self);
          break;
        case PackageCommand::SessionData:
          r = container->on_package(pkg.as_ref<protocol::SessionData>(), self);
          break;
        case PackageCommand::TcpSynConnection:
          r = container->on_package(pkg.as_ref<protocol::TcpSynConnection>(), self);
          break;
        default:
          r = err(ErrorCode::UnSupport, fmt::format("unexpected package {} on tunnel", static_cast<int>(pkg.cmd_code())));
          break;
      }
      if (!r) {
        QLOG_LIMITED(container->log_limit(), quil_base::log::Level::Warn, "package error", to_string(),
                     "{} package error {}", to_string(), r.error().to_string());
        break;
      }
    }
  }
}

asio::awaitable<Result<void>> TcpTunnel::flush_raw_data(PackageInterface& iface, SendQueueReceiver& queue) {
  // The ring's blocks become raw data frames laid back to back and written together, up
  // to kRawGatherBlocks at a time: the same frames on the wire as one write each, for a
  // fraction of the writes.
  constexpr size_t kRawGatherBlocks = 44;
  std::vector<uint8_t> out(kRawGatherBlocks * kTcpRawBlockSize);
  for (;;) {
    size_t used = 0;
    size_t blocks = 0;
    bool more = true;
    while (blocks < kRawGatherBlocks) {
      auto slot = std::span<uint8_t>(out.data() + used, kTcpRawBlockSize);
      if (!queue.ring.try_read_exact(slot)) {
        more = false;
        break;
      }
      ++blocks;
      const size_t len = (size_t(slot[0]) << 8) | slot[1];
      if (len != 0 && len <= kTcpRawBlockMaxPayload) {
        auto frame = slot.first(2 + len);
        if (auto h = PackageInterface::put_raw_header(frame); !h) co_return h;
        used += frame.size();
      }
      if (queue.has_items()) {  // queued packages go before further raw data
        more = false;
        break;
      }
    }
    if (used > 0) {
      auto r = co_await iface.send_frames(std::span<const uint8_t>(out.data(), used));
      if (!r) co_return r;
    }
    if (!more) break;
  }
  co_return Result<void>{};
}

asio::awaitable<void> TcpTunnel::send_loop(std::shared_ptr<TunnelContainer> container,
                                           std::shared_ptr<SendQueueReceiver> queue) {
  std::shared_ptr<PackageInterface> iface;
  {
    auto g = inner_->state.lock();
    auto* a = std::get_if<StActive>(&*g);
    if (!a) co_return;
    iface = a->interface;
  }
  const auto flush = container->config().flush_interval;
  container.reset();
  QLOG_TCP_TUNNEL(Info, "{} send loop start, {}", to_string(), flush.count());
  std::vector<uint8_t> box_buf(kTcpFrameBufferSize);
  auto& q = *queue->queue;
  auto fail = [&](const Error& e) {
    on_interface_error(iface, e);
    QLOG_TCP_TUNNEL(Info, "{} send loop break for err {}", to_string(), e.to_string());
  };
  for (;;) {
    std::optional<SendItem> item;
    q.items.try_receive([&](std::error_code ec, SendItem it) {
      if (!ec) item = std::move(it);
    });
    if (!item) {
      if (q.closed.load() && !q.items.ready()) {
        QLOG_TCP_TUNNEL(Info, "{} send loop break for err {}", to_string(), "channel closed");
        co_return;
      }
      // Nothing queued: drain raw data, then wait for the doorbell or the flush tick.
      auto r = co_await flush_raw_data(*iface, *queue);
      if (!r) {
        fail(r.error());
        co_return;
      }
      if (q.items.ready()) continue;
      auto wait = q.bell.wait(flush);
      (void)co_await std::move(wait);
      continue;
    }
    Result<void> r;
    if (item->package) {
      std::fill(box_buf.begin(), box_buf.end(), 0);
      auto op = iface->send_package_with_buffer(box_buf, std::move(*item->package));
      r = co_await std::move(op);
    } else {
      r = co_await iface->send_raw_data(item->raw);
    }
    if (!r) {
      fail(r.error());
      co_return;
    }
    if (!q.items.ready()) {
      auto f = co_await flush_raw_data(*iface, *queue);
      if (!f) {
        fail(f.error());
        co_return;
      }
    }
  }
}

}  // namespace quil_zav::tunnel

#undef QLOG_TCP_TUNNEL
