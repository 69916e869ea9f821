#pragma once
// `RecvQueue`: the receive window of a package stream. Payloads are placed by their
// stream position: bytes that continue the in-order data go into a fixed-size byte ring,
// bytes further ahead wait in a sorted list of out-of-order segments until the gap before
// them is filled. The queue also tracks where the peer's byte stream ends (its FIN).
//
// Window: every byte kept lies below the high window (base + capacity), so the ring and
// the out-of-order segments together never hold more than `capacity` bytes past `base`:
// bytes held out of order count against the window as in-order bytes do.
// Overlapping payloads are trimmed: a byte position is stored at most once, the first
// copy wins, and a segment that reaches past the contiguous end contributes its new
// bytes. Once a FIN has fixed the end, no byte at or beyond it is kept, and a FIN that
// names another end is dropped. Out-of-order pieces that continue a waiting segment join
// it, and the number of waiting segments is capped (`max_segments`), so scattered tiny
// payloads cannot make the bookkeeping outgrow the window.
//
// Not thread-safe: its owner (the package reader) calls it under its own mutex.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quil_zav/protocol/package.h"
#include "quil_zav/types/byte_ring.h"

namespace quil_zav::stream::package {

class PackageStreamCtx;

// What the receive windows of one remote's package streams may take together beyond the
// first window each starts with: a window grows only by what it takes from here, and
// gives it back when its queue goes. Shared by the queues (any thread).
class RecvBudget {
 public:
  explicit RecvBudget(uint64_t limit) : limit_(limit) {}
  // Takes up to `want` bytes; returns how many it got (0 when the budget is spent).
  uint64_t take(uint64_t want);
  void give_back(uint64_t n);
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

class RecvQueue {
 public:
  // What one push did: `count` bytes became readable (the contiguous end moved by that
  // much), and `fin_reached` is true on the push that made the peer's FIN part of the
  // contiguous data.
  struct Pushed {
    uint64_t count = 0;
    bool fin_reached = false;
    friend bool operator==(const Pushed&, const Pushed&) = default;
  };

  // A window of `capacity` bytes that may grow up to `max_capacity` (no growth when it
  // is not above `capacity`). It grows (doubling) when a payload reaches past it while at
  // most half of it waits unread in order: the peer's window is larger than ours and the
  // user keeps up, so the bytes beyond are in flight, not piling up. It grows only by
  // what the user has read: the window never exceeds `capacity` plus the bytes read so
  // far, so a peer that sends nothing the user can read (it holds back the first byte
  // and sends what follows) never grows it, and a reader that keeps up doubles it each
  // round trip, as the sender's window grows. With a `budget`, every byte of growth is
  // taken from it (and given back when the queue goes). A user that does not read keeps
  // the window where it is, and what reaches past it is dropped (the peer resends).
  explicit RecvQueue(uint64_t capacity, uint64_t max_capacity = 0, std::shared_ptr<RecvBudget> budget = nullptr);

  // Places the payload of `pkg` (stream_pos, payload, Fin flag). Log lines start with
  // `ctx.name()`.
  Pushed push(const PackageStreamCtx& ctx, const protocol::SessionData& pkg);
  // Same, from the parts of a package.
  Pushed push(const std::string& name, uint64_t pos, std::span<const uint8_t> payload, bool fin);

  // Copies up to `out.size()` in-order bytes out and advances base; returns the count.
  size_t read(std::span<uint8_t> out);

  // (contiguous end, readable).
  std::pair<uint64_t, uint64_t> stream_end() const { return {contiguous_end(), readable()}; }
  uint64_t capacity() const { return capacity_; }
  uint64_t max_capacity() const { return max_capacity_; }
  uint64_t base() const { return base_; }
  uint64_t readable() const;
  uint64_t contiguous_end() const { return base_ + readable(); }
  uint64_t high_window() const { return base_ + capacity_; }
  // The end of the peer's stream once a FIN has named it.
  std::optional<uint64_t> fin_end() const { return fin_end_; }
  bool fin_reached() const { return fin_end_ && *fin_end_ == contiguous_end(); }

  // Out-of-order segments as (position, length), ascending, and their byte total.
  std::vector<std::pair<uint64_t, uint64_t>> out_of_order() const;
  uint64_t out_of_order_bytes() const { return ooo_bytes_; }
  // The selective acknowledgement of what waits out of order: the lowest `max` runs of
  // adjacent segments as (position, length), ascending. Lowest first, so that a sender
  // knows exactly what arrived up to the end of the last range given; nothing is
  // reported above it. Empty when nothing waits.
  std::vector<protocol::StreamRange> sack(size_t max) const;
  // How many out-of-order segments may wait at once: one per 256 bytes of capacity, at
  // least 64 (4096 for the default 1 MiB, five times what full segments can need).
  size_t max_segments() const { return max_segments_; }
  static constexpr uint64_t kBytesPerSegment = 256;
  static constexpr uint64_t kMinSegmentCap = 64;

 private:
  // Stores bytes at stream position `pos` (at or past the contiguous end `ce`) in the
  // ring, where they will be read; they always fit (see the window rule).
  void store(uint64_t ce, uint64_t pos, std::span<const uint8_t> bytes);
  // Stores the parts of [pos, pos + bytes.size()) that no queued segment holds yet.
  // A piece that continues a queued segment extends it; at most `max_segments()`
  // segments are kept.
  // `ce` is the contiguous end.
  void insert_out_of_order(const std::string& name, uint64_t ce, uint64_t pos, std::span<const uint8_t> bytes);
  // Makes readable the bytes stored from the contiguous end `ce` up to `end` and the
  // queued segments that then touch the end reached.
  void take_contiguous(const std::string& name, uint64_t ce, uint64_t end);
  // Drops every queued byte at or beyond `end`.
  void cut_from(uint64_t end);
  // Grows the window towards reaching `end`, as far as the growth rule allows; true
  // when `end` now lies within it.
  bool grow_to(const std::string& name, uint64_t end);

  // The growth taken from the budget, given back when the queue goes.
  struct BudgetHold {
    std::shared_ptr<RecvBudget> budget;
    uint64_t held = 0;
    BudgetHold() = default;
    explicit BudgetHold(std::shared_ptr<RecvBudget> b) : budget(std::move(b)) {}
    BudgetHold(BudgetHold&& o) noexcept : budget(std::move(o.budget)), held(std::exchange(o.held, 0)) {}
    BudgetHold& operator=(BudgetHold&& o) noexcept {
      if (this != &o) {
        release();
        budget = std::move(o.budget);
        held = std::exchange(o.held, 0);
      }
      return *this;
    }
    ~BudgetHold() { release(); }
    void release() {
      if (budget && held > 0) budget->give_back(held);
      held = 0;
    }
  };

  uint64_t initial_capacity_;
  uint64_t capacity_;
  uint64_t max_capacity_;
  size_t max_segments_;
  uint64_t base_ = 0;
  // Out-of-order segments, position -> length; they never overlap and all start past
  // the contiguous end. Their bytes wait in the ring where they will be read (stored
  // ahead of its written end), so they are copied once, as in-order bytes are.
  std::map<uint64_t, uint64_t> ooo_;
  uint64_t ooo_bytes_ = 0;
  std::optional<uint64_t> fin_end_;
  types::ByteRing::Writer writer_;
  types::ByteRing::Reader reader_;
  BudgetHold budget_;
};

}  // namespace quil_zav::stream::package
