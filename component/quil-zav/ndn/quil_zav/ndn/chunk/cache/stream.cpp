/*
 * Tracks which pieces of one chunk have arrived, stores their bytes in a raw cache and lets
 * readers at them once the whole chunk hashes to its id. push_piece_data writes a piece, records
 * its index and may post a background step that hashes the gap-free prefix; the push that fills
 * the last gap finishes the hash and either sets readable_ and wakes the waiters or empties the
 * set. Readers go through readable_, while lost_indices and received_all look at the recorded
 * indices. load has to install the raw cache before a piece can be stored.
 */
#include "quil_zav/ndn/chunk/cache/stream.h"

#include <algorithm>
#include <mutex>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"

namespace quil_zav::ndn::chunk::cache {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::ndn::chunk::cache::stream";

}  // namespace

namespace cache_stream {
namespace {

Error len_mismatch() { return Error(ErrorCode::InvalidInput, "len mismatch"); }

// Pieces of received prefix not yet hashed (about 180 KB) that start a background hash
// step.
constexpr uint32_t kHashBatchPieces = 128;
}  // namespace
}  // namespace cache_stream

// Adding range - 1 before dividing rounds up: 3000 bytes in pieces of 1416 give 4415 / 1416 = 3
// pieces.
uint32_t piece_count(uint64_t len, uint32_t range) { return static_cast<uint32_t>((len + range - 1) / range); }

std::pair<uint64_t, uint64_t> piece_bytes(uint32_t index, uint32_t range, uint64_t len) {
  // Widened first so the product is formed in 64 bits. For 3000 bytes in pieces of 1416, piece 2
  // runs from 2832 to 3000, only 168 bytes.
  const uint64_t start = uint64_t(index) * range;
  const uint64_t end = piece_count(len, range) == uint64_t(index) + 1 ? len : start + range;
  return {start, end};
}

std::string PushIndexResult::to_string() const {
  return fmt::format("PushIndexResult{{valid:{}, exists:{}, finished:{}}}", valid, exists, finished);
}

// ---- IndexRanges ----

bool IndexRanges::finished() const {
  // With nothing to hold, the general test below could not succeed, since push never adds a range
  // when the end is 0.
  if (end_ == 0) return ranges_.empty();
  return ranges_.size() == 1 && ranges_[0].first == 0 && ranges_[0].second == end_;
}

bool IndexRanges::contains(uint32_t index) const {
  // Finds the first range starting after index; only the one before it can hold index. With [0,3)
  // and [5,7), index 4 leads back to [0,3), which ends too early.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), index,
                             [](uint32_t i, const IndexRange& r) { return i < r.first; });
  return it != ranges_.begin() && std::prev(it)->second > index;
}

bool IndexRanges::covers(uint32_t a, uint32_t b) const {
  b = std::min(b, end_);
  // An empty range counts as covered here, whereas test and push answer it as not valid.
  if (a >= b) return true;
  // Ranges never touch, so one range holds all of [a, b) or some index is missing.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), a,
                             [](uint32_t i, const IndexRange& r) { return i < r.first; });
  return it != ranges_.begin() && std::prev(it)->second >= b;
}

// The finished flag describes the set as it stands: testing the last missing index gives false,
// where push gives true. push_piece_data relies on this to let the completing piece through.
PushIndexResult IndexRanges::test(uint32_t a, uint32_t b) const {
  b = std::min(b, end_);
  if (a >= end_ || a >= b) return {false, false, finished()};
  bool exists = false;
  for (const auto& r : ranges_)
    if (r.first <= a && b <= r.second) exists = true;
  return {true, exists, finished()};
}

PushIndexResult IndexRanges::push(uint32_t a, uint32_t b) {
  b = std::min(b, end_);
  if (a >= end_ || a >= b) return {false, false, finished()};
  // First range that ends at or after a (touching counts).
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), a,
                             [](const IndexRange& r, uint32_t v) { return r.second < v; });
  // No range overlaps or touches [a, b), so it goes in as its own range at the position that keeps
  // the vector ascending.
  if (it == ranges_.end() || it->first > b) {
    ranges_.insert(it, {a, b});
    return {true, false, finished()};
  }
  if (it->first <= a && b <= it->second) return {true, true, finished()};
  it->first = std::min(it->first, a);
  it->second = std::max(it->second, b);
  auto next = std::next(it);
  auto last = next;
  // The widened range may now reach its successors, which must be absorbed to keep ranges from
  // touching. With [0,2) and [5,6), pushing [2,5) first makes [0,5), then takes in [5,6) and
  // leaves [0,6).
  while (last != ranges_.end() && last->first <= it->second) {
    it->second = std::max(it->second, last->second);
    ++last;
  }
  ranges_.erase(next, last);
  return {true, false, finished()};
}

// ---- ChunkStreamCache ----

ChunkStreamCache::ChunkStreamCache(ChunkId chunk)
    : chunk_(chunk), count_(cache::piece_count(chunk.len(), kPieceSize)), indices_(count_) {}

// The constructor is private, so make_shared cannot reach it. Shared ownership is required because
// wait_exists and the background hash step obtain their handles from this object.
std::shared_ptr<ChunkStreamCache> ChunkStreamCache::create(ChunkId chunk) {
  return std::shared_ptr<ChunkStreamCache>(new ChunkStreamCache(chunk));
}

ChunkStreamCache::~ChunkStreamCache() { QLOG_INFO("{} released", to_string()); }

std::string ChunkStreamCache::to_string() const { return "ChunkStreamCache{chunk:" + chunk_.to_string() + "}"; }

Result<void> ChunkStreamCache::load(bool finished, std::shared_ptr<RawCache> raw) {
  QLOG_INFO("{} load finished:{}", to_string(), finished);
  std::map<uint32_t, types::WaiterList> woken;
  {
    std::unique_lock lk(mu_);
    if (raw_) return std::unexpected(Error(ErrorCode::ErrorState, "loaded"));
    raw_ = std::move(raw);
    if (finished) {
      if (count_ > 0) indices_.push(0, count_);
      readable_ = true;
      // Taken out under the lock but woken after it is released, so that a resumed waiter can lock
      // mu_ again.
      woken = std::move(waiters_);
      waiters_.clear();
    }
  }
  for (auto& [_, list] : woken) list.wake();
  return {};
}

// The flag only selects the error a push returns while no raw cache is installed; a later
// successful load makes it irrelevant.
void ChunkStreamCache::load_failed_out_of_limit() {
  std::unique_lock lk(mu_);
  out_of_limit_ = true;
}

Result<bool> ChunkStreamCache::exists(uint32_t index) const {
  std::shared_lock lk(mu_);
  if (index >= count_) return std::unexpected(Error(ErrorCode::OutOfLimit, ""));
  // Readability is one flag for the whole chunk, so the index matters only for the bounds check
  // above.
  return readable_;
}

bool ChunkStreamCache::readable() const {
  std::shared_lock lk(mu_);
  return readable_;
}

std::shared_ptr<RawCache> ChunkStreamCache::raw_cache() const {
  std::shared_lock lk(mu_);
  return raw_;
}

uint64_t ChunkStreamCache::downloaded() const {
  std::shared_lock lk(mu_);
  return downloaded_;
}

asio::awaitable<Result<void>> ChunkStreamCache::wait_exists(uint32_t index, std::function<AbortOperation()> abort) {
  QLOG_TRACE("{} wait_exists:{}", to_string(), index);
  // Keeps the cache alive while the coroutine is suspended.
  auto self = shared_from_this();
  for (;;) {
    std::optional<types::Waiter> waiter;
    {
      std::unique_lock lk(mu_);
      if (index >= count_) co_return std::unexpected(Error(ErrorCode::OutOfLimit, ""));
      if (readable_) break;
      // Registered under the same lock that checked readable_, so the completing push cannot set
      // the flag and collect the waiters in between, which would leave this one asleep.
      waiter = waiters_[index].new_waiter();
    }
    auto r = co_await types::WaiterList::abort_wait(abort(), std::move(*waiter));
    if (!r) {
      QLOG_TRACE("{} wait_exists:{} failed: {}", to_string(), index, r.error().to_string());
      co_return r;
    }
    // Woken: the piece is readable now, or its list went away; look again.
  }
  QLOG_TRACE("{} wait_exists:{} returned", to_string(), index);
  co_return Result<void>{};
}

Result<size_t> ChunkStreamCache::sync_try_read(const PieceDesc& desc, size_t offset_in_piece, std::span<uint8_t> buf) {
  QLOG_TRACE("{} sync_try_read desc: {},offset_in_piece: {}, buffer: {}", to_string(), desc.to_string(),
             offset_in_piece, buf.size());
  const auto* range = desc.as_range();
  if (!range || range->size != kPieceSize) return std::unexpected(Error(ErrorCode::InvalidInput, "invalid piece desc"));
  auto present = exists(range->index);
  // The only error exists returns is an index past the count, which reads as end of data instead
  // of failing.
  if (!present) return size_t{0};
  if (!*present) return std::unexpected(Error(ErrorCode::NotFound, "not exists"));
  const auto [start, end] = piece_bytes(range->index, kPieceSize, chunk_.len());
  if (offset_in_piece >= end - start) return size_t{0};
  auto raw = raw_cache();
  if (!raw) return std::unexpected(Error(ErrorCode::NotFound, "not exists"));
  QUIL_TRY(auto reader, raw->sync_reader());
  const uint64_t want = start + offset_in_piece;
  QUIL_TRY(const uint64_t pos, reader->seek(raw_cache::SeekFrom::start(want)));
  if (pos != want) return std::unexpected(cache_stream::len_mismatch());
  // Clamped to the piece as well as to the buffer. In a 3000-byte chunk, piece 2 read from offset
  // 100 into a 1416-byte buffer starts at 2932 and yields 68 bytes.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(end - pos, buf.size()));
  QUIL_TRY_VOID(reader->read_exact(buf.first(n)));
  QLOG_TRACE("{} sync_try_read desc: {}, result: {}", to_string(), desc.to_string(), n);
  return n;
}

void ChunkStreamCache::set_hash_executor(asio::any_io_executor ex) {
  // push_piece_data looks at hash_ex_ without taking this lock, so the executor must be in place
  // before the first push.
  std::lock_guard hl(hash_mu_);
  hash_ex_ = std::move(ex);
}

// The caller holds mu_. Since ranges never touch, the first one is the entire prefix: [0,5) and
// [7,9) give 5, and a set starting at 7 gives 0.
uint32_t ChunkStreamCache::received_prefix_locked() const {
  const auto& r = indices_.ranges();
  return !r.empty() && r.front().first == 0 ? r.front().second : 0;
}

// On failure the hasher may already have taken in some blocks while hashed_pieces_ is unchanged,
// so the two no longer agree. Both callers then finish the hasher and set the count to 0.
Result<void> ChunkStreamCache::hash_upto_locked(const std::shared_ptr<RawCache>& raw, uint32_t upto) {
  if (upto <= hashed_pieces_) return {};
  const uint64_t from = uint64_t(hashed_pieces_) * kPieceSize;
  // The end comes from the last piece's own bounds, because a short final piece would make upto *
  // kPieceSize overshoot the chunk.
  const uint64_t to = piece_bytes(upto - 1, kPieceSize, chunk_.len()).second;
  QUIL_TRY(auto reader, raw->sync_reader());
  QUIL_TRY(const uint64_t pos, reader->seek(raw_cache::SeekFrom::start(from)));
  if (pos != from) return std::unexpected(cache_stream::len_mismatch());
  std::vector<uint8_t> block(64 * 1024);
  for (uint64_t at = from; at < to;) {
    const auto part = std::span<uint8_t>(block).first(static_cast<size_t>(std::min<uint64_t>(block.size(), to - at)));
    QUIL_TRY_VOID(reader->read_exact(part));
    hasher_.update(part);
    at += part.size();
  }
  hashed_pieces_ = upto;
  return {};
}

void ChunkStreamCache::hash_prefix() {
  {
    std::lock_guard hl(hash_mu_);
    std::shared_ptr<RawCache> raw;
    uint32_t upto = 0;
    {
      std::shared_lock lk(mu_);
      // Readable: the completing push already checked the chunk.
      if (!readable_) {
        raw = raw_;
        upto = received_prefix_locked();
      }
    }
    // A full prefix is left to the completing push, which needs the running hash for its id check.
    if (raw && upto < count_) {
      if (auto r = hash_upto_locked(raw, upto); !r) {
        // Start over; the completing push hashes whatever is left.
        QLOG_DEBUG("{} background hash stopped: {}", to_string(), r.error().to_string());
        (void)hasher_.finish();
        hashed_pieces_ = 0;
      }
    }
  }
  // Cleared only after hashing, so at most one step is queued or running. Pushes that meet the
  // flag set post nothing; a later push over the threshold does.
  hash_posted_.store(false);
}

// Hashes the raw cache from its beginning to its end, independent of the running hash.
// push_piece_data falls back on it when the running hash cannot be completed.
Result<bool> ChunkStreamCache::verify(const std::shared_ptr<RawCache>& raw) const {
  QUIL_TRY(auto reader, raw->sync_reader());
  quil_base::crypto::Sha256Hasher hasher;
  std::vector<uint8_t> block(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    QUIL_TRY(const size_t n, reader->read(block));
    if (n == 0) break;
    hasher.update(std::span<const uint8_t>(block).first(n));
    total += n;
  }
  // Content of any other length than the chunk's cannot match, so it is refused before the ids are
  // compared.
  if (total != chunk_.len()) return false;
  return ChunkId(hasher.finish(), static_cast<uint32_t>(total)) == chunk_;
}

Result<PushIndexResult> ChunkStreamCache::push_piece_data(const PieceDesc& desc, std::span<const uint8_t> bytes) {
  QLOG_TRACE("{} push piece data:{}", to_string(), desc.to_string());
  const auto* range = desc.as_range();
  // Remote fields: only Range(index below the count, the stream piece size) with the
  // piece's bytes is stored; anything else is refused before any seek or write.
  if (!range || range->size != kPieceSize || range->index >= count_) {
    std::shared_lock lk(mu_);
    return PushIndexResult{false, false, indices_.finished()};
  }
  const uint32_t index = range->index;
  const auto [start, end] = piece_bytes(index, kPieceSize, chunk_.len());
  if (bytes.size() < end - start) {
    std::shared_lock lk(mu_);
    return PushIndexResult{false, false, indices_.finished()};
  }
  std::lock_guard push_lock(push_mu_);
  std::shared_ptr<RawCache> raw;
  {
    std::shared_lock lk(mu_);
    const auto t = indices_.test(index, index + 1);
    // Ends duplicates before any write, so bytes that may already be hashed or readable are not
    // touched again.
    if (t.exists || t.finished) {
      QLOG_TRACE("{} push piece data:{}, result:{}", to_string(), desc.to_string(), t.to_string());
      return t;
    }
    if (!raw_) {
      if (out_of_limit_) return std::unexpected(Error(ErrorCode::OutOfLimit, "raw cache not allocated"));
      return std::unexpected(Error(ErrorCode::ErrorState, "not loaded"));
    }
    raw = raw_;
  }
  if (!writer_) {
    QUIL_TRY(writer_, raw->sync_writer());
  }
  auto& writer = writer_;
  // The writer is kept between pushes and pieces come in any order, so each store has to set its
  // position first.
  auto pos = writer->seek(raw_cache::SeekFrom::start(start));
  if (!pos) {
    QLOG_TRACE("{} push piece data:{}, result:{}", to_string(), desc.to_string(), pos.error().to_string());
    return std::unexpected(pos.error());
  }
  if (*pos != start) {
    QLOG_TRACE("{} push piece data:{}, result: len mismatch", to_string(), desc.to_string());
    return std::unexpected(cache_stream::len_mismatch());
  }
  // Bytes beyond the piece's length are ignored; writing them would run into the next piece.
  auto w = writer->write_all(bytes.first(static_cast<size_t>(end - start)));
  if (!w) {
    QLOG_TRACE("{} push piece data:{}, result:{}", to_string(), desc.to_string(), w.error().to_string());
    return std::unexpected(w.error());
  }
  PushIndexResult result;
  uint32_t prefix = 0;
  {
    std::unique_lock lk(mu_);
    // Recorded only after the write succeeded: a failed store leaves the index missing, and the
    // background step, which reads recorded pieces back, finds their bytes in place.
    result = indices_.push(index, index + 1);
    if (!result.exists) downloaded_ += end - start;
    prefix = received_prefix_locked();
  }
  if (!result.finished && !result.exists && hash_ex_) {
    // hashed_pieces_ is read without its lock: a stale value only delays or advances a
    // step, which hashes what stands when it runs.
    if (prefix >= hashed_pieces_.load() + cache_stream::kHashBatchPieces && !hash_posted_.exchange(true)) {
      // A queued step holds only a weak handle and does nothing if the cache is gone by the time
      // it runs.
      std::weak_ptr<ChunkStreamCache> weak = weak_from_this();
      asio::post(*hash_ex_, [weak] {
        if (auto self = weak.lock()) self->hash_prefix();
      });
    }
  }
  if (result.finished && !result.exists) {
    // This push completed the set: the bytes become readable only if they are the chunk.
    std::unique_lock hl(hash_mu_);
    Result<bool> ok = false;
    if (auto h = hash_upto_locked(raw, count_); h)
      ok = ChunkId(hasher_.finish(), static_cast<uint32_t>(chunk_.len())) == chunk_;
    else
      ok = verify(raw);
    (void)hasher_.finish();
    // The hasher has been finished, so the count returns to 0 to match; pieces fetched again after
    // a mismatch are then hashed from the start.
    hashed_pieces_ = 0;
    std::map<uint32_t, types::WaiterList> woken;
    {
      std::unique_lock lk(mu_);
      if (ok && *ok) {
        readable_ = true;
        woken = std::move(waiters_);
        waiters_.clear();
      } else {
        // Only the bookkeeping is reset; later pushes overwrite the old bytes. The waiters stay
        // registered, so they sleep on until a later completion or their own abort.
        indices_ = IndexRanges(count_);
        downloaded_ = 0;
      }
    }
    // Released only now: a background step sees the chunk readable or the set empty.
    hl.unlock();
    for (auto& [_, list] : woken) list.wake();
    if (!ok || !*ok) {
      QLOG_WARN("{} chunk hash mismatch, received pieces dropped", to_string());
      return std::unexpected(Error(ErrorCode::InvalidData, "chunk hash mismatch"));
    }
  }
  QLOG_TRACE("{} push piece data:{}, result:{}", to_string(), desc.to_string(), result.to_string());
  return result;
}

bool ChunkStreamCache::received_all(uint32_t start, uint32_t end) const {
  std::shared_lock lk(mu_);
  return indices_.covers(start, end);
}

std::optional<LostIndices> ChunkStreamCache::lost_indices(uint32_t start, uint32_t end, int32_t step) const {
  std::shared_lock lk(mu_);
  if (indices_.finished()) return std::nullopt;
  end = std::min(end, count_);
  if (start >= end) return std::nullopt;
  LostIndices out;
  uint32_t cursor = start;
  std::optional<IndexRange> first_part, last_part;
  for (const auto& r : indices_.ranges()) {
    // The part of this held range inside [start, end); it is empty for ranges wholly outside.
    const uint32_t a = std::max(r.first, start), b = std::min(r.second, end);
    if (a >= b) continue;
    if (!first_part) first_part = IndexRange{a, b};
    last_part = IndexRange{a, b};
    // cursor is where the last held part ended, so anything before a is a gap. Holding [2,4) and
    // [6,7) of [0,10) gives the gaps [0,2), [4,6) and, after the loop, [7,10).
    if (a > cursor) out.lost.push_back({cursor, a});
    cursor = b;
  }
  if (cursor < end) out.lost.push_back({cursor, end});
  if (out.lost.empty()) return std::nullopt;
  // A positive step sends upwards, so the furthest piece present is the highest one; otherwise it
  // is the lowest. In the example above that is 6 or 2.
  if (first_part) out.max_index = step >= 1 ? last_part->second - 1 : first_part->first;
  return out;
}

}  // namespace quil_zav::ndn::chunk::cache
