#pragma once
// `ChunkCache`: the one cache of a chunk, shared by every downloader, upload session
// and reader of it. At creation it loads itself from the local chunk store into a raw
// cache of the chunk's length; what the store lacks arrives later as pieces through
// its `ChunkStreamCache`.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil_zav/ndn/chunk/cache/stream.h"
#include "quil_zav/ndn/chunk/manager.h"

namespace quil_zav::ndn::chunk::cache {

// Byte range [first, second).
using ByteRange = std::pair<uint64_t, uint64_t>;
// Gives, each time it is called, a fresh operation that completes when a wait is to stop.
using AbortSource = std::function<AbortOperation()>;

class ChunkCache : public std::enable_shared_from_this<ChunkCache> {
 public:
  // Creates the stream cache and starts the load task on `executor`; returns at once.
  // `store` should be wrapped in an EmptyChunkWrapper.
  static std::shared_ptr<ChunkCache> create(asio::any_io_executor executor, std::shared_ptr<ChunkReader> store,
                                            std::shared_ptr<raw_cache::RawCacheManager> raw_caches, ChunkId chunk);
  ~ChunkCache();

  const ChunkId& chunk() const { return chunk_; }
  const std::shared_ptr<ChunkStreamCache>& stream() const { return stream_; }
  // "ChunkCache{chunk:<id>}"
  std::string to_string() const;

  // Absent while loading, then whether the whole chunk came from the store.
  std::optional<bool> loaded() const;
  asio::awaitable<bool> wait_loaded();

  // The part of [start, end) that is readable (clamped to the chunk), or absent when a
  // piece it covers is not. A range at or past the end is L..L; an empty range s..s.
  std::optional<ByteRange> exists(uint64_t start, uint64_t end) const;
  // Waits for each covered piece in turn; the first failure (the abort's error) ends it.
  asio::awaitable<Result<ByteRange>> wait_exists(uint64_t start, uint64_t end, AbortSource abort);

 private:
  ChunkCache(ChunkId chunk) : chunk_(chunk), stream_(ChunkStreamCache::create(chunk)) {}
  static asio::awaitable<void> load_task(std::shared_ptr<ChunkCache> self, std::shared_ptr<ChunkReader> store,
                                         std::shared_ptr<raw_cache::RawCacheManager> raw_caches);
  // Readies a raw cache that pieces will fill, a step at a time from its start, ahead of
  // them; ends early when the raw cache goes.
  static asio::awaitable<void> prepare_task(std::weak_ptr<raw_cache::RawCache> raw, uint64_t len);
  // Trivial cases of a byte range: the answer, or the clamped range to test piece by piece.
  std::variant<ByteRange, ByteRange> classify(uint64_t start, uint64_t end) const;

  const ChunkId chunk_;
  const std::shared_ptr<ChunkStreamCache> stream_;
  mutable std::mutex mu_;
  std::optional<bool> loaded_;
  types::WaiterList waiters_;
};

}  // namespace quil_zav::ndn::chunk::cache
