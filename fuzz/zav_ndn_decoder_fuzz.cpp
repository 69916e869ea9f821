// The receiving side of the stream coding fed from outside: pieces whose header and
// bytes come from the input go through a StreamDecoder over a chunk cache, and
// PieceControl-shaped merges with arbitrary ranges go into an encoder.
//
// Checked: nothing crashes or reads past its input; a piece is readable only once the
// whole chunk is in and its id matches (so forged bytes never become readable); a
// chunk that became readable holds exactly the chunk's bytes; `downloaded` never
// exceeds the chunk length; the encoder's queue stays ascending, disjoint and inside
// [start, end).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/manager.h"
#include "quil_zav/ndn/chunk/cache/stream.h"
#include "zav_fuzz_support.h"

namespace {
namespace cc = quil_zav::ndn::chunk::cache;
namespace ch = quil_zav::ndn::channel;

#define CHECK(c)                        \
  do {                                  \
    if (!(c)) zav_fuzz::fail(__LINE__); \
  } while (0)

struct In {
  std::span<const uint8_t> b;
  uint8_t u8() {
    if (b.empty()) return 0;
    const uint8_t v = b[0];
    b = b.subspan(1);
    return v;
  }
  uint32_t u32() { return uint32_t(u8()) | uint32_t(u8()) << 8 | uint32_t(u8()) << 16 | uint32_t(u8()) << 24; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    return true;
  }();
  (void)quiet;
  In in{std::span<const uint8_t>(data, size)};
  // The chunk: up to 4 pieces of bytes derived from the input's first byte.
  const size_t len = (size_t(in.u8()) * 53) % (4 * cc::kPieceSize + 1);
  std::vector<uint8_t> chunk_bytes(len);
  for (size_t i = 0; i < len; ++i) chunk_bytes[i] = uint8_t(i * 131 + 7);
  const auto chunk = cc::ChunkId::calculate(chunk_bytes).value();

  auto raws = cc::raw_cache::RawCacheManager::create({}, 1 << 20);
  auto stream = cc::ChunkStreamCache::create(chunk);
  CHECK(stream->load(false, raws->alloc(len).value()).has_value());
  const uint32_t count = stream->piece_count();

  // A decoder desc from the input: any start, end and step, as a remote might ask.
  const int32_t step = (in.u8() & 1) ? int32_t(cc::kPieceSize) : -int32_t(cc::kPieceSize);
  const uint32_t start = in.u8() % (count + 2), end = in.u8() % (count + 3);
  auto dec = cc::StreamDecoder::create(chunk, ch::ChunkCodingDesc::stream(start, end, step), stream);
  CHECK(dec.has_value());

  auto enc = cc::StreamEncoder::create(stream, ch::ChunkCodingDesc::stream(start, end, step));
  CHECK(enc.has_value());

  while (!in.b.empty()) {
    const uint8_t op = in.u8();
    if (op % 3 == 0) {
      // A merge with arbitrary ranges.
      const uint32_t max_index = in.u32();
      std::vector<ch::IndexRange> lost(in.u8() % 8);
      for (auto& r : lost) r = {in.u32() % (count + 8), in.u32() % (count + 8)};
      (void)(*enc)->merge(max_index, lost);
      uint32_t prev = 0;
      const auto q = (*enc)->queued();
      for (size_t i = 0; i < q.size(); ++i) {
        CHECK(q[i].first < q[i].second);
        CHECK(q[i].first >= start && q[i].second <= end);
        if (i) CHECK(q[i].first > prev);
        prev = q[i].second;
      }
      continue;
    }
    ch::PieceData piece;
    piece.chunk = chunk;
    if (op % 3 == 1) {
      // An honest piece, sometimes with a flipped byte.
      const uint32_t index = in.u32() % (count + 2);
      piece.desc = ch::PieceDesc::range(index, uint16_t(cc::kPieceSize));
      if (index < count) {
        const auto [s, e] = cc::piece_bytes(index, cc::kPieceSize, len);
        piece.data.assign(chunk_bytes.begin() + s, chunk_bytes.begin() + e);
        if ((in.u8() & 7) == 0 && !piece.data.empty()) piece.data[in.u8() % piece.data.size()] ^= 1;
      }
    } else {
      // A PieceData decoded from the input as it would come off the wire.
      // The length byte is taken before the remaining size is read.
      const size_t want = 47 + (in.u8() % 8) * 200;
      const size_t n = std::min<size_t>(in.b.size(), want);
      auto decoded = ch::PieceData::decode(in.b.first(n));
      in.b = in.b.subspan(n);
      if (!decoded) continue;
      piece = std::move(*decoded);
    }
    (void)(*dec)->push_piece_data(piece);
    CHECK(stream->downloaded() <= len);
    (void)(*dec)->require_index();
  }

  if (stream->readable()) {
    std::vector<uint8_t> back(len);
    auto reader = stream->raw_cache()->sync_reader();
    CHECK(reader.has_value());
    CHECK((*reader)->read_exact(back).has_value());
    CHECK(back == chunk_bytes);
  } else {
    for (uint32_t i = 0; i < count; ++i) CHECK(!stream->exists(i).value());
  }
  return 0;
}
