#include "quil_zav/ndn/chunk/cache/raw_cache/mem.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "quil_zav/ndn/chunk/cache/raw_cache/cursor.h"

namespace quil_zav::ndn::chunk::cache::raw_cache {

namespace raw_cache_mem {
namespace {
using MemIo = detail::Handles<MemRawCache>;

constexpr size_t kHugePage = size_t(2) << 20;
}  // namespace
}  // namespace raw_cache_mem

MemRawCache::Buffer MemRawCache::Buffer::zeroed(size_t len) {
  Buffer b;
  if (len >= raw_cache_mem::kHugePage) {
    // On a 2 MiB boundary, with huge pages asked for: without them the buffer still
    // works, page by page.
    auto pages = quil_platform::Mapping::anonymous(len, raw_cache_mem::kHugePage, true);
    if (!pages) throw std::bad_alloc();
    b.pages = std::move(*pages);
    b.data = b.pages.data();
    return b;
  }
  // calloc of 0 may return null; one byte keeps the pointer valid for an empty cache.
  b.data = static_cast<uint8_t*>(std::calloc(std::max<size_t>(len, 1), 1));
  if (!b.data) throw std::bad_alloc();
  return b;
}

MemRawCache::Buffer::~Buffer() {
  // A mapped buffer goes with `pages`.
  if (data && pages.size() == 0) std::free(data);
}

MemRawCache::MemRawCache(uint64_t capacity, std::shared_ptr<RawCacheManager> manager)
    : manager_(std::move(manager)), capacity_(capacity), buffer_(Buffer::zeroed(static_cast<size_t>(capacity))) {
  view_ = buffer_.data;
}

MemRawCache::MemRawCache(std::shared_ptr<const std::vector<uint8_t>> bytes, std::shared_ptr<RawCacheManager> manager)
    : manager_(std::move(manager)), capacity_(bytes->size()), shared_(std::move(bytes)) {
  view_ = shared_->data();
}

std::shared_ptr<MemRawCache> MemRawCache::create(uint64_t capacity, std::shared_ptr<RawCacheManager> manager) {
  return std::shared_ptr<MemRawCache>(new MemRawCache(capacity, std::move(manager)));
}

std::shared_ptr<MemRawCache> MemRawCache::over_shared(std::shared_ptr<const std::vector<uint8_t>> bytes,
                                                      std::shared_ptr<RawCacheManager> manager) {
  if (!bytes) bytes = std::make_shared<const std::vector<uint8_t>>();
  return std::shared_ptr<MemRawCache>(new MemRawCache(std::move(bytes), std::move(manager)));
}

MemRawCache::~MemRawCache() {
  if (manager_) manager_->release(capacity());
}

uint64_t MemRawCache::capacity() const { return capacity_; }

void MemRawCache::prepare(uint64_t offset, uint64_t len) {
  const quil_platform::Mapping* pages = nullptr;
  {
    // The own buffer never moves once made, so the advice runs without the lock.
    std::shared_lock lk(mu_);
    if (shared_) return;
    pages = &buffer_.pages;
  }
  // Populating writes nothing: a piece stored meanwhile keeps its bytes. A calloc'd
  // buffer has no pages to ready (an empty mapping does nothing).
  pages->populate_write(static_cast<size_t>(offset), static_cast<size_t>(std::min<uint64_t>(len, SIZE_MAX)));
}

size_t MemRawCache::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t len = capacity();
  const uint64_t start = std::min(offset, len);
  // offset + size cannot wrap: a span's size is below 2^63 and the offset is clamped.
  const uint64_t end = std::min(start + buf.size(), len);
  const size_t n = static_cast<size_t>(end - start);
  if (n == 0) return 0;
  std::shared_lock lk(mu_);
  std::memcpy(buf.data(), view_ + start, n);
  return n;
}

size_t MemRawCache::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  const uint64_t len = capacity();
  const uint64_t start = std::min(offset, len);
  const uint64_t end = std::min(start + bytes.size(), len);
  const size_t n = static_cast<size_t>(end - start);
  if (n == 0) return 0;
  std::unique_lock lk(mu_);
  if (shared_) {
    // The shared bytes are never written: this cache takes its own copy first. Without
    // the memory for it nothing is stored (the short count tells the caller).
    Buffer own;
    try {
      own = Buffer::zeroed(static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
      return 0;
    }
    std::memcpy(own.data, shared_->data(), static_cast<size_t>(len));
    buffer_ = std::move(own);
    view_ = buffer_.data;
    shared_.reset();
  }
  std::memcpy(buffer_.data + start, bytes.data(), n);
  return n;
}

asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> MemRawCache::async_reader() {
  return raw_cache_mem::MemIo::async_reader(shared_from_this());
}
Result<std::unique_ptr<SyncReadWithSeek>> MemRawCache::sync_reader() { return raw_cache_mem::MemIo::sync_reader(shared_from_this()); }
asio::awaitable<Result<std::unique_ptr<AsyncWriteWithSeek>>> MemRawCache::async_writer() {
  return raw_cache_mem::MemIo::async_writer(shared_from_this());
}
Result<std::unique_ptr<SyncWriteWithSeek>> MemRawCache::sync_writer() { return raw_cache_mem::MemIo::sync_writer(shared_from_this()); }

}  // namespace quil_zav::ndn::chunk::cache::raw_cache
