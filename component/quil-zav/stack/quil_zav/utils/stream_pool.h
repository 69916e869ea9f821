#pragma once
// `StreamPool`: streams to remote devices on one vport of a stack, kept after use and
// handed out again, so that many short request/reply exchanges with one device build a
// new stream only when no idle one waits.
//
// Outgoing side: one `StreamPoolConnector` per remote with a list of idle streams
// (oldest first). `connect` takes the oldest idle stream that can still carry a fresh
// exchange (see `reuse_block`), else opens a new one through the stream manager. When
// the last handle of a `PooledStream` goes, its release is posted to the stack's
// executor and decides once (`decide_release`): back to the idle list, or dropped for
// not establish / shutdown / not reusable / full. A broken or shut stream makes the
// connector look at the remote's tunnel: Active(T) purges the idle streams established
// at T or earlier, Dead clears the list, Connecting leaves it. Every `atomic_interval`
// an expiry pass shuts down idle streams that broke or idled longer than `timeout`.
//
// Incoming side: the `StreamPoolListener` listens on the vport, confirms each accepted
// stream with an empty answer and queues it (a bounded channel of `backlog`; a stream
// finding it full is dropped). `StreamPool::accept` hands queued streams out as
// listener-owned `PooledStream`s; a released one waits until its peer sends again and
// is queued again, or is dropped when the peer closed.
//
// The pool holds its stack strongly (through `StreamPoolHost`); its tasks hold the pool
// weakly and end when the stack closes or the pool goes.
//
//   auto pool = StreamPool::create(stack, 80, StreamPoolConfig{}).value();
//   auto s = co_await pool.connect(remote);           // Result<PooledStream>
//   ... one exchange over *s; drop it (or shutdown() it after a failure)
//
// Log target: quil_zav::utils::stream_pool.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_debug/check/reentry_checked_mutex.h"
#include "quil_zav/stack/stack.h"
#include "quil_zav/stream/guard.h"
#include "quil_zav/stream/listener.h"
#include "quil_zav/tunnel/tunnel.h"

namespace quil_zav::finder {
class DeviceCache;
}
namespace quil_zav::stream {
class StreamManager;
}
namespace quil_zav::tunnel {
class TunnelManager;
}

namespace quil_zav::utils {

using quil_base::Error;
using quil_base::Result;
using quil_base::objects::DeviceId;
using stream::IoResult;
using stream::ShutdownHow;
using stream::StreamGuard;

// ---- configuration ----

struct StreamPoolConfig {
  // Most idle streams kept per remote; 0 keeps none.
  uint64_t capacity = 10;
  // Places of the incoming queue; at least 1.
  uint64_t backlog = 10;
  // Period of the expiry pass; above 0.
  std::chrono::nanoseconds atomic_interval = std::chrono::seconds(5);
  // Idle time after which the expiry pass closes an idle stream.
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);

  // InvalidParam naming the field: "backlog" 0, "atomic_interval" 0 (the pass would
  // never sleep).
  Result<void> validate() const;
  // "StreamPoolConfig { capacity: 10, backlog: 10, atomic_interval: 5s, timeout: 60s }"
  std::string to_string() const;
};

// ---- the decision core (pure; shared by the pool and its fuzz target) ----

// What the pool needs to know of one stream, read without waiting.
struct PoolStreamFacts {
  bool establish = false;
  // The tunnel's active remote timestamp the stream was established with.
  uint64_t remote_timestamp = 0;
  // The remote ended its side (the read direction is at its end).
  bool remote_closed = false;
  // Bytes received and not read yet (the establishment answer included).
  bool unread = false;
  // The read probe failed.
  bool broken = false;
  // More handles of the stream than the one being released or checked.
  bool in_use = false;
  std::optional<DeviceId> remote{};
  uint16_t port = 0;
};

// Why a stream may not carry a fresh exchange from this connector.
enum class ReuseBlock : uint8_t { None, OtherRemote, NotEstablish, Broken, RemoteClosed, Unread, InUse };
// "", "other remote", "not establish", "broken", "remote closed", "unread data", "in use".
std::string_view to_string(ReuseBlock b);
// A stream goes back to the idle list, and out of it again, only when it is the
// connector's remote and vport, established, its read direction open and empty (a
// reply's unread tail would read as the next reply) and nobody else holds it.
ReuseBlock reuse_block(const PoolStreamFacts& f, const DeviceId& remote, uint16_t port);

enum class ReleaseDecision : uint8_t { Idle, DropNotEstablish, DropShut, DropNotReusable, DropFull };
std::string_view to_string(ReleaseDecision d);
// The release of a connector-owned stream, in this order: not established, shut,
// not reusable, list full (`idle` entries already), else idle.
ReleaseDecision decide_release(const PoolStreamFacts& f, bool shut, size_t idle, uint64_t capacity,
                               const DeviceId& remote, uint16_t port);
// Whether the release looks at the remote's tunnel afterwards.
inline bool checks_tunnel(ReleaseDecision d) {
  return d == ReleaseDecision::DropNotEstablish || d == ReleaseDecision::DropShut;
}

// What a broken or shut stream does to its remote's idle list.
struct TunnelAction {
  enum class Kind : uint8_t { Nothing, Purge, Clear };
  Kind kind = Kind::Nothing;
  uint64_t timestamp = 0;  // Purge
  friend bool operator==(const TunnelAction&, const TunnelAction&) = default;
};
// No container or Connecting: nothing; Active(T): purge T; Dead: clear.
TunnelAction tunnel_action(const std::optional<tunnel::TunnelState>& state);

// The idle list of one connector: entries {stream, idle-since monotonic time}, oldest first,
// under a ReentryCheckedMutex. Every operation holds the lock only while moving entries
// and returns the streams it took out, which the caller shuts down after the lock went.
// `facts` is a callable `PoolStreamFacts(const S&)`.
template <class S>
class IdleList {
 public:
  struct Entry {
    S stream;
    uint64_t idle_since = 0;
  };

  // Appends at the tail when fewer than `capacity` entries are held; false (nothing
  // changed) when full.
  bool put(S stream, uint64_t now, uint64_t capacity) {
    auto g = list_.lock();
    if (g->size() >= capacity) return false;
    g->push_back(Entry{std::move(stream), now});
    return true;
  }
  size_t size() { return list_.lock()->size(); }
  std::vector<Entry> snapshot() {
    auto g = list_.lock();
    return std::vector<Entry>(g->begin(), g->end());
  }

  // Takes entries from the head until one can be reused; those that cannot are moved to
  // `dropped` with their reason.
  template <class Facts>
  std::optional<S> take(const Facts& facts, const DeviceId& remote, uint16_t port,
                        std::vector<std::pair<S, ReuseBlock>>& dropped) {
    auto g = list_.lock();
    while (!g->empty()) {
      Entry e = std::move(g->front());
      g->pop_front();
      const ReuseBlock b = reuse_block(facts(e.stream), remote, port);
      if (b == ReuseBlock::None) return std::move(e.stream);
      dropped.emplace_back(std::move(e.stream), b);
    }
    return std::nullopt;
  }

  // From the tail to the head: keeps established streams whose remote timestamp is above
  // `t` (the survivors end up in reverse order); returns the others.
  template <class Facts>
  std::vector<S> purge(uint64_t t, const Facts& facts) {
    std::vector<S> out;
    auto g = list_.lock();
    std::deque<Entry> kept;
    while (!g->empty()) {
      Entry e = std::move(g->back());
      g->pop_back();
      const PoolStreamFacts f = facts(e.stream);
      if (f.establish && f.remote_timestamp > t)
        kept.push_back(std::move(e));
      else
        out.push_back(std::move(e.stream));
    }
    *g = std::move(kept);
    return out;
  }

  // Takes every entry out.
  std::vector<S> clear() {
    std::vector<S> out;
    auto g = list_.lock();
    for (auto& e : *g) out.push_back(std::move(e.stream));
    g->clear();
    return out;
  }

  // One expiry pass at monotonic time `now` (microseconds, as `quil_base::async::mono_now_us`, the
  // clock the entries are stamped by): returns the streams not established any more,
  // and the established ones idle for longer than `timeout` (an entry stamped after
  // `now` is kept); the rest keep their order.
  template <class Facts>
  std::vector<S> expire(uint64_t now, std::chrono::nanoseconds timeout, const Facts& facts) {
    std::vector<S> out;
    auto g = list_.lock();
    std::deque<Entry> kept;
    for (auto& e : *g) {
      const PoolStreamFacts f = facts(e.stream);
      bool drop = !f.establish;
      if (!drop && e.idle_since < now)
        drop = std::chrono::microseconds(now - e.idle_since) > timeout;
      if (drop)
        out.push_back(std::move(e.stream));
      else
        kept.push_back(std::move(e));
    }
    *g = std::move(kept);
    return out;
  }

 private:
  quil_debug::check::ReentryCheckedMutex<std::deque<Entry>> list_;
};

// ---- what the pool needs of its stack ----

class StreamPoolHost {
 public:
  virtual ~StreamPoolHost() = default;
  virtual asio::any_io_executor executor() const = 0;
  virtual DeviceId local_device_id() const = 0;
  virtual std::shared_ptr<stream::StreamManager> stream_manager() const = 0;
  virtual std::shared_ptr<finder::DeviceCache> device_cache() const = 0;
  // The state of the remote's tunnel container; none without one.
  virtual std::optional<tunnel::TunnelState> tunnel_state(const DeviceId& remote) const = 0;
  // True once `d` passed on the project clock; false as soon as the stack is closing.
  virtual asio::awaitable<bool> sleep_or_stop(std::chrono::nanoseconds d) const = 0;
  virtual bool stopping() const = 0;
};

namespace detail {
// The state of `remote`'s container in `manager`; none without manager or container.
std::optional<tunnel::TunnelState> tunnel_state_in(const std::shared_ptr<tunnel::TunnelManager>& manager,
                                                   const DeviceId& remote);

// The pool's host over a transport stack, which it holds strongly. A template only so
// that a program which never pools streams of a ZavStack does not link the stack.
template <class Stack>
class StackPoolHost final : public StreamPoolHost {
 public:
  explicit StackPoolHost(std::shared_ptr<Stack> stack) : stack_(std::move(stack)) {}
  asio::any_io_executor executor() const override { return stack_->executor(); }
  DeviceId local_device_id() const override { return stack_->local_device_id(); }
  std::shared_ptr<stream::StreamManager> stream_manager() const override {
    return stack_->stopping() ? nullptr : stack_->stream_manager();
  }
  std::shared_ptr<finder::DeviceCache> device_cache() const override {
    return stack_->stopping() ? nullptr : stack_->device_cache();
  }
  std::optional<tunnel::TunnelState> tunnel_state(const DeviceId& remote) const override {
    if (stack_->stopping()) return std::nullopt;
    return tunnel_state_in(stack_->tunnel_manager(), remote);
  }
  asio::awaitable<bool> sleep_or_stop(std::chrono::nanoseconds d) const override {
    return stack_->sleep_or_stop(d);
  }
  bool stopping() const override { return stack_->stopping(); }

 private:
  std::shared_ptr<Stack> stack_;
};
}  // namespace detail

// What the pool reads of a real stream: state, read probe (a readable poll that does not
// wait), the answer buffer, the holders.
PoolStreamFacts facts_of(const StreamGuard& g);

class StreamPoolConnector;
class StreamPoolListener;

// ---- the user's handle ----

class PooledStream {
 public:
  using Owner = std::variant<std::shared_ptr<StreamPoolConnector>, std::shared_ptr<StreamPoolListener>>;

  PooledStream() = default;
  static PooledStream from_connector(std::shared_ptr<StreamPoolConnector> connector, StreamGuard stream);
  static PooledStream from_listener(std::shared_ptr<StreamPoolListener> listener, StreamGuard stream);

  explicit operator bool() const { return rec_ != nullptr; }
  const StreamGuard& stream() const;
  bool shut() const;
  bool from_listener() const;
  // The stream's text form ("StreamGuard {stream:...}").
  std::string to_string() const;

  // The byte-stream operations, forwarded to the stream; each holds its own reference to
  // the stream while it runs. The buffers must outlive the awaitables.
  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) const;
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) const;
  asio::awaitable<IoResult<void>> write_all(std::span<const uint8_t> buf) const;
  asio::awaitable<IoResult<void>> write_all_vectored(std::span<const std::span<const uint8_t>> parts) const;
  asio::awaitable<IoResult<void>> flush() const;
  // Marks the stream shut (never reset, even when the shutdown fails), then shuts it
  // down in `how`; a shut stream never goes back to a pool.
  IoResult<void> shutdown(ShutdownHow how) const;

 private:
  struct Record;
  explicit PooledStream(std::shared_ptr<Record> r) : rec_(std::move(r)) {}
  std::shared_ptr<Record> rec_;
};

// ---- outgoing side ----

class StreamPoolConnector : public std::enable_shared_from_this<StreamPoolConnector> {
 public:
  static std::shared_ptr<StreamPoolConnector> create(std::shared_ptr<StreamPoolHost> host, DeviceId remote,
                                                     uint16_t port, uint64_t capacity,
                                                     std::chrono::nanoseconds timeout);
  StreamPoolConnector(const StreamPoolConnector&) = delete;
  StreamPoolConnector& operator=(const StreamPoolConnector&) = delete;

  // The oldest reusable idle stream, else a new one (NotFound "device desc not cached"
  // when the device cache lacks the remote; the stream manager's error unchanged).
  asio::awaitable<Result<PooledStream>> connect();

  // The release of a stream this connector handed out (on the executor).
  ReleaseDecision recycle(StreamGuard stream, bool shut);
  // Where the release of a handle leaves its stream: kept here until its release
  // decision runs, in a task posted to the executor or at the start of the next
  // connect, whichever comes first, so that a connect right after a release finds the
  // stream it let go of.
  void hand_back(StreamGuard stream, bool shut);
  // Runs the release decision of every stream handed back so far, in release order.
  void settle_released();
  // After a broken or shut stream: the remote's tunnel decides (tunnel_action).
  void check_tunnel();
  void purge(uint64_t remote_timestamp);
  void clear();
  // One expiry pass at monotonic time `now` (microseconds); logs and shuts down what it
  // takes out.
  size_t expire(uint64_t now);

  size_t idle_count() { return idle_.size(); }
  // The idle streams, oldest first (tests).
  std::vector<IdleList<StreamGuard>::Entry> idle_entries() { return idle_.snapshot(); }
  const DeviceId& remote() const { return remote_; }
  const std::shared_ptr<StreamPoolHost>& host() const { return host_; }
  // "StreamPoolConnector {local:<id> remote:<id> port:<vport>}"
  std::string to_string() const;

 private:
  StreamPoolConnector(std::shared_ptr<StreamPoolHost> host, DeviceId remote, uint16_t port, uint64_t capacity,
                      std::chrono::nanoseconds timeout);

  std::shared_ptr<StreamPoolHost> host_;
  const DeviceId remote_;
  const uint16_t port_;
  const uint64_t capacity_;
  const std::chrono::nanoseconds timeout_;
  std::string text_;
  IdleList<StreamGuard> idle_;
  // settle_mu_ orders whole settles; released_mu_ guards only the list, so that the
  // release of a handle (which may run inside a settle's recycle) never waits on one.
  std::mutex settle_mu_;
  std::mutex released_mu_;
  std::vector<std::pair<StreamGuard, bool>> released_;
};

// ---- incoming side ----

class StreamPoolListener : public std::enable_shared_from_this<StreamPoolListener> {
 public:
  // Starts the listen task.
  static std::shared_ptr<StreamPoolListener> create(std::shared_ptr<StreamPoolHost> host,
                                                    stream::StreamListenerGuard listener, uint64_t backlog);
  ~StreamPoolListener();
  StreamPoolListener(const StreamPoolListener&) = delete;
  StreamPoolListener& operator=(const StreamPoolListener&) = delete;

  // The next confirmed stream of the queue; NotFound "listener stopped" once the
  // listener stopped (the stack closed) or the pool went.
  asio::awaitable<Result<StreamGuard>> next();
  // The release of a listener-owned stream: shut ones are dropped, the others wait in a
  // reuse task for their peer's next bytes.
  void recycle(StreamGuard stream, bool shut);
  // Offers a stream to the queue without waiting; false (the stream dropped) when full.
  bool offer(StreamGuard stream);
  size_t queued() const;

  const std::shared_ptr<StreamPoolHost>& host() const { return host_; }
  // "StreamPoolListener {listener:<listener guard>}"
  std::string to_string() const;

 private:
  struct Queue;
  StreamPoolListener(std::shared_ptr<StreamPoolHost> host, stream::StreamListenerGuard listener, uint64_t backlog);
  static asio::awaitable<void> listen_task(std::weak_ptr<StreamPoolListener> weak,
                                           stream::StreamListenerIncoming incoming, std::string text);
  static asio::awaitable<void> confirm_task(std::weak_ptr<StreamPoolListener> weak, StreamGuard stream,
                                            std::string text);
  static asio::awaitable<void> reuse_task(std::weak_ptr<StreamPoolListener> weak, StreamGuard stream,
                                          std::string text);
  void close_queue();

  std::shared_ptr<StreamPoolHost> host_;
  stream::StreamListenerGuard listener_;
  std::string text_;
  std::shared_ptr<Queue> queue_;
};

// ---- the pool ----

class StreamPool {
 public:
  StreamPool() = default;
  // Listens on `port` (the stream manager's error unchanged, e.g. AlreadyExists "port is
  // listening"), starts the listen task and the expiry task.
  static Result<StreamPool> create(std::shared_ptr<StreamPoolHost> host, uint16_t port, StreamPoolConfig config);
  // The same over a transport stack, held strongly by the pool and its connectors.
  template <class Stack>
    requires std::same_as<Stack, stack::ZavStack>
  static Result<StreamPool> create(std::shared_ptr<Stack> stack, uint16_t port, StreamPoolConfig config) {
    if (!stack) return quil_base::err(quil_base::ErrorCode::InvalidParam, "stack");
    std::shared_ptr<StreamPoolHost> host = std::make_shared<detail::StackPoolHost<Stack>>(std::move(stack));
    return create(std::move(host), port, config);
  }

  explicit operator bool() const { return rec_ != nullptr; }
  // A stream to `remote` owned by its connector (made on the first connect).
  asio::awaitable<Result<PooledStream>> connect(DeviceId remote) const;
  // The next confirmed incoming stream, owned by the pool's listener.
  asio::awaitable<Result<PooledStream>> accept() const;
  // One expiry pass over every connector at monotonic time `now` (microseconds, as
  // `quil_base::async::mono_now_us`; the expiry task's step).
  void expire(uint64_t now) const;

  // The connector of `remote`, if a connect made one.
  std::shared_ptr<StreamPoolConnector> connector_of(const DeviceId& remote) const;
  const std::shared_ptr<StreamPoolListener>& listener() const;
  const StreamPoolConfig& config() const;
  uint16_t port() const;
  // Expiry passes run so far (tests).
  uint64_t expiry_passes() const;
  // "StreamPool {local:<id> port:<vport>}"
  std::string to_string() const;

 private:
  struct Record;
  explicit StreamPool(std::shared_ptr<Record> r) : rec_(std::move(r)) {}
  static asio::awaitable<void> timer_task(std::weak_ptr<Record> weak, std::shared_ptr<StreamPoolHost> host,
                                          std::chrono::nanoseconds interval);
  std::shared_ptr<Record> rec_;
};

}  // namespace quil_zav::utils
