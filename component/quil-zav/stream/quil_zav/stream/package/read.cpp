#include "quil_zav/stream/package/read.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/stream/units.h"
#include "quil_zav/cc/cc.h"

namespace quil_zav::stream::package {

using protocol::SessionData;
using quil_base::ErrorCode;

namespace {

constexpr std::string_view kLogTarget = "quil_zav::stream::package::read";

}  // namespace

namespace package_read {
namespace {
// A control package of the receive side: no payload, send time now.
SessionData control_package(uint16_t flags) {
  SessionData pkg;
  pkg.flags = flags;
  pkg.send_time = quil_base::base::time::node_time_now();
  return pkg;
}

bool last_carries_ack(const Packages& out) { return !out.empty() && (out.back().flags & SessionData::kAck) != 0; }

void wake_all(std::vector<Waker>& wakers) {
  for (auto& w : wakers)
    if (w) w();
}
}  // namespace
}  // namespace package_read

PackageReader::PackageReader(const StreamConfig& config, std::shared_ptr<RecvBudget> budget)
    : config_(config),
      ack_start_(cc::mono_now_us()),
      queue_(std::in_place, config.recv_buffer, config.recv_buffer_max, std::move(budget)) {}

std::shared_ptr<PackageReader> PackageReader::create(const StreamConfig& config, std::shared_ptr<RecvBudget> budget) {
  return std::make_shared<PackageReader>(config, std::move(budget));
}

uint64_t PackageReader::drain_threshold() const {
  return stream::drain_threshold(config_.recv_buffer, config_.drain_ratio);
}

uint64_t PackageReader::contiguous_end_locked() const {
  if (const auto* c = std::get_if<ReaderClosed>(&state_)) return c->final_pos;
  return queue_->contiguous_end();
}

std::vector<Waker> PackageReader::close_locked(std::optional<IoFailure> error) {
  std::vector<Waker> wakers;
  if (pending_) wakers.push_back(std::move(pending_->waker));
  if (readable_waker_) wakers.push_back(std::move(*readable_waker_));
  pending_.reset();
  readable_waker_.reset();
  const uint64_t final_pos = queue_->contiguous_end();
  state_ = ReaderClosed{std::move(error), final_pos};
  queue_.reset();
  timeout_flag_ = false;
  return wakers;
}

Result<void> PackageReader::on_package(const PackageStreamCtx& ctx, const SessionData& pkg, Packages& out) {
  std::vector<Waker> wakers;
  bool arm_timer = false;
  {
    std::lock_guard lock(mu_);
    const auto& name = ctx.name();
    const uint64_t n = pkg.payload.data.size();
    const bool fin = (pkg.flags & SessionData::kFin) != 0;
    const uint64_t now = cc::mono_now_us();

    if (const auto* closed = std::get_if<ReaderClosed>(&state_)) {
      // Only data or a FIN needs an answer: acknowledging a bare ack would let two
      // closed readers answer each other for ever.
      if (n == 0 && !fin) return {};
      const uint64_t end = pkg.stream_pos > UINT64_MAX - n ? UINT64_MAX : pkg.stream_pos + n;
      if (end > closed->final_pos) {
        QLOG_DEBUG("{} will ack reset for read closed", name);
        out.push_back(package_read::control_package(SessionData::kReset));
      } else if (!package_read::last_carries_ack(out)) {
        QLOG_TRACE("{} will ack for fin or nagle income", name);
        queue_ack(out);
      }
      return {};
    }

    if ((n > 0 || fin) && !ack_pending_) {
      ack_pending_ = true;
      ack_start_ = now;
      QLOG_TRACE("{} no ack on recv data for waiting nagle", name);
    }
    // Once the peer's end is in order nothing more is placed; the pending ack answers.
    if (std::holds_alternative<ReaderRemoteClosed>(state_)) return {};

    const uint64_t ooo_before = queue_->out_of_order_bytes();
    const auto pushed = queue_->push(ctx, pkg);
    if (pushed.fin_reached) state_ = ReaderRemoteClosed{now};
    if (pushed.count == 0 && !pushed.fin_reached) {
      // Bytes that wait behind a hole: the sender learns of the hole from the selective
      // ranges of the acknowledgements, so they are acknowledged like full segments
      // (every `ack_every`-th at once, else on the delayed-ack timer).
      if (queue_->out_of_order_bytes() > ooo_before) arm_timer = ack_full_segment(ctx, out);
    } else {
      bool ack_now = pushed.fin_reached || n < kMss;
      // A short segment that only continues the in-order bytes: its acknowledgement may
      // ride on the reply of the reader it wakes (`end_batch`).
      const bool reply_ack = ack_now && !pushed.fin_reached && pushed.count <= n;
      // A full segment: every `ack_every`-th since the last ack, and one that filled a
      // gap (the sender waits for that jump), are acknowledged at once; else the timer.
      if (!ack_now) {
        if (config_.ack_every > 0 && pushed.count > n) {
          ++unacked_full_;
          ack_now = true;
        } else {
          arm_timer = ack_full_segment(ctx, out);
        }
      }
      if (ack_now && ctx.defer_to_batch_end()) {
        (reply_ack ? reply_ack_at_batch_end_ : ack_at_batch_end_) = true;
      } else if (ack_now && !package_read::last_carries_ack(out)) {
        QLOG_TRACE("{} will ack for fin or nagle income", name);
        queue_ack(out);
      }
      if (ctx.defer_to_batch_end())
        wake_at_batch_end_ = true;
      else
        wake_locked(name, pushed, now, wakers);
    }
  }
  if (arm_timer) ctx.arm_delayed_ack(std::chrono::duration_cast<std::chrono::microseconds>(config_.delayed_ack));
  package_read::wake_all(wakers);
  return {};
}

bool PackageReader::ack_full_segment(const PackageStreamCtx& ctx, Packages& out) {
  const std::string& name = ctx.name();
  ++unacked_full_;
  // Within a receive batch the acknowledgement waits for the batch's end, whatever the
  // count: one acknowledgement then covers the whole burst, and no timer is needed.
  if (ctx.defer_to_batch_end()) {
    ack_at_batch_end_ = true;
    return false;
  }
  if (config_.ack_every > 0 && unacked_full_ >= config_.ack_every) {
    if (!package_read::last_carries_ack(out)) {
      QLOG_TRACE("{} will ack for fin or nagle income", name);
      queue_ack(out);
    }
    return false;
  }
  if (ack_timer_armed_ || config_.delayed_ack <= std::chrono::milliseconds::zero()) return false;
  ack_timer_armed_ = true;
  return true;
}

void PackageReader::wake_locked(const std::string& name, const RecvQueue::Pushed& pushed, uint64_t now,
                                std::vector<Waker>& wakers) {
  if (readable_waker_) {
    wakers.push_back(std::move(*readable_waker_));
    readable_waker_.reset();
  }
  if (!pending_) return;
  const uint64_t readable = queue_->readable();
  const char* reason = nullptr;
  if (pushed.fin_reached) {
    reason = "remote closed";
  } else if (readable >= pending_->len) {
    reason = "enough buffer";
  } else if (pending_->start <= now && now - pending_->start >= whole_micros(config_.read_timeout)) {
    // At the time-out instant itself too: the time-out task ran then and, finding
    // nothing buffered, left the read waiting for this data; were it to wait on, a
    // package that fills the window would leave nothing to complete it.
    reason = "timeout";
    timeout_flag_ = true;
  } else if (readable > drain_threshold()) {
    reason = "drain";
  }
  if (reason) {
    QLOG_DEBUG("{} wake read at {} {} bytes for {}", name, pending_->start, readable, reason);
    wakers.push_back(std::move(pending_->waker));
    pending_.reset();
  }
}

void PackageReader::on_delayed_ack(const PackageStreamCtx& ctx, Packages& out) {
  std::lock_guard lock(mu_);
  ack_timer_armed_ = false;
  if (std::holds_alternative<ReaderClosed>(state_) || !ack_pending_) return;
  QLOG_TRACE("{} will ack for delayed ack", ctx.name());
  queue_ack(out);
}

void PackageReader::on_batch_end(const PackageStreamCtx& ctx, Packages& out) {
  BatchEnd end = end_batch(ctx, out, false);
  package_read::wake_all(end.wakers);
}

PackageReader::BatchEnd PackageReader::end_batch(const PackageStreamCtx& ctx, Packages& out, bool ack_may_wait,
                                                 bool others_woken) {
  BatchEnd end;
  std::lock_guard lock(mu_);
  const bool ack = std::exchange(ack_at_batch_end_, false);
  const bool reply_ack = std::exchange(reply_ack_at_batch_end_, false);
  const bool wake = std::exchange(wake_at_batch_end_, false);
  if (const auto* c = std::get_if<ReaderClosed>(&state_)) {
    // Closed cleanly within the batch (a tick, a read or a shutdown ended it): what
    // the batch brought is still acknowledged, the FIN with it.
    if ((ack || reply_ack) && ack_pending_ && !ack_queued_ && !c->error && !package_read::last_carries_ack(out)) {
      QLOG_TRACE("{} will ack the batch of a reader closed within it", ctx.name());
      queue_ack(out);
    }
    return end;
  }
  if (wake) {
    const RecvQueue::Pushed pushed{0, std::holds_alternative<ReaderRemoteClosed>(state_)};
    wake_locked(ctx.name(), pushed, cc::mono_now_us(), end.wakers);
  }
  if (!(ack || reply_ack) || !ack_pending_) return end;
  if (!ack && ack_may_wait && (others_woken || !end.wakers.empty())) {
    // A request woke its reader (or a reply woke the flusher that waits to read it): the
    // package that task writes at once carries the acknowledgement, and the peer gets
    // one package instead of two.
    QLOG_TRACE("{} ack waits for the reply of the woken reader", ctx.name());
    ack_waits_reply_ = true;
    end.ack_waits = true;
  } else if (!package_read::last_carries_ack(out)) {
    QLOG_TRACE("{} will ack for the end of a receive batch", ctx.name());
    queue_ack(out);
  }
  return end;
}

void PackageReader::on_woken_task_ran(const PackageStreamCtx& ctx, Packages& out) {
  std::lock_guard lock(mu_);
  if (!std::exchange(ack_waits_reply_, false)) return;
  if (std::holds_alternative<ReaderClosed>(state_) || !ack_pending_ || package_read::last_carries_ack(out)) return;
  QLOG_TRACE("{} will ack for no reply from the woken reader", ctx.name());
  queue_ack(out);
}

bool PackageReader::ack_to_carry() const {
  std::lock_guard lock(mu_);
  return ack_pending_ && !ack_queued_ && !std::holds_alternative<ReaderClosed>(state_);
}

void PackageReader::queue_ack(Packages& out) {
  out.push_back(package_read::control_package(SessionData::kAck));
  ack_queued_ = true;
}

std::pair<uint64_t, bool> PackageReader::touch_ack() {
  std::optional<protocol::StreamRanges> sack;
  return touch_ack(sack);
}

std::pair<uint64_t, bool> PackageReader::touch_ack(std::optional<protocol::StreamRanges>& sack) {
  std::lock_guard lock(mu_);
  sack.reset();
  if (const auto* c = std::get_if<ReaderClosed>(&state_)) return {c->final_pos, true};
  ack_pending_ = false;
  ack_queued_ = false;
  unacked_full_ = 0;
  if (queue_->out_of_order_bytes() > 0) {
    auto ranges = queue_->sack(kSackRanges);
    if (!ranges.empty()) sack = protocol::StreamRanges{std::move(ranges)};
  }
  return {queue_->contiguous_end(), std::holds_alternative<ReaderRemoteClosed>(state_)};
}

Result<void> PackageReader::on_time_escape(const PackageStreamCtx& ctx, uint64_t now, Packages& out) {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(mu_);
    if (std::holds_alternative<ReaderClosed>(state_))
      return quil_base::err(ErrorCode::ErrorState, std::string(kReadClosedText));
    if (ack_pending_ && ack_start_ < now && now - ack_start_ > whole_micros(config_.nagle_timeout)) {
      QLOG_TRACE("{} will ack for nagle timeout", ctx.name());
      queue_ack(out);
    }
    if (std::holds_alternative<ReaderRemoteClosed>(state_) && queue_->readable() == 0) {
      // The peer's FIN is acknowledged before the reader closes, also when its ack was
      // left to the end of a receive batch or to the nagle time-out: a closed reader
      // sends nothing of its own, and the peer would resend the FIN until its stream
      // broke.
      if (ack_pending_ && !ack_queued_ && !package_read::last_carries_ack(out)) {
        QLOG_TRACE("{} will ack the fin before closing", ctx.name());
        queue_ack(out);
      }
      QLOG_DEBUG("{} close recv queue for remote closed and empty buffer", ctx.name());
      wakers = close_locked(std::nullopt);
    }
  }
  package_read::wake_all(wakers);
  return {};
}

Poll<size_t> PackageReader::poll_read(const PackageStreamCtx& ctx, const Waker& waker, std::span<uint8_t> buf) {
  std::vector<Waker> wakers;
  size_t count = 0;
  {
    std::lock_guard lock(mu_);
    const auto& name = ctx.name();
    if (const auto* c = std::get_if<ReaderClosed>(&state_)) {
      if (c->error) return IoResult<size_t>(std::unexpected(*c->error));
      return IoResult<size_t>(0);
    }
    if (pending_) {
      QLOG_ERROR("{} pending read for former pending read", name);
      return io_fail(IoErrorKind::Other, std::string(kPendingReadTwice));
    }
    const uint64_t len = buf.size();
    const uint64_t readable = queue_->readable();
    const bool remote_closed = std::holds_alternative<ReaderRemoteClosed>(state_);
    const char* reason = nullptr;
    if (readable >= len) {
      reason = "buffer enough";
    } else if (readable > drain_threshold()) {
      reason = "buffer greater than drain";
    } else if (remote_closed) {
      reason = "remote closed";
    } else if (timeout_flag_) {
      reason = "timeout";
    }
    if (!reason) {
      const uint64_t now = cc::mono_now_us();
      pending_ = PendingRead{waker, len, now};
      QLOG_DEBUG("{} pending read at {} for no enough buffer {}", name, now, readable);
      std::weak_ptr<PackageReader> weak = weak_from_this();
      ctx.run_after(std::chrono::microseconds(whole_micros(config_.read_timeout)), [weak, name = name, now] {
        auto self = weak.lock();
        if (!self) return;
        std::optional<Waker> w;
        {
          std::lock_guard lock(self->mu_);
          if (!std::holds_alternative<ReaderClosed>(self->state_)) w = self->check_timeout(name, now);
        }
        if (w && *w) (*w)();
      });
      return std::nullopt;
    }
    QLOG_DEBUG("{} read {} bytes ready for {}", name, len, reason);
    timeout_flag_ = false;
    count = queue_->read(buf);
    QLOG_DEBUG("{} poll read return {} bytes", name, count);
    if (count == 0 && remote_closed && queue_->readable() == 0) {
      QLOG_DEBUG("{} close recv queue for remote closed and no pending read", name);
      wakers = close_locked(std::nullopt);
    }
  }
  package_read::wake_all(wakers);
  return IoResult<size_t>(count);
}

std::optional<Waker> PackageReader::check_timeout(const std::string& name, uint64_t start) {
  const char* nothing = nullptr;
  if (timeout_flag_) {
    nothing = " has another timeout";
  } else if (std::holds_alternative<ReaderRemoteClosed>(state_)) {
    nothing = " remote closed";
  } else if (!pending_) {
    nothing = " waiter has removed";
  } else if (queue_->readable() == 0) {
    nothing = " no data";
  } else if (pending_->start != start) {
    nothing = " waiter has changed";
  }
  if (nothing) {
    QLOG_TRACE("{} checking timeout of read at {}{}", name, start, nothing);
    return std::nullopt;
  }
  QLOG_DEBUG("{} wake read at {} {} bytes for timeout", name, start, queue_->readable());
  timeout_flag_ = true;
  Waker w = std::move(pending_->waker);
  pending_.reset();
  return w;
}

Poll<size_t> PackageReader::poll_readable(const Waker& waker) {
  std::lock_guard lock(mu_);
  if (const auto* c = std::get_if<ReaderClosed>(&state_)) {
    if (c->error) return IoResult<size_t>(std::unexpected(*c->error));
    return IoResult<size_t>(0);
  }
  const uint64_t readable = queue_->readable();
  if (readable > 0) return IoResult<size_t>(readable);
  // The peer's end is in order and everything before it was read: end of stream.
  if (std::holds_alternative<ReaderRemoteClosed>(state_)) return IoResult<size_t>(0);
  readable_waker_ = waker;
  return std::nullopt;
}

void PackageReader::shutdown() {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(mu_);
    if (std::holds_alternative<ReaderClosed>(state_)) return;
    wakers = close_locked(std::nullopt);
  }
  package_read::wake_all(wakers);
}

void PackageReader::break_with() { break_with(io_failure(IoErrorKind::BrokenPipe, std::string(kStreamBroken))); }

void PackageReader::break_with(IoFailure failure) {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(mu_);
    if (std::holds_alternative<ReaderClosed>(state_)) return;
    wakers = close_locked(std::move(failure));
  }
  package_read::wake_all(wakers);
}

bool PackageReader::open() const {
  std::lock_guard lock(mu_);
  return std::holds_alternative<ReaderOpen>(state_);
}

bool PackageReader::owes() const {
  std::lock_guard lock(mu_);
  if (!std::holds_alternative<ReaderOpen>(state_)) return false;
  return queue_->out_of_order_bytes() > 0 || queue_->fin_end().has_value();
}

ReaderState PackageReader::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

uint64_t PackageReader::contiguous_end() const {
  std::lock_guard lock(mu_);
  return contiguous_end_locked();
}

uint64_t PackageReader::readable() const {
  std::lock_guard lock(mu_);
  return queue_ ? queue_->readable() : 0;
}

uint64_t PackageReader::queued_out_of_order() const {
  std::lock_guard lock(mu_);
  return queue_ ? queue_->out_of_order_bytes() : 0;
}

bool PackageReader::ack_pending() const {
  std::lock_guard lock(mu_);
  return ack_pending_;
}

uint64_t PackageReader::window() const {
  std::lock_guard lock(mu_);
  return queue_ ? queue_->capacity() : 0;
}

bool PackageReader::has_pending_read() const {
  std::lock_guard lock(mu_);
  return pending_.has_value();
}

}  // namespace quil_zav::stream::package
