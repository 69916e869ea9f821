// Stream coding: the pending queue, encoder order and re-queueing, decoder answers,
// and whole transfers from one cache to another over a lossy, shuffled path, checked
// against python's hashlib and sha256sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "quil_testing/command.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/chunk/manager.h"

namespace ndn_encode_test {

namespace {

using namespace quil_zav::ndn::chunk;
using namespace quil_zav::ndn::chunk::cache;
using quil_base::ErrorCode;
using quil_zav::TempSeq;
using Bytes = std::vector<uint8_t>;

// The generator is seeded, so the same size and seed give the same bytes on every run, and a
// failure can be reproduced. Only the low byte of each 32-bit draw is kept.
Bytes pattern(size_t n, uint32_t seed = 11) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

ChunkCodingDesc stream_desc(uint32_t start, uint32_t end, int32_t step) {
  return ChunkCodingDesc::stream(start, end, step);
}

std::string run_cmd(const std::string& cmd) { return quil_testing::trimmed_output(cmd); }

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) { s += d[x >> 4]; s += d[x & 15]; }
  return s;
}

// Two stacks' worth of chunk storage: a source holding the chunk and a sink without it.
class Transfer : public ::testing::Test {
 protected:
  // run() returns once no work is left and leaves the context stopped. Without restart() the next
  // drain() would return at once and run no handlers.
  void drain() {
    io_.run();
    io_.restart();
  }
  // Builds a cache for the id of data, with its own memory store. The store is filled before the
  // cache is created, and drain() then runs whatever creation posted to io_. With in_store false
  // the cache knows the id but has no bytes, so they have to be pushed through its stream.
  std::shared_ptr<ChunkCache> make(const Bytes& data, bool in_store) {
    const ChunkId id = ChunkId::calculate(data).value();
    auto mem = MemChunkStore::create();
    if (in_store) mem->add_now(id, std::make_shared<const Bytes>(data));
    auto c = ChunkCache::create(io_.get_executor(), EmptyChunkWrapper::create(mem), raws_, id);
    drain();
    return c;
  }
  // Takes one piece from the encoder and decodes it. The count n includes the command byte at
  // buf[0], so the piece body is the n - 1 bytes after it. A count of 0 means there is nothing to
  // send now. An error also gives nullopt, which ends the callers' loops, but the EXPECT has by
  // then failed the test.
  static std::optional<PieceData> next(StreamEncoder& e) {
    Bytes buf(quil_zav::ndn::channel::kPackageBufferLen);
    auto n = e.next_piece(TempSeq(9), buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return std::nullopt;
    EXPECT_EQ(buf[0], quil_zav::ndn::channel::kPieceDataCommand);
    EXPECT_LE(*n, quil_zav::ndn::channel::kPackageBufferLen - 8) << "fits a UDP tunnel's raw data";
    auto p = PieceData::decode(std::span<const uint8_t>(buf).subspan(1, *n - 1));
    EXPECT_TRUE(p.has_value());
    return p ? std::optional<PieceData>(std::move(*p)) : std::nullopt;
  }
  static std::vector<uint32_t> indices_sent(StreamEncoder& e) {
    std::vector<uint32_t> out;
    while (auto p = next(e)) out.push_back(p->desc.as_range()->index);
    return out;
  }

  // No thread runs this context: handlers run only inside drain(), on the test's own thread.
  asio::io_context io_;
  std::shared_ptr<raw_cache::RawCacheManager> raws_ = raw_cache::RawCacheManager::create({});
};

// ---- PendingIndexQueue ----

TEST(NdnPendingIndexQueue, MatchesSetModel) {
  for (uint32_t seed : {5u, 6u, 7u}) {
    for (int32_t step : {1416, -1416}) {
      SCOPED_TRACE(std::to_string(seed) + " step " + std::to_string(step));
      std::mt19937 rng(seed);
      // The length can be 0, which gives a queue that starts out empty.
      const uint32_t start = rng() % 10, end = start + rng() % 150;
      PendingIndexQueue q(start, end, step);
      std::set<uint32_t> model;
      for (uint32_t i = start; i < end; ++i) model.insert(i);
      for (int k = 0; k < 500; ++k) {
        if (rng() % 3 == 0) {
          // b runs from a - 3 to a + 8. For small a the subtraction wraps: a = 1 with a draw of 0
          // gives b = 4294967294, which the model cuts back to end. Ranges that lie partly or
          // wholly outside [start, end) are therefore covered too.
          const uint32_t a = rng() % (end + 20), b = a + (rng() % 12) - 3;  // some inverted
          bool changed = false;
          // insert().second is true only for an index that was not there before, so changed says
          // whether the range brought anything new. add() has to return the same answer.
          for (uint32_t i = std::max(a, start); i < std::min(b, end); ++i) changed |= model.insert(i).second;
          ASSERT_EQ(q.add(a, b), changed);
        } else {
          const auto p = q.peek();
          if (model.empty()) {
            ASSERT_FALSE(p.has_value());
            continue;
          }
          // A positive step hands out the lowest pending index first, a negative one the highest.
          // peek() leaves the index in place, and pop() below removes it.
          ASSERT_EQ(*p, step >= 1 ? *model.begin() : *model.rbegin());
          model.erase(*p);
          q.pop();
        }
        std::set<uint32_t> from;
        uint32_t prev = 0;
        for (size_t i = 0; i < q.ranges().size(); ++i) {
          const auto [s, e] = q.ranges()[i];
          ASSERT_LT(s, e);
          ASSERT_GE(s, start);
          ASSERT_LE(e, end);
          if (i) {
            // The comparison is strict, so ranges must be sorted and must not even touch: {2,4}
            // followed by {4,6} fails here and has to be stored as {2,6}.
            ASSERT_GT(s, prev);
          }
          prev = e;
          for (uint32_t x = s; x < e; ++x) from.insert(x);
        }
        ASSERT_EQ(from, model);
      }
    }
  }
}

// ---- encoder ----

TEST_F(Transfer, EncoderOrderAndWaitingForTheCache) {
  // 3000 bytes make three pieces: two of 1416 and a last one of 168 that starts at byte 2832.
  const Bytes data = pattern(3000);
  auto src = make(data, true);
  auto up = StreamEncoder::create(src->stream(), stream_desc(0, 3, 1416)).value();
  auto down = StreamEncoder::create(src->stream(), stream_desc(0, 3, -1416)).value();
  EXPECT_EQ(indices_sent(*up), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(indices_sent(*down), (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(up->to_string(), "StreamEncoder{chunk:" + src->chunk().to_string() + ",desc:" +
                                 stream_desc(0, 3, 1416).to_string() + "}");

  // An encoder over a cache still receiving sends nothing until the chunk is verified.
  auto sink = make(data, false);
  auto relay = sink->stream()->create_encoder(stream_desc(0, 3, 1416)).value();
  Bytes buf(quil_zav::ndn::channel::kPackageBufferLen);
  for (uint32_t i : {0u, 1u}) {
    const auto [s, e] = piece_bytes(i, kPieceSize, data.size());
    ASSERT_TRUE(sink->stream()->push_piece_data(PieceDesc::range(i, 1416), std::span(data).subspan(s, e - s)));
    // A count of 0 here must not use up any index: once the last piece is in, the same encoder
    // still begins with piece 0.
    EXPECT_EQ(relay->next_piece(TempSeq(1), buf).value(), 0u) << "not readable yet";
  }
  ASSERT_TRUE(sink->stream()->push_piece_data(PieceDesc::range(2, 1416), std::span(data).subspan(2832)));
  // kDataOffset counts from the start of the buffer, command byte included, so a full piece takes
  // kDataOffset + 1416 bytes and its payload begins at buf[kDataOffset].
  EXPECT_EQ(relay->next_piece(TempSeq(1), buf).value(), PieceData::kDataOffset + 1416);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1416, buf.begin() + PieceData::kDataOffset));
}

TEST_F(Transfer, EncoderRefusesDescsWithoutALayout) {
  auto src = make(pattern(10), true);
  // Besides the kinds that are not a stream, these are a step of zero, a missing step, a size
  // other than 1416, and INT32_MIN, whose magnitude does not fit in an int32_t. Encoder and
  // decoder must both refuse each of them.
  const ChunkCodingDesc bad[] = {
      ChunkCodingDesc::unknown(),        ChunkCodingDesc::raptor(0, 1, 1416), stream_desc(0, 1, 0),
      ChunkCodingDesc::stream(0, 1),     stream_desc(0, 1, 1000),             stream_desc(0, 1, INT32_MIN),
  };
  for (const auto& d : bad) {
    SCOPED_TRACE(d.to_string());
    auto e = src->stream()->create_encoder(d);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code(), ErrorCode::InvalidParam);
    EXPECT_FALSE(StreamDecoder::create(src->chunk(), d, src->stream()).has_value());
  }
}

TEST_F(Transfer, MergeAndResetCases) {
  auto src = make(pattern(10 * 1416), true);
  struct Case {
    const char* name;
    int32_t step;
    uint32_t sent;  // pieces sent first
    uint32_t max_index;
    std::vector<IndexRange> lost;
    bool changed;
    std::vector<IndexRange> queued;
  };
  // Ranges are half-open, and the maximum marks how far the receiver has got in the sending
  // direction. In the first case all ten pieces are sent, the receiver reports 5 and lost {2,4}:
  // indices 2 and 3 come back, and so does 6 to 9. Descending, the part not yet reached lies below
  // the maximum, so 5 brings back {0,5}. With UINT32_MAX, maximum + 1 would wrap to 0 and queue
  // the whole range again.
  const Case cases[] = {
      {"lost and past the maximum", 1416, 10, 5, {{2, 4}}, true, {{2, 4}, {6, 10}}},
      {"maximum at the end, nothing lost", 1416, 10, 9, {}, false, {}},
      {"descending re-queues below the maximum", -1416, 10, 5, {}, true, {{0, 5}}},
      {"descending with maximum at the start", -1416, 10, 0, {}, false, {}},
      {"remote ranges clamped to the desc", 1416, 10, 9, {{8, 1000}}, true, {{8, 10}}},
      {"inverted and empty ranges dropped", 1416, 10, 9, {{5, 3}, {4, 4}}, false, {}},
      {"maximum u32 max does not wrap", 1416, 10, UINT32_MAX, {}, false, {}},
      {"still queued changes nothing", 1416, 3, 9, {{4, 6}}, false, {{3, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = StreamEncoder::create(src->stream(), stream_desc(0, 10, c.step)).value();
    for (uint32_t i = 0; i < c.sent; ++i) ASSERT_TRUE(next(*e).has_value());
    EXPECT_EQ(e->merge(c.max_index, c.lost), c.changed);
    EXPECT_EQ(e->queued(), c.queued);
    // merge() only adds to the queue. After the first call everything it asks for is already
    // pending, so repeating it with nothing sent in between must report no change.
    EXPECT_FALSE(e->merge(c.max_index, c.lost)) << "the same merge again";
  }
  auto e = StreamEncoder::create(src->stream(), stream_desc(0, 10, 1416)).value();
  // reset() also reports whether the queue changed. A new encoder already has its full range
  // pending, so there is nothing to put back until a piece has been sent.
  EXPECT_FALSE(e->reset()) << "right after creation";
  ASSERT_TRUE(next(*e).has_value());
  EXPECT_TRUE(e->reset());
  EXPECT_EQ(e->queued(), (std::vector<IndexRange>{{0, 10}}));
}

// ---- decoder ----

TEST_F(Transfer, DecoderAnswers) {
  // 6980 bytes: four full pieces and a last one of 1316.
  const Bytes data = pattern(5 * 1416 - 100);
  auto src = make(data, true);
  auto sink = make(data, false);
  auto enc = StreamEncoder::create(src->stream(), stream_desc(0, 5, 1416)).value();
  std::vector<PieceData> pieces;
  while (auto p = next(*enc)) pieces.push_back(*p);
  ASSERT_EQ(pieces.size(), 5u);

  auto first_two = StreamDecoder::create(sink->chunk(), stream_desc(0, 2, 1416), sink->stream()).value();
  // A piece that does not fit the desc or the chunk is answered with valid set to false, not with
  // an error, and it is not stored: piece 4 is still listed as missing further down.
  EXPECT_FALSE(first_two->push_piece_data(pieces[4]).value().valid) << "outside the desc";
  auto other_chunk = pieces[0];
  other_chunk.chunk = src->chunk() == ChunkId() ? ChunkId() : ChunkId::calculate(Bytes{1}).value();
  EXPECT_FALSE(first_two->push_piece_data(other_chunk).value().valid);
  auto wrong_size = pieces[0];
  wrong_size.desc = PieceDesc::range(0, 1000);
  EXPECT_FALSE(first_two->push_piece_data(wrong_size).value().valid);
  EXPECT_EQ(first_two->push_piece_data(pieces[0]).value(), (PushIndexResult{true, false, false}));
  EXPECT_EQ(first_two->push_piece_data(pieces[1]).value(), (PushIndexResult{true, false, true}))
      << "the desc's own range is complete";
  EXPECT_FALSE(sink->stream()->readable()) << "the chunk as a whole is not";

  // This decoder shares the sink's stream with first_two, so pieces 0 and 1 already count as
  // received. After piece 3 the highest index held is 3, and the gaps are 2 and 4, written as
  // {2,3} and {4,5}.
  auto all = StreamDecoder::create(sink->chunk(), stream_desc(0, 5, 1416), sink->stream()).value();
  EXPECT_EQ(all->push_piece_data(pieces[3]).value(), (PushIndexResult{true, false, false}));
  EXPECT_EQ(all->require_index(), (std::optional<LostIndices>{LostIndices{3, {{2, 3}, {4, 5}}}}));
  EXPECT_EQ(all->to_string(), "StreamDecoder{chunk:" + sink->chunk().to_string() + "}");
}

// ---- whole transfers ----

struct Path {
  // Drives the dropping, duplicating and shuffling, so each path replays identically.
  uint32_t seed;
  double drop;  // share of pieces dropped on the first pass
  bool shuffle;
  bool duplicate;
};

// Runs encoder -> decoder rounds until the sink holds the chunk: each round sends what
// the encoder has queued (dropping, duplicating and shuffling as the path says), then
// the decoder's missing list goes back as a merge.
Result<void> transfer(Transfer& t, StreamEncoder& enc, StreamDecoder& dec, const Path& path) {
  (void)t;
  std::mt19937 rng(path.seed);
  for (int round = 0; round < 50; ++round) {
    std::vector<PieceData> sent;
    Bytes buf(quil_zav::ndn::channel::kPackageBufferLen);
    for (;;) {
      QUIL_TRY(const size_t n, enc.next_piece(TempSeq(3), buf));
      if (n == 0) break;
      QUIL_TRY(auto p, PieceData::decode(std::span<const uint8_t>(buf).subspan(1, n - 1)));
      // Pieces are dropped in round 0 only. Later rounds deliver all that is queued, so the 50
      // rounds are just a bound that stops a transfer making no progress from looping forever.
      const bool drop = round == 0 && std::uniform_real_distribution<>(0, 1)(rng) < path.drop;
      if (!drop) sent.push_back(p);
      // This draw does not depend on the drop above, so a dropped piece can still arrive once
      // through it.
      if (path.duplicate && rng() % 4 == 0) sent.push_back(std::move(p));
    }
    if (path.shuffle) std::shuffle(sent.begin(), sent.end(), rng);
    for (const auto& p : sent) QUIL_TRY_VOID(dec.push_piece_data(p));
    const auto missing = dec.require_index();
    if (!missing) return {};
    enc.merge(missing->max_index.value_or(0), missing->lost);
    // No maximum means the decoder holds nothing at all. The 0 passed to merge() is then only a
    // filler, and reset() queues the full range again.
    if (!missing->max_index) enc.reset();
  }
  return std::unexpected(quil_base::Error(ErrorCode::Timeout, "transfer did not complete"));
}

TEST_F(Transfer, RoundTripsAcrossSizesAndPaths) {
  // 1415, 1416 and 1417 sit on both sides of the piece size, where the count goes from one piece
  // to two. 1 MiB makes 741 pieces.
  std::vector<size_t> sizes = {0, 1, 1415, 1416, 1417, 3000, size_t(1) << 20};
  if (std::getenv("QUIL_NDN_BIG")) sizes.push_back(size_t(64) << 20);
  const Path paths[] = {{1, 0.0, false, false}, {2, 0.3, true, true}, {3, 0.9, true, false}};
  const auto dir = std::filesystem::temp_directory_path() / ("ndn_encode_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (size_t size : sizes) {
    const Bytes data = pattern(size, static_cast<uint32_t>(size));
    auto src = make(data, true);
    const uint32_t count = piece_count(size, kPieceSize);
    // The id as python computes it: 0x5C, the length little-endian, SHA-256[:27].
    const auto file = dir / ("src_" + std::to_string(size));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before python and sha256sum read it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    // The id is 1 + 4 + 27 = 32 bytes. For 3000 bytes (0x0BB8) the hex text starts with
    // 5cb80b0000, followed by the hash.
    const std::string py = run_cmd(
        "python3 -c \"import hashlib,sys;d=open(sys.argv[1],'rb').read();"
        "print((bytes([0x5c])+len(d).to_bytes(4,'little')+hashlib.sha256(d).digest()[:27]).hex())\" " +
        file.string());
    EXPECT_EQ(py, hex(src->chunk().as_slice())) << size;
    for (int32_t step : {1416, -1416}) {
      for (const auto& path : paths) {
        SCOPED_TRACE(std::to_string(size) + " step " + std::to_string(step) + " seed " + std::to_string(path.seed));
        // Each run needs a new sink, while src is shared: every encoder keeps its own queue over
        // the same source stream.
        auto sink = make(data, false);
        auto enc = StreamEncoder::create(src->stream(), stream_desc(0, count, step)).value();
        auto dec = StreamDecoder::create(sink->chunk(), stream_desc(0, count, step), sink->stream()).value();
        auto r = transfer(*this, *enc, *dec, path);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ASSERT_TRUE(sink->stream()->readable());
        // Duplicated pieces must not be counted twice, so the total equals the chunk size on every
        // path.
        EXPECT_EQ(sink->stream()->downloaded(), size);
        // What arrived, read back through the sink's raw cache and hashed by sha256sum.
        Bytes back(size);
        ASSERT_TRUE(sink->stream()->raw_cache()->sync_reader().value()->read_exact(back).has_value());
        const auto out = dir / "out";
        std::ofstream(out, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(back.data()), back.size());
        EXPECT_EQ(run_cmd("sha256sum " + out.string() + " | cut -d' ' -f1"),
                  run_cmd("sha256sum " + file.string() + " | cut -d' ' -f1"));
        // Leaves only the loop over paths, so a big chunk is still sent once per step direction.
        if (size > (size_t(4) << 20)) break;  // one path for the big run
      }
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(Transfer, CorruptedPieceOnThePathIsCaught) {
  const Bytes data = pattern(3000);
  auto src = make(data, true);
  auto sink = make(data, false);
  auto enc = StreamEncoder::create(src->stream(), stream_desc(0, 3, 1416)).value();
  auto dec = StreamDecoder::create(sink->chunk(), stream_desc(0, 3, 1416), sink->stream()).value();
  auto relay = StreamEncoder::create(sink->stream(), stream_desc(0, 3, 1416)).value();
  std::vector<PieceData> pieces;
  while (auto p = next(*enc)) pieces.push_back(*p);
  // Flips one bit of chunk byte 1516 (1416 + 100). The piece keeps its index and size, so its own
  // push succeeds, and the change shows only when the last piece lets the whole chunk be hashed.
  pieces[1].data[100] ^= 0x80;
  ASSERT_TRUE(dec->push_piece_data(pieces[0]).has_value());
  ASSERT_TRUE(dec->push_piece_data(pieces[1]).has_value());
  auto last = dec->push_piece_data(pieces[2]);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().msg(), "chunk hash mismatch");
  EXPECT_EQ(sink->exists(0, 3000), std::nullopt);
  Bytes buf(quil_zav::ndn::channel::kPackageBufferLen);
  EXPECT_EQ(relay->next_piece(TempSeq(1), buf).value(), 0u) << "nothing unverified is served onwards";
  // The hash cannot tell which piece was bad, so all three are given up, and the decoder asks for
  // the full range with no maximum.
  EXPECT_EQ(dec->require_index(), (std::optional<LostIndices>{LostIndices{std::nullopt, {{0, 3}}}}));

  // The sender starts over and the chunk arrives whole.
  EXPECT_TRUE(enc->reset());
  auto r = transfer(*this, *enc, *dec, Path{4, 0.0, false, false});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(sink->exists(0, 3000), (std::optional<ByteRange>{ByteRange{0, 3000}}));
  // The relay was created before the failure and its earlier call sent nothing, so it now begins
  // with piece 0.
  EXPECT_EQ(relay->next_piece(TempSeq(1), buf).value(), PieceData::kDataOffset + 1416);
}

}  // namespace

}  // namespace ndn_encode_test
