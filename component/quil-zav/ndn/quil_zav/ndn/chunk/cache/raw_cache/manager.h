#pragma once
// Raw caches: the byte store behind one chunk cache, a buffer of exactly the chunk's
// length. Pieces are written at their offsets and read back for upload through small
// reader and writer records, each with its own position. The `RawCacheManager` hands
// raw caches out and keeps the total of memory they hold, refusing an allocation that
// would take it past its cap.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/objects/object_id.h"

namespace quil_zav::ndn::chunk::cache::raw_cache {

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;

// Where a seek goes: from the start (n >= 0), from the end or from the current position
// (signed).
struct SeekFrom {
  enum class Kind : uint8_t { Start, End, Current };
  Kind kind = Kind::Start;
  int64_t n = 0;
  static SeekFrom start(uint64_t n) { return {Kind::Start, static_cast<int64_t>(n)}; }
  static SeekFrom end(int64_t n) { return {Kind::End, n}; }
  static SeekFrom current(int64_t n) { return {Kind::Current, n}; }
};

// A blocking reader with a position.
class SyncReadWithSeek {
 public:
  virtual ~SyncReadWithSeek() = default;
  virtual Result<uint64_t> seek(SeekFrom to) = 0;
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  virtual uint64_t stream_len() = 0;
  virtual uint64_t stream_position() = 0;
  Result<void> rewind();
  // Reads the first non-empty buffer of the list only.
  Result<size_t> read_vectored(std::span<const std::span<uint8_t>> bufs);
  // Fills `buf` or fails UnexpectedEof "failed to fill whole buffer".
  Result<void> read_exact(std::span<uint8_t> buf);
};

// A blocking writer with a position.
class SyncWriteWithSeek {
 public:
  virtual ~SyncWriteWithSeek() = default;
  virtual Result<uint64_t> seek(SeekFrom to) = 0;
  virtual Result<size_t> write(std::span<const uint8_t> bytes) = 0;
  virtual Result<void> flush() = 0;
  virtual uint64_t stream_len() = 0;
  virtual uint64_t stream_position() = 0;
  Result<void> rewind();
  // Writes every byte or fails WriteZero "failed to write whole buffer" once a write
  // stores nothing.
  Result<void> write_all(std::span<const uint8_t> bytes);
};

// The asynchronous forms; implementations here complete at once.
class AsyncReadWithSeek {
 public:
  virtual ~AsyncReadWithSeek() = default;
  virtual asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) = 0;
  virtual asio::awaitable<Result<uint64_t>> seek(SeekFrom to) = 0;
};

class AsyncWriteWithSeek {
 public:
  virtual ~AsyncWriteWithSeek() = default;
  virtual asio::awaitable<Result<size_t>> write(std::span<const uint8_t> bytes) = 0;
  virtual asio::awaitable<Result<void>> flush() = 0;
  virtual asio::awaitable<Result<void>> close() = 0;
  virtual asio::awaitable<Result<uint64_t>> seek(SeekFrom to) = 0;
};

// The seek rule every reader and writer here follows: the target is computed, a sum at
// or below 0 becomes 0, and the result is limited to `len`.
uint64_t seek_target(SeekFrom to, uint64_t position, uint64_t len);

// One chunk's byte store. Handles are shared; the store lives while any handle, reader
// or writer made from it does.
class RawCache {
 public:
  virtual ~RawCache() = default;
  virtual uint64_t capacity() const = 0;
  virtual std::shared_ptr<RawCache> clone_as_raw_cache() = 0;
  virtual asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> async_reader() = 0;
  virtual Result<std::unique_ptr<SyncReadWithSeek>> sync_reader() = 0;
  virtual asio::awaitable<Result<std::unique_ptr<AsyncWriteWithSeek>>> async_writer() = 0;
  virtual Result<std::unique_ptr<SyncWriteWithSeek>> sync_writer() = 0;
  // Readies [offset, offset + len) for writes ahead of them (memory faulted in now, so a
  // later write does not stop for it); the content is unchanged. Advice only: a kind
  // with nothing to ready does nothing.
  virtual void prepare(uint64_t /*offset*/, uint64_t /*len*/) {}
};

// The 1 GiB default cap of memory held by raw caches.
inline constexpr uint64_t kDefaultRawCacheCapacity = uint64_t(1) << 30;

// Accounts the memory of the raw caches it hands out. A cheap shared handle.
class RawCacheManager : public std::enable_shared_from_this<RawCacheManager> {
 public:
  // `capacity` caps the total bytes of live raw caches. With a `folder`, the caches keep
  // their bytes in unnamed files there (`FileRawCache`); without one, in memory.
  static std::shared_ptr<RawCacheManager> create(quil_base::objects::ObjectId local,
                                                 uint64_t capacity = kDefaultRawCacheCapacity,
                                                 std::string folder = {});

  // A new zero-filled raw cache of `capacity` bytes that returns its bytes here when
  // dropped. An allocation that would take the total past the cap is refused with
  // OutOfLimit and allocates nothing; a file that cannot be made fails with its IoError
  // (the bytes given back).
  Result<std::shared_ptr<RawCache>> alloc(uint64_t capacity);
  // A raw cache over `bytes`, the whole content of a chunk, which their owner must not
  // change while they are shared (the cache copies them before its first write).
  // Accounted and refused exactly as `alloc` of their size; the memory kind reads them
  // in place, whatever kind `alloc` would make.
  Result<std::shared_ptr<RawCache>> adopt(std::shared_ptr<const std::vector<uint8_t>> bytes);
  void release(uint64_t size);
  uint64_t used_mem() const;
  uint64_t capacity_limit() const { return limit_; }
  // The folder of the file-backed caches; empty: in memory.
  const std::string& folder() const { return folder_; }

  // "RawCache{local:<device id>}"
  std::string to_string() const;

 private:
  RawCacheManager(quil_base::objects::ObjectId local, uint64_t limit, std::string folder)
      : local_(local), limit_(limit), folder_(std::move(folder)) {}
  // Counts `capacity` in, or refuses it (OutOfLimit) when the cap would be passed.
  Result<void> reserve(uint64_t capacity);
  quil_base::objects::ObjectId local_;
  uint64_t limit_;
  std::string folder_;
  mutable std::shared_mutex mu_;
  uint64_t used_mem_ = 0;
};

}  // namespace quil_zav::ndn::chunk::cache::raw_cache
