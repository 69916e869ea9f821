#include "quil_zav/stream/package/recv_queue.h"

#include <algorithm>

#include <fmt/format.h>

#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_zav/stream/package/common.h"

namespace quil_zav::stream::package {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::stream::package::recv_queue";

}  // namespace

namespace package_recv_queue {
namespace {
// The ring always has room for a whole window; a capacity of 0 still gets a one-byte
// ring, although nothing is ever placed in it.
size_t ring_size(uint64_t capacity) { return static_cast<size_t>(std::max<uint64_t>(capacity, 1)); }
}  // namespace
}  // namespace package_recv_queue

uint64_t RecvBudget::take(uint64_t want) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t got = used >= limit_ ? 0 : std::min(want, limit_ - used);
    if (got == 0) return 0;
    if (used_.compare_exchange_weak(used, used + got, std::memory_order_relaxed)) return got;
  }
}

void RecvBudget::give_back(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

RecvQueue::RecvQueue(uint64_t capacity, uint64_t max_capacity, std::shared_ptr<RecvBudget> budget)
    : initial_capacity_(capacity),
      capacity_(capacity),
      max_capacity_(std::max(capacity, max_capacity)),
      max_segments_(static_cast<size_t>(std::max<uint64_t>(kMinSegmentCap, capacity / kBytesPerSegment))),
      budget_(std::move(budget)) {
  auto [w, r] = types::ByteRing::make(package_recv_queue::ring_size(capacity));
  writer_ = std::move(w);
  reader_ = std::move(r);
}

uint64_t RecvQueue::readable() const { return reader_.readable(); }

std::vector<std::pair<uint64_t, uint64_t>> RecvQueue::out_of_order() const {
  std::vector<std::pair<uint64_t, uint64_t>> v;
  v.reserve(ooo_.size());
  for (const auto& [pos, len] : ooo_) v.emplace_back(pos, len);
  return v;
}

std::vector<protocol::StreamRange> RecvQueue::sack(size_t max) const {
  std::vector<protocol::StreamRange> v;
  for (const auto& [pos, len] : ooo_) {
    if (len == 0) continue;
    // A range's length travels as 32 bits: a longer run continues in the next range.
    constexpr uint64_t kMaxLen = UINT32_MAX;
    if (!v.empty() && v.back().pos + v.back().length == pos && v.back().length + len <= kMaxLen) {
      v.back().length += static_cast<uint32_t>(len);
      continue;
    }
    if (v.size() == max) break;
    v.push_back(protocol::StreamRange{pos, static_cast<uint32_t>(std::min(len, kMaxLen))});
  }
  return v;
}

RecvQueue::Pushed RecvQueue::push(const PackageStreamCtx& ctx, const protocol::SessionData& pkg) {
  return push(ctx.name(), pkg.stream_pos, std::span<const uint8_t>(pkg.payload.data), (pkg.flags & protocol::SessionData::kFin) != 0);
}

RecvQueue::Pushed RecvQueue::push(const std::string& name, uint64_t pos, std::span<const uint8_t> payload, bool fin) {
  const uint64_t n = payload.size();
  const uint64_t ce = contiguous_end();
  const uint64_t hw = high_window();
  // A payload whose end does not fit in 64 bits lies beyond every window.
  if (pos > UINT64_MAX - n) {
    QLOG_TRACE("{} recv queue ignore session data for upper than high wnd {}", name, hw);
    return {};
  }
  uint64_t end = pos + n;

  if (fin) {
    // The FIN fixes where the stream ends: that end must lie within the window, must not
    // fall behind bytes already in order, and must match a FIN seen before.
    if (end > hw && (fin_end_ || !grow_to(name, end))) {
      QLOG_TRACE("{} recv queue ignore fin for upper than high wnd {}", name, hw);
      return {};
    }
    if (end < ce) {
      QLOG_DEBUG("{} recv queue ignore fin at {} below received end {}", name, end, ce);
      return {};
    }
    if (fin_end_ && *fin_end_ != end) {
      QLOG_DEBUG("{} recv queue ignore fin at {} for former fin at {}", name, end, *fin_end_);
      return {};
    }
    if (!fin_end_) {
      fin_end_ = end;
      cut_from(end);
    }
  } else {
    if (n == 0) {
      QLOG_TRACE("{} recv queue ignore session data for no payload", name);
      return {};
    }
    if (end <= ce) {
      QLOG_TRACE("{} recv queue ignore session data for lower than low wnd {}", name, ce);
      return {};
    }
    if (end > hw && !grow_to(name, end)) {
      QLOG_TRACE("{} recv queue ignore session data for upper than high wnd {}", name, hw);
      return {};
    }
    // Nothing follows the peer's end of stream.
    if (fin_end_ && end > *fin_end_) {
      if (pos >= *fin_end_) {
        QLOG_DEBUG("{} recv queue ignore session data beyond fin at {}", name, *fin_end_);
        return {};
      }
      QLOG_DEBUG("{} recv queue cut session data at fin {}", name, *fin_end_);
      end = *fin_end_;
    }
  }

  // Bytes before the contiguous end are here already.
  uint64_t p = pos;
  if (p < ce) p = std::min(ce, end);
  auto bytes = payload.subspan(static_cast<size_t>(p - pos), static_cast<size_t>(end - p));

  if (p != ce) {
    QLOG_TRACE("{} recv queue add session data to recved block", name);
    insert_out_of_order(name, ce, p, bytes);
    return {};
  }

  store(ce, ce, bytes);
  take_contiguous(name, ce, end);
  const uint64_t now_end = contiguous_end();
  QLOG_TRACE("{} recv queue append session data to stream buffer to {}", name, now_end);
  const bool reached = fin_end_ && *fin_end_ == now_end;
  if (reached) {
    // Queued bytes lie at or beyond the end of stream: none can remain.
    cut_from(now_end);
  }
  return {now_end - ce, reached};
}

bool RecvQueue::grow_to(const std::string& name, uint64_t end) {
  const uint64_t need = end - base_;
  if (need > max_capacity_ || readable() > capacity_ / 2) return false;
  // Only what the user has read makes room for more.
  const uint64_t earned = base_ > UINT64_MAX - initial_capacity_ ? UINT64_MAX : initial_capacity_ + base_;
  const uint64_t limit = std::min(max_capacity_, earned);
  if (limit <= capacity_) return false;
  uint64_t grown = capacity_;
  while (grown < need) grown = grown > max_capacity_ / 2 ? max_capacity_ : std::max<uint64_t>(2 * grown, 1);
  grown = std::min(grown, limit);
  if (budget_.budget) {
    const uint64_t got = budget_.budget->take(grown - capacity_);
    if (got == 0) {
      QLOG_DEBUG("{} recv queue stays at {}: the remote's receive budget is spent", name, capacity_);
      return false;
    }
    budget_.held += got;
    grown = capacity_ + got;
  }
  QLOG_DEBUG("{} recv queue grows from {} to {}", name, capacity_, grown);
  // The in-order bytes and the out-of-order segments move into a ring of the new size,
  // each at the same distance from base.
  const uint64_t ce = contiguous_end();
  std::vector<uint8_t> held(static_cast<size_t>(readable()));
  reader_.read_some(held);
  std::vector<std::vector<uint8_t>> waiting;
  waiting.reserve(ooo_.size());
  for (const auto& [pos, len] : ooo_) {
    auto& bytes = waiting.emplace_back(static_cast<size_t>(len));
    if (!writer_.peek_ahead(static_cast<size_t>(pos - ce), bytes)) quil_base::panic("recv queue ring overflow");
  }
  auto [w, r] = types::ByteRing::make(package_recv_queue::ring_size(grown));
  writer_ = std::move(w);
  reader_ = std::move(r);
  if (!writer_.try_write(held)) quil_base::panic("recv queue ring overflow");
  size_t i = 0;
  for (const auto& [pos, len] : ooo_) store(ce, pos, waiting[i++]);
  capacity_ = grown;
  max_segments_ = static_cast<size_t>(std::max<uint64_t>(kMinSegmentCap, capacity_ / kBytesPerSegment));
  return need <= capacity_;
}

void RecvQueue::store(uint64_t ce, uint64_t pos, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // The window rule keeps every accepted byte below base + capacity, which the ring holds
  // from base on.
  if (!writer_.write_ahead(static_cast<size_t>(pos - ce), bytes))
    quil_base::panic("recv queue ring overflow");
}

void RecvQueue::insert_out_of_order(const std::string& name, uint64_t ce, uint64_t pos,
                                    std::span<const uint8_t> bytes) {
  uint64_t p = pos;
  const uint64_t end = pos + bytes.size();
  // The first segment that could overlap [p, end): the one starting at or before p.
  auto it = ooo_.upper_bound(p);
  if (it != ooo_.begin()) {
    auto prev = std::prev(it);
    const uint64_t prev_end = prev->first + prev->second;
    if (prev_end > p) p = std::min(prev_end, end);
  }
  while (p < end) {
    // Fill the gap up to the next queued segment (or to the end).
    const uint64_t gap_end = (it == ooo_.end()) ? end : std::min(end, it->first);
    if (gap_end > p) {
      const auto piece = bytes.subspan(static_cast<size_t>(p - pos), static_cast<size_t>(gap_end - p));
      auto prev = it == ooo_.begin() ? ooo_.end() : std::prev(it);
      if (prev != ooo_.end() && prev->first + prev->second == p) {
        // Continues the segment before it: grow that one, so segments that arrive in
        // order behind a gap stay one segment however small they are.
        prev->second += piece.size();
      } else if (ooo_.size() >= max_segments_) {
        // Scattered small pieces would cost far more in bookkeeping than in bytes:
        // past the cap they are dropped, and the peer's resend brings them again.
        QLOG_DEBUG("{} recv queue drop session data for too many recved blocks {}", name, ooo_.size());
        return;
      } else {
        ooo_.emplace_hint(it, p, piece.size());
      }
      store(ce, p, piece);
      ooo_bytes_ += piece.size();
      p = gap_end;
    }
    if (it == ooo_.end() || p >= end) break;
    // Skip over the queued segment.
    p = std::min(end, it->first + it->second);
    ++it;
  }
}

void RecvQueue::take_contiguous(const std::string& name, uint64_t ce, uint64_t end) {
  // Every byte from the contiguous end up to `end` is stored; so is every queued segment
  // that starts at or before the end reached so far (the bytes it shares with what came
  // in order were stored again by that, the later copy over the earlier one).
  bool moved = false;
  while (!ooo_.empty()) {
    auto it = ooo_.begin();
    if (it->first > end) break;
    const uint64_t seg_end = it->first + it->second;
    if (seg_end > end) {
      end = seg_end;
      moved = true;
    }
    ooo_bytes_ -= it->second;
    ooo_.erase(it);
  }
  if (end > ce && !writer_.commit(static_cast<size_t>(end - ce))) quil_base::panic("recv queue ring overflow");
  if (moved) QLOG_TRACE("{} recv queue extend recved block to stream buffer to {}", name, contiguous_end());
}

void RecvQueue::cut_from(uint64_t end) {
  auto it = ooo_.lower_bound(end);
  if (it != ooo_.begin()) {
    auto prev = std::prev(it);
    const uint64_t prev_end = prev->first + prev->second;
    if (prev_end > end) {
      const uint64_t keep = end - prev->first;
      ooo_bytes_ -= prev->second - keep;
      prev->second = keep;
    }
  }
  while (it != ooo_.end()) {
    ooo_bytes_ -= it->second;
    it = ooo_.erase(it);
  }
}

size_t RecvQueue::read(std::span<uint8_t> out) {
  const size_t n = reader_.read_some(out);
  base_ += n;
  return n;
}

}  // namespace quil_zav::stream::package
