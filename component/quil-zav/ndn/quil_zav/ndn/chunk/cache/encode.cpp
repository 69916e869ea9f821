/*
 * Sends a chunk as numbered pieces and takes such pieces in on the receiving side. StreamEncoder
 * keeps the indexes still to go out in a PendingIndexQueue: next_piece takes from it, while reset
 * and merge put indexes back and return whether the queue changed. StreamDecoder checks an
 * incoming piece against its desc before passing it to the cache. Both are created from a desc
 * that stream_values has checked, and the sign of its step sets the direction in which indexes go
 * out.
 */
#include "quil_zav/ndn/chunk/cache/encode.h"

#include <algorithm>

#include "quil_base/log/log.h"

namespace quil_zav::ndn::chunk::cache {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::ndn::chunk::cache::encode";

}  // namespace

namespace cache_encode {
namespace {

struct StreamValues {
  uint32_t start, end;
  int32_t step;
};

// A filled Stream desc whose piece size is the cache's.
Result<StreamValues> stream_values(const ChunkCodingDesc& desc) {
  const auto* s = desc.as_stream();
  if (!s) return std::unexpected(Error(ErrorCode::InvalidParam, "stream coding expected"));
  if (!s->start || !s->end || !s->step) return std::unexpected(Error(ErrorCode::InvalidParam, "coding desc not filled"));
  // Widened first, because negating the lowest int32_t would overflow.
  const int64_t step = *s->step;
  if ((step < 0 ? -step : step) != kPieceSize)
    return std::unexpected(Error(ErrorCode::InvalidParam, "unsupported piece size"));
  return StreamValues{*s->start, *s->end, *s->step};
}
}  // namespace
}  // namespace cache_encode

// ---- PendingIndexQueue ----

PendingIndexQueue::PendingIndexQueue(uint32_t start, uint32_t end, int32_t step)
    : step_(step), start_(start), end_(end) {
  if (start < end) ranges_.push_back({start, end});
}

// Ranges are half-open and ascending. With 2..5 and 8..10 queued, a positive step gives 2 and a
// negative one gives 9.
std::optional<uint32_t> PendingIndexQueue::peek() const {
  if (ranges_.empty()) return std::nullopt;
  return step_ >= 1 ? ranges_.front().first : ranges_.back().second - 1;
}

void PendingIndexQueue::pop() {
  if (ranges_.empty()) return;
  if (step_ >= 1) {
    if (++ranges_.front().first == ranges_.front().second) ranges_.erase(ranges_.begin());
  } else {
    if (--ranges_.back().second == ranges_.back().first) ranges_.pop_back();
  }
}

// Keeps ranges_ sorted, non-empty and separated by gaps, which the binary search and the
// comparison in reset rely on. Touching ranges are joined: adding 5..8 to 2..5 and 8..10 leaves
// the single range 2..10 and returns true, while adding 3..4 to 2..5 returns false.
bool PendingIndexQueue::add(uint32_t a, uint32_t b) {
  a = std::max(a, start_);
  b = std::min(b, end_);
  if (a >= b) return false;
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), a,
                             [](const IndexRange& r, uint32_t v) { return r.second < v; });
  if (it == ranges_.end() || it->first > b) {
    ranges_.insert(it, {a, b});
    return true;
  }
  if (it->first <= a && b <= it->second) return false;
  it->first = std::min(it->first, a);
  it->second = std::max(it->second, b);
  auto next = std::next(it), last = next;
  while (last != ranges_.end() && last->first <= it->second) {
    it->second = std::max(it->second, last->second);
    ++last;
  }
  ranges_.erase(next, last);
  return true;
}

bool PendingIndexQueue::reset() {
  std::vector<IndexRange> whole;
  if (start_ < end_) whole.push_back({start_, end_});
  if (ranges_ == whole) return false;
  ranges_ = std::move(whole);
  return true;
}

// ---- StreamEncoder ----

Result<std::shared_ptr<StreamEncoder>> StreamEncoder::create(std::shared_ptr<ChunkStreamCache> cache,
                                                             const ChunkCodingDesc& desc) {
  QUIL_TRY(const auto v, cache_encode::stream_values(desc));
  return std::shared_ptr<StreamEncoder>(new StreamEncoder(std::move(cache), desc, v.start, v.end, v.step));
}

Result<std::shared_ptr<ChunkEncoder>> ChunkStreamCache::create_encoder(const ChunkCodingDesc& desc) {
  QUIL_TRY(auto e, StreamEncoder::create(shared_from_this(), desc));
  return std::shared_ptr<ChunkEncoder>(std::move(e));
}

std::string StreamEncoder::to_string() const {
  return "StreamEncoder{chunk:" + cache_->chunk().to_string() + ",desc:" + desc_.to_string() + "}";
}

std::vector<IndexRange> StreamEncoder::queued() const {
  std::lock_guard lk(mu_);
  return queue_.ranges();
}

// mu_ is held from peek to pop, so two callers at once cannot both send the same queued index. The
// index is popped after its bytes are in buf; an error or a 0 leaves it queued for a later call. A
// 0 may follow a header already written, so the content of buf then means nothing.
Result<size_t> StreamEncoder::next_piece(TempSeq session_id, std::span<uint8_t> buf) {
  std::lock_guard lk(mu_);
  const auto index = queue_.peek();
  if (!index) return size_t{0};
  auto present = cache_->exists(*index);
  if (!present) {
    QLOG_ERROR("{} exists error {}", to_string(), *index);
    return std::unexpected(present.error());
  }
  // A missing piece at the head holds back those queued behind it; none is skipped.
  if (!*present) return size_t{0};
  const auto desc = PieceDesc::range(*index, static_cast<uint16_t>(kPieceSize));
  QUIL_TRY(auto rest, PieceData::encode_header(session_id, cache_->chunk(), desc, buf));
  const size_t header = buf.size() - rest.size();
  if (!reader_) {
    auto raw = cache_->raw_cache();
    if (!raw) return size_t{0};
    auto r = raw->sync_reader();
    if (!r) {
      // WouldBlock becomes 0 because UploadSession::next_piece cancels the whole upload on an
      // error.
      if (r.error().code() == ErrorCode::WouldBlock) return size_t{0};
      return std::unexpected(r.error());
    }
    reader_ = std::move(*r);
  }
  const auto [start, end] = piece_bytes(*index, kPieceSize, cache_->chunk().len());
  // reader_ is kept between calls and stands wherever the last read left it, so each piece seeks
  // first.
  QUIL_TRY(const uint64_t pos, reader_->seek(raw_cache::SeekFrom::start(start)));
  if (pos != start) {
    QLOG_TRACE("{} sync_try_read invalid, desc: {}, buffer: {}", to_string(), desc.to_string(), buf.size());
    return std::unexpected(Error(ErrorCode::InvalidInput, "len mismatch"));
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(end - start, rest.size()));
  auto r = reader_->read_exact(rest.first(n));
  if (!r) {
    QLOG_TRACE("{} sync_try_read {} failed: {}", to_string(), n, r.error().to_string());
    return std::unexpected(r.error());
  }
  QLOG_TRACE("{} sync_try_read {}", to_string(), n);
  queue_.pop();
  QLOG_TRACE("{} pop next piece {}", to_string(), desc.to_string());
  return header + n;
}

bool StreamEncoder::reset() {
  std::lock_guard lk(mu_);
  return queue_.reset();
}

// Queues the lost ranges plus everything beyond max_index in the sending direction. For a desc of
// 0..20 with max_index 9 and 3..5 lost, a positive step queues 3..5 and 10..20, a negative one
// 0..9, which takes in the lost range. False means nothing new was queued, and UploadSession then
// answers WouldBlock.
bool StreamEncoder::merge(uint32_t max_index, const std::vector<IndexRange>& lost_index) {
  std::lock_guard lk(mu_);
  bool changed = false;
  // Ranges from the remote are clamped to the desc by the queue; inverted ones drop.
  for (const auto& [a, b] : lost_index) changed |= queue_.add(a, b);
  if (step_ > 0) {
    // The sum is 64-bit because adding 1 to the highest uint32_t would wrap to 0 and queue the
    // whole range again.
    if (uint64_t(max_index) + 1 < end_) changed |= queue_.add(max_index + 1, end_);
  } else {
    if (start_ < max_index) changed |= queue_.add(start_, max_index);
  }
  return changed;
}

// ---- StreamDecoder ----

Result<std::shared_ptr<StreamDecoder>> StreamDecoder::create(ChunkId chunk, const ChunkCodingDesc& desc,
                                                             std::shared_ptr<ChunkStreamCache> cache) {
  QUIL_TRY(const auto v, cache_encode::stream_values(desc));
  return std::shared_ptr<StreamDecoder>(new StreamDecoder(chunk, desc, std::move(cache), v.start, v.end, v.step));
}

std::string StreamDecoder::to_string() const { return "StreamDecoder{chunk:" + chunk_.to_string() + "}"; }

std::optional<LostIndices> StreamDecoder::require_index() const { return cache_->lost_indices(start_, end_, step_); }

// A piece of another chunk, another piece size or an index outside start_..end_ is turned down
// with all flags false, not with an error, and does not reach the cache.
Result<PushIndexResult> StreamDecoder::push_piece_data(const PieceData& piece) {
  QLOG_TRACE("{} push piece desc {}", to_string(), piece.desc.to_string());
  const auto* range = piece.desc.as_range();
  const int64_t step = step_;
  if (piece.chunk != chunk_ || !range || range->size != (step < 0 ? -step : step) || range->index < start_ ||
      range->index >= end_)
    return PushIndexResult{false, false, false};
  QUIL_TRY(const auto r, cache_->push_piece_data(piece.desc, piece.data));
  if (r.exists || r.finished || !r.valid) return r;
  // The desc may cover just part of the chunk, so this decoder's range can be complete before the
  // cache reports finished.
  if (cache_->received_all(start_, end_)) return PushIndexResult{true, false, true};
  return r;
}

}  // namespace quil_zav::ndn::chunk::cache
