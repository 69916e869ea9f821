#include "quil_zav/ndn/chunk/cache/raw_cache/mem.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quil_zav::ndn::chunk::cache::raw_cache {

namespace {

// The record shape of every reader and writer: a position and the cache.
struct Cursor {
  std::shared_ptr<MemRawCache> cache;
  uint64_t pos = 0;
  uint64_t seek(SeekFrom to) {
    pos = seek_target(to, pos, cache->capacity());
    return pos;
  }
};

class SyncReader final : public SyncReadWithSeek {
 public:
  explicit SyncReader(std::shared_ptr<MemRawCache> c) : c_{std::move(c)} {}
  Result<uint64_t> seek(SeekFrom to) override { return c_.seek(to); }
  Result<size_t> read(std::span<uint8_t> buf) override {
    const size_t n = c_.cache->read_at(c_.pos, buf);
    c_.pos += n;
    return n;
  }
  uint64_t stream_len() override { return c_.cache->capacity(); }
  uint64_t stream_position() override { return c_.pos; }

 private:
  Cursor c_;
};

class SyncWriter final : public SyncWriteWithSeek {
 public:
  explicit SyncWriter(std::shared_ptr<MemRawCache> c) : c_{std::move(c)} {}
  Result<uint64_t> seek(SeekFrom to) override { return c_.seek(to); }
  Result<size_t> write(std::span<const uint8_t> bytes) override {
    const size_t n = c_.cache->write_at(c_.pos, bytes);
    c_.pos += n;
    return n;
  }
  Result<void> flush() override { return {}; }
  uint64_t stream_len() override { return c_.cache->capacity(); }
  uint64_t stream_position() override { return c_.pos; }

 private:
  Cursor c_;
};

class AsyncReader final : public AsyncReadWithSeek {
 public:
  explicit AsyncReader(std::shared_ptr<MemRawCache> c) : r_(std::move(c)) {}
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override { co_return r_.read(buf); }
  asio::awaitable<Result<uint64_t>> seek(SeekFrom to) override { co_return r_.seek(to); }

 private:
  SyncReader r_;
};

class AsyncWriter final : public AsyncWriteWithSeek {
 public:
  explicit AsyncWriter(std::shared_ptr<MemRawCache> c) : w_(std::move(c)) {}
  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> bytes) override { co_return w_.write(bytes); }
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }
  asio::awaitable<Result<uint64_t>> seek(SeekFrom to) override { co_return w_.seek(to); }

 private:
  SyncWriter w_;
};

}  // namespace

MemRawCache::MemRawCache(uint64_t capacity, std::shared_ptr<RawCacheManager> manager)
    : manager_(std::move(manager)), data_(static_cast<size_t>(capacity), 0) {}

std::shared_ptr<MemRawCache> MemRawCache::create(uint64_t capacity, std::shared_ptr<RawCacheManager> manager) {
  return std::shared_ptr<MemRawCache>(new MemRawCache(capacity, std::move(manager)));
}

MemRawCache::~MemRawCache() {
  if (manager_) manager_->release(capacity());
}

uint64_t MemRawCache::capacity() const {
  std::shared_lock lk(mu_);
  return data_.size();
}

size_t MemRawCache::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t len = capacity();
  const uint64_t start = std::min(offset, len);
  // offset + size cannot wrap: a span's size is below 2^63 and the offset is clamped.
  const uint64_t end = std::min(start + buf.size(), len);
  const size_t n = static_cast<size_t>(end - start);
  if (n == 0) return 0;
  std::shared_lock lk(mu_);
  std::memcpy(buf.data(), data_.data() + start, n);
  return n;
}

size_t MemRawCache::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  const uint64_t len = capacity();
  const uint64_t start = std::min(offset, len);
  const uint64_t end = std::min(start + bytes.size(), len);
  const size_t n = static_cast<size_t>(end - start);
  if (n == 0) return 0;
  std::unique_lock lk(mu_);
  std::memcpy(data_.data() + start, bytes.data(), n);
  return n;
}

asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> MemRawCache::async_reader() {
  co_return std::unique_ptr<AsyncReadWithSeek>(std::make_unique<AsyncReader>(shared_from_this()));
}
Result<std::unique_ptr<SyncReadWithSeek>> MemRawCache::sync_reader() {
  return std::unique_ptr<SyncReadWithSeek>(std::make_unique<SyncReader>(shared_from_this()));
}
asio::awaitable<Result<std::unique_ptr<AsyncWriteWithSeek>>> MemRawCache::async_writer() {
  co_return std::unique_ptr<AsyncWriteWithSeek>(std::make_unique<AsyncWriter>(shared_from_this()));
}
Result<std::unique_ptr<SyncWriteWithSeek>> MemRawCache::sync_writer() {
  return std::unique_ptr<SyncWriteWithSeek>(std::make_unique<SyncWriter>(shared_from_this()));
}

}  // namespace quil_zav::ndn::chunk::cache::raw_cache
