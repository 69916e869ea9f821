// The SPSC byte ring: all-or-nothing writes, wrap-around, full and empty edges, and one
// producer thread against one consumer thread keeping every byte in order.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "quil_zav/types/byte_ring.h"

namespace byte_ring_test {

namespace {
using quil_zav::types::ByteRing;
using Bytes = std::vector<uint8_t>;

Bytes seq(size_t n, uint8_t start) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

TEST(ByteRing, WritesAreAllOrNothingAndWrapAround) {
  auto [w, r] = ByteRing::make(10);
  EXPECT_EQ(w.capacity(), 10u);
  EXPECT_TRUE(r.is_empty());
  ASSERT_TRUE(w.try_write(seq(7, 0)));
  EXPECT_EQ(w.free_space(), 3u);
  // 4 bytes do not fit in 3: nothing is written.
  EXPECT_FALSE(w.try_write(seq(4, 100)));
  EXPECT_EQ(r.readable(), 7u);

  Bytes out(5);
  ASSERT_TRUE(r.try_read_exact(out));
  EXPECT_EQ(out, seq(5, 0));
  // The next write crosses the end of the storage.
  ASSERT_TRUE(w.try_write(seq(8, 50)));
  EXPECT_TRUE(w.is_full());
  EXPECT_FALSE(w.try_write(seq(1, 0)));

  Bytes all(10);
  Bytes eleven(11);
  EXPECT_FALSE(r.try_read_exact(eleven));  // more than held: nothing taken
  ASSERT_TRUE(r.try_read_exact(all));
  Bytes want{5, 6, 50, 51, 52, 53, 54, 55, 56, 57};
  EXPECT_EQ(all, want);
  EXPECT_TRUE(r.is_empty());
  EXPECT_EQ(w.free_space(), 10u);
}

TEST(ByteRing, ReadSomeTakesWhatIsThere) {
  auto [w, r] = ByteRing::make(4);
  ASSERT_TRUE(w.try_write(seq(3, 1)));
  Bytes out(8, 0);
  EXPECT_EQ(r.read_some(out), 3u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), seq(3, 1));
  EXPECT_EQ(r.read_some(out), 0u);
  // Empty ends answer as an empty ring.
  ByteRing::Writer none;
  EXPECT_FALSE(none.try_write(seq(1, 0)));
  EXPECT_EQ(none.free_space(), 0u);
}

// Bytes stored ahead of the written end stay unreadable until committed, then read as
// if written in order: also across the end of the storage, and with the gap in front
// of them filled by a plain write. Nothing is stored or published past the free space.
TEST(ByteRing, BytesStoredAheadReadInOrderOnceCommitted) {
  auto [w, r] = ByteRing::make(10);
  ASSERT_TRUE(w.try_write(seq(6, 0)));
  Bytes first(6);
  ASSERT_TRUE(r.try_read_exact(first));
  // Written end at 6: bytes for 8..11 go ahead, across the storage's end (10).
  ASSERT_TRUE(w.write_ahead(2, seq(4, 80)));
  EXPECT_EQ(r.readable(), 0u);
  EXPECT_EQ(w.free_space(), 10u);
  Bytes peek(4);
  ASSERT_TRUE(w.peek_ahead(2, peek));
  EXPECT_EQ(peek, seq(4, 80));
  // Past the free space: refused, nothing stored or copied.
  EXPECT_FALSE(w.write_ahead(7, seq(4, 0)));
  EXPECT_FALSE(w.write_ahead(11, {}));
  Bytes too_far(4, 0xee);
  EXPECT_FALSE(w.peek_ahead(8, too_far));
  EXPECT_EQ(too_far, Bytes(4, 0xee));
  // The gap: stored ahead at 0, then all six published at once.
  ASSERT_TRUE(w.write_ahead(0, seq(2, 70)));
  ASSERT_TRUE(w.commit(6));
  EXPECT_EQ(w.free_space(), 4u);
  EXPECT_FALSE(w.commit(5));
  EXPECT_EQ(r.readable(), 6u);
  Bytes out(6);
  ASSERT_TRUE(r.try_read_exact(out));
  EXPECT_EQ(out, (Bytes{70, 71, 80, 81, 82, 83}));
  // A plain write goes on from the committed end.
  ASSERT_TRUE(w.try_write(seq(3, 9)));
  Bytes tail(3);
  ASSERT_TRUE(r.try_read_exact(tail));
  EXPECT_EQ(tail, seq(3, 9));
}

TEST(ByteRing, BlocksSurviveOneProducerAndOneConsumerThread) {
  constexpr size_t kBlock = 1472;
  constexpr size_t kBlocks = 3000;
  auto [w, r] = ByteRing::make(kBlock * 7);
  std::thread producer([w = std::move(w)]() mutable {
    Bytes block(kBlock);
    for (size_t i = 0; i < kBlocks; ++i) {
      for (size_t j = 0; j < kBlock; ++j) block[j] = static_cast<uint8_t>(i * 31 + j);
      while (!w.try_write(block)) std::this_thread::yield();
    }
  });
  Bytes got(kBlock);
  size_t bad = 0;
  for (size_t i = 0; i < kBlocks; ++i) {
    while (!r.try_read_exact(got)) std::this_thread::yield();
    for (size_t j = 0; j < kBlock; ++j)
      if (got[j] != static_cast<uint8_t>(i * 31 + j)) ++bad;
  }
  producer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_TRUE(r.is_empty());
}

}  // namespace

}  // namespace byte_ring_test
