// Chunk caches: the index set, the piece layout, loading from the store, storing
// received pieces with the hash check, readers and waiters, and memory accounting.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <random>
#include <set>

#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/manager.h"
#include "quil_zav/ndn/chunk/manager.h"

namespace ndn_chunk_cache_test {

namespace {

using namespace quil_zav::ndn::chunk;
using namespace quil_zav::ndn::chunk::cache;
using quil_base::ErrorCode;
using Bytes = std::vector<uint8_t>;

// The standard fixes the sequence of mt19937, so equal n and seed give equal bytes on any
// platform, and a different seed gives another chunk of the same length, as pattern(3000) and
// pattern(3000, 8) do below.
Bytes pattern(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

ChunkId id_of(const Bytes& b) { return ChunkId::calculate(b).value(); }

PieceDesc range(uint32_t i) { return PieceDesc::range(i, static_cast<uint16_t>(kPieceSize)); }

// Returns a view into data, not a copy, so data must outlive the span. The bounds come from the
// same piece_bytes the layout test checks: for 3000 bytes, piece 2 is bytes 2832 to 3000, a span
// of 168.
std::span<const uint8_t> piece_of(const Bytes& data, uint32_t i) {
  const auto [s, e] = piece_bytes(i, kPieceSize, data.size());
  return std::span<const uint8_t>(data).subspan(s, e - s);
}

// Builds a source whose operation finishes at once with Interrupted. Passing it to a wait shows
// which side wins: a range already present must still be answered, and a missing one must return
// this error. The source makes a new operation on each call, since a coroutine can be awaited only
// once.
AbortSource canceled_now() {
  return [] { return []() -> AbortOperation { co_return quil_base::Error(ErrorCode::Interrupted, "user canceled"); }(); };
}

class ChunkCacheTest : public ::testing::Test {
 protected:
  // Runs one coroutine to its end on the test thread. io_.run() also executes whatever was queued
  // earlier, so background loads advance here too. An exception thrown in the coroutine comes out
  // of f.get().
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    io_.run();
    // run() leaves the context stopped once it is out of work; without restart() the next run() or
    // poll() would return without executing anything.
    io_.restart();
    return f.get();
  }
  void drain() {
    io_.run();
    io_.restart();
  }
  // A loaded cache of `data`, found in the store or not.
  std::shared_ptr<ChunkCache> cache_of(const Bytes& data, bool in_store) {
    const ChunkId id = id_of(data);
    // The bytes go in before the cache is created, because the load that create starts looks them
    // up in the store.
    if (in_store) mem_->add_now(id, std::make_shared<const Bytes>(data));
    auto c = ChunkCache::create(io_.get_executor(), store_, raws_, id);
    // Lets the load finish, so that callers see loaded() with a definite true or false.
    drain();
    return c;
  }
  // Reads piece by piece in index order. The 4096 byte buffer is larger than a 1416 byte piece, so
  // one read takes a piece whole. A failed read records a failure and gives an empty vector, which
  // then also differs from the expected data.
  Bytes read_all(ChunkStreamCache& s) {
    Bytes out;
    for (uint32_t i = 0; i < s.piece_count(); ++i) {
      Bytes buf(4096);
      auto n = s.sync_try_read(range(i), 0, buf);
      EXPECT_TRUE(n.has_value()) << i;
      if (!n) return {};
      out.insert(out.end(), buf.begin(), buf.begin() + *n);
    }
    return out;
  }

  asio::io_context io_;
  // Declaration order matters here: members are initialized from top to bottom, and store_ wraps
  // mem_. Tests add bytes through mem_ and the caches read them through store_.
  std::shared_ptr<MemChunkStore> mem_ = MemChunkStore::create();
  std::shared_ptr<ChunkReader> store_ = EmptyChunkWrapper::create(mem_);
  std::shared_ptr<raw_cache::RawCacheManager> raws_ = raw_cache::RawCacheManager::create({});
};

// ---- IndexRanges ----

TEST(NdnIndexRanges, PlacementCases) {
  // Each case builds a set that ends at end from pushes, then checks the single push last: its
  // result against want and the ranges left against after. The three flags of want are valid,
  // exists and finished.
  struct Case {
    const char* name;
    uint32_t end;
    std::vector<IndexRange> pushes;
    IndexRange last;
    PushIndexResult want;
    std::vector<IndexRange> after;
  };
  // In the absorbing case, pushing 2..8 touches 1..2 at index 2, swallows 4..5 and overlaps 7..9,
  // so the three become 1..9, while 12..13 lies apart and stays. It is not exists, because 3, 5
  // and 6 were new.
  const Case cases[] = {
      {"gap filled merges to one range", 3, {{0, 1}, {2, 3}}, {1, 2}, {true, false, true}, {{0, 3}}},
      {"repeat is exists", 3, {{0, 3}}, {1, 2}, {true, true, true}, {{0, 3}}},
      {"at end is not valid", 3, {{0, 1}}, {3, 4}, {false, false, false}, {{0, 1}}},
      {"empty range is not valid", 9, {}, {4, 4}, {false, false, false}, {}},
      {"ends at a start extends it", 9, {{4, 6}}, {2, 4}, {true, false, false}, {{2, 6}}},
      {"before is inserted", 9, {{4, 6}}, {0, 2}, {true, false, false}, {{0, 2}, {4, 6}}},
      {"absorbs following ranges", 20, {{1, 2}, {4, 5}, {7, 9}, {12, 13}}, {2, 8}, {true, false, false},
       {{1, 9}, {12, 13}}},
      {"clamped to the end", 5, {}, {3, 100}, {true, false, false}, {{3, 5}}},
      {"appended after all", 9, {{0, 2}}, {5, 6}, {true, false, false}, {{0, 2}, {5, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexRanges r(c.end);
    for (auto [a, b] : c.pushes) r.push(a, b);
    // Taken before the last push because test() must not change the set. In the first case push
    // reports finished, as it fills the gap, while test just before it still reports not finished.
    const bool finished_before = r.finished();
    const auto t = r.test(c.last.first, c.last.second);
    EXPECT_EQ(r.push(c.last.first, c.last.second), c.want);
    // test answers as push would, the set as it stood before.
    EXPECT_EQ(t, (PushIndexResult{c.want.valid, c.want.exists, finished_before}));
    EXPECT_EQ(r.ranges(), c.after);
  }
  IndexRanges three(3);
  three.push(0, 3);
  EXPECT_TRUE(three.test(2, 3).exists) << "last index of a present range";
  EXPECT_TRUE(IndexRanges(0).finished()) << "an empty chunk has nothing to wait for";
}

// Compares IndexRanges with a plain std::set of indices that is simple enough to trust as a model.
// The seeds are fixed, so a failure repeats, and SCOPED_TRACE names the seed that caused it.
TEST(NdnIndexRanges, MatchesSetModelOnRandomPushes) {
  for (uint32_t seed : {1u, 2u, 3u, 42u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // At least 1, so the set never starts out finished and the finished check below has a real
    // transition to observe.
    const uint32_t end = 1 + rng() % 200;
    IndexRanges r(end);
    std::set<uint32_t> model;
    for (int step = 0; step < 400; ++step) {
      // The start can lie up to four past the end and the length can be 0, so both kinds of
      // invalid push turn up along with pushes that must be clamped at the end.
      const uint32_t a = rng() % (end + 5), len = rng() % 8;
      const uint32_t b = a + len;
      // Worked out before the push, since exists describes the set as it stood before. The loop
      // stops at end because indices past it are clamped away: with end 10, a push of 8..13 exists
      // if 8 and 9 are held.
      bool all_in = len > 0 && a < end;
      for (uint32_t i = a; i < std::min(b, end); ++i) all_in &= model.contains(i);
      const auto got = r.push(a, b);
      for (uint32_t i = a; i < std::min(b, end); ++i) model.insert(i);
      ASSERT_EQ(got.valid, a < end && len > 0);
      if (got.valid) {
        ASSERT_EQ(got.exists, all_in);
      }
      // Checked for invalid pushes too: even a refused push reports whether the set is complete.
      ASSERT_EQ(got.finished, model.size() == end);
      // The ranges are exactly the model, ascending, disjoint and not touching.
      std::set<uint32_t> from_ranges;
      uint32_t prev_end = 0;
      for (size_t k = 0; k < r.ranges().size(); ++k) {
        const auto [s, e] = r.ranges()[k];
        ASSERT_LT(s, e);
        if (k) {
          // Strictly greater, not greater or equal: 0..2 followed by 2..4 would hold the right
          // indices but should have been merged to 0..4. The first range is exempt because it may
          // start at 0.
          ASSERT_GT(s, prev_end);
        }
        prev_end = e;
        for (uint32_t i = s; i < e; ++i) from_ranges.insert(i);
      }
      ASSERT_EQ(from_ranges, model);
      const uint32_t probe = rng() % (end + 1);
      ASSERT_EQ(r.contains(probe), model.contains(probe));
      // covers: every index of [ca, cb) below the end is held (empty ranges are).
      const uint32_t ca = rng() % (end + 3), cb = ca + rng() % 40;
      // Starts true, so an empty range, or one that begins at or past the end, counts as covered
      // without any index being looked up.
      bool held = true;
      for (uint32_t i = ca; i < std::min(cb, end); ++i) held &= model.contains(i);
      ASSERT_EQ(r.covers(ca, cb), held) << ca << ".." << cb;
    }
  }
}

// The count rounds up: 1416 bytes fill one piece and one more byte opens a second. 3000 bytes give
// two full pieces, 2832 bytes, and a last one of 168.
TEST(NdnPieceLayout, Cases) {
  EXPECT_EQ(piece_count(0, kPieceSize), 0u);
  EXPECT_EQ(piece_count(1416, kPieceSize), 1u);
  EXPECT_EQ(piece_count(1417, kPieceSize), 2u);
  EXPECT_EQ(piece_count(3000, kPieceSize), 3u);
  EXPECT_EQ(piece_bytes(0, kPieceSize, 3000), (std::pair<uint64_t, uint64_t>{0, 1416}));
  EXPECT_EQ(piece_bytes(1, kPieceSize, 3000), (std::pair<uint64_t, uint64_t>{1416, 2832}));
  EXPECT_EQ(piece_bytes(2, kPieceSize, 3000), (std::pair<uint64_t, uint64_t>{2832, 3000}));
  // Offsets are 64-bit: the last piece of the largest chunk ends at 4 GiB - 1.
  const uint64_t max = 0xFFFFFFFFull;
  // The last piece has index 3033168 and starts at 4294965888. A full piece from there would end
  // at 4294967304, which wraps to 8 in 32 bits, so the sum must be made in 64 bits before it is
  // cut to the chunk length.
  EXPECT_EQ(piece_bytes(piece_count(max, kPieceSize) - 1, kPieceSize, max).second, max);
}

// ---- loading ----

TEST_F(ChunkCacheTest, WholeChunkFromStoreIsReadable) {
  const Bytes data = pattern(3000);
  auto c = cache_of(data, true);
  // Compared with an explicit optional because an optional holding false would pass a bare
  // EXPECT_TRUE.
  EXPECT_EQ(c->loaded(), std::optional<bool>(true));
  EXPECT_TRUE(run(c->wait_loaded()));
  EXPECT_TRUE(c->stream()->readable());
  EXPECT_EQ(read_all(*c->stream()), data);
  Bytes buf(4096);
  // Reads are cut at the end of the piece, not at the buffer size: piece 2 has 3000 - 2832 = 168
  // bytes, and piece 1 read from offset 1000 has 1416 - 1000 = 416 left.
  EXPECT_EQ(c->stream()->sync_try_read(range(2), 0, buf).value(), 168u);
  EXPECT_EQ(c->stream()->sync_try_read(range(1), 1000, buf).value(), 416u);
  EXPECT_EQ(c->stream()->sync_try_read(range(9), 0, buf).value(), 0u) << "index out of range reads nothing";
  EXPECT_EQ(c->stream()->downloaded(), 0u) << "loaded bytes are not downloaded ones";
  // With nothing missing the answer is an empty optional, not a LostIndices with an empty list.
  EXPECT_FALSE(c->stream()->lost_indices(0, 3, 1416).has_value());
  // A stream takes its load result once. A second load is refused with an error even though the
  // buffer offered has the right size.
  auto again = c->stream()->load(true, raws_->alloc(3000).value());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(again.error().msg(), "loaded");
}

TEST_F(ChunkCacheTest, ByteRangeExists) {
  const Bytes data = pattern(3000);
  auto whole = cache_of(data, true);
  auto missing = cache_of(pattern(3000, 8), false);
  struct Case {
    uint64_t start, end;
    std::optional<ByteRange> loaded, absent;
  };
  // Both ends are clamped to the chunk length, and a reversed range becomes empty at its start, so
  // 2000..1000 gives 2000..2000. An empty range exists even in a cache that holds nothing, which
  // is why some cases expect a value in both columns.
  const Case cases[] = {
      {5000, 6000, ByteRange{3000, 3000}, ByteRange{3000, 3000}},
      {3000, 3000, ByteRange{3000, 3000}, ByteRange{3000, 3000}},
      {0, 0, ByteRange{0, 0}, ByteRange{0, 0}},
      {100, 5000, ByteRange{100, 3000}, std::nullopt},
      {0, 1416, ByteRange{0, 1416}, std::nullopt},
      {2000, 1000, ByteRange{2000, 2000}, ByteRange{2000, 2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    EXPECT_EQ(whole->exists(c.start, c.end), c.loaded);
    EXPECT_EQ(missing->exists(c.start, c.end), c.absent);
    if (c.loaded) {
      // The abort operation is ready from the start, so getting the range back shows that
      // wait_exists answers from present data ahead of the abort.
      EXPECT_EQ(run(whole->wait_exists(c.start, c.end, canceled_now())).value(), *c.loaded);
    }
  }
}

// The bytes are not added to the memory store, yet the cache loads, because store_ answers for the
// empty chunk itself. With a piece count of 0, even index 0 is out of range.
TEST_F(ChunkCacheTest, EmptyChunkExistsInEveryStore) {
  auto c = cache_of({}, false);
  EXPECT_EQ(c->loaded(), std::optional<bool>(true));
  EXPECT_EQ(c->stream()->piece_count(), 0u);
  EXPECT_EQ(c->exists(0, 0), (std::optional<ByteRange>{ByteRange{0, 0}}));
  EXPECT_EQ(c->stream()->exists(0).error().code(), ErrorCode::OutOfLimit);
}

TEST_F(ChunkCacheTest, MemChunkStoreGetAndReplace) {
  const Bytes a = pattern(10), b = pattern(10, 9);
  const ChunkId id = id_of(a);
  auto missing = run(mem_->get(id));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg(), "chunk not exists");
  EXPECT_FALSE(run(mem_->exists(id)));
  EXPECT_TRUE(run(store_->exists(ChunkId::calculate({}).value())));
  run(mem_->add(id, std::make_shared<const Bytes>(a)));
  auto first = run(mem_->get(id)).value();
  // Stores b under the id of a, so the two readers, one made before the replacement and one after,
  // can be told apart by their bytes.
  run(mem_->add(id, std::make_shared<const Bytes>(b)));
  auto second = run(mem_->get(id)).value();
  Bytes x(10), y(10);
  EXPECT_EQ(run(first->read(x)).value(), 10u);
  EXPECT_EQ(run(second->read(y)).value(), 10u);
  EXPECT_EQ(x, a) << "a reader keeps the bytes it was made on";
  EXPECT_EQ(y, b);
}

// ---- received pieces ----

TEST_F(ChunkCacheTest, PiecesAssembleAndVerify) {
  const Bytes data = pattern(3000);
  auto c = cache_of(data, false);
  auto s = c->stream();
  EXPECT_EQ(c->loaded(), std::optional<bool>(false));
  EXPECT_FALSE(s->exists(0).value());
  EXPECT_EQ(s->lost_indices(0, 3, 1416), (std::optional<LostIndices>{LostIndices{std::nullopt, {{0, 3}}}}))
      << "nothing present: the whole range, no maximum";

  // A waiter on piece 1, started before any piece arrives.
  auto waited = asio::co_spawn(io_, c->wait_exists(1416, 2000, [this] {
    // io is a parameter and not a capture because a coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object. That object is a temporary, gone by the
    // time the timer would resume the coroutine.
    return [](asio::io_context& io) -> AbortOperation {
      asio::steady_timer t(io, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      co_return quil_base::Error(ErrorCode::Timeout, "never");
    }(io_);
  }), asio::use_future);
  // poll() runs the waiter up to its first suspension and returns. run() would stay in the loop
  // for the pending one hour timer.
  io_.poll();

  // Pieces arrive as 2, 0, 0, 1, which covers out of order arrival and a repeat. The repeat is
  // valid and exists, and does not finish the set.
  EXPECT_EQ(s->push_piece_data(range(2), piece_of(data, 2)).value(), (PushIndexResult{true, false, false}));
  EXPECT_EQ(s->push_piece_data(range(0), piece_of(data, 0)).value(), (PushIndexResult{true, false, false}));
  EXPECT_EQ(s->push_piece_data(range(0), piece_of(data, 0)).value(), (PushIndexResult{true, true, false}));
  EXPECT_FALSE(s->exists(0).value()) << "received is not readable before the chunk is whole";
  Bytes buf(4096);
  EXPECT_EQ(s->sync_try_read(range(0), 0, buf).error().msg(), "not exists");
  io_.poll();
  EXPECT_NE(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // The third distinct piece completes the set, so the hash is checked within this push, and
  // finished is reported once the chunk is readable.
  EXPECT_EQ(s->push_piece_data(range(1), piece_of(data, 1)).value(), (PushIndexResult{true, false, true}));
  EXPECT_EQ(s->downloaded(), 3000u) << "the completing piece counts";
  EXPECT_TRUE(s->exists(0).value());
  // Bounded, so that the hour timer, should it still be pending, cannot hold up the test. The
  // waiter asked for 1416..2000, which lies wholly in piece 1.
  io_.run_for(std::chrono::seconds(2));
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(waited.get().value(), (ByteRange{1416, 2000}));
  EXPECT_EQ(read_all(*s), data);
  EXPECT_EQ(s->push_piece_data(range(1), piece_of(data, 1)).value(), (PushIndexResult{true, true, true}));
}

TEST_F(ChunkCacheTest, FlippedByteIsRefusedAndNothingReadable) {
  const Bytes data = pattern(3000);
  auto c = cache_of(data, false);
  auto s = c->stream();
  // A copy, so that data keeps the correct bytes for the resend at the end of the test.
  Bytes bad(piece_of(data, 1).begin(), piece_of(data, 1).end());
  bad[17] ^= 0x01;
  ASSERT_TRUE(s->push_piece_data(range(0), piece_of(data, 0)).has_value());
  // The altered piece is accepted, since the id covers the whole chunk and a single piece cannot
  // be checked by itself. The mismatch shows only at the push that completes the set, here the
  // correct piece 2, so the failing push need not be the one with the bad bytes.
  ASSERT_TRUE(s->push_piece_data(range(1), bad).has_value());
  auto last = s->push_piece_data(range(2), piece_of(data, 2));
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(last.error().msg(), "chunk hash mismatch");
  for (uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(s->exists(i).value());
  Bytes buf(4096);
  EXPECT_EQ(s->sync_try_read(range(1), 0, buf).error().code(), ErrorCode::NotFound);
  EXPECT_EQ(c->exists(0, 3000), std::nullopt);
  EXPECT_EQ(s->downloaded(), 0u);
  EXPECT_EQ(s->lost_indices(0, 3, 1416), (std::optional<LostIndices>{LostIndices{std::nullopt, {{0, 3}}}}))
      << "every piece is asked for again";
  EXPECT_EQ(run(c->wait_exists(0, 10, canceled_now())).error().msg(), "user canceled");

  // The good pieces sent again make the chunk whole and readable.
  for (uint32_t i : {2u, 1u, 0u}) ASSERT_TRUE(s->push_piece_data(range(i), piece_of(data, i)).has_value());
  EXPECT_TRUE(s->readable());
  EXPECT_EQ(read_all(*s), data);
}

TEST_F(ChunkCacheTest, MalformedRemotePiecesStoreNothing) {
  const Bytes data = pattern(3000);
  auto c = cache_of(data, false);
  auto s = c->stream();
  struct Case {
    const char* name;
    PieceDesc desc;
    size_t bytes;
  };
  // Each case breaks one rule. A piece must have exactly the length its index implies: 1416 for
  // piece 0 and 168 for piece 2, so 1415 and 167 are refused.
  const Case cases[] = {
      {"raptor desc", PieceDesc::raptor(0, 1416), 1416},
      {"other piece size", PieceDesc::range(0, 1000), 1416},
      {"zero piece size", PieceDesc::range(0, 0), 1416},
      {"index at the count", range(3), 1416},
      {"index u32 max", range(UINT32_MAX), 1416},
      {"short bytes", range(0), 1415},
      {"short last piece", range(2), 167},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes bytes(k.bytes, 0xAB);
    auto r = s->push_piece_data(k.desc, bytes);
    // A malformed piece is an ordinary result with valid false, unlike the hash mismatch, which
    // comes back as an error.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->valid);
    EXPECT_FALSE(r->exists);
  }
  EXPECT_EQ(s->downloaded(), 0u);
  EXPECT_EQ(s->lost_indices(0, 3, 1416)->lost, (std::vector<IndexRange>{{0, 3}}));
  // Filled with a value other than zero, so that the zeros expected below must come from the read.
  // The read goes to the raw cache directly, because the stream would refuse pieces it does not
  // hold.
  Bytes raw(3000, 0xEE);
  EXPECT_EQ(std::static_pointer_cast<raw_cache::RawCache>(s->raw_cache())->sync_reader().value()->read(raw).value(),
            3000u);
  EXPECT_EQ(raw, Bytes(3000, 0)) << "nothing was written";
}

TEST_F(ChunkCacheTest, LostIndicesCases) {
  const Bytes data = pattern(5 * 1416);
  auto c = cache_of(data, false);
  auto s = c->stream();
  for (uint32_t i : {0u, 1u, 3u}) ASSERT_TRUE(s->push_piece_data(range(i), piece_of(data, i)).has_value());
  struct Case {
    uint32_t start, end;
    int32_t step;
    std::optional<LostIndices> want;
  };
  // Pieces 0, 1 and 3 are held, so 2 and 4 are lost. The first field is the highest held index in
  // the range for a positive step and the lowest for a negative one: 3 and 0 over 0..5. It is
  // empty when the range holds none, as in 2..3. An end past the count is clamped, and a reversed
  // range loses nothing.
  const Case cases[] = {
      {0, 5, 1416, LostIndices{3, {{2, 3}, {4, 5}}}},
      {0, 5, -1416, LostIndices{0, {{2, 3}, {4, 5}}}},
      {2, 5, 1416, LostIndices{3, {{2, 3}, {4, 5}}}},
      {2, 3, 1416, LostIndices{std::nullopt, {{2, 3}}}},
      {0, 2, 1416, std::nullopt},
      {0, 99, 1416, LostIndices{3, {{2, 3}, {4, 5}}}},
      {4, 2, 1416, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.start) + ".." + std::to_string(k.end) + " step " + std::to_string(k.step));
    EXPECT_EQ(s->lost_indices(k.start, k.end, k.step), k.want);
  }
}

TEST_F(ChunkCacheTest, AbortedWaitLeavesItsWaiterUntilThePieceArrives) {
  const Bytes data = pattern(100);
  auto c = cache_of(data, false);
  auto s = c->stream();
  auto r = run(s->wait_exists(0, [] { return canceled_now()(); }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Interrupted);
  // The chunk has a single piece, so index 5 fails the bounds check, and that error is returned in
  // place of the ready abort.
  EXPECT_EQ(run(s->wait_exists(5, [] { return canceled_now()(); })).error().code(), ErrorCode::OutOfLimit);
  // The push must cope with the waiter that the aborted call left registered on piece 0. The 100
  // byte piece is full size here because it is the last one.
  ASSERT_TRUE(s->push_piece_data(range(0), data).value().finished);
  EXPECT_TRUE(run(s->wait_exists(0, [] { return canceled_now()(); })).has_value());
}

// ---- memory ----

TEST_F(ChunkCacheTest, MemoryReturnsWhenTheLastHolderGoes) {
  const Bytes data = pattern(3000);
  auto c = cache_of(data, true);
  EXPECT_EQ(raws_->used_mem(), 3000u);
  auto stream = c->stream();
  auto raw = stream->raw_cache();
  auto reader = raw->sync_reader().value();
  // The holders go one by one, from the cache down to the reader, and the bytes are given back to
  // the manager only with the last of them.
  c.reset();
  stream.reset();
  raw.reset();
  EXPECT_EQ(raws_->used_mem(), 3000u) << "a reader still holds the bytes";
  reader.reset();
  EXPECT_EQ(raws_->used_mem(), 0u);
}

// A chunk the memory store holds is served from the store's own bytes, accounted as
// before; bytes whose length is not the id's are copied (and so do not count as whole).
TEST_F(ChunkCacheTest, StoreBytesAreLentNotCopied) {
  const Bytes data = pattern(5000, 11);
  const ChunkId id = id_of(data);
  auto shared = std::make_shared<const Bytes>(data);
  mem_->add_now(id, shared);
  auto c = ChunkCache::create(io_.get_executor(), store_, raws_, id);
  drain();
  EXPECT_EQ(c->loaded(), std::optional<bool>(true));
  EXPECT_EQ(raws_->used_mem(), 5000u);
  // The third count is the test's own pointer. A copied buffer would leave the count at 2, as it
  // is again after the cache is dropped.
  EXPECT_EQ(shared.use_count(), 3) << "held by the store and by the cache, not copied";
  EXPECT_EQ(read_all(*c->stream()), data);
  c.reset();
  EXPECT_EQ(raws_->used_mem(), 0u);
  EXPECT_EQ(shared.use_count(), 2);

  const Bytes other = pattern(4000, 12);
  const ChunkId other_id = id_of(other);
  // One byte short: the id says 4000 and the store holds 3999, so the load must end as not found.
  mem_->add_now(other_id, std::make_shared<const Bytes>(other.begin(), other.end() - 1));
  auto short_one = ChunkCache::create(io_.get_executor(), store_, raws_, other_id);
  drain();
  EXPECT_EQ(short_one->loaded(), std::optional<bool>(false)) << "a short copy is not the chunk";
  EXPECT_FALSE(short_one->stream()->readable());
}

// A large cache that pieces will fill is readied in the background; the pieces still
// assemble to the chunk, and a cache dropped while it is readied ends that work.
TEST_F(ChunkCacheTest, LargeCacheReadiedAheadOfItsPieces) {
  // 5243657 bytes make 3704 pieces, the last one 209 bytes long, so the size is not a multiple of
  // the piece size.
  const Bytes data = pattern((size_t(5) << 20) + 777, 13);
  auto c = cache_of(data, false);
  auto s = c->stream();
  EXPECT_EQ(c->loaded(), std::optional<bool>(false));
  for (uint32_t i = 0; i < s->piece_count(); ++i) ASSERT_TRUE(s->push_piece_data(range(i), piece_of(data, i)).has_value());
  drain();
  EXPECT_TRUE(s->readable());
  EXPECT_EQ(read_all(*s), data);

  const Bytes other = pattern(size_t(8) << 20, 14);
  auto dropped = ChunkCache::create(io_.get_executor(), store_, raws_, id_of(other));
  // Runs at most one ready handler, so the cache is dropped while its background work may still be
  // under way. The drain below then has to come to an end without it.
  io_.poll_one();
  dropped.reset();
  // The first chunk is accounted in the same manager, so its cache and stream must go too before
  // the total can be 0.
  c.reset();
  s.reset();
  drain();
  EXPECT_EQ(raws_->used_mem(), 0u) << "the readying holds no cache";
}

TEST_F(ChunkCacheTest, ChunkPastTheCapAllocatesNothing) {
  // A 4 GiB - 1 chunk id (its digest is arbitrary: nothing is ever compared).
  quil_base::objects::ChunkId::Bytes b{};
  b[0] = quil_base::objects::ChunkId::kTypeByte;
  // The four bytes after the type byte hold the length. As all are 0xFF, the byte order does not
  // matter, and the check of len() confirms the layout.
  b[1] = b[2] = b[3] = b[4] = 0xFF;
  const ChunkId huge(b);
  ASSERT_EQ(huge.len(), 0xFFFFFFFFu);
  auto c = ChunkCache::create(io_.get_executor(), store_, raws_, huge);
  drain();
  EXPECT_EQ(c->loaded(), std::optional<bool>(false));
  EXPECT_EQ(raws_->used_mem(), 0u);
  EXPECT_EQ(c->stream()->raw_cache(), nullptr);
  // The piece itself is well formed, with the right index and size, so the error comes from the
  // missing buffer and not from the piece checks.
  auto r = c->stream()->push_piece_data(range(0), Bytes(1416));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
  Bytes buf(10);
  EXPECT_EQ(c->stream()->sync_try_read(range(0), 0, buf).error().code(), ErrorCode::NotFound);
}

}  // namespace

namespace {

TEST(NdnChunkManager, OneLiveCachePerChunkAndStatistic) {
  asio::io_context io;
  auto mem = MemChunkStore::create();
  const Bytes data = pattern(3000);
  const ChunkId id = id_of(data);
  mem->add_now(id, std::make_shared<const Bytes>(data));
  auto m = ChunkManager::create(io.get_executor(), {}, mem);
  auto a = m->create_cache(id);
  auto b = m->create_cache(id);
  // Pointer equality: while a cache is alive, a second create_cache for its id hands out the same
  // object, so the chunk is loaded and accounted once.
  EXPECT_EQ(a, b);
  io.run();
  io.restart();
  EXPECT_EQ(a->loaded(), std::optional<bool>(true));
  EXPECT_EQ(m->statistic(), "ChunkCacheCount: 1, UsedMem: 3000");
  a.reset();
  b.reset();
  // Memory drops to 0 with the last outside pointer, so the manager's entry does not keep the
  // cache alive.
  EXPECT_EQ(m->statistic(), "ChunkCacheCount: 1, UsedMem: 0") << "the entry stays until the timer pass";
  auto c = m->create_cache(id);
  EXPECT_NE(c, nullptr) << "a new cache before any timer pass";
  // Dropped before the loop runs, so the load queued for it finishes with no outside holder, and
  // on_schedule then finds an entry whose cache is gone and removes it.
  c.reset();
  io.run();
  io.restart();
  m->on_schedule(0);
  EXPECT_EQ(m->statistic(), "ChunkCacheCount: 0, UsedMem: 0");
  EXPECT_TRUE(m->create_cache(ChunkId::calculate({}).value()) != nullptr);
}

}  // namespace

}  // namespace ndn_chunk_cache_test
