/*
 * Holds the shared seek arithmetic, the whole-buffer loops built on single reads and writes, and
 * the accounting of raw cache bytes. A new cache is first counted against the limit, then built in
 * memory or in a file depending on the folder. From then on the cache holds the manager and gives
 * its bytes back on destruction; if building fails, `alloc` gives them back itself. The running
 * total is shared by all callers and guarded by the manager's mutex.
 */
#include "quil_zav/ndn/chunk/cache/raw_cache/manager.h"

#include <mutex>
#include <new>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/file.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/mem.h"

namespace quil_zav::ndn::chunk::cache::raw_cache {

namespace {
constexpr std::string_view kLogTarget = "quil_zav::ndn::chunk::cache::raw_cache::manager";
}

// With `len` 100, End with -30 gives 70, and Current with +50 from position 80 gives 130, which is
// limited to 100.
uint64_t seek_target(SeekFrom to, uint64_t position, uint64_t len) {
  // Saturating sums in i128-free form: every operand fits in i64 after clamping.
  auto clamp_add = [](uint64_t base, int64_t n) -> uint64_t {
    if (n < 0) {
      // Negating the lowest `int64_t` directly would overflow. Adding 1 first keeps the negation
      // in range, and the last 1 is added back unsigned: -30 becomes 29, then 30.
      const uint64_t m = uint64_t(-(n + 1)) + 1;
      return m >= base ? 0 : base - m;
    }
    const uint64_t s = base + uint64_t(n);
    // An unsigned sum smaller than `base` has wrapped, so it is pinned to the maximum and then cut
    // to `len` below.
    return s < base ? UINT64_MAX : s;
  };
  uint64_t t = 0;
  switch (to.kind) {
    case SeekFrom::Kind::Start: t = to.n < 0 ? 0 : uint64_t(to.n); break;
    case SeekFrom::Kind::End: t = clamp_add(len, to.n); break;
    case SeekFrom::Kind::Current: t = clamp_add(position, to.n); break;
  }
  return t > len ? len : t;
}

Result<void> SyncReadWithSeek::rewind() {
  QUIL_TRY_VOID(seek(SeekFrom::start(0)));
  return {};
}

Result<size_t> SyncReadWithSeek::read_vectored(std::span<const std::span<uint8_t>> bufs) {
  for (const auto& b : bufs)
    if (!b.empty()) return read(b);
  // An empty list, or one of empty buffers only, reads nothing and looks the same as the end of
  // the data.
  return size_t{0};
}

Result<void> SyncReadWithSeek::read_exact(std::span<uint8_t> buf) {
  while (!buf.empty()) {
    QUIL_TRY(const size_t n, read(buf));
    // `buf` is not empty here, so a count of 0 means no more data. Bytes read before that stay in
    // the buffer and the position stays advanced.
    if (n == 0) return std::unexpected(Error(ErrorCode::UnexpectedEof, "failed to fill whole buffer"));
    buf = buf.subspan(n);
  }
  return {};
}

Result<void> SyncWriteWithSeek::rewind() {
  QUIL_TRY_VOID(seek(SeekFrom::start(0)));
  return {};
}

Result<void> SyncWriteWithSeek::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    QUIL_TRY(const size_t n, write(bytes));
    if (n == 0) return std::unexpected(Error(ErrorCode::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(n);
  }
  return {};
}

std::shared_ptr<RawCacheManager> RawCacheManager::create(quil_base::objects::ObjectId local, uint64_t capacity,
                                                         std::string folder) {
  return std::shared_ptr<RawCacheManager>(new RawCacheManager(local, capacity, std::move(folder)));
}

Result<void> RawCacheManager::reserve(uint64_t capacity) {
  QLOG_INFO("{} alloc raw cache {}", to_string(), capacity);
  std::unique_lock lk(mu_);
  // The first test keeps `limit_ - capacity` from wrapping, and comparing by subtraction avoids an
  // overflowing sum. With a limit of 100 and 70 in use, 30 is accepted (70 is not above 70) and 40
  // is refused (70 is above 60).
  if (capacity > limit_ || used_mem_ > limit_ - capacity) {
    QLOG_WARN("{} alloc raw cache {} refused: {} of {} in use", to_string(), capacity, used_mem_, limit_);
    return std::unexpected(Error(ErrorCode::OutOfLimit, "raw cache capacity exceeded"));
  }
  // Check and addition happen under one exclusive lock, so two callers cannot both take the last
  // free bytes.
  used_mem_ += capacity;
  return {};
}

Result<std::shared_ptr<RawCache>> RawCacheManager::adopt(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  // A null pointer counts as an empty chunk, and `over_shared` replaces it with an empty vector.
  const uint64_t capacity = bytes ? bytes->size() : 0;
  QUIL_TRY_VOID(reserve(capacity));
  return std::shared_ptr<RawCache>(MemRawCache::over_shared(std::move(bytes), shared_from_this()));
}

Result<std::shared_ptr<RawCache>> RawCacheManager::alloc(uint64_t capacity) {
  // Comes before any allocation, so a refused request costs no memory or file.
  QUIL_TRY_VOID(reserve(capacity));
  if (folder_.empty()) {
    try {
      return std::shared_ptr<RawCache>(MemRawCache::create(capacity, shared_from_this()));
    } catch (const std::bad_alloc&) {
      // The cache never held the manager: its bytes come back here.
      QLOG_WARN("{} alloc raw cache {} failed: out of memory", to_string(), capacity);
      release(capacity);
      return std::unexpected(Error(ErrorCode::OutOfLimit, "raw cache allocation failed"));
    }
  }
  // The file cache holds the manager only once made: a failure gives the bytes back here.
  auto file = FileRawCache::create(folder_, capacity, shared_from_this());
  if (!file) {
    QLOG_WARN("{} alloc raw cache {} failed: {}", to_string(), capacity, file.error().to_string());
    release(capacity);
    return std::unexpected(std::move(file.error()));
  }
  return std::shared_ptr<RawCache>(std::move(*file));
}

// Each successful reservation must be matched by exactly one call with the same size, because the
// subtraction is unchecked.
void RawCacheManager::release(uint64_t size) {
  QLOG_INFO("{} release raw cache {}", to_string(), size);
  std::unique_lock lk(mu_);
  used_mem_ -= size;
}

uint64_t RawCacheManager::used_mem() const {
  std::shared_lock lk(mu_);
  return used_mem_;
}

std::string RawCacheManager::to_string() const { return "RawCache{local:" + local_.to_string() + "}"; }

}  // namespace quil_zav::ndn::chunk::cache::raw_cache
