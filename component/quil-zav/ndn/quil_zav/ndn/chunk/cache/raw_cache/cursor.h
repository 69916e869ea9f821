/*
 * Adapts a shared cache with positioned reads and writes to the seekable reader and writer
 * interfaces. A cursor pairs the cache handle with a private offset; the blocking reader and
 * writer wrap a cursor, and the asynchronous ones wrap the blocking ones, so a call ends up in the
 * cache's own `read_at` or `write_at`. Handles made from one cache share its bytes but not their
 * positions. Each keeps the cache alive through its shared pointer.
 */
#pragma once
// The readers and writers every raw cache kind hands out: a position over a shared
// cache handle. `Cache` offers `capacity()`, `read_at(offset, buf)` and
// `write_at(offset, bytes)`, each returning the count moved (or a failure, for caches
// whose bytes live outside memory).
#include <cstdint>
#include <memory>
#include <span>

#include "quil_zav/ndn/chunk/cache/raw_cache/manager.h"

namespace quil_zav::ndn::chunk::cache::raw_cache::detail {

// Nothing guards `pos`, so one handle serves one caller at a time.
template <class Cache>
struct Cursor {
  std::shared_ptr<Cache> cache;
  uint64_t pos = 0;
  uint64_t seek(SeekFrom to) {
    // The target is limited to the capacity, so a seek past the end lands on the end: with 100
    // bytes, seeking to 150 gives 100.
    pos = seek_target(to, pos, cache->capacity());
    return pos;
  }
  Result<size_t> read(std::span<uint8_t> buf) {
    // `Result` takes both shapes of cache: a plain count converts to a success, a failure passes
    // through. Only a success moves `pos`. With capacity 100 and `pos` 90, a 32-byte read moves 10
    // bytes and leaves `pos` at 100; the next read returns 0, which marks the end.
    Result<size_t> n = cache->read_at(pos, buf);
    if (n) pos += *n;
    return n;
  }
  Result<size_t> write(std::span<const uint8_t> bytes) {
    Result<size_t> n = cache->write_at(pos, bytes);
    if (n) pos += *n;
    return n;
  }
};

template <class Cache>
class SyncReader final : public SyncReadWithSeek {
 public:
  explicit SyncReader(std::shared_ptr<Cache> c) : c_{std::move(c)} {}
  Result<uint64_t> seek(SeekFrom to) override { return c_.seek(to); }
  Result<size_t> read(std::span<uint8_t> buf) override { return c_.read(buf); }
  uint64_t stream_len() override { return c_.cache->capacity(); }
  uint64_t stream_position() override { return c_.pos; }

 private:
  Cursor<Cache> c_;
};

template <class Cache>
class SyncWriter final : public SyncWriteWithSeek {
 public:
  explicit SyncWriter(std::shared_ptr<Cache> c) : c_{std::move(c)} {}
  Result<uint64_t> seek(SeekFrom to) override { return c_.seek(to); }
  Result<size_t> write(std::span<const uint8_t> bytes) override { return c_.write(bytes); }
  // Nothing is buffered here, as each write goes straight to the cache.
  Result<void> flush() override { return {}; }
  uint64_t stream_len() override { return c_.cache->capacity(); }
  uint64_t stream_position() override { return c_.pos; }

 private:
  Cursor<Cache> c_;
};

template <class Cache>
class AsyncReader final : public AsyncReadWithSeek {
 public:
  explicit AsyncReader(std::shared_ptr<Cache> c) : r_(std::move(c)) {}
  // Runs the blocking read on the awaiting thread and never suspends. The body starts only when
  // awaited, so `buf` must stay valid until then.
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override { co_return r_.read(buf); }
  asio::awaitable<Result<uint64_t>> seek(SeekFrom to) override { co_return r_.seek(to); }

 private:
  SyncReader<Cache> r_;
};

template <class Cache>
class AsyncWriter final : public AsyncWriteWithSeek {
 public:
  explicit AsyncWriter(std::shared_ptr<Cache> c) : w_(std::move(c)) {}
  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> bytes) override { co_return w_.write(bytes); }
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  // Closing does not let go of the cache; that happens when the writer is destroyed.
  asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }
  asio::awaitable<Result<uint64_t>> seek(SeekFrom to) override { co_return w_.seek(to); }

 private:
  SyncWriter<Cache> w_;
};

// The four handles of a cache, each at position 0.
template <class Cache>
struct Handles {
  // The handle is taken by value so the coroutine frame owns the cache until it is awaited.
  static asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> async_reader(std::shared_ptr<Cache> c) {
    co_return std::unique_ptr<AsyncReadWithSeek>(std::make_unique<AsyncReader<Cache>>(std::move(c)));
  }
  static Result<std::unique_ptr<SyncReadWithSeek>> sync_reader(std::shared_ptr<Cache> c) {
    return std::unique_ptr<SyncReadWithSeek>(std::make_unique<SyncReader<Cache>>(std::move(c)));
  }
  static asio::awaitable<Result<std::unique_ptr<AsyncWriteWithSeek>>> async_writer(std::shared_ptr<Cache> c) {
    co_return std::unique_ptr<AsyncWriteWithSeek>(std::make_unique<AsyncWriter<Cache>>(std::move(c)));
  }
  static Result<std::unique_ptr<SyncWriteWithSeek>> sync_writer(std::shared_ptr<Cache> c) {
    return std::unique_ptr<SyncWriteWithSeek>(std::make_unique<SyncWriter<Cache>>(std::move(c)));
  }
};

}  // namespace quil_zav::ndn::chunk::cache::raw_cache::detail
