/*
 * Keeps streams on one port for reuse, giving idle ones to connect() and queueing incoming ones
 * for accept(). Both directions hand out a PooledStream, whose shared Record returns the stream to
 * its owner when the last copy goes. An outgoing stream then passes through the connector's
 * released list, a release decision and the idle list. An incoming one waits in a coroutine for
 * new bytes and rejoins the bounded queue. The background coroutines refer to the pool and its
 * listener weakly, so a waiting task does not keep them alive. No mutex is held across a co_await.
 */
#include "quil_zav/utils/stream_pool.h"

#include <functional>
#include <mutex>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/tunnel/builder/action.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_base/async/timer.h"

namespace quil_zav::utils {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::utils::stream_pool";
using quil_base::ErrorCode;

}  // namespace

namespace utils_stream_pool {
namespace {

Result<void> bad(const char* field, const char* why) {
  return quil_base::err(ErrorCode::InvalidParam, std::string(field) + " " + why);
}

// An I/O failure as the pool's log lines name it: its text, else its kind.
std::string failure_text(const quil_base::IoFailure& f) {
  return f.text.empty() ? std::string(stream::to_string(f.kind)) : f.text;
}

// Shuts each stream down in both directions (errors ignored); they drop on return.
void shutdown_each(std::vector<StreamGuard> streams) {
  for (const auto& s : streams)
    if (s) (void)s.shutdown(ShutdownHow::Both);
}

}  // namespace
}  // namespace utils_stream_pool

// ---- configuration ----

Result<void> StreamPoolConfig::validate() const {
  // Only values that would stall the pool are refused. A capacity of 0 passes and turns reuse off,
  // and a timeout of 0 passes and makes an expiry pass drop every entry stamped before it.
  if (backlog == 0) return utils_stream_pool::bad("backlog", "must be at least 1");
  if (atomic_interval.count() <= 0) return utils_stream_pool::bad("atomic_interval", "must be above 0");
  if (timeout.count() < 0) return utils_stream_pool::bad("timeout", "must not be negative");
  return {};
}

std::string StreamPoolConfig::to_string() const {
  using quil_base::base::debug_duration;
  return quil_base::base::DebugStruct("StreamPoolConfig")
      .field("capacity", capacity)
      .field("backlog", backlog)
      .field("atomic_interval", debug_duration(atomic_interval))
      .field("timeout", debug_duration(timeout))
      .finish();
}

// ---- decision core ----

std::string_view to_string(ReuseBlock b) {
  switch (b) {
    case ReuseBlock::None: return "";
    case ReuseBlock::OtherRemote: return "other remote";
    case ReuseBlock::NotEstablish: return "not establish";
    case ReuseBlock::Broken: return "broken";
    case ReuseBlock::RemoteClosed: return "remote closed";
    case ReuseBlock::Unread: return "unread data";
    case ReuseBlock::InUse: return "in use";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new reason has no text.
  return "?";
}

// The first test that fails gives the reported reason, so the order decides what the log says. An
// empty guard has no remote in its facts and is therefore reported as OtherRemote, although
// facts_of also marks it broken.
ReuseBlock reuse_block(const PoolStreamFacts& f, const DeviceId& remote, uint16_t port) {
  if (f.remote != remote || f.port != port) return ReuseBlock::OtherRemote;
  if (!f.establish) return ReuseBlock::NotEstablish;
  if (f.broken) return ReuseBlock::Broken;
  if (f.remote_closed) return ReuseBlock::RemoteClosed;
  if (f.unread) return ReuseBlock::Unread;
  if (f.in_use) return ReuseBlock::InUse;
  return ReuseBlock::None;
}

std::string_view to_string(ReleaseDecision d) {
  switch (d) {
    case ReleaseDecision::Idle: return "Idle";
    case ReleaseDecision::DropNotEstablish: return "DropNotEstablish";
    case ReleaseDecision::DropShut: return "DropShut";
    case ReleaseDecision::DropNotReusable: return "DropNotReusable";
    case ReleaseDecision::DropFull: return "DropFull";
  }
  return "?";
}

// The establish and shut tests come before reuse_block because those two outcomes make recycle()
// look at the tunnel, while DropNotReusable does not. With capacity 10, an otherwise good stream
// goes idle at 9 entries and is DropFull at 10; with capacity 0 it is DropFull even on an empty
// list.
ReleaseDecision decide_release(const PoolStreamFacts& f, bool shut, size_t idle, uint64_t capacity,
                               const DeviceId& remote, uint16_t port) {
  if (!f.establish) return ReleaseDecision::DropNotEstablish;
  if (shut) return ReleaseDecision::DropShut;
  if (reuse_block(f, remote, port) != ReuseBlock::None) return ReleaseDecision::DropNotReusable;
  if (idle >= capacity) return ReleaseDecision::DropFull;
  return ReleaseDecision::Idle;
}

// A default TunnelAction means Nothing, so both a missing state and one that is neither active nor
// dead leave the idle list alone.
TunnelAction tunnel_action(const std::optional<tunnel::TunnelState>& state) {
  if (!state) return {};
  if (state->is_active()) return {TunnelAction::Kind::Purge, state->remote_timestamp};
  if (state->is_dead()) return {TunnelAction::Kind::Clear, 0};
  return {};
}

namespace detail {
std::optional<tunnel::TunnelState> tunnel_state_in(const std::shared_ptr<tunnel::TunnelManager>& manager,
                                                   const DeviceId& remote) {
  if (!manager) return std::nullopt;
  auto guard = manager->container_of(remote);
  if (!guard) return std::nullopt;
  return (*guard)->state();
}
}  // namespace detail

// Gathers the facts without suspending, so it can run while IdleList holds its lock. An empty
// guard returns early with establish false, which makes decide_release, purge and expire all drop
// it.
PoolStreamFacts facts_of(const StreamGuard& g) {
  PoolStreamFacts f;
  if (!g) {
    f.broken = true;
    return f;
  }
  const auto& s = g.stream();
  f.remote = s->remote_device();
  f.port = s->port();
  const auto st = s->state();
  f.establish = st.kind == stream::StreamState::Kind::Establish;
  f.remote_timestamp = st.remote_timestamp;
  // The guard passed in counts as one holder, so a count of 2 means somebody else still has the
  // stream.
  f.in_use = g.use_count() > 1;
  // An establishment answer that nobody consumed counts as unread, even when the probe below finds
  // no further bytes.
  f.unread = s->has_answer();
  if (f.establish) {
    // A poll that does not wait: pending means open and empty.
    auto p = s->readable([] {});
    // An empty optional leaves the flags as they are. Otherwise an error means broken, 0 means the
    // remote ended its side, and a count such as 12 means 12 bytes wait unread.
    if (p) {
      if (!*p)
        f.broken = true;
      else if (**p == 0)
        f.remote_closed = true;
      else
        f.unread = true;
    }
  }
  return f;
}

// ---- PooledStream ----

struct PooledStream::Record {
  Record(Owner o, StreamGuard s) : owner(std::move(o)), stream(std::move(s)) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  // The release: the owner's recycle, run on the stack's executor so that it never runs
  // inside the stack of whoever dropped the last handle (a connector's also at the
  // start of its next connect). A closing stack (whose executor may never run it) drops
  // the stream here.
  ~Record() {
    // The stream is empty when nothing was handed in, and then there is nothing to release.
    if (!stream) return;
    const bool was_shut = shut.load(std::memory_order_acquire);
    // Takes its own reference to the host, because the owner is moved into the posted task below
    // while the host's executor is still needed.
    auto host = std::visit([](const auto& o) { return o ? o->host() : nullptr; }, owner);
    if (!host || host->stopping()) return;
    if (auto* c = std::get_if<std::shared_ptr<StreamPoolConnector>>(&owner)) {
      auto connector = *c;
      // The hand-back comes before the post, so a connect() that starts before the posted task
      // runs already finds the stream in the released list. The task then settles whatever is
      // left, possibly nothing.
      connector->hand_back(std::move(stream), was_shut);
      asio::post(host->executor(), [connector] { connector->settle_released(); });
      return;
    }
    // The task owns both the listener and the stream, so the listener lives at least until
    // recycle() has run, even if the pool's last handle goes meanwhile.
    asio::post(host->executor(), [owner = std::move(owner), s = std::move(stream), was_shut]() mutable {
      if (auto* l = std::get_if<std::shared_ptr<StreamPoolListener>>(&owner)) (*l)->recycle(std::move(s), was_shut);
    });
  }

  Owner owner;
  StreamGuard stream;
  // Shared by every copy of the handle: a shutdown through one copy keeps the stream out of the
  // pool whichever copy goes last.
  std::atomic<bool> shut{false};
};

// Each hand-out gets a new Record, and copies of the handle share it, so one hand-out leads to one
// release.
PooledStream PooledStream::from_connector(std::shared_ptr<StreamPoolConnector> connector, StreamGuard stream) {
  return PooledStream(std::make_shared<Record>(Owner(std::move(connector)), std::move(stream)));
}
PooledStream PooledStream::from_listener(std::shared_ptr<StreamPoolListener> listener, StreamGuard stream) {
  return PooledStream(std::make_shared<Record>(Owner(std::move(listener)), std::move(stream)));
}

// This and the other accessors and stream operations dereference rec_ unchecked, so they need a
// handle that tests true; to_string() also accepts an empty one.
const StreamGuard& PooledStream::stream() const { return rec_->stream; }
bool PooledStream::shut() const { return rec_->shut.load(std::memory_order_acquire); }
// Index 1 is the listener alternative of Owner; reordering the variant would change this answer.
bool PooledStream::from_listener() const { return rec_->owner.index() == 1; }
std::string PooledStream::to_string() const { return rec_ ? rec_->stream.to_string() : std::string("PooledStream{}"); }

asio::awaitable<IoResult<size_t>> PooledStream::read_some(std::span<uint8_t> buf) const {
  return rec_->stream.read_some(buf);
}
asio::awaitable<IoResult<size_t>> PooledStream::write_some(std::span<const uint8_t> buf) const {
  return rec_->stream.write_some(buf);
}
asio::awaitable<IoResult<void>> PooledStream::write_all(std::span<const uint8_t> buf) const {
  return rec_->stream.write_all(buf);
}
asio::awaitable<IoResult<void>> PooledStream::write_all_vectored(std::span<const std::span<const uint8_t>> parts) const {
  return rec_->stream.write_all_vectored(parts);
}
asio::awaitable<IoResult<void>> PooledStream::flush() const { return rec_->stream.flush(); }

IoResult<void> PooledStream::shutdown(ShutdownHow how) const {
  // The release store pairs with the acquire loads in shut() and in the Record's destructor.
  // Setting the flag first means that a failing shutdown still bars reuse.
  rec_->shut.store(true, std::memory_order_release);
  return rec_->stream.shutdown(how);
}

// ---- connector ----

std::shared_ptr<StreamPoolConnector> StreamPoolConnector::create(std::shared_ptr<StreamPoolHost> host, DeviceId remote,
                                                                 uint16_t port, uint64_t capacity,
                                                                 std::chrono::nanoseconds timeout) {
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<StreamPoolConnector>(
      new StreamPoolConnector(std::move(host), std::move(remote), port, capacity, timeout));
}

StreamPoolConnector::StreamPoolConnector(std::shared_ptr<StreamPoolHost> host, DeviceId remote, uint16_t port,
                                         uint64_t capacity, std::chrono::nanoseconds timeout)
    : host_(std::move(host)), remote_(std::move(remote)), port_(port), capacity_(capacity), timeout_(timeout) {
  // Built once because nearly every log line uses it. It calls into host_, so the host must not be
  // null.
  text_ = "StreamPoolConnector {local:" + host_->local_device_id().to_string() + " remote:" + remote_.to_string() +
          " port:" + std::to_string(port_) + "}";
}

std::string StreamPoolConnector::to_string() const { return text_; }

// Tries the idle list first and then opens a stream through the device cache and the stream
// manager. The capacity limits idle streams, not open ones: with capacity 10, 25 overlapping
// connects on an empty list open 25 streams, and at most 10 of them can lie idle afterwards.
asio::awaitable<Result<PooledStream>> StreamPoolConnector::connect() {
  // Keeps the connector alive across the suspensions below, where the caller may let go of its own
  // reference.
  auto self = shared_from_this();
  if (host_->stopping()) {
    // A closed stack's streams are closed too, and its executor runs nothing more: no
    // idle stream is looked at or handed out, none is built.
    QLOG_DEBUG("{} connect refused: stack closed", text_);
    co_return quil_base::err(ErrorCode::ErrorState, "stack closed");
  }
  // A stream released just before goes back (or is dropped) first.
  settle_released();
  std::vector<std::pair<StreamGuard, ReuseBlock>> dropped;
  // take() runs under the list's lock and only collects the rejects; logging them and shutting
  // them down waits until that lock is gone.
  auto taken = idle_.take(facts_of, remote_, port_, dropped);
  for (auto& [s, why] : dropped) {
    QLOG_WARN("{} drop idle stream {} for {}", text_, s.to_string(), utils::to_string(why));
    (void)s.shutdown(ShutdownHow::Both);
  }
  // Lets go of the rejected streams now; otherwise the coroutine frame would hold them through the
  // lookup and the connection attempt below.
  dropped.clear();
  if (taken) {
    QLOG_DEBUG("{} connect return reused stream {}", text_, taken->to_string());
    co_return PooledStream::from_connector(self, std::move(*taken));
  }
  QLOG_DEBUG("{} will connect new stream", text_);
  auto cache = host_->device_cache();
  auto manager = host_->stream_manager();
  // The stack may have begun to close since the check at the top, and StackPoolHost then returns
  // null for both.
  if (!cache || !manager) co_return quil_base::err(ErrorCode::ErrorState, "stack closed");
  auto lookup = cache->get(remote_);
  auto device = co_await std::move(lookup);
  if (!device) {
    Error e(ErrorCode::NotFound, "device desc not cached");
    QLOG_WARN("{} connect failed for {}", text_, e.to_string());
    co_return std::unexpected(std::move(e));
  }
  tunnel::builder::BuildTunnelParams params{device->desc, std::nullopt, *device};
  auto connecting = manager->connect(port_, {}, std::move(params));
  auto r = co_await std::move(connecting);
  if (!r) {
    QLOG_WARN("{} connect new stream failed for {}", text_, r.error().to_string());
    co_return std::unexpected(std::move(r.error()));
  }
  // The cache answers by id; a device whose desc names another id would give a stream
  // to someone else, which this connector must never hand out or keep.
  if (r->stream()->remote_device() != remote_) {
    Error e(ErrorCode::NotMatch, "stream remote is not the connector's");
    QLOG_WARN("{} connect new stream failed for {}", text_, e.to_string());
    (void)r->shutdown(ShutdownHow::Both);
    co_return std::unexpected(std::move(e));
  }
  QLOG_INFO("{} return newly connected stream {}", text_, r->to_string());
  co_return PooledStream::from_connector(self, std::move(*r));
}

// Decides the fate of one released stream. A stream that is not kept is merely let go when the
// parameter dies; no shutdown is sent from here.
ReleaseDecision StreamPoolConnector::recycle(StreamGuard stream, bool shut) {
  QLOG_DEBUG("{} will recycle stream {}", text_, stream.to_string());
  // Read before idle_.put() gets its copy of the guard, since that second handle would raise the
  // holder count and show up as in_use.
  const auto facts = facts_of(stream);
  auto d = decide_release(facts, shut, 0, capacity_, remote_, port_);
  // decide_release was given 0 idle entries, so it reports full only for capacity 0. The real
  // limit is tested inside put(), where the size check and the append share one lock and parallel
  // releases cannot overshoot it.
  if (d == ReleaseDecision::Idle && !idle_.put(stream, quil_base::async::mono_now_us(), capacity_)) d = ReleaseDecision::DropFull;
  switch (d) {
    case ReleaseDecision::Idle:
      break;
    case ReleaseDecision::DropNotEstablish:
      // One failed stream hints that the tunnel under its idle siblings has changed, so they are
      // checked now rather than at the next connect.
      check_tunnel();
      QLOG_WARN("{} drop stream {} for not establish", text_, stream.to_string());
      break;
    case ReleaseDecision::DropShut:
      check_tunnel();
      QLOG_INFO("{} drop stream {} for shutdown", text_, stream.to_string());
      break;
    case ReleaseDecision::DropNotReusable:
      // Works the reason out again from the same facts, so the logged text agrees with the
      // decision even if the stream has changed since.
      QLOG_WARN("{} drop stream {} for {}", text_, stream.to_string(),
                utils::to_string(reuse_block(facts, remote_, port_)));
      break;
    case ReleaseDecision::DropFull:
      QLOG_WARN("{} drop stream {} for full", text_, stream.to_string());
      break;
  }
  return d;
}

void StreamPoolConnector::hand_back(StreamGuard stream, bool shut) {
  std::lock_guard l(released_mu_);
  released_.emplace_back(std::move(stream), shut);
}

void StreamPoolConnector::settle_released() {
  // Held across the swap and the recycles: a connect on another thread that settles
  // while the executor's settle has taken the streams out but not yet put them back
  // would otherwise find neither list holding them and open a new stream.
  std::lock_guard settling(settle_mu_);
  std::vector<std::pair<StreamGuard, bool>> due;
  {
    // Taken inside settle_mu_ and never the other way round. Swapping the list out frees
    // released_mu_ before the recycles run; a stream handed back during them stays for a later
    // settle.
    std::lock_guard l(released_mu_);
    due.swap(released_);
  }
  // A closing stack's streams are dropped, never put back.
  if (host_->stopping()) return;
  // Release order decides who gets the free places: with capacity 1, an empty idle list and two
  // streams due, the first goes idle if it is reusable and the second is then dropped as full.
  for (auto& [s, shut] : due) (void)recycle(std::move(s), shut);
}

void StreamPoolConnector::check_tunnel() {
  const auto action = tunnel_action(host_->tunnel_state(remote_));
  if (action.kind == TunnelAction::Kind::Purge)
    purge(action.timestamp);
  else if (action.kind == TunnelAction::Kind::Clear)
    clear();
}

// The boundary is inclusive: purge(7) over established streams stamped 5, 7 and 9 shuts down 5 and
// 7 and keeps 9. The shutdowns run after the list's lock is released.
void StreamPoolConnector::purge(uint64_t remote_timestamp) { utils_stream_pool::shutdown_each(idle_.purge(remote_timestamp, facts_of)); }

void StreamPoolConnector::clear() { utils_stream_pool::shutdown_each(idle_.clear()); }

// Returns how many streams were shut down. The age test is strict: with a 60 s timeout an entry
// idle for 60,000,000 microseconds stays and one idle for 60,000,001 goes. Streams still in the
// released list are not looked at.
size_t StreamPoolConnector::expire(uint64_t now) {
  auto out = idle_.expire(now, timeout_, facts_of);
  for (const auto& s : out) {
    QLOG_INFO("{} shutdown stream {} for pool timeout", text_, s.to_string());
    (void)s.shutdown(ShutdownHow::Both);
  }
  return out.size();
}

// ---- listener ----

// The incoming queue: bounded, first in first out, safe for many senders. It is not an
// Asio channel on purpose: a pool may outlive its stack's executor, and a channel must
// go before the execution context it was made on. A waiter is resumed on its own
// executor (posted); `close` wakes every waiter with nothing.
struct StreamPoolListener::Queue {
  using Waiter = std::function<void(std::optional<StreamGuard>)>;
  explicit Queue(size_t cap) : capacity(cap) {}

  // Items and waiters are never both present: an item is stored only when nobody waits, and a
  // waiter only when nothing is stored. A stream given straight to a waiter therefore takes no
  // place of the capacity. False means full or closed.
  bool offer(StreamGuard g) {
    Waiter w;
    {
      std::lock_guard l(mu);
      if (closed) return false;
      if (waiters.empty()) {
        if (items.size() >= capacity) return false;
        items.push_back(std::move(g));
        return true;
      }
      // Removed under the lock and called after it, so each waiter runs exactly once and its
      // callback never runs with mu held.
      w = std::move(waiters.front());
      waiters.pop_front();
    }
    w(std::move(g));
    return true;
  }
  void close() {
    std::deque<Waiter> ws;
    // Declared outside the locked block so that the queued streams are destroyed after mu is free.
    // They are discarded, not delivered, and a second close() finds both lists empty.
    std::deque<StreamGuard> dropped;
    {
      std::lock_guard l(mu);
      closed = true;
      ws.swap(waiters);
      dropped.swap(items);
    }
    for (auto& w : ws) w(std::nullopt);
  }
  size_t size() {
    std::lock_guard l(mu);
    return items.size();
  }
  // Takes the head now, or registers `w` (called with the next stream, or nothing once
  // closed).
  void take_or_wait(Waiter w) {
    // Stays empty when the queue is closed, so a waiter arriving after close() is called at once
    // with nothing instead of being stored for ever.
    std::optional<StreamGuard> now;
    {
      std::lock_guard l(mu);
      if (!items.empty()) {
        now = std::move(items.front());
        items.pop_front();
      } else if (!closed) {
        waiters.push_back(std::move(w));
        return;
      }
    }
    w(std::move(now));
  }

  std::mutex mu;
  const size_t capacity;
  bool closed = false;
  std::deque<StreamGuard> items;
  std::deque<Waiter> waiters;
};

std::shared_ptr<StreamPoolListener> StreamPoolListener::create(std::shared_ptr<StreamPoolHost> host,
                                                               stream::StreamListenerGuard listener,
                                                               uint64_t backlog) {
  auto l = std::shared_ptr<StreamPoolListener>(new StreamPoolListener(std::move(host), std::move(listener), backlog));
  // The task gets a weak reference and its own copy of the text, so it does not keep the listener
  // alive and can still log once the listener is gone.
  asio::co_spawn(l->host_->executor(), listen_task(l, l->listener_.incoming(), l->text_), asio::detached);
  return l;
}

// A backlog of 0 is raised to 1 here, since create() can be called without
// StreamPoolConfig::validate(). The text reads the member listener_, because the parameter has
// already been moved from.
StreamPoolListener::StreamPoolListener(std::shared_ptr<StreamPoolHost> host, stream::StreamListenerGuard listener,
                                       uint64_t backlog)
    : host_(std::move(host)), listener_(std::move(listener)),
      queue_(std::make_shared<Queue>(static_cast<size_t>(std::max<uint64_t>(backlog, 1)))) {
  text_ = "StreamPoolListener {listener:" + listener_.to_string() + "}";
}

// Wakes callers still suspended in next(); they hold the queue themselves and do not touch the
// listener again.
StreamPoolListener::~StreamPoolListener() { close_queue(); }

std::string StreamPoolListener::to_string() const { return text_; }

void StreamPoolListener::close_queue() { queue_->close(); }

size_t StreamPoolListener::queued() const { return queue_->size(); }

bool StreamPoolListener::offer(StreamGuard stream) { return queue_->offer(std::move(stream)); }

asio::awaitable<Result<StreamGuard>> StreamPoolListener::next() {
  // The coroutine works on its own reference to the queue, so the wait outlives the listener if
  // need be.
  auto q = queue_;
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<StreamGuard>)>(
      [q](auto handler) {
        // The completion handler can only be moved, while std::function needs a copyable callable,
        // so the handler sits behind a shared_ptr.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto ex = asio::get_associated_executor(*h);
        q->take_or_wait([h, ex](std::optional<StreamGuard> g) {
          // Posting keeps the consumer from resuming inside offer() or close(), on the stack of
          // whoever called them.
          asio::post(ex, [h, g = std::move(g)]() mutable { std::move (*h)(std::move(g)); });
        });
      },
      asio::use_awaitable);
  auto g = co_await std::move(waiting);
  // An empty guard is treated like a closed queue, so a caller that gets a value has a usable
  // handle.
  if (!g || !*g) co_return quil_base::err(ErrorCode::NotFound, "listener stopped");
  co_return std::move(*g);
}

asio::awaitable<void> StreamPoolListener::listen_task(std::weak_ptr<StreamPoolListener> weak,
                                                      stream::StreamListenerIncoming incoming, std::string text) {
  QLOG_INFO("{} listen", text);
  for (;;) {
    auto waiting = incoming.next();
    auto item = co_await std::move(waiting);
    // Locked after the wait and released at the end of each round; a strong reference held across
    // the wait would keep the listener from ever being destroyed by its owners.
    auto self = weak.lock();
    if (!item) {
      // The listener stopped: the stack closes or the pool went. Waiting consumers end.
      QLOG_INFO("{} stop listen for listener stopped", text);
      if (self) self->close_queue();
      co_return;
    }
    QLOG_INFO("{} accept stream {}", text, item->stream.to_string());
    if (!self) co_return;
    // The question bytes are not read.
    asio::co_spawn(self->host_->executor(), confirm_task(weak, std::move(item->stream), text), asio::detached);
  }
}

asio::awaitable<void> StreamPoolListener::confirm_task(std::weak_ptr<StreamPoolListener> weak, StreamGuard stream,
                                                       std::string text) {
  auto confirming = stream.stream()->confirm({});
  auto r = co_await std::move(confirming);
  // On failure the stream goes with the coroutine frame and never reaches the queue, so accept()
  // hands out confirmed streams.
  if (!r) {
    QLOG_ERROR("{} confirm stream {} failed for {}", text, stream.to_string(), r.error().to_string());
    co_return;
  }
  QLOG_DEBUG("{} confirm stream {}", text, stream.to_string());
  if (auto self = weak.lock()) (void)self->offer(std::move(stream));  // full: dropped without a line
}

void StreamPoolListener::recycle(StreamGuard stream, bool shut) {
  // Returning here destroys the parameter, and with it this handle of the shut stream.
  if (shut) return;
  QLOG_DEBUG("{} recyle stream {}", text_, stream.to_string());
  asio::co_spawn(host_->executor(), reuse_task(weak_from_this(), std::move(stream), text_), asio::detached);
}

// Waits without a time limit of its own for the peer's next move: an error or 0 drops the stream,
// while a count such as 5 queues it again. Nothing is read here, so those bytes are left for
// whoever accepts the stream next.
asio::awaitable<void> StreamPoolListener::reuse_task(std::weak_ptr<StreamPoolListener> weak, StreamGuard stream,
                                                     std::string text) {
  auto waiting = stream.readable();
  auto r = co_await std::move(waiting);
  if (!r) {
    QLOG_WARN("{} drop stream {} for {}", text, stream.to_string(), utils_stream_pool::failure_text(r.error()));
    co_return;
  }
  if (*r == 0) {
    QLOG_DEBUG("{} drop stream {} for remote closed", text, stream.to_string());
    co_return;
  }
  QLOG_DEBUG("{} return resued stream {}", text, stream.to_string());
  if (auto self = weak.lock()) (void)self->offer(std::move(stream));  // full: dropped without a line
}

// ---- the pool ----

struct StreamPool::Record {
  std::shared_ptr<StreamPoolHost> host;
  uint16_t port = 0;
  StreamPoolConfig config;
  std::shared_ptr<StreamPoolListener> listener;
  std::string text;
  // Holds one connector per remote ever asked for. Entries are added by connect() and not removed,
  // so a connector stays for the life of the record even when its idle list is empty.
  quil_debug::check::ReentryCheckedMutex<std::map<DeviceId, std::shared_ptr<StreamPoolConnector>>> connectors;
  std::atomic<uint64_t> passes{0};
};

Result<StreamPool> StreamPool::create(std::shared_ptr<StreamPoolHost> host, uint16_t port, StreamPoolConfig config) {
  if (!host) return quil_base::err(ErrorCode::InvalidParam, "stack");
  // Checked before anything is opened, so a bad configuration leaves no listener behind.
  if (auto v = config.validate(); !v) return std::unexpected(v.error());
  QLOG_INFO("create stream pool on port {} config {}", port, config.to_string());
  auto manager = host->stream_manager();
  if (!manager || host->stopping()) return quil_base::err(ErrorCode::ErrorState, "stack closed");
  auto listening = manager->listen(port);
  if (!listening) return std::unexpected(listening.error());
  auto rec = std::make_shared<Record>();
  rec->host = host;
  rec->port = port;
  rec->config = config;
  rec->listener = StreamPoolListener::create(host, std::move(*listening), config.backlog);
  rec->text = "StreamPool {local:" + host->local_device_id().to_string() + " port:" + std::to_string(port) + "}";
  // The record converts to a weak reference here, while the host is passed strongly because the
  // task sleeps on it.
  asio::co_spawn(host->executor(), timer_task(rec, host, config.atomic_interval), asio::detached);
  return StreamPool(std::move(rec));
}

asio::awaitable<void> StreamPool::timer_task(std::weak_ptr<Record> weak, std::shared_ptr<StreamPoolHost> host,
                                             std::chrono::nanoseconds interval) {
  // Periodic, so that a stream which broke or idled past `timeout` never stays for
  // ever. The task keeps the pool only for the pass itself.
  for (;;) {
    // Only the host is held during the sleep. When the pool goes, the task notices at its next
    // wake-up, so with the default interval it may keep the host up to about 5 s longer.
    auto sleeping = host->sleep_or_stop(interval);
    const bool go_on = co_await std::move(sleeping);
    if (!go_on) co_return;
    auto rec = weak.lock();
    if (!rec) co_return;
    StreamPool(rec).expire(quil_base::async::mono_now_us());
  }
}

asio::awaitable<Result<PooledStream>> StreamPool::connect(DeviceId remote) const {
  // A copy of the record keeps it valid across the suspension even if the StreamPool handle is
  // destroyed meanwhile.
  auto rec = rec_;
  QLOG_DEBUG("{} will connect to {}", rec->text, remote.to_string());
  if (rec->host->stopping()) co_return quil_base::err(ErrorCode::ErrorState, "stack closed");
  std::shared_ptr<StreamPoolConnector> connector;
  {
    // Lookup and insertion share one lock, so two first connects to the same remote end up with
    // one connector and one idle list. The block ends before the co_await, which leaves other
    // remotes free to connect.
    auto g = rec->connectors.lock();
    auto it = g->find(remote);
    if (it == g->end())
      it = g->emplace(remote, StreamPoolConnector::create(rec->host, remote, rec->port, rec->config.capacity,
                                                          rec->config.timeout))
               .first;
    connector = it->second;
  }
  auto connecting = connector->connect();
  co_return co_await std::move(connecting);
}

asio::awaitable<Result<PooledStream>> StreamPool::accept() const {
  auto rec = rec_;
  // The waiting coroutine holds both the record and the listener, so a pending accept() keeps the
  // pool alive until a stream arrives or the listen task closes the queue.
  auto listener = rec->listener;
  auto waiting = listener->next();
  QUIL_CO_TRY(auto r, co_await std::move(waiting));
  co_return PooledStream::from_listener(listener, std::move(r));
}

void StreamPool::expire(uint64_t now) const {
  // Works on a copy of the connector list, so the logging and shutdowns in each expire() do not
  // block connects that need the map.
  std::vector<std::shared_ptr<StreamPoolConnector>> all;
  {
    auto g = rec_->connectors.lock();
    for (const auto& [id, c] : *g) all.push_back(c);
  }
  for (const auto& c : all) c->expire(now);
  // Counted after the last connector is done, so a count of 3 means three finished passes.
  rec_->passes.fetch_add(1);
}

// Looks up without creating: null means that no connect() has been made for this remote yet.
std::shared_ptr<StreamPoolConnector> StreamPool::connector_of(const DeviceId& remote) const {
  auto g = rec_->connectors.lock();
  auto it = g->find(remote);
  return it == g->end() ? nullptr : it->second;
}

// These accessors need a handle that tests true, and the references they return point into the
// shared record, so they last only as long as it does.
const std::shared_ptr<StreamPoolListener>& StreamPool::listener() const { return rec_->listener; }
const StreamPoolConfig& StreamPool::config() const { return rec_->config; }
uint16_t StreamPool::port() const { return rec_->port; }
uint64_t StreamPool::expiry_passes() const { return rec_->passes.load(); }
std::string StreamPool::to_string() const { return rec_->text; }

}  // namespace quil_zav::utils
