/*
 * Keeps a cache's bytes in one file, sized to its capacity up front and addressed by absolute
 * offset. Creation makes and sizes the file before the object exists; the destructor closes it and
 * returns the capacity to the manager. Reads and writes are first cut to the capacity, then
 * repeated until the whole cut length has moved or a step fails. Positions live in the handles,
 * each of which shares ownership of the cache.
 */
#include "quil_zav/ndn/chunk/cache/raw_cache/file.h"

#include <algorithm>
#include <system_error>

#include "quil_zav/ndn/chunk/cache/raw_cache/cursor.h"

namespace quil_zav::ndn::chunk::cache::raw_cache {

namespace raw_cache_file {
namespace {
using FileIo = detail::Handles<FileRawCache>;

Error sys_error(const std::string& what, const std::error_code& ec) {
  return Error(ErrorCode::IoError, what + ": " + ec.message());
}
}  // namespace
}  // namespace raw_cache_file

// Reserves nothing itself: a caller passing a manager must have counted `capacity` in already,
// since the destructor releases it. When either step fails no cache exists, so nothing is released
// and the caller has to undo its reservation.
Result<std::shared_ptr<FileRawCache>> FileRawCache::create(const std::string& folder, uint64_t capacity,
                                                           std::shared_ptr<RawCacheManager> manager) {
  auto file = quil_platform::RawFile::create_unnamed(folder, "raw-cache");
  if (!file) return std::unexpected(raw_cache_file::sys_error("raw cache file in " + folder, file.error()));
  if (auto sized = file->set_len(capacity); !sized) return std::unexpected(raw_cache_file::sys_error("raw cache file size", sized.error()));
  return std::shared_ptr<FileRawCache>(new FileRawCache(std::move(*file), capacity, std::move(manager)));
}

FileRawCache::~FileRawCache() {
  (void)file_.close();
  // Must be the same amount that was reserved, or the manager's total drifts.
  if (manager_) manager_->release(capacity_);
}

Result<size_t> FileRawCache::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t start = std::min(offset, capacity_);
  // With capacity 100, offset 90 and a 32-byte buffer give `n` = 10; offset 120 is cut to 100 and
  // gives 0, so the file is not touched.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), capacity_ - start));
  size_t done = 0;
  // One file read may return fewer bytes than asked, so the loop continues from `done`.
  while (done < n) {
    auto r = file_.read_at(start + done, buf.subspan(done, n - done));
    if (!r) return std::unexpected(raw_cache_file::sys_error("raw cache file read", r.error()));
    if (*r == 0) {
      // The file is sized at creation; a shorter one was cut by someone else.
      return std::unexpected(Error(ErrorCode::UnexpectedEof, "raw cache file shorter than its capacity"));
    }
    done += *r;
  }
  return n;
}

Result<size_t> FileRawCache::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  const uint64_t start = std::min(offset, capacity_);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), capacity_ - start));
  size_t done = 0;
  while (done < n) {
    auto r = file_.write_at(start + done, bytes.subspan(done, n - done));
    // Bytes stored by earlier rounds stay in the file, though the caller gets only the error and
    // no count.
    if (!r) return std::unexpected(raw_cache_file::sys_error("raw cache file write", r.error()));
    if (*r == 0) return std::unexpected(Error(ErrorCode::WriteZero, "raw cache file took no bytes"));
    done += *r;
  }
  return n;
}

asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> FileRawCache::async_reader() {
  // `shared_from_this` needs the cache to be owned by a shared pointer, which `create` ensures.
  return raw_cache_file::FileIo::async_reader(shared_from_this());
}
Result<std::unique_ptr<SyncReadWithSeek>> FileRawCache::sync_reader() { return raw_cache_file::FileIo::sync_reader(shared_from_this()); }
asio::awaitable<Result<std::unique_ptr<AsyncWriteWithSeek>>> FileRawCache::async_writer() {
  return raw_cache_file::FileIo::async_writer(shared_from_this());
}
Result<std::unique_ptr<SyncWriteWithSeek>> FileRawCache::sync_writer() { return raw_cache_file::FileIo::sync_writer(shared_from_this()); }

}  // namespace quil_zav::ndn::chunk::cache::raw_cache
