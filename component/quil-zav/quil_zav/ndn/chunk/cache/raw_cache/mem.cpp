#include "quil_zav/ndn/chunk/cache/raw_cache/mem.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "quil_zav/ndn/chunk/cache/raw_cache/cursor.h"

namespace quil_zav::ndn::chunk::cache::raw_cache {

namespace {
using Io = detail::Handles<MemRawCache>;
}

MemRawCache::MemRawCache(uint64_t capacity, std::shared_ptr<RawCacheManager> manager)
    : manager_(std::move(manager)),
      capacity_(capacity),
      // calloc of 0 may return null; one byte keeps the pointer valid for an empty cache.
      data_(static_cast<uint8_t*>(std::calloc(std::max<size_t>(static_cast<size_t>(capacity), 1), 1))) {
  if (!data_) throw std::bad_alloc();
}

std::shared_ptr<MemRawCache> MemRawCache::create(uint64_t capacity, std::shared_ptr<RawCacheManager> manager) {
  return std::shared_ptr<MemRawCache>(new MemRawCache(capacity, std::move(manager)));
}

MemRawCache::~MemRawCache() {
  if (manager_) manager_->release(capacity());
}

uint64_t MemRawCache::capacity() const { return capacity_; }

size_t MemRawCache::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t len = capacity();
  const uint64_t start = std::min(offset, len);
  // offset + size cannot wrap: a span's size is below 2^63 and the offset is clamped.
  const uint64_t end = std::min(start + buf.size(), len);
  const size_t n = static_cast<size_t>(end - start);
  if (n == 0) return 0;
  std::shared_lock lk(mu_);
  std::memcpy(buf.data(), data_.get() + start, n);
  return n;
}

size_t MemRawCache::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  const uint64_t len = capacity();
  const uint64_t start = std::min(offset, len);
  const uint64_t end = std::min(start + bytes.size(), len);
  const size_t n = static_cast<size_t>(end - start);
  if (n == 0) return 0;
  std::unique_lock lk(mu_);
  std::memcpy(data_.get() + start, bytes.data(), n);
  return n;
}

asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> MemRawCache::async_reader() {
  return Io::async_reader(shared_from_this());
}
Result<std::unique_ptr<SyncReadWithSeek>> MemRawCache::sync_reader() { return Io::sync_reader(shared_from_this()); }
asio::awaitable<Result<std::unique_ptr<AsyncWriteWithSeek>>> MemRawCache::async_writer() {
  return Io::async_writer(shared_from_this());
}
Result<std::unique_ptr<SyncWriteWithSeek>> MemRawCache::sync_writer() { return Io::sync_writer(shared_from_this()); }

}  // namespace quil_zav::ndn::chunk::cache::raw_cache
