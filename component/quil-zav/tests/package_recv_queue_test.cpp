// The receive window of a package stream: payloads placed by position, out-of-order
// segments waiting for their gap, trimming of overlaps, the window bounds, and where a
// FIN may end the stream. Every byte's value is a function of its stream position, so a
// byte placed at the wrong position or delivered twice shows in the bytes read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quil_zav/stream/package/recv_queue.h"

namespace package_recv_queue_test {

namespace {
using quil_zav::stream::package::RecvQueue;
using Bytes = std::vector<uint8_t>;
using Segs = std::vector<std::pair<uint64_t, uint64_t>>;

const std::string kName = "RecvQueueTest";

uint8_t byte_at(uint64_t pos) { return static_cast<uint8_t>((pos * 131 + 7) % 251); }
Bytes pattern(uint64_t pos, uint64_t len) {
  Bytes b(len);
  for (uint64_t i = 0; i < len; ++i) b[i] = byte_at(pos + i);
  return b;
}

struct Push {
  uint64_t pos;
  uint64_t len;
  bool fin = false;
  RecvQueue::Pushed want{};
};

struct QueueCase {
  const char* name;
  uint64_t capacity;
  std::vector<Push> pushes;
  uint64_t want_end;
  Segs want_segments;
  std::optional<uint64_t> want_fin{};
};

class RecvQueuePlacement : public ::testing::TestWithParam<QueueCase> {};

TEST_P(RecvQueuePlacement, PlacesTrimsAndEnds) {
  const auto& c = GetParam();
  RecvQueue q(c.capacity);
  for (size_t i = 0; i < c.pushes.size(); ++i) {
    const auto& p = c.pushes[i];
    const auto got = q.push(kName, p.pos, pattern(p.pos, p.len), p.fin);
    EXPECT_EQ(got.count, p.want.count) << "push " << i;
    EXPECT_EQ(got.fin_reached, p.want.fin_reached) << "push " << i;
    EXPECT_LE(q.out_of_order_bytes(), q.capacity() - q.readable()) << "push " << i;
  }
  EXPECT_EQ(q.contiguous_end(), c.want_end);
  EXPECT_EQ(q.out_of_order(), c.want_segments);
  uint64_t total = 0;
  for (auto [pos, len] : q.out_of_order()) total += len;
  EXPECT_EQ(q.out_of_order_bytes(), total);
  EXPECT_EQ(q.fin_end(), c.want_fin);
  // What became contiguous reads back byte for byte, once.
  Bytes out(c.want_end + 10);
  const size_t n = q.read(out);
  ASSERT_EQ(n, c.want_end);
  out.resize(n);
  EXPECT_EQ(out, pattern(0, n));
  EXPECT_EQ(q.base(), c.want_end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecvQueuePlacement,
    ::testing::Values(
        QueueCase{"in_order", 4096, {{0, 100, false, {100, false}}, {100, 1292, false, {1292, false}}}, 1392, {}},
        // 3, 2, 1: the first two wait; the last makes all three readable with one count.
        QueueCase{"reverse_order",
                  4096,
                  {{200, 100, false, {0, false}}, {100, 100, false, {0, false}}, {0, 100, false, {300, false}}},
                  300,
                  {}},
        QueueCase{"reverse_order_waiting", 4096, {{200, 100}, {100, 100}}, 0, {{100, 100}, {200, 100}}},
        QueueCase{"old_and_empty_ignored",
                  4096,
                  {{0, 100, false, {100, false}}, {0, 100}, {50, 50}, {100, 0}, {20, 0}},
                  100,
                  {}},
        QueueCase{"beyond_high_window", 100, {{0, 50, false, {50, false}}, {60, 41}, {50, 51}}, 50, {}},
        QueueCase{"fills_window_exactly", 100, {{50, 50}, {0, 50, false, {100, false}}}, 100, {}},
        // A resend that starts in old data and reaches past the end gives its new bytes.
        QueueCase{"head_overlap_trimmed", 4096, {{0, 100, false, {100, false}}, {50, 100, false, {50, false}}}, 150, {}},
        QueueCase{"head_overlap_joins_queued",
                  4096,
                  {{0, 100, false, {100, false}}, {200, 50}, {50, 150, false, {150, false}}},
                  250,
                  {}},
        // Overlapping out-of-order payloads are cut against their neighbours.
        QueueCase{"out_of_order_overlaps_cut",
                  4096,
                  {{200, 100}, {150, 200}, {400, 10}, {180, 230}},
                  0,
                  {{150, 50}, {200, 200}, {400, 10}}},
        QueueCase{"out_of_order_overlaps_fill",
                  4096,
                  {{200, 100}, {150, 200}, {400, 10}, {180, 230}, {0, 160, false, {410, false}}},
                  410,
                  {}},
        // Pieces that continue a waiting segment join it; a piece in front of one stays apart.
        QueueCase{"out_of_order_run_joins",
                  4096,
                  {{100, 10}, {110, 10}, {120, 5}, {90, 10}, {60, 10}, {70, 20}},
                  0,
                  {{60, 30}, {90, 10}, {100, 25}}},
        QueueCase{"same_segment_twice", 4096, {{100, 50}, {100, 50}, {110, 20}}, 0, {{100, 50}}},
        QueueCase{"in_order_fin", 4096, {{0, 100, false, {100, false}}, {100, 10, true, {10, true}}}, 110, {}, 110},
        QueueCase{"empty_fin_in_order", 4096, {{0, 100, false, {100, false}}, {100, 0, true, {0, true}}}, 100, {}, 100},
        // An in-order FIN ends the stream: out-of-order bytes queued past it go.
        QueueCase{"in_order_fin_drops_queued",
                  4096,
                  {{200, 100}, {120, 20}, {0, 100, true, {100, true}}},
                  100,
                  {},
                  100},
        QueueCase{"fin_covering_queued",
                  4096,
                  {{50, 20}, {0, 100, true, {100, true}}},
                  100,
                  {},
                  100},
        // An out-of-order FIN fixes the end: queued bytes past it are cut, later data past
        // it is cut or dropped, and the gap filling reaches the FIN.
        QueueCase{"queued_fin_cuts",
                  4096,
                  {{100, 100}, {300, 10}, {50, 100, true}, {140, 100}, {160, 5}, {0, 50, false, {150, true}}},
                  150,
                  {},
                  150},
        QueueCase{"queued_fin_waits", 4096, {{100, 100}, {50, 100, true}}, 0, {{50, 50}, {100, 50}}, 150},
        QueueCase{"second_fin_other_end_dropped",
                  4096,
                  {{0, 10, false, {10, false}}, {20, 10, true}, {20, 20, true}, {10, 5, true}, {10, 20, false, {20, true}}},
                  30,
                  {},
                  30},
        QueueCase{"same_fin_again", 4096, {{20, 10, true}, {20, 10, true}, {0, 20, false, {30, true}}}, 30, {}, 30},
        QueueCase{"fin_beyond_high_window", 100, {{0, 10, false, {10, false}}, {90, 11, true}, {101, 0, true}}, 10, {}},
        QueueCase{"fin_at_high_window", 100, {{0, 10, false, {10, false}}, {90, 10, true}}, 10, {{90, 10}}, 100},
        QueueCase{"fin_below_received_end", 4096, {{0, 100, false, {100, false}}, {40, 10, true}, {99, 0, true}}, 100, {}},
        QueueCase{"old_fin_resend_new_bytes", 4096, {{0, 100, false, {100, false}}, {90, 20, true, {10, true}}}, 110, {}, 110},
        QueueCase{"position_overflow", 4096, {{UINT64_MAX - 5, 10}, {UINT64_MAX - 5, 10, true}}, 0, {}},
        QueueCase{"zero_capacity", 0, {{0, 1}, {0, 0, true, {0, true}}}, 0, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading frees the window: the high window moves with base, the ring wraps, and the
// out-of-order bytes stay within what is free.
TEST(RecvQueue, WindowMovesWithReadsAcrossTheRingEnd) {
  RecvQueue q(100);
  EXPECT_EQ(q.push(kName, 0, pattern(0, 80), false).count, 80u);
  EXPECT_EQ(q.push(kName, 100, pattern(100, 10), false).count, 0u);  // beyond base + 100
  Bytes out(60);
  ASSERT_EQ(q.read(out), 60u);
  EXPECT_EQ(out, pattern(0, 60));
  EXPECT_EQ(q.high_window(), 160u);
  // Now [100, 160) fits; it waits for [80, 100), and the ring holds 20 + 60 = 80 at most.
  EXPECT_EQ(q.push(kName, 100, pattern(100, 60), false).count, 0u);
  EXPECT_EQ(q.out_of_order_bytes(), 60u);
  EXPECT_LE(q.out_of_order_bytes(), q.capacity() - q.readable());
  EXPECT_EQ(q.push(kName, 80, pattern(80, 20), false).count, 80u);
  EXPECT_EQ(q.readable(), 100u);
  EXPECT_EQ(q.stream_end(), (std::pair<uint64_t, uint64_t>{160, 100}));
  Bytes rest(200);
  ASSERT_EQ(q.read(rest), 100u);
  rest.resize(100);
  EXPECT_EQ(rest, pattern(60, 100));
  // Several more laps around the ring.
  uint64_t pos = 160;
  for (int lap = 0; lap < 7; ++lap) {
    ASSERT_EQ(q.push(kName, pos, pattern(pos, 70), false).count, 70u);
    Bytes b(70);
    ASSERT_EQ(q.read(b), 70u);
    EXPECT_EQ(b, pattern(pos, 70));
    pos += 70;
  }
}

// Scattered tiny payloads: at most max_segments() wait at once, the rest are dropped
// without disturbing what is kept, and the stream still completes once the peer resends.
TEST(RecvQueue, ScatteredPiecesAreCappedWithoutStalling) {
  RecvQueue q(4096);
  const size_t cap = q.max_segments();
  ASSERT_EQ(cap, 64u);
  EXPECT_EQ(RecvQueue(1 << 20).max_segments(), 4096u);
  // One-byte pieces at 1, 3, 5, ...: each needs a segment of its own.
  for (uint64_t i = 0; i < cap + 20; ++i) q.push(kName, 2 * i + 1, pattern(2 * i + 1, 1), false);
  ASSERT_EQ(q.out_of_order().size(), cap);
  EXPECT_EQ(q.out_of_order_bytes(), cap);
  EXPECT_EQ(q.out_of_order().back(), (std::pair<uint64_t, uint64_t>{2 * cap - 1, 1}));
  // A piece that extends a kept segment is still taken at the cap.
  q.push(kName, 2 * cap - 1, pattern(2 * cap - 1, 5), false);
  EXPECT_EQ(q.out_of_order().back(), (std::pair<uint64_t, uint64_t>{2 * cap - 1, 5}));
  // The peer resends everything in order, in 7-byte pieces.
  const uint64_t total = 2 * (cap + 20);
  for (uint64_t pos = 0; pos < total; pos += 7) q.push(kName, pos, pattern(pos, std::min<uint64_t>(7, total - pos)), false);
  EXPECT_EQ(q.contiguous_end(), total);
  EXPECT_TRUE(q.out_of_order().empty());
  Bytes out(total);
  ASSERT_EQ(q.read(out), total);
  EXPECT_EQ(out, pattern(0, total));
}

// The window grows towards its cap when the peer's window reaches past it while the
// user keeps up (at most half of it unread), but only by what the user has read: never
// beyond its first size plus the bytes read. The bytes survive the move into the larger
// ring, wherever they sat in the old one. A peer whose bytes the user cannot read (the
// first byte held back), a user that does not read, a payload past the cap, or a cap at
// the capacity keeps the window and drops what lies beyond.
TEST(RecvQueue, WindowGrowsByWhatTheUserHasRead) {
  struct Case {
    const char* name;
    uint64_t capacity, max;
    uint64_t read;    // in-order bytes read first, in 1000-byte pieces (the ring wraps)
    uint64_t unread;  // in-order bytes then left unread
    uint64_t pos, len;
    uint64_t want_capacity;
    bool want_placed;
  };
  const Case cases[] = {
      {"in order past the window, held bytes wrapping", 4096, 65536, 3000, 1500, 4500, 3200, 4096 + 3000, true},
      {"far ahead, earned by reading", 4096, 65536, 12000, 0, 24000, 1000, 4096 + 12000, true},
      {"read too little for all of it: grows by what was read", 4096, 65536, 3000, 0, 3000 + 8000, 2000, 4096 + 3000,
       false},
      {"nothing read: the first byte held back, the rest sent", 4096, 65536, 0, 0, 1, 8000, 4096, false},
      {"up to the cap exactly", 4096, 10000, 8000, 0, 8000 + 8000, 2000, 10000, true},
      {"past the cap", 4096, 10000, 3000, 0, 3000 + 9000, 2000, 4096, false},
      {"user behind: more than half unread", 4096, 65536, 3000, 2500, 5500, 2000, 4096, false},
      {"no cap above the capacity", 4096, 4096, 3000, 0, 3000 + 4000, 1000, 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecvQueue q(c.capacity, c.max);
    Bytes sink(1000);
    for (uint64_t pos = 0; pos < c.read; pos += 1000) {
      const uint64_t n = std::min<uint64_t>(1000, c.read - pos);
      ASSERT_EQ(q.push(kName, pos, pattern(pos, n), false).count, n);
      ASSERT_EQ(q.read(std::span(sink).first(n)), n);
    }
    ASSERT_EQ(q.capacity(), c.capacity) << "in-order bytes within the window grow nothing";
    const uint64_t from = c.read;
    if (c.unread > 0) {
      ASSERT_EQ(q.push(kName, from, pattern(from, c.unread), false).count, c.unread);
    }
    const auto got = q.push(kName, c.pos, pattern(c.pos, c.len), false);
    EXPECT_EQ(q.capacity(), c.want_capacity);
    EXPECT_EQ(got.count > 0 || !q.out_of_order().empty(), c.want_placed);
    EXPECT_LE(q.readable() + q.out_of_order_bytes(), q.capacity());
    // Fill whatever gap is left and read everything back: no byte lost or misplaced.
    const uint64_t end = c.want_placed ? c.pos + c.len : from + c.unread;
    if (c.want_placed && c.pos > from + c.unread) {
      (void)q.push(kName, from + c.unread, pattern(from + c.unread, c.pos - from - c.unread), false);
    }
    EXPECT_EQ(q.contiguous_end(), end);
    Bytes back(static_cast<size_t>(end - from));
    EXPECT_EQ(q.read(back), back.size());
    EXPECT_EQ(back, pattern(from, end - from));
    EXPECT_LE(q.capacity(), std::max(c.capacity, c.max));
  }
}

// Out-of-order bytes wait in the ring itself: those already waiting when a later
// payload grows the window move into the larger ring with the in-order ones, at their
// positions, also when they sat across the old ring's end; filling the gaps then reads
// every byte back once, in order.
TEST(RecvQueue, BytesWaitingOutOfOrderSurviveTheWindowsGrowth) {
  RecvQueue q(4096, 65536);
  Bytes sink(1000);
  for (uint64_t pos = 0; pos < 3000; pos += 1000) {
    ASSERT_EQ(q.push(kName, pos, pattern(pos, 1000), false).count, 1000u);
    ASSERT_EQ(q.read(sink), 1000u);
  }
  ASSERT_EQ(q.push(kName, 3100, pattern(3100, 50), false).count, 0u);
  // 3900..4300 lies across the end of the 4096-byte ring.
  ASSERT_EQ(q.push(kName, 3900, pattern(3900, 400), false).count, 0u);
  ASSERT_EQ(q.capacity(), 4096u);
  // Beyond the window (base 3000 + 4096): the window grows, the waiting bytes move.
  ASSERT_EQ(q.push(kName, 9000, pattern(9000, 500), false).count, 0u);
  ASSERT_GT(q.capacity(), 4096u);
  EXPECT_EQ(q.out_of_order(), (Segs{{3100, 50}, {3900, 400}, {9000, 500}}));
  // The gaps, in order and out of order.
  ASSERT_EQ(q.push(kName, 4300, pattern(4300, 4700), false).count, 0u);
  ASSERT_EQ(q.push(kName, 3150, pattern(3150, 750), false).count, 0u);
  ASSERT_EQ(q.push(kName, 3000, pattern(3000, 100), false).count, 6500u);
  EXPECT_TRUE(q.out_of_order().empty());
  Bytes back(6500);
  ASSERT_EQ(q.read(back), 6500u);
  EXPECT_EQ(back, pattern(3000, 6500));
}

// Windows that share a budget grow by what it has left: the first takes what it needs,
// the second gets the rest (not all it asked for), a third nothing; what a queue took
// comes back when it goes, and the next one can grow again.
TEST(RecvQueue, WindowsOfOneRemoteGrowFromOneBudget) {
  constexpr uint64_t kCap = 4096, kMax = 65536, kBudget = 20000;
  auto budget = std::make_shared<quil_zav::stream::package::RecvBudget>(kBudget);
  // A queue whose user read 20000 bytes, then a payload that needs a window of 15000.
  auto grow = [&](RecvQueue& q) {
    Bytes sink(1000);
    for (uint64_t pos = 0; pos < 20000; pos += 1000) {
      q.push(kName, pos, pattern(pos, 1000), false);
      q.read(sink);
    }
    q.push(kName, 20000 + 14000, pattern(20000 + 14000, 1000), false);
  };
  auto first = std::make_unique<RecvQueue>(kCap, kMax, budget);
  grow(*first);
  EXPECT_EQ(first->capacity(), 4 * kCap) << "doubled twice";
  EXPECT_FALSE(first->out_of_order().empty());
  EXPECT_EQ(budget->used(), 3 * kCap);
  RecvQueue second(kCap, kMax, budget);
  grow(second);
  EXPECT_EQ(second.capacity(), kCap + (kBudget - 3 * kCap)) << "what was left";
  EXPECT_TRUE(second.out_of_order().empty()) << "the payload lay beyond what it could grow to";
  EXPECT_EQ(budget->used(), kBudget);
  RecvQueue third(kCap, kMax, budget);
  grow(third);
  EXPECT_EQ(third.capacity(), kCap);
  first.reset();
  EXPECT_EQ(budget->used(), kBudget - 3 * kCap);
  grow(third);
  EXPECT_EQ(third.capacity(), 4 * kCap);
  EXPECT_EQ(budget->used(), kBudget);
}

}  // namespace

}  // namespace package_recv_queue_test
