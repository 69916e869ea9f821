#pragma once
// What the parts of the TCP tunnel share (tcp.cpp: creation, the Tunnel interface and
// the changes of state; tcp_connect.cpp: connecting; tcp_accept.cpp: accepted
// connections and the keep-alive; tcp_data.cpp: the receive and send loops): the
// abortable tasks, the send queue, the tunnel's states and what leaving one leaves to
// do. Only those files include it.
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
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_zav/types/byte_ring.h"
#include "quil_base/async/doorbell.h"
#include "quil_base/async/timer.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::tunnel {
namespace tcp_parts {

inline uint64_t node_now() { return quil_base::base::time::node_time_now(); }

inline uint64_t mono_ns() {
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

inline std::optional<asio::any_io_executor> executor_of(const std::shared_ptr<TunnelContainer>& c) {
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
  std::optional<protocol::DynamicPackage> package;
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
inline Queue make_queue(asio::any_io_executor ex, size_t cap) {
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
  std::shared_ptr<interface::PackageInterface> interface;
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

inline TunnelState reported(const State& s) {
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
  std::shared_ptr<interface::PackageInterface> interface {};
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
inline Leftover leftover_of(State& s) {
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
inline void report_death(TcpTunnel& tunnel, Leftover left, TunnelState former) {
  auto container = std::move(left.container);
  left.finish();
  if (container) container->sync_tunnel_state(tunnel.shared_from_this(), former, TunnelState::dead());
}

}  // namespace tcp_parts

struct TcpTunnel::SendQueueReceiver {
  std::shared_ptr<tcp_parts::QueueCore> queue;
  types::ByteRing::Reader ring;
  bool has_items() const { return queue->items.ready(); }
};

struct TcpTunnel::Inner {
  explicit Inner(tcp_parts::State s) : state(std::move(s)) {}
  quil_debug::check::ReentryCheckedMutex<tcp_parts::State> state;
  TunnelConfig config;
  // The container's (the node's) limiter of lines a remote can cause: a tunnel comes
  // with every connection of any device that signs its first box.
  std::shared_ptr<types::LogLimiter> log_limit;
};

// A line about this tunnel through that limiter: its text is its kind, the tunnel its
// source.
#define QLOG_TCP_TUNNEL(lvl, format, ...) \
  QLOG_LIMITED(*inner_->log_limit, ::quil_base::log::Level::lvl, format, to_string(), format, __VA_ARGS__)
}  // namespace quil_zav::tunnel
