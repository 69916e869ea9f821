/*
 * Moves bytes of one chunk from its cache to a reader, waiting while they are missing, and ties
 * the end of a download task to the reader's lifetime. A read goes from the reader through a loop
 * that looks at the task's state, then at the cache, and otherwise sleeps until the range arrives
 * or the task is canceled. Copying prefers the raw cache and falls back to a piece by piece walk.
 * The offset belongs to the reader, which advances it after a successful read and compares it with
 * the chunk length when dropped.
 */
#include "quil_zav/ndn/download/common.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/chunk/cache/cache.h"

namespace quil_zav::ndn::download {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::ndn::download::common";
using chunk::cache::kPieceSize;

}  // namespace

namespace download_common {
namespace {

// Compares against max - b, which can not wrap, before adding. With a = max - 3 and b = 10, a
// exceeds max - 10, so the result is max instead of the wrapped 6.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Copies the readable range [first, second) piece by piece into `buf`.
Result<size_t> copy_range(chunk::cache::ChunkStreamCache& stream, std::pair<uint64_t, uint64_t> r,
                          std::span<uint8_t> buf) {
  // The smaller of the range and the buffer: a range of 300 bytes with a buffer of 100 copies 100,
  // and an empty range copies 0.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(r.second - r.first, buf.size()));
  if (want > 0 && stream.readable()) {
    // A readable chunk is readable whole: one copy out of its raw cache instead of a
    // reader, a seek and a lock round per piece.
    if (auto raw = stream.raw_cache()) {
      QUIL_TRY(auto reader, raw->sync_reader());
      QUIL_TRY(const uint64_t at, reader->seek(chunk::cache::raw_cache::SeekFrom::start(r.first)));
      // A seek that lands elsewhere is no error: the piece loop below then serves the read. A
      // failed open, seek or read does end the call with its error.
      if (at == r.first) {
        QUIL_TRY_VOID(reader->read_exact(buf.first(want)));
        return want;
      }
    }
  }
  std::span<uint8_t> rest = buf.first(want);
  // Only the first piece is entered in its middle. A start of 2 * kPieceSize + 5 gives index 2 and
  // pos 5; pos is 0 from the next piece on.
  uint64_t index = r.first / kPieceSize;
  size_t pos = static_cast<size_t>(r.first % kPieceSize);
  size_t copied = 0;
  while (!rest.empty() && index < stream.piece_count()) {
    auto n = stream.sync_try_read(channel::PieceDesc::range(static_cast<uint32_t>(index), kPieceSize), pos, rest);
    if (!n) return std::unexpected(std::move(n.error()));
    // A piece that yields nothing ends the copy, so the result may be shorter than asked; the
    // count says how much of `buf` is filled.
    if (*n == 0) break;
    copied += *n;
    rest = rest.subspan(*n);
    ++index;
    pos = 0;
  }
  return copied;
}

}  // namespace
}  // namespace download_common

types::WaiterList CancelState::cancel() {
  if (canceled_) return {};
  // The flag is set before the waiters are taken, so `waiter()` hands out no new one that this
  // call would miss, given the task's lock around both.
  canceled_ = true;
  return waiters_.take();
}

std::optional<types::Waiter> CancelState::waiter() {
  if (canceled_) return std::nullopt;
  return waiters_.new_waiter();
}

asio::awaitable<Error> wait_cancel_of(std::optional<types::Waiter> waiter) {
  if (waiter) co_await waiter->wait();
  co_return Error(ErrorCode::UserCanceled, "");
}

Error read_error(const Error& e) { return Error(e.code(), ""); }

Error user_canceled() { return Error(ErrorCode::Interrupted, "user canceled"); }

asio::awaitable<Result<size_t>> read_chunk_part(std::shared_ptr<ContentDownloadTask> task,
                                                std::shared_ptr<chunk::cache::ChunkCache> cache, uint64_t offset,
                                                std::span<uint8_t> buf, std::string_view who_view) {
  // Kept in the frame: the caller's text may not outlive the first suspension.
  const std::string who(who_view);
  const size_t n = buf.size();
  const uint64_t end = download_common::saturating_add(offset, n);
  QLOG_TRACE("{} split_read: {} offset: {}", who, n, offset);
  std::optional<Error> canceled_wait;
  for (;;) {
    // The state comes before the cache: a failed task fails the read even when the bytes are
    // already readable.
    const TaskState state = task->state();
    if (state.is_error()) {
      const Error& e = *state.error;
      QLOG_TRACE("{} split_read: {} offset: {} error: {}", who, n, offset, e.to_string());
      co_return std::unexpected(read_error(e));
    }
    if (auto r = cache->exists(offset, end)) {
      QLOG_TRACE("{} split_read: {} offset: {} exists {}..{}", who, n, offset, r->first, r->second);
      co_return download_common::copy_range(*cache->stream(), *r, buf);
    }
    if (canceled_wait) {
      // The task was canceled but still runs (a canceled task that had not started):
      // waiting again would end at once, for ever.
      QLOG_TRACE("{} split_read: {} offset: {} canceled while missing", who, n, offset);
      co_return std::unexpected(read_error(*canceled_wait));
    }
    std::shared_ptr<DownloadTask> waiting = task;
    // The lambda holds its own reference to the task, so the task outlives the wait however long
    // it takes.
    auto abort = [waiting]() { return waiting->wait_canceled(); };
    auto wait = cache->wait_exists(offset, end, abort);
    auto waited = co_await std::move(wait);
    // A wait that succeeded leaves `canceled_wait` empty, so the loop may wait again if the range
    // is still not readable.
    if (!waited) canceled_wait = std::move(waited.error());
  }
}

DownloadTaskReader::DownloadTaskReader(std::shared_ptr<ContentDownloadTask> task,
                                       std::shared_ptr<chunk::cache::ChunkCache> cache, uint64_t offset)
    : task_(std::move(task)), cache_(std::move(cache)), offset_(offset) {}

DownloadTaskReader::DownloadTaskReader(DownloadTaskReader&& o) noexcept
    : task_(std::move(o.task_)), cache_(std::move(o.cache_)), offset_(o.offset_) {}

DownloadTaskReader& DownloadTaskReader::operator=(DownloadTaskReader&& o) noexcept {
  // Without this check a self-assignment would drop the reader and so finish or cancel its own
  // task.
  if (this != &o) {
    drop();
    task_ = std::move(o.task_);
    cache_ = std::move(o.cache_);
    offset_ = o.offset_;
  }
  return *this;
}

DownloadTaskReader::~DownloadTaskReader() { drop(); }

void DownloadTaskReader::drop() {
  if (!task_ || !cache_) return;
  // Emptying `task_` first makes a later drop return at once. `cache_` is reset last because the
  // length check and the log text still need it.
  auto task = std::move(task_);
  // With a chunk of 1000 bytes, a reader dropped at offset 600 cancels and one at 1000 finishes.
  // Only the offset counts, so a chunk of length 0 finishes without a read.
  if (offset_ == cache_->chunk().len()) {
    QLOG_INFO("{} drop after finished", to_string());
    task->mark_finished();
  } else {
    QLOG_INFO("{} drop before finished", to_string());
    (void)task->cancel();
  }
  cache_.reset();
}

std::string DownloadTaskReader::to_string() const {
  return "DownloadTaskReader{chunk:" + (cache_ ? cache_->chunk().to_string() : std::string("none")) + "}";
}

asio::awaitable<Result<size_t>> DownloadTaskReader::read_some(std::span<uint8_t> buf) {
  if (!task_ || !cache_) co_return std::unexpected(Error(ErrorCode::ErrorState, "reader moved"));
  const std::string who = to_string();
  auto step = read_chunk_part(task_, cache_, offset_, buf, who);
  auto r = co_await std::move(step);
  // A failed read leaves the offset alone, so the next read starts at the same byte and a drop
  // still judges the real progress.
  if (r) offset_ += *r;
  co_return r;
}

}  // namespace quil_zav::ndn::download
