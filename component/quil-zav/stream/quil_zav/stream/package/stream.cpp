#include "quil_zav/stream/package/stream.h"

#include <algorithm>
#include <vector>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/stream/units.h"
#include "quil_zav/cc/cc.h"
#include "quil_zav/cc/pacer.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_zav/types/inline_resume.h"
#include "quil_zav/types/front_queue.h"
#include "quil_zav/types/kept_vectors.h"
#include "quil_base/async/recv_batch.h"
#include "quil_base/async/timer.h"

#include "quil_zav/stream/manager.h"
#include "quil_zav/stream/package/flush_gather.h"
#include "quil_zav/stream/package/read.h"
#include "quil_zav/stream/package/recv_queue.h"
#include "quil_zav/stream/package/write.h"

namespace quil_zav::stream::package {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::stream::package::stream";

}  // namespace

using protocol::SessionData;
using quil_base::ErrorCode;
using quil_base::err;

// ---- the UDP tunnel adapter ----

UdpPackageTunnel::UdpPackageTunnel(std::shared_ptr<tunnel::UdpTunnel> tunnel) : tunnel_(std::move(tunnel)) {}

quil_base::Result<uint64_t> UdpPackageTunnel::send_package(const SessionData& pkg) {
  QUIL_TRY(auto n, tunnel_->send_package_counted(protocol::DynamicPackage::from(pkg)));
  return static_cast<uint64_t>(n);
}

quil_base::Result<uint64_t> UdpPackageTunnel::send_package_owned(SessionData&& pkg) {
  QUIL_TRY(auto n, tunnel_->send_package_counted(protocol::DynamicPackage::from(std::move(pkg))));
  return static_cast<uint64_t>(n);
}

std::optional<quil_base::Error> UdpPackageTunnel::send_packages_owned(std::span<SessionData> packages,
                                                                      std::span<uint64_t> sent) {
  // Encoded straight from the packages: no box and no copy of a package per datagram.
  static_assert(std::is_same_v<uint64_t, size_t>);
  return tunnel_->send_session_data_counted(packages, sent);
}

Endpoint UdpPackageTunnel::local_endpoint() const { return tunnel_->local(); }
Endpoint UdpPackageTunnel::remote_endpoint() const { return tunnel_->remote(); }
bool UdpPackageTunnel::dead() const { return tunnel_->state().is_dead(); }

// ---- pacing ----

// The pacer in front of the tunnel, switched on by `StreamConfig::pacer_enabled` (off:
// nothing is held back), and the queue of packages it holds back.
struct PackageStream::PacingState {
  // The lock order (`mu` → `delay_mu` → `send_mu`) and what is held while sending: see
  // stream.h.
  std::mutex mu;
  cc::Pacer pacer;
  PacingState(uint64_t now, bool enabled) : pacer(kMss, kPacingQuantum, now) {
    pacer.set_enabled(enabled);
    rate.store(pacer.rate(), std::memory_order_relaxed);
  }
  // The pacer's rate, also readable without `mu`: a received package that leaves it as it
  // is (the most of them: the rate moves with acknowledgements) takes no lock for it.
  std::atomic<uint64_t> rate;
  // Held-back packages with the local monotonic instant they are due at, in that order.
  std::mutex delay_mu;
  types::FrontQueue<std::pair<uint64_t, SessionData>> delay;
  // Taken, while `mu` or `delay_mu` still holds the order of what leaves, by the send of
  // a batch whose order is fixed, and held until the batch has left: batches leave in
  // the order they were made, while acknowledgements arriving on another thread take
  // `mu` and `delay_mu` during the send (encrypting and handing over a batch is most of
  // a bulk sender's time). Always the last of the three to be taken.
  std::mutex send_mu;
  // The furthest block position a package held here ever had: a package beyond it has
  // no earlier copy waiting, so a bulk flow's new packages are queued without a search
  // (only a resend looks for its earlier copy).
  std::optional<uint64_t> furthest;
  // Payload bytes in `delay`.
  uint64_t held_bytes = 0;

  // With `delay_mu` held: holds `p` until `due`. A block resent while its earlier
  // package still waits here takes that package's place and instant: one copy of a block
  // waits at a time, and a resend never lines up behind the copies of its own window.
  // False when it took the place of an earlier copy.
  bool enqueue(uint64_t due, SessionData&& p) {
    if (!p.payload.data.empty()) {
      if (furthest && p.stream_pos <= *furthest) {
        for (auto& slot : delay) {
          if (slot.second.payload.data.empty() || slot.second.stream_pos != p.stream_pos) continue;
          held_bytes += p.payload.data.size();
          held_bytes -= slot.second.payload.data.size();
          slot.second = std::move(p);
          return false;
        }
      }
      if (!furthest || p.stream_pos > *furthest) furthest = p.stream_pos;
    }
    held_bytes += p.payload.data.size();
    delay.emplace_back(due, std::move(p));
    return true;
  }
  // With `delay_mu` held: takes the front package.
  SessionData dequeue() {
    SessionData p = std::move(delay.front().second);
    delay.pop_front();
    held_bytes -= p.payload.data.size();
    return p;
  }
  // The instant a flush of the delay queue is due to run at, if one is asked for.
  std::optional<uint64_t> flush_at;

  // With `delay_mu` held: asks for a flush when the front of the delay queue is due, so
  // held packages leave at their instant rather than at the next tick (the tick still
  // flushes when the stream has no way to run something later).
  void schedule_flush(PackageStream& s, uint64_t now) {
    if (delay.empty()) return;
    const uint64_t due = delay.front().first;
    if (flush_at && *flush_at <= due && *flush_at > now) return;
    flush_at = due;
    if (s.events_.gather) {
      s.events_.gather->schedule(due, now, s.weak_from_this());
      return;
    }
    s.run_after(std::chrono::microseconds{static_cast<int64_t>(due > now ? due - now : 0)},
                [weak = s.weak_from_this()] {
                  if (auto p = weak.lock()) p->flush_delayed(cc::mono_now_us());
                });
  }

  // The instant a package of `bytes` may leave, or none for at once.
  std::optional<uint64_t> hold(uint64_t bytes, uint64_t now) { return pacer.send(bytes, now); }
  // With `mu` held: the rate of now. When it has more than doubled since the held
  // packages were timed, they are timed again from now at the new rate, in their order,
  // and the pacer's next send comes after them; the flush is armed for the new front.
  // (Otherwise a window held at the rate of a deep cut leaves seconds after the path came
  // back.) A walk of the queue happens only on such a rise, not on every change.
  void set_rate(PackageStream& s, uint64_t r) {
    if (r == pacer.rate()) return;
    const bool rises = r > pacer.rate();
    pacer.set_rate(r);
    rate.store(r, std::memory_order_relaxed);
    if (!rises) return;
    const uint64_t now = cc::mono_now_us();
    std::lock_guard d(delay_mu);
    const std::optional<uint64_t> last = delay.empty() ? std::nullopt : std::optional(delay.back().first);
    if (!pacer.stretched(held_bytes, last, now)) return;
    pacer.restart(now);
    for (auto& [due, p] : delay) due = pacer.send(p.payload.data.size(), now).value_or(now);
    schedule_flush(s, now);
  }
};

namespace package_stream {
namespace {
// The stream as the handler of its SessionData.

// A package of the byte stream (data or a FIN), which a peer's writer and reader both
// see: one that can carry an acknowledgement. A peer's writer takes an estimate answer
// for itself alone, so it never carries one.
bool carries_stream(const SessionData& p) {
  return (p.flags & (kPayloadFlag | SessionData::kFin)) != 0 && !(p.flags & SessionData::kAckPackageId) &&
         !p.syn_info;
}

bool sends_at_once(const SessionData& p) {
  // A package without data (an ack, an estimate answer, a reset) has nothing to spread,
  // and holding it would add the pacing delay to the peer's RTT sample. A bare FIN
  // stays in line behind the data it ends.
  if (p.payload.data.empty() && !(p.flags & SessionData::kFin)) return true;
  constexpr uint16_t kControl = SessionData::kAckPackageId | SessionData::kFin | SessionData::kFinAck | SessionData::kReset;
  return (p.flags & SessionData::kAck) && (p.syn_info || (p.flags & kControl));
}

// The short lists a send fills and lets go, kept per thread: a bulk sender's every
// flush and batch would allocate them otherwise (one of many streams sends a few packages
// a time, and so as many flushes).
struct NumbersTag;
struct DeparturesTag;
struct PackagesTag;
// Positions held and per-package counts alike (a send may hold both at once).
using KeptNumbers = types::KeptVectors<uint64_t, NumbersTag, 4, 512>;
using KeptDepartures = types::KeptVectors<PackageWriter::Departure, DeparturesTag, 4, 512>;
using KeptPackages = types::KeptVectors<SessionData, PackagesTag, 4, 128>;

void wake_now(std::vector<Waker>& wakers) {
  for (auto& w : wakers)
    if (w) w();
  wakers.clear();
}

asio::awaitable<void> after_task(std::chrono::microseconds delay, std::function<void()> fn) {
  auto sleep = quil_base::async::sleep_for(delay);
  co_await std::move(sleep);
  fn();
}
}  // namespace
}  // namespace package_stream

// ---- creation ----

// The stream's own package handler: one for the stream's life, handed out (sharing the
// stream's ownership) for every package the container routes to it, so a package
// costs no allocation.
class PackageStream::Handler final : public SessionDataHandler {
 public:
  explicit Handler(PackageStream& s) : s_(s) {}
  Result<OnPackageResult> on_package(const SessionData& pkg, const std::shared_ptr<interface::AcceptInterface>&) override {
    auto r = s_.on_package(pkg);
    if (!r) return std::unexpected(std::move(r.error()));
    return OnPackageResult::Handled;
  }

 private:
  PackageStream& s_;
};

PackageStream::PackageStream(Private, std::string name, StreamConfig config, std::shared_ptr<PackageTunnel> tunnel,
                             IncreaseId local, IncreaseId remote, Events events, std::shared_ptr<RecvBudget> budget)
    : reader_(PackageReader::create(config, std::move(budget))),
      writer_(std::make_unique<PackageWriter>(config)),
      pacing_(std::make_unique<PacingState>(cc::mono_now_us(), config.pacer_enabled)),
      name_(std::move(name)),
      tunnel_(std::move(tunnel)),
      config_(std::move(config)),
      local_id_(local),
      remote_id_(remote),
      events_(std::move(events)),
      last_heard_(cc::mono_now_us()),
      last_sent_(last_heard_.load()),
      handler_(std::make_unique<Handler>(*this)) {
  if (events_.defer) writer_->set_corking(true);
}

PackageStream::~PackageStream() = default;

std::shared_ptr<PackageStream> PackageStream::create_detached(std::string name, StreamConfig config,
                                                              std::shared_ptr<PackageTunnel> tunnel, IncreaseId local,
                                                              IncreaseId remote, Events events,
                                                              std::shared_ptr<RecvBudget> budget) {
  return std::make_shared<PackageStream>(Private{}, std::move(name), std::move(config), std::move(tunnel), local, remote,
                                         std::move(events), std::move(budget));
}

Result<std::shared_ptr<PackageStream>> PackageStream::create(const StreamContainerPtr& container, IncreaseId local,
                                                             IncreaseId remote) {
  auto host = container->stack();
  if (!host) return err(ErrorCode::ErrorState, "stack released");
  auto tunnels = container->tunnel();
  if (!tunnels) return err(ErrorCode::ErrorState, "tunnel not active");
  QUIL_TRY(auto udp, tunnels->default_udp_tunnel());
  std::weak_ptr<StreamContainer> owner = container;
  auto ex = host->executor();
  Events events;
  // A break ends the stream for good: the manager keeps it findable, the tunnel is
  // taken as dead.
  events.on_break = [owner](Error e) {
    if (auto o = owner.lock()) o->break_with_error(e, true, true);
  };
  events.on_closed = [owner] {
    if (auto o = owner.lock()) o->on_closed(true);
  };
  // Never inline: callers ask for a later run while they hold a lock of the stream (the
  // pacer's delay queue, the reader), and a spawn from the executor's own thread would
  // run a due task at once, inside that lock (a zero delay is due at once).
  events.run_after = [ex](std::chrono::microseconds delay, std::function<void()> fn) {
    asio::post(ex, [ex, delay, fn = std::move(fn)]() mutable {
      asio::co_spawn(ex, package_stream::after_task(delay, std::move(fn)), asio::detached);
    });
  };
  events.post = [ex](std::function<void()> fn) { asio::post(ex, std::move(fn)); };
  // Called from a task on the executor, a deferred call runs after that task's turn, on
  // the thread it ran on; from elsewhere it is a post.
  events.defer = [ex](std::function<void()> fn) { asio::defer(ex, std::move(fn)); };
  // The receive windows of one remote's streams grow from one budget; the pacers of all
  // the stack's streams wait on one timer, so that their held packages leave together.
  std::shared_ptr<RecvBudget> budget;
  if (auto manager = host->stream_manager()) {
    budget = manager->recv_budget(container->remote_device());
    events.gather = manager->flush_gather(events.run_after);
  }
  auto s = std::make_shared<PackageStream>(Private{}, container->to_string(), host->config(),
                                           std::make_shared<UdpPackageTunnel>(std::move(udp)), local, remote,
                                           std::move(events), std::move(budget));
  s->executor_ = ex;
  return s;
}

// ---- context ----

void PackageStream::run_after(std::chrono::microseconds delay, std::function<void()> fn) const {
  if (events_.run_after) events_.run_after(delay, std::move(fn));
}

void PackageStream::arm_delayed_ack(std::chrono::microseconds delay) const {
  if (!events_.run_after) return;
  std::weak_ptr<PackageStream> weak = const_cast<PackageStream*>(this)->weak_from_this();
  events_.run_after(delay, [weak] {
    if (auto s = weak.lock()) s->delayed_ack_due();
  });
}

bool PackageStream::defer_to_batch_end() const {
  if (!quil_base::async::RecvBatch::open()) return false;
  if (batch_armed_.exchange(true)) return true;
  std::weak_ptr<PackageStream> weak = const_cast<PackageStream*>(this)->weak_from_this();
  if (quil_base::async::RecvBatch::defer([weak] {
        if (auto s = weak.lock()) s->batch_end();
      }))
    return true;
  batch_armed_ = false;
  return false;
}

void PackageStream::batch_end() {
  // Cleared before the reader is asked: a package another thread's batch defers now
  // (under the reader's lock) is either seen by this call or arms a call of its own.
  Packages out;
  std::vector<Waker> woken;
  {
    std::lock_guard l(batch_mu_);
    batch_armed_ = false;
    out.swap(batch_out_);
    woken.swap(batch_woken_);
  }
  auto end = reader_->end_batch(*this, out, static_cast<bool>(events_.post), !woken.empty());
  // The writer's waiters first: they were released before the reader's.
  if (!woken.empty()) {
    for (auto& w : end.wakers) woken.push_back(std::move(w));
    end.wakers = std::move(woken);
  }
  if (end.ack_waits) {
    // The reader's task runs inside this handler (the waiter resumes it at once when it
    // runs on this executor), so what it writes before it waits again carries the
    // acknowledgement; whatever it leaves owed goes out as a bare Ack right after.
    events_.post([weak = weak_from_this(), wakers = std::move(end.wakers)]() mutable {
      {
        types::InlineResumeScope at_once;
        package_stream::wake_now(wakers);
      }
      auto s = weak.lock();
      if (!s) return;
      Packages late;
      s->reader_->on_woken_task_ran(*s, late);
      s->send_packages(std::move(late));
    });
  } else {
    package_stream::wake_now(end.wakers);
  }
  send_packages(std::move(out));
}

void PackageStream::delayed_ack_due() {
  Packages out;
  reader_->on_delayed_ack(*this, out);
  send_packages(std::move(out));
}

uint64_t PackageStream::pacer_rate() const {
  std::lock_guard l(pacing_->mu);
  return pacing_->pacer.rate();
}

size_t PackageStream::held_packages() const {
  std::lock_guard l(pacing_->delay_mu);
  return pacing_->delay.size();
}

std::optional<uint64_t> PackageStream::held_until() const {
  std::lock_guard l(pacing_->delay_mu);
  if (pacing_->delay.empty()) return std::nullopt;
  return pacing_->delay.back().first;
}

// ---- sending ----

void PackageStream::send_packages(Packages&& packages) {
  if (packages.empty()) return;
  QLOG_TRACE("{} send {} session data packages", to_string(), packages.size());
  std::optional<std::pair<uint64_t, bool>> ack;
  std::optional<protocol::StreamRanges> sack;
  auto fill_ack = [&](SessionData& p) {
    if (!ack) {
      ack = reader_->touch_ack(sack);
      QLOG_TRACE("{} touch ack {} fin {}", to_string(), ack->first, ack->second);
    }
    p.ack_stream_pos = ack->first;
    p.sack = sack;
    if (ack->second) p.flags |= SessionData::kFinAck;
  };
  bool data = false;
  for (auto& p : packages) {
    p.session_id = remote_id_;
    data = data || package_stream::carries_stream(p);
    if (p.flags & SessionData::kAck) fill_ack(p);
  }
  // An owed acknowledgement (a reply's, above all) rides on the first data package: one
  // package per batch, as one bare Ack would be (a peer takes a further one at the same
  // position for a duplicate). Not one already queued as a bare Ack.
  bool carry = config_.ack_with_data && !ack && data && reader_->ack_to_carry();

  uint64_t total = 0;
  uint64_t marker = 0;
  package_stream::KeptNumbers::Lease held;
  size_t ready = 0;
  std::unique_lock<std::mutex> sending;
  {
    std::lock_guard l(pacing_->mu);
    const uint64_t now = cc::mono_now_us();
    // What the pacer held back and is due goes first: a package the pacer lets through
    // now must not overtake it.
    if (pacing_->pacer.enabled()) flush_delayed(now);
    // The delay queue stays locked until the writer knows what it holds: a flush cannot
    // report a departure first.
    std::lock_guard d(pacing_->delay_mu);
    // Those the pacer lets through move to the front, in order, and leave together.
    for (auto& p : packages) {
      if (!package_stream::sends_at_once(p)) {
        if (auto due = pacing_->hold(p.payload.data.size(), now)) {
          total += p.payload.data.size();
          if (!p.payload.data.empty()) held->push_back(p.stream_pos);
          if (pacing_->enqueue(*due, std::move(p))) pacing_->schedule_flush(*this, now);
          continue;
        }
        marker = now;
      }
      if (carry && package_stream::carries_stream(p)) {
        p.flags |= SessionData::kAck;
        fill_ack(p);
        carry = false;
      }
      if (&packages[ready] != &p) packages[ready] = std::move(p);
      ++ready;
    }
    writer_->on_held(*held);
    writer_->set_pacer_backlog(pacing_->held_bytes);
    if (ready > 0) sending = std::unique_lock(pacing_->send_mu);
  }
  if (ready > 0) {
    package_stream::KeptNumbers::Lease sent;
    sent->assign(ready, 0);
    total += send_batch(std::span(packages).first(ready), *sent);
    sending.unlock();
  }
  if (total != 0) writer_->on_sent(total, marker);
}

uint64_t PackageStream::send_batch(std::span<SessionData> packages, std::span<uint64_t> sent) {
  if (packages.empty()) return 0;
  const auto failure = tunnel_->send_packages_owned(packages, sent);
  return account_sent(sent, failure);
}

uint64_t PackageStream::account_sent(std::span<const uint64_t> sent, const std::optional<quil_base::Error>& failure) {
  const std::string why = failure ? failure->to_string() : std::string("not sent");
  uint64_t total = 0;
  for (const uint64_t n : sent) {
    total += n;
    if (n == 0) {
      // A tunnel that refuses one package refuses the next ones too: one line per run.
      // Runs can be short and many (a firewall dropping a share of the packages fails
      // their sends): their lines go through the limiter, the rest at trace.
      if (!send_failing_.exchange(true) &&
          send_log_.pass(quil_base::log::Level::Error, kLogTarget, "send_package err", "stream"))
        QLOG_ERROR("{} stream send_package err={}", to_string(), why);
      else
        QLOG_TRACE("{} stream send_package err={}", to_string(), why);
    } else if (send_failing_.exchange(false)) {
      QLOG_LIMITED(send_log_, quil_base::log::Level::Info, "send_package works again", "stream",
                   "{} stream send_package works again", to_string());
    }
  }
  if (total > 0) last_sent_ = cc::mono_now_us();
  return total;
}

std::unique_lock<std::mutex> PackageStream::take_due(uint64_t now, std::vector<SessionData>& into,
                                                     std::vector<PackageWriter::Departure>& departed) {
  std::unique_lock d(pacing_->delay_mu);
  size_t count = 0;
  while (count < pacing_->delay.size() && pacing_->delay[count].first <= now) ++count;
  for (size_t i = 0; i < count; ++i) {
    SessionData p = pacing_->dequeue();
    std::optional<uint32_t> id;
    if ((p.flags & SessionData::kPackageId) && p.id_part) id = p.id_part->package_id.value;
    // A package the tunnel refuses has left the pacer all the same (lost on its way).
    departed.push_back({p.stream_pos, id});
    into.push_back(std::move(p));
  }
  if (pacing_->flush_at && *pacing_->flush_at <= now) pacing_->flush_at.reset();
  pacing_->schedule_flush(*this, now);
  if (count == 0) return {};
  writer_->set_pacer_backlog(pacing_->held_bytes);
  std::unique_lock sending(pacing_->send_mu);
  d.unlock();
  return sending;
}

void PackageStream::flush_delayed(uint64_t now) {
  package_stream::KeptDepartures::Lease departed;
  {
    package_stream::KeptPackages::Lease due;
    auto sending = take_due(now, *due, *departed);
    if (due->empty()) return;
    package_stream::KeptNumbers::Lease sent;
    sent->assign(due->size(), 0);
    send_batch(*due, *sent);
  }
  // The blocks count as on air from when they left, not from when the pacer took them.
  writer_->on_departed(*departed, now);
}

// ---- receiving ----

Result<void> PackageStream::on_package(const SessionData& pkg) {
  last_heard_ = cc::mono_now_us();
  received_.fetch_add(1, std::memory_order_relaxed);
  Packages out;
  std::vector<Waker> woken;
  PacerRate pacer_rate{config_.pacer_enabled, std::nullopt};
  if (pkg.syn_info && (pkg.flags & SessionData::kAck)) {
    // The remote repeats its answer to our opening package: it has not seen our
    // packages yet. A bare package tells it the stream is up.
    out.emplace_back();
  } else {
    QLOG_TRACE("{} on session data {}", to_string(), pkg.to_string());
    bool consumed = false;
    if (pkg.flags & SessionData::kReset) {
      writer_->reset(*this);
    } else {
      // Within a receive batch the writer's waiters are woken at its end, with the
      // reader's.
      auto taken =
          writer_->on_package(pkg, *this, out, quil_base::async::RecvBatch::open() ? &woken : nullptr, &pacer_rate);
      if (!taken) {
        package_stream::wake_now(woken);
        return std::unexpected(std::move(taken.error()));
      }
      consumed = *taken;
    }
    if (!consumed) {
      if (auto r = reader_->on_package(*this, pkg, out); !r) {
        package_stream::wake_now(woken);
        return r;
      }
    }
  }
  // The writer left the rate it had as it took the package; else (a reset, a repeated
  // answer to our opening) it is read now.
  const uint64_t rate = pacer_rate.rate ? *pacer_rate.rate : writer_->pacer_rate(pacer_rate.pacer_on);
  if (rate != pacing_->rate.load(std::memory_order_relaxed)) {
    std::lock_guard l(pacing_->mu);
    pacing_->set_rate(*this, rate);
  }
  if (!out.empty() || !woken.empty()) {
    // Within a receive batch what the package called for leaves at the batch's end,
    // after the reader is woken: the data the acknowledgements let out goes in one burst,
    // and no send holds up the wake-up. (Checked under the lock the batch's end takes, so
    // nothing is left behind by a batch that ends meanwhile on another thread.)
    std::unique_lock l(batch_mu_);
    if (defer_to_batch_end()) {
      for (auto& p : out) batch_out_.push_back(std::move(p));
      for (auto& w : woken) batch_woken_.push_back(std::move(w));
      return {};
    }
  }
  package_stream::wake_now(woken);
  send_packages(std::move(out));
  return {};
}

// ---- the task ----

bool PackageStream::end_with(const Error& error, IoFailure read_failure) {
  {
    std::lock_guard l(run_mu_);
    if (ended_) return false;
    ended_ = true;
  }
  QLOG_ERROR("{} break for {}", to_string(), error.to_string());
  writer_->fail(*this, "write fails for " + error.msg());
  // The reader before the owner, so reads fail with the reason before it hears of it.
  reader_->break_with(std::move(read_failure));
  if (events_.on_break) events_.on_break(error);
  return true;
}

bool PackageStream::run_once(uint64_t now) {
  {
    std::lock_guard l(run_mu_);
    if (ended_) return false;
  }
  if (tunnel_->dead()) {
    // Nothing will leave or arrive any more: waiting for the peer would be for ever.
    end_with(Error(ErrorCode::ErrorState, std::string(kTunnelDead)),
             io_failure(IoErrorKind::BrokenPipe, std::string(kTunnelDead)));
    return false;
  }
  Packages out;
  auto tick = writer_->on_tick(*this, now, out);
  if (auto* b = std::get_if<WriteBreak>(&tick)) {
    end_with(b->error, io_failure(IoErrorKind::BrokenPipe, std::string(kStreamBroken)));
    return false;
  }
  const uint64_t heard = last_heard_.load();
  if (now > heard && now - heard > whole_micros(config_.read_break_timeout) && reader_->owes()) {
    // The peer started to send bytes it has not delivered (a hole before bytes held, an
    // end named but not reached) and has sent nothing since, not even a resend, for the
    // whole time-out. A peer with nothing to send owes nothing: an idle stream is left
    // to its tunnel's pings.
    QLOG_ERROR("{} break read for nothing received since {} while owed bytes", to_string(), heard);
    end_with(Error(ErrorCode::Timeout, std::string(kReadBreak)),
             io_failure(IoErrorKind::TimedOut, std::string(kReadBreak)));
    return false;
  }
  const bool write_open = std::get<Result<void>>(tick).has_value();
  const bool read_open = reader_->on_time_escape(*this, now, out).has_value();
  if (write_open || read_open) {
    const uint64_t sent = last_sent_.load();
    const uint64_t keep_alive = whole_micros(config_.keep_alive_interval);
    if (out.empty() && write_open && keep_alive > 0 && now > sent && now - sent >= keep_alive) {
      // Nothing went out for a while: a bare Ack tells a peer that breaks silent streams
      // that this end lives (its ack position repeats what the peer has; it is answered
      // by nothing). This end depends on nothing of the kind from its peer.
      QLOG_DEBUG("{} keep alive", to_string());
      SessionData ka;
      ka.flags = SessionData::kAck;
      ka.send_time = quil_base::base::time::node_time_now();
      out.push_back(std::move(ka));
    }
    send_packages(std::move(out));
    flush_delayed(now);
    return true;
  }
  {
    std::lock_guard l(run_mu_);
    if (ended_) return false;
    ended_ = true;
  }
  QLOG_INFO("{} closed both directions", to_string());
  if (events_.on_closed) events_.on_closed();
  return false;
}

asio::awaitable<void> PackageStream::run(std::shared_ptr<PackageStream> self, std::weak_ptr<StreamContainer> owner) {
  const auto tick = self->config_.tick_interval;
  QLOG_DEBUG("{} task starts", self->to_string());
  for (;;) {
    // A stream its owner has left (closed by the stack, gone) has nobody to serve.
    {
      auto o = owner.lock();
      if (!o || o->phase() != StreamPhase::Establish) break;
    }
    if (!self->run_once(cc::mono_now_us())) break;
    auto sleep = quil_base::async::sleep_for(tick);
    co_await std::move(sleep);
  }
  QLOG_DEBUG("{} task ends", self->to_string());
}

// ---- provider ----

std::string PackageStream::to_string() const {
  return "PackageStream{stream:" + name_ + ", remote_id:" + remote_id_.to_string() + "}";
}

Endpoint PackageStream::local_endpoint() const { return tunnel_->local_endpoint(); }
Endpoint PackageStream::remote_endpoint() const { return tunnel_->remote_endpoint(); }

void PackageStream::start(const StreamContainerPtr& owner) {
  if (!executor_) return;
  // The owner starts its provider while it holds its own lock, and a spawn on the
  // executor's own thread would run the task's first steps inline (the task reads the
  // owner's phase): posting runs the task after the caller has let go.
  std::weak_ptr<StreamContainer> weak_owner = owner;
  asio::post(*executor_, [self = shared_from_this(), weak_owner, ex = *executor_] {
    asio::co_spawn(ex, run(self, weak_owner), [name = self->to_string()](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        QLOG_ERROR("{} task failed: {}", name, x.what());
      } catch (...) {
        QLOG_ERROR("{} task failed", name);
      }
    });
  });
}

std::shared_ptr<SessionDataHandler> PackageStream::clone_as_package_handler() {
  return std::shared_ptr<SessionDataHandler>(shared_from_this(), handler_.get());
}

std::shared_ptr<StreamProvider> PackageStream::clone_as_provider() { return shared_from_this(); }

std::shared_ptr<SessionDataHandler> PackageStream::closed_package_handler() {
  // A closed reader answers a resent FIN or late data by itself (an Ack at its final
  // position, FinAck added when sent; a Reset beyond it) and leaves acks unanswered, so
  // the stream can serve as its own closed answer. Both sides have dropped their
  // queues by then: what the closed stream keeps is small.
  if (!std::holds_alternative<ReaderClosed>(reader_->state())) return nullptr;
  return clone_as_package_handler();
}

IoResult<void> PackageStream::shutdown(ShutdownHow how, const StreamContainerPtr&) {
  if (how != ShutdownHow::Read) (void)close_write(std::nullopt);
  if (how != ShutdownHow::Write) reader_->shutdown();
  return {};
}

Poll<size_t> PackageStream::readable(const Waker& waker) { return reader_->poll_readable(waker); }

Poll<size_t> PackageStream::read(const Waker& waker, std::span<uint8_t> buf) {
  return reader_->poll_read(*this, waker, buf);
}

Poll<size_t> PackageStream::write(const Waker& waker, std::span<const uint8_t> buf) {
  Packages out;
  auto r = writer_->poll_write(*this, waker, buf, out);
  send_packages(std::move(out));
  if (writer_->take_uncork_owed()) {
    events_.defer([weak = weak_from_this()] {
      auto s = weak.lock();
      if (!s) return;
      Packages late;
      s->writer_->uncork(*s, late);
      s->send_packages(std::move(late));
    });
  }
  return r;
}

Poll<void> PackageStream::flush(const Waker& waker) {
  Packages out;
  auto r = writer_->poll_flush(*this, waker, out);
  send_packages(std::move(out));
  return r;
}

Poll<void> PackageStream::close(const Waker& waker) { return close_write(waker); }

Poll<void> PackageStream::close_write(std::optional<Waker> waker) {
  Packages out;
  const bool waiting = writer_->close_write(*this, std::move(waker), out);
  send_packages(std::move(out));
  if (waiting) return std::nullopt;
  return IoResult<void>{};
}

}  // namespace quil_zav::stream::package
