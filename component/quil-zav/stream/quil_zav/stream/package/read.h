#pragma once
// `PackageReader`: the receive side of a package stream. It places the peer's payloads
// in its `RecvQueue`, decides when an acknowledgement goes out (at once for short
// segments and the FIN, on the next tick for full segments, a Reset for data beyond a
// closed end), serves the user's reads with coalescing (a read waits for a fuller buffer
// for at most `read_timeout`), and tracks the receive direction:
//
//   Open --FIN reached--> RemoteClosed(at) --empty ring on tick or read--> Closed
//   Open, RemoteClosed --shutdown--> Closed(no error)   --break_with--> Closed("stream broken")
//
// Acknowledgements: a short segment, a FIN, a filled hole and every second full segment
// are acknowledged at once; a lone full segment on a short timer (`delayed_ack`), or by
// the next package that carries an ack, whichever comes first; the tick stays the bound.
// Packages that came in one receive batch of a UDP interface (`ctx.defer_to_batch_end()`)
// are acknowledged, and wake the reader, once at the batch's end (`on_batch_end`).
//
// Every operation holds the reader's mutex for its whole body; wakers are collected
// under it and woken after it is released. Packages the reader wants sent are appended
// to the caller's list; the stream fills their ack position (`touch_ack`) when it sends.
//
// Times: the ack-pending start, a pending read's start and the RemoteClosed time are
// local monotonic microseconds (`cc::mono_now_us()`), as is the `now` of
// `on_time_escape`; only outgoing packages' send_time is node time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_zav/stream/config.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/package/common.h"
#include "quil_zav/stream/package/recv_queue.h"

namespace quil_zav::stream::package {

struct ReaderOpen {};
// The peer's FIN became part of the contiguous data at `at`.
struct ReaderRemoteClosed {
  uint64_t at;
};
// Final. `final_pos` is the contiguous end at the change; `error` is set by a break.
struct ReaderClosed {
  std::optional<IoFailure> error;
  uint64_t final_pos;
};
using ReaderState = std::variant<ReaderOpen, ReaderRemoteClosed, ReaderClosed>;

// The text of a second read while one is pending (kind Other).
inline constexpr std::string_view kPendingReadTwice = "pending read for former pending read";
// The error of `on_time_escape` once the reader is Closed (ErrorState).
inline constexpr std::string_view kReadClosedText = "read closed";
// The failure of reads after `break_with` (kind BrokenPipe).
inline constexpr std::string_view kStreamBroken = "stream broken";

class PackageReader : public std::enable_shared_from_this<PackageReader> {
 public:
  // Open, an ack pending since now (so the first tick acknowledges), empty queue of
  // `recv_buffer` bytes, whose growth takes from `budget` (the remote's) when given.
  static std::shared_ptr<PackageReader> create(const StreamConfig& config,
                                               std::shared_ptr<RecvBudget> budget = nullptr);

  // Places a received package and queues what it calls for (Ack or Reset) into `out`.
  Result<void> on_package(const PackageStreamCtx& ctx, const protocol::SessionData& pkg, Packages& out);
  // (ack position, not open): Closed gives (final position, true); otherwise
  // (contiguous end, RemoteClosed) and the pending ack is cleared.
  std::pair<uint64_t, bool> touch_ack();
  // The same, and `sack` becomes the selective acknowledgement of what waits out of
  // order (`RecvQueue::sack` with kSackRanges), none when nothing waits or once Closed.
  std::pair<uint64_t, bool> touch_ack(std::optional<protocol::StreamRanges>& sack);
  // Ranges an acknowledgement carries at most: a sender learns of the holes in the
  // lowest this many runs of out-of-order data at once (12 bytes each on the wire).
  static constexpr size_t kSackRanges = 32;
  // The tick: a pending ack older than `nagle_timeout` queues an Ack; RemoteClosed with
  // an empty ring becomes Closed. ErrorState "read closed" once Closed.
  Result<void> on_time_escape(const PackageStreamCtx& ctx, uint64_t now, Packages& out);
  // The delayed-ack timer armed for a lone full segment ran out: an ack still pending
  // goes out now (into `out`). Nothing once Closed.
  void on_delayed_ack(const PackageStreamCtx& ctx, Packages& out);
  // The receive batch the latest packages came in ends: the acknowledgement they called
  // for goes out (into `out`) and the waiting read or readable waker is woken, once for
  // the whole batch. Nothing once Closed.
  void on_batch_end(const PackageStreamCtx& ctx, Packages& out);
  // What the end of a receive batch leaves to its caller: the wakers to wake (after the
  // lock), and whether the acknowledgement waits for the task they wake.
  struct BatchEnd {
    std::vector<Waker> wakers;
    bool ack_waits = false;
  };
  // The same, the waking left to the caller. With `ack_may_wait`, the acknowledgement of
  // short in-order segments that wake a reader is not queued: the task woken may answer
  // at once, and its reply then carries it (the stream puts a pending acknowledgement on
  // its next data package). The caller runs `on_woken_task_ran` once that task has had
  // its turn. Any other acknowledgement (a FIN, a filled hole, full segments) is queued
  // as `on_batch_end` queues it.
  // `others_woken`: the caller wakes other tasks of the stream's user with the reader's
  // (a flusher the same batch released), which may reply as well.
  BatchEnd end_batch(const PackageStreamCtx& ctx, Packages& out, bool ack_may_wait, bool others_woken = false);
  // The task woken at a batch's end has run: an acknowledgement that waited for its
  // reply and is still pending (no package took it) goes out now (into `out`).
  void on_woken_task_ran(const PackageStreamCtx& ctx, Packages& out);
  // An acknowledgement is pending and no Ack package is queued for it (nor the reader
  // Closed): the next outgoing data package may carry it.
  bool ack_to_carry() const;
  // Ready(n) bytes read, Ready(0) at end of stream, Ready(failure), or Pending (the
  // waker is kept; a read time-out is started through `ctx.run_after`). A second read
  // while one is pending fails at once (Other, "pending read for former pending read")
  // and leaves the pending one in place.
  Poll<size_t> poll_read(const PackageStreamCtx& ctx, const Waker& waker, std::span<uint8_t> buf);
  // Ready(readable) when bytes are buffered, Ready(0) at end of stream, Ready(failure)
  // after a break, else Pending with the waker kept (it replaces an earlier one).
  Poll<size_t> poll_readable(const Waker& waker);
  // Closes the receive direction (no error); the pending read and the readable waker are
  // woken and then read 0.
  void shutdown();
  // Closes it with BrokenPipe "stream broken", waking the same.
  void break_with();
  // The same with `failure` as what reads report.
  void break_with(IoFailure failure);
  // Open: the peer's end of stream has not arrived, so more may come.
  bool open() const;
  // Open, and the peer owes bytes it has started to send: bytes wait out of order behind
  // a hole, or a FIN named an end that the in-order bytes have not reached. A live peer
  // resends them; a peer that is merely idle owes nothing.
  bool owes() const;
  ReaderState state() const;

  // For tests and statistics.
  uint64_t contiguous_end() const;
  uint64_t readable() const;
  // Bytes waiting out of order (never more than recv_buffer - readable).
  uint64_t queued_out_of_order() const;
  bool ack_pending() const;
  // The receive window now (it grows up to `recv_buffer_max`); 0 once Closed.
  uint64_t window() const;
  bool has_pending_read() const;

  explicit PackageReader(const StreamConfig& config, std::shared_ptr<RecvBudget> budget = nullptr);

 private:
  struct PendingRead {
    Waker waker;
    uint64_t len = 0;
    uint64_t start = 0;
  };

  // Run by the read time-out for the read that started at `start`.
  std::optional<Waker> check_timeout(const std::string& name, uint64_t start);
  uint64_t drain_threshold() const;
  uint64_t contiguous_end_locked() const;
  // One more full segment (or out-of-order piece) since the last ack: acknowledged at
  // once when it is the `ack_every`-th, else true when the delayed-ack timer must be
  // armed (after the lock).
  bool ack_full_segment(const PackageStreamCtx& ctx, Packages& out);
  // The wake-ups new bytes (or the FIN) call for, collected into `wakers`.
  void wake_locked(const std::string& name, const RecvQueue::Pushed& pushed, uint64_t now,
                   std::vector<Waker>& wakers);
  // Queues a bare Ack into `out`.
  void queue_ack(Packages& out);
  // Enters Closed at the contiguous end; returns the wakers to wake.
  std::vector<Waker> close_locked(std::optional<IoFailure> error);

  const StreamConfig config_;
  mutable std::mutex mu_;
  std::optional<PendingRead> pending_;
  std::optional<Waker> readable_waker_;
  ReaderState state_{ReaderOpen{}};
  bool ack_pending_ = true;
  uint64_t ack_start_ = 0;
  // Full segments that brought new bytes since the last ack went out: the second one
  // is acknowledged at once, a lone one on the delayed-ack timer.
  uint32_t unacked_full_ = 0;
  bool ack_timer_armed_ = false;
  // An acknowledgement, and a wake-up of the reader, wait for the end of the receive
  // batch; `reply_ack_at_batch_end_`: one that short in-order segments alone call for.
  bool ack_at_batch_end_ = false;
  bool reply_ack_at_batch_end_ = false;
  // An acknowledgement waits for the reply of the task a batch's end woke.
  bool ack_waits_reply_ = false;
  // An Ack package was queued and has not been sent yet (`touch_ack` clears it).
  bool ack_queued_ = false;
  bool wake_at_batch_end_ = false;
  // Gone once Closed.
  std::optional<RecvQueue> queue_;
  bool timeout_flag_ = false;
};

}  // namespace quil_zav::stream::package
