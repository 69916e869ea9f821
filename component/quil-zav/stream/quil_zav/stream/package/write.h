#pragma once
// `PackageWriter`: the send side of a package stream. Writes go into a bounded send
// queue (blocks of one segment plus a nagle tail); send passes put blocks on air as far
// as the congestion window allows; acknowledgements confirm blocks and feed the
// controller; estimate packages (a package id the peer echoes) measure the RTT; the
// tick resends overdue blocks and breaks the side when nothing is acknowledged for
// `write_break_timeout` (counted from the last package heard from the peer, or from the
// start of the wait when the queue was idle), whatever the resend pattern. Close queues
// a FIN block; the peer's FinAck ends the side.
//
// Retransmission time-out: when nothing new was acknowledged for an RTO (since the last
// progress or the last time-out), every overdue block is resent together and the RTO
// backs off (doubled by the controller, capped by `max_rto`); blocks that fall overdue
// between two time-outs wait for the next one. Overdue blocks while acknowledgements
// still move count as loss and are resent at once.
//
// Every operation that makes packages appends them to the caller's list; the caller
// sends them after the call returns (the writer's lock is gone by then). Wakers are
// woken after the lock is released.
//
// Clocks: every local instant (the tick's `now`, OnAir times, estimate send times, the
// last acknowledgement, nagle_since, the controller's markers) is local monotonic
// microseconds (`cc::mono_now_us()`); only a package's send_time is node time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_zav/cc/cc.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/stream/config.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/package/common.h"
#include "quil_zav/stream/package/send_queue.h"

namespace quil_zav::stream::package {

// Open (no nagle bytes), Open with nagle bytes waiting, Closed (final).
enum class WriterState : uint8_t { Open = 0, OpenNagle = 1, Closed = 2 };
std::string_view to_string(WriterState s);

// Where a writer's short writes stand between two writes. A short tail (bytes in the
// nagle buffer) leaves in one of four ways: at once with a send pass, at the nagle timer
// (the tick), at the end of a cork, or once the line is clear; the state says which of
// these it waits for.
enum class ShortWriteState : uint8_t {
  // The tail waits for the nagle timer (or a flush, a close): a nagle wait is
  // configured, or the latest write was a segment or longer.
  Nagle = 0,
  // The latest write was shorter than a segment with no nagle wait: its bytes leave with
  // the first pass that finds the line clear.
  Eager = 1,
  // Corked: short writes stay queued until the cork ends; the tail then waits for the
  // nagle timer.
  Corked = 2,
  // Corked, and the latest write was short: once the cork ends its bytes leave with the
  // first pass that finds the line clear.
  CorkedEager = 3,
};
std::string_view to_string(ShortWriteState s);

// What a send pass does with the short tail.
enum class TailDecision : uint8_t {
  NoTail = 0,        // the nagle buffer is empty
  SendNow = 1,       // sealed into a block and sent with this pass
  HeldForNagle = 2,  // it waits for the nagle timer
  HeldByCork = 3,    // it waits for the end of the cork
  HeldByLine = 4,    // blocks wait for the window or are lost, or the pacer holds packages
};
std::string_view to_string(TailDecision d);

// The one policy for a writer's short writes: the nagle tail of a write shorter than a
// segment, the cork of a writer of many short writes, and the hold behind a line that
// is not clear (the window, lost blocks, the pacer). The writer asks it at each write
// and each send pass, and tells it when the cork ends.
//
// Threads: everything but `take_uncork_owed` runs under the writer's lock. The owed
// uncork is set under that lock by the write that corks and taken without it, so that a
// write costs one lock, by the writing task right after the write returns (the stream
// then defers the uncork to the end of its executor's turn). The tick and the receive
// path end a cork under the lock but never touch the owed flag: an uncork that comes
// after them finds nothing corked. An atomic exchange hands each owed uncork to exactly
// one taker, however many tasks write to the stream.
class ShortWritePolicy {
 public:
  // A corked writer's bytes not yet on air leave without waiting for its uncork once
  // they reach this much: one segmented send's worth.
  static constexpr uint64_t kCorkBytes = 64 * 1024;

  // `nagle_wait`: a nagle wait is configured; a tail then always waits for the timer,
  // and the writer never corks.
  explicit ShortWritePolicy(bool nagle_wait) : nagle_wait_(nagle_wait) {}
  ShortWritePolicy(const ShortWritePolicy&) = delete;
  ShortWritePolicy& operator=(const ShortWritePolicy&) = delete;

  ShortWriteState state() const { return state_; }
  // Corking is on: the writer's caller runs `uncork` once the writing task yields.
  void set_corking(bool on) { corking_ = on; }

  // A write of `len` bytes is about to be queued behind `pending` unconfirmed bytes.
  // `line_open()` says whether bytes written now would go on the wire at once (the line
  // is clear and the window not full); it is asked only where its answer decides. True
  // when the cork holds this write (the write corked the writer, or it was corked): its
  // send pass waits for the uncork unless `pass_now` says otherwise.
  template <class LineOpen>
  bool on_write(uint64_t len, uint64_t pending, LineOpen&& line_open) {
    if (nagle_wait_) return false;
    bool held = false;
    if (corking_) {
      if (corked()) {
        held = true;
      } else if (len < kCorkBytes && pending != 0 && line_open()) {
        // A write that finds nothing unacknowledged (a request, its reply) leaves with
        // the write: it carries the acknowledgement its stream owes, and nothing behind
        // it shows that more is coming. Behind the window or the pacer the bytes wait
        // anyway, and merge there.
        held = true;
        uncork_owed_.store(true, std::memory_order_relaxed);
      }
    }
    state_ = state_of(held || corked(), len < kMss);
    return held;
  }
  // Whether a write's send pass runs now: always unless the cork held it, and then once
  // `unsent` bytes (queued, not on air) reach kCorkBytes.
  static bool pass_now(bool held, uint64_t unsent) { return !held || unsent >= kCorkBytes; }
  // For a send pass: what becomes of the tail (`has_tail`: the nagle buffer holds
  // bytes). `line_clear()` says whether the tail would go on the wire at once; it is
  // asked only for an eager tail.
  template <class LineClear>
  TailDecision tail(bool has_tail, LineClear&& line_clear) const {
    if (!has_tail) return TailDecision::NoTail;
    if (corked()) return TailDecision::HeldByCork;
    if (!eager()) return TailDecision::HeldForNagle;
    return line_clear() ? TailDecision::SendNow : TailDecision::HeldByLine;
  }
  // After a send pass, `has_tail` as the pass left it: a tail that left owes nothing.
  // True while a short write's bytes are held back (behind the line or the cork): the
  // path, not the application, then limits the flow.
  bool after_pass(bool has_tail) {
    if (!has_tail) state_ = state_of(corked(), false);
    return eager();
  }
  // The cork ends (the uncork, a flush, a close, the tick). True when it was corked.
  bool end_cork() {
    const bool was = corked();
    state_ = state_of(false, eager());
    return was;
  }
  // True once after a write corked the writer: its caller owes one uncork.
  bool take_uncork_owed() {
    return uncork_owed_.load(std::memory_order_relaxed) && uncork_owed_.exchange(false, std::memory_order_relaxed);
  }

 private:
  static ShortWriteState state_of(bool corked, bool eager) {
    return static_cast<ShortWriteState>((corked ? 2 : 0) | (eager ? 1 : 0));
  }
  bool corked() const { return state_ == ShortWriteState::Corked || state_ == ShortWriteState::CorkedEager; }
  bool eager() const { return state_ == ShortWriteState::Eager || state_ == ShortWriteState::CorkedEager; }

  const bool nagle_wait_;
  bool corking_ = false;
  ShortWriteState state_ = ShortWriteState::Nagle;
  std::atomic<bool> uncork_owed_{false};
};

// The tick's report that nothing was heard for `write_break_timeout` while bytes waited
// for their acknowledgement; the writer is Closed and the stream must break.
struct WriteBreak {
  Error error;
};

// An estimate package not yet answered: when it left (local monotonic), where its
// payload ended, its id.
struct EstimateRecord {
  uint64_t send_time = 0;
  uint64_t end_pos = 0;
  uint32_t package_id = 0;
  friend bool operator==(const EstimateRecord&, const EstimateRecord&) = default;
};

// What the send side did over its life: the repairs, for a line when it closes and for
// tests. Bytes are payload bytes.
struct SendStats {
  uint64_t timeouts = 0;        // retransmission time-outs
  uint64_t probes = 0;          // tail probes
  uint64_t fast_lost = 0;       // bytes judged lost behind delivered ones
  uint64_t overdue_lost = 0;    // bytes judged lost overdue by an RTO, acks still moving
  uint64_t resent = 0;          // blocks put on air again
  uint64_t resent_again = 0;    // of those, blocks that had been resent before
  uint64_t sack_forgets = 0;    // selective marks forgotten after repeated time-outs
  uint64_t timeout_us = 0;      // time spent within time-out episodes
  uint64_t max_cwnd = 0;
  uint64_t max_pacing_rate = 0;  // bytes a second, the controller's largest
  uint64_t passes = 0;           // send passes
  uint64_t window_full = 0;      // of those, passes that left blocks waiting for the window
  uint64_t pacer_held = 0;       // of those, passes after which the pacer held packages
  friend bool operator==(const SendStats&, const SendStats&) = default;
};

// The longest a window may wait in the pacer before the stream has a round-trip sample.
inline constexpr std::chrono::microseconds kMaxPacerSpan{50'000};

// The least rate the pacer is given: one congestion window per 1.25 smoothed round trips
// (per kMaxPacerSpan while there is no sample). Whatever the controller's estimate, a
// package then waits in the pacer for less than the resend time-out, so a resend never
// queues behind a window that would take longer than that to leave. (A collapsed
// estimate would otherwise hold a large window for seconds, and the acknowledgements of
// such stale packages show nothing new that could raise the estimate again.) The pacer
// still spreads each window over more than a round trip, so no window leaves as one
// burst. A span of two round trips, or 50 ms on a short path, held a stream at its
// controller's rate alone, and the controller's probes raise that rate by a quarter
// every eight round trips at most: 128 streams of one tunnel kept the shares they had,
// and as the first of them ended the others took their room that slowly. At one round
// trip a window overfilled a bottleneck queue of one round trip's bytes more often.
uint64_t pacer_rate_floor(uint64_t cwnd, std::chrono::microseconds srtt);

// The stream's pacer as a received package sees it: whether it is on (given), and the
// rate it is to run at after the package (left by the writer, which holds the lock the
// rate is read under anyway; none where the package did not reach it).
struct PacerRate {
  bool pacer_on = false;
  std::optional<uint64_t> rate;
};

class PackageWriter {
 public:
  // Unanswered estimate records kept at most; the oldest goes first.
  static constexpr size_t kMaxEstimates = 64;
  // The least reorder window of loss detection, microseconds.
  static constexpr uint64_t kMinReorderWindowUs = 1000;
  // The window from a retransmission time-out until something new is acknowledged: a
  // path that answered nothing for an RTO gets two segments per time-out, not the
  // controller's whole window (BBR keeps its window across a time-out).
  static constexpr uint64_t kTimeoutWindow = 2 * kMss;
  // The least probe time-out of a flight's tail, microseconds.
  static constexpr uint64_t kMinProbeUs = 5000;
  // A corked writer's bytes not yet on air leave without waiting for its uncork once
  // they reach this much.
  static constexpr uint64_t kCorkBytes = ShortWritePolicy::kCorkBytes;

  explicit PackageWriter(const StreamConfig& config);
  // With a controller record of the caller's (a recording controller in tests).
  PackageWriter(const StreamConfig& config, cc::CcState cc);
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  // Ready(n > 0 accepted), Pending (queue full; `waker` is woken once the queue drains
  // below send_buffer x drain_ratio), or Ready(error): BrokenPipe "write closed" once
  // Closed or after close_write; Other "<name> pending write for former pending write"
  // while an earlier write still waits (that waker stays registered).
  Poll<size_t> poll_write(const PackageStreamCtx& ctx, const Waker& waker, std::span<const uint8_t> buf,
                          Packages& out);
  // Corking, for a caller that can run `uncork` once the writing task yields (at the end
  // of its executor's turn). Without a nagle wait, a write shorter than kCorkBytes that
  // finds earlier bytes unacknowledged and the line clear (nothing waits for the window,
  // nothing lost, the pacer holds nothing) corks the writer: that write and the writes
  // behind it stay queued, so a writer of many short writes in a row puts them on air
  // as whole segments in one batch, instead of one datagram and one send call per
  // write. They leave at the
  // uncork, or once kCorkBytes wait (whole segments then; the short tail waits for the
  // uncork), or with any pass an acknowledgement makes; a flush, a close and the tick
  // end the cork too. A write on an idle stream (a request, a reply) leaves with it.
  void set_corking(bool on);
  // True once after a write corked the writer: the caller owes it one `uncork`. Takes
  // no lock (see `ShortWritePolicy`).
  bool take_uncork_owed();
  // Ends the cork: what it held goes on air as the window allows.
  void uncork(const PackageStreamCtx& ctx, Packages& out);
  // Ready(ok) once every written byte (nagle bytes included) is confirmed; Pending; or
  // BrokenPipe "write closed" once Closed. Bytes still waiting in the nagle buffer are
  // sealed and sent at once: a flusher waits for its bytes to be confirmed, and they
  // would otherwise sit there until the next tick.
  Poll<void> poll_flush(const PackageStreamCtx& ctx, const Waker& waker, Packages& out);
  // Queues the FIN (once) and sends what the window allows. True while the FIN waits
  // for its acknowledgement (`waker`, when given, is woken at Closed), false once Closed.
  // Every closer's waker is kept: none is dropped by a later close.
  bool close_write(const PackageStreamCtx& ctx, std::optional<Waker> waker, Packages& out);
  // The same as a poll: Ready(ok) once Closed, Pending while the FIN waits, Ready(Other
  // "<name> pending close for former pending close") while an earlier closer waits.
  Poll<void> poll_close(const PackageStreamCtx& ctx, const Waker& waker, Packages& out);
  // One tick at local monotonic `now`: the nagle time-out, the loss and RTO rules,
  // resends. Result: ok; ErrorState "write closed" once Closed; or a WriteBreak.
  std::variant<Result<void>, WriteBreak> on_tick(const PackageStreamCtx& ctx, uint64_t now, Packages& out);
  // One received package (not a Reset). True when it was an estimate answer, which the
  // reader must not see. Acknowledgements count only with the Ack flag. With `woken`,
  // the waiters it releases (writer, flushers, closers) are moved there for the caller
  // to wake, instead of being woken before it returns.
  // With `pacer_rate`, the rate the stream's pacer is to run at after the package is
  // also left there (see `pacer_rate`), read under the same lock.
  Result<bool> on_package(const protocol::SessionData& pkg, const PackageStreamCtx& ctx, Packages& out,
                          std::vector<Waker>* woken = nullptr, PacerRate* pacer_rate = nullptr);
  // A batch of `bytes` left. Forwards on_send to the controller unless Closed, with the
  // OnAir instant of the newest send pass that put a block on air as the marker: the
  // same clock and values the acknowledgements report, so the controller's rounds line
  // up with the blocks. Before any block went on air `marker` (the caller's local
  // monotonic batch time; 0 or a time later than now counts as now) is used.
  void on_sent(uint64_t bytes, uint64_t marker);
  // One package the stream's pacer held back left at local monotonic `now`.
  struct Departure {
    uint64_t stream_pos = 0;
    std::optional<uint32_t> estimate_id;  // its package id, when it is an estimate
  };
  // The held packages left at `now`: their blocks (and estimate records) count from then,
  // and the controller's send marker moves to `now`, so the pacer's queue is not taken
  // for path delay. Nothing once Closed.
  void on_departed(std::span<const Departure> departed, uint64_t now);
  // The stream's pacer holds back the packages of the blocks at these positions: until
  // they depart, their wait there counts at half for the overdue rules. Nothing once
  // Closed.
  void on_held(std::span<const uint64_t> positions);
  // The payload bytes the stream's pacer holds back now (set by the stream whenever it
  // changes): while it holds any, a short write's bytes wait to be merged with the next
  // writes instead of leaving as a short segment behind them.
  void set_pacer_backlog(uint64_t bytes);
  // The controller's pacing rate in bytes per second; 0 once Closed.
  uint64_t pacing_rate() const;
  // The rate the stream's pacer runs at: the pacing rate (0 once Closed) while the pacer
  // is off; while it is on, the controller's paced (gain-scaled) rate, at least
  // `pacer_rate_floor` of its window.
  uint64_t pacer_rate(bool pacer_on) const;
  // The peer reset the stream: Closed, every waiter woken.
  void reset(const PackageStreamCtx& ctx);
  // The stream ends for `why` (its tunnel died, the peer went silent): Closed, every
  // waiter woken; later writes fail "write closed". Nothing when already Closed.
  void fail(const PackageStreamCtx& ctx, std::string_view why);

  // The longest RTO the back-off reaches: a quarter of `write_break_timeout` (so a cut
  // path is probed several times before the break), at most 10 s, never below the
  // controller's floor.
  static cc::Micros max_rto(const StreamConfig& config);
  // The send buffer a window of `cwnd` bytes calls for: twice the window (so a whole
  // window can wait for its acknowledgement while the next one is written), within
  // `send_buffer` and `send_buffer_max`.
  static uint64_t send_buffer_for(const StreamConfig& config, uint64_t cwnd);
  // The send queue's capacity now (it grows with the window; 0 once Closed).
  uint64_t send_capacity() const;

  WriterState state() const;
  uint64_t cwnd() const;
  cc::Micros srtt() const;
  cc::Micros rto() const;
  // Bytes on air inside the window; 0 once Closed.
  uint64_t on_air() const;
  // Confirmed stream position (kept after Closed).
  uint64_t confirmed() const;
  // Unconfirmed bytes, nagle bytes included; 0 once Closed.
  uint64_t pending() const;
  bool app_limited() const;
  std::vector<EstimateRecord> estimates() const;
  // Counters so far (kept after Closed).
  SendStats stats() const;

  // Runs `f(const cc::CcState&)` under the lock (BBR's mode, max_bw, ...).
  template <class F>
  auto with_cc(F&& f) const {
    std::lock_guard lock(mu_);
    return f(static_cast<const cc::CcState&>(cc_));
  }
  // Runs `f(const SendQueue*)` under the lock; null once Closed.
  template <class F>
  auto with_queue(F&& f) const {
    std::lock_guard lock(mu_);
    return f(queue_ ? &*queue_ : static_cast<const SendQueue*>(nullptr));
  }

 private:
  // Wakers taken under the lock, woken after it.
  struct Wake {
    std::vector<Waker> wakers;
    void add(std::optional<Waker>& w);
    void add_all(std::vector<Waker>& ws);
    void run();
  };

  // The steps of `on_tick`, each with the lock held.
  // What the tick's look at the flight found: a loss or time-out to act on, and whether
  // it was a retransmission time-out.
  struct TickLoss {
    bool event = false;
    bool timed_out = false;
  };
  // Bytes wait for the peer, and nothing came from it for `write_break_timeout`.
  bool peer_silent_too_long(uint64_t now) const;
  // Losses behind delivered blocks, then the overdue part of the flight: a time-out, or
  // blocks judged lost while acknowledgements still move.
  TickLoss judge_flight(const std::string& name, uint64_t now, cc::Micros rto);
  // A retransmission time-out: the controller backs off, the time-out episode opens.
  void take_timeout(const std::string& name, uint64_t now, cc::Micros rto, const SendQueue::Overdue& o);
  // Resends the newest block in flight once per wait when nothing shows the tail's fate.
  void probe_tail_once(const std::string& name, uint64_t now, cc::Micros rto, Packages& out);

  // `pacer_rate` with the lock held.
  uint64_t pacer_rate_locked(bool pacer_on) const;
  // The steps of `on_package`, each with the lock held.
  // What an acknowledgement did to the send queue, and the bytes it showed lost.
  struct AckTaken {
    SendQueue::Confirmed confirmed;
    uint64_t lost = 0;
  };
  // An answer to one of our estimate requests: a round-trip sample, and the requests up
  // to it are done with.
  void take_estimate_answer(const std::string& name, const protocol::SessionData& pkg, uint64_t now);
  // A package that asks for an estimate gets its answer queued.
  void answer_estimate_request(const std::string& name, const protocol::SessionData& pkg, Packages& out);
  // The acknowledgement a package carries (none: nothing confirmed), with loss detection.
  AckTaken take_ack(const std::string& name, const protocol::SessionData& pkg, uint64_t now);
  // A block sent once and delivered well within the smoothed round trip corrects a
  // stale estimate.
  void sample_fresh_delivery(const SendQueue::Confirmed& c, uint64_t now);
  // The peer was heard; newly delivered bytes are progress.
  void note_heard(const SendQueue::Confirmed& c, uint64_t now);
  // Delivered bytes feed the controller and grow the send buffer.
  void feed_delivery(const std::string& name, const SendQueue::Confirmed& c, uint64_t now);
  // Waiters that room in the queue or the FIN's acknowledgement releases.
  void wake_for_room(const std::string& name, const SendQueue::Confirmed& c, Wake& wake);

  // The reorder window of loss detection: a quarter of the least round trip, at least
  // kMinReorderWindowUs.
  uint64_t reorder_window() const;
  // Judges lost the blocks the acknowledgements show missing behind delivered ones
  // (`SendQueue::detect_losses`) and tells the controller.
  // Returns the bytes newly judged lost.
  uint64_t detect_losses(const std::string& name, uint64_t now, bool dup_ack);
  // Window walk, then at most one estimate mark, then app_limited. An application-
  // limited flow marks at most one package per max(srtt, tick_interval) while nothing is
  // waiting for its answer.
  void send_pass(const std::string& name, uint64_t now, uint64_t timeout_us, Packages& out, bool verbose);
  void mark_estimate(const std::string& name, uint64_t now, Packages& out);
  // The window a send pass may fill: the controller's, or the time-out window within a
  // time-out episode (a time-out, and nothing new acknowledged since).
  uint64_t window() const;
  // Bytes sealed now would go on the wire at once: every block is on air, none is lost,
  // the nagle bytes fit the window `wnd`, and the pacer holds nothing.
  bool line_clear(uint64_t wnd) const;
  // Grows the send queue to what the controller's window calls for.
  void tune_send_buffer(const std::string& name);
  // Drops the queue and collects every waiter: the change to Closed.
  void enter_closed(const std::string& name, Wake& wake);
  // With the lock held, before bytes or a FIN are queued at `now`: an idle queue starts
  // the wait for an acknowledgement here.
  void start_wait(uint64_t now);
  void sync_state();

  mutable std::mutex mu_;
  const StreamConfig config_;
  WriterState state_ = WriterState::Open;
  std::optional<SendQueue> queue_;
  // close_write was called: later writes fail.
  bool write_closed_ = false;
  std::optional<Waker> write_waiter_;
  std::vector<Waker> close_waiters_;
  std::vector<Waker> flush_waiters_;
  std::deque<EstimateRecord> estimates_;
  uint64_t last_ack_time_ = 0;
  uint64_t last_progress_ = 0;
  // The latest retransmission time-out; 0: none yet.
  uint64_t last_rto_at_ = 0;
  cc::CcState cc_;
  std::atomic<uint32_t> estimate_seq_;
  bool app_limited_ = false;
  uint64_t final_confirmed_ = 0;
  // The `now` of the latest send pass that put a block on air (its OnAir instant).
  std::optional<uint64_t> last_air_at_;
  SendStats stats_;
  // When the open time-out episode began (its first time-out).
  uint64_t episode_start_ = 0;
  // A tail probe went out since the last progress.
  bool probed_ = false;
  // When the latest estimate request was marked (0: none yet).
  uint64_t last_mark_at_ = 0;
  // The nagle tail, the cork and the hold behind the line.
  ShortWritePolicy short_writes_;
  // Payload bytes in the stream's pacer (see `set_pacer_backlog`).
  std::atomic<uint64_t> pacer_backlog_{0};
};

}  // namespace quil_zav::stream::package
