#pragma once
// The chunk store side of named data: `ChunkReader`, the interface the chunk caches
// load from, and `EmptyChunkWrapper`, which answers the empty chunk itself.
// `MemChunkStore` (the in-memory store used when the stack is opened without one) is
// in utils/ndn/mem_store.h and included at the end.
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/manager.h"

#include <asio/any_io_executor.hpp>
#include <mutex>
#include <string>

namespace quil_zav::ndn::chunk::cache {
class ChunkCache;
}
namespace quil_zav::ndn {
class NdnStack;
class ContentDownloadTask;
}

namespace quil_zav::ndn::chunk {

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::objects::ChunkId;
using cache::raw_cache::AsyncReadWithSeek;
class ChunkDownloader;

// A store of whole chunks.
class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  // Another handle on the same store.
  virtual std::shared_ptr<ChunkReader> clone_as_reader() = 0;
  virtual asio::awaitable<bool> exists(ChunkId chunk) = 0;
  // A reader positioned at the chunk's first byte.
  virtual asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> get(ChunkId chunk) = 0;
  // The chunk's bytes when the store holds them whole in memory and never changes them,
  // so a cache can read them in place instead of copying; nullptr otherwise (the cache
  // then copies what `get` reads).
  virtual std::shared_ptr<const std::vector<uint8_t>> shared_bytes(const ChunkId&) { return nullptr; }
};

// A reader over shared immutable bytes (also used for the empty chunk).
std::unique_ptr<AsyncReadWithSeek> bytes_reader(std::shared_ptr<const std::vector<uint8_t>> bytes);

// Answers a chunk of length 0 by itself (it exists and reads as no bytes); every other
// chunk goes to the inner store.
class EmptyChunkWrapper final : public ChunkReader, public std::enable_shared_from_this<EmptyChunkWrapper> {
 public:
  static std::shared_ptr<EmptyChunkWrapper> create(std::shared_ptr<ChunkReader> inner);
  std::shared_ptr<ChunkReader> clone_as_reader() override;
  asio::awaitable<bool> exists(ChunkId chunk) override;
  asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> get(ChunkId chunk) override;
  std::shared_ptr<const std::vector<uint8_t>> shared_bytes(const ChunkId& chunk) override;

 private:
  explicit EmptyChunkWrapper(std::shared_ptr<ChunkReader> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ChunkReader> inner_;
};

// The in-memory store lives with the named-data utilities (utils/ndn/mem_store.h); the
// name stays here for the callers of the chunk layer.
}  // namespace quil_zav::ndn::chunk
namespace quil_zav::utils::ndn {
class MemChunkStore;
}
namespace quil_zav::ndn::chunk {
using MemChunkStore = quil_zav::utils::ndn::MemChunkStore;

// The single owner of a stack's chunk storage: the one live cache of each chunk (held
// weakly: a cache lives while a task, session or downloader holds it), the wrapped
// store the caches load from, and the raw cache manager that accounts their memory.
class ChunkManager : public std::enable_shared_from_this<ChunkManager> {
 public:
  // `store` is wrapped in an EmptyChunkWrapper; `raw_cache_capacity` caps the bytes of
  // the caches' raw caches, which live in `raw_cache_path` (a folder) when one is given,
  // else in memory.
  static std::shared_ptr<ChunkManager> create(asio::any_io_executor executor, quil_base::objects::ObjectId local,
                                              std::shared_ptr<ChunkReader> store,
                                              uint64_t raw_cache_capacity = cache::raw_cache::kDefaultRawCacheCapacity,
                                              std::string raw_cache_path = {});

  const std::shared_ptr<ChunkReader>& store() const { return store_; }
  const std::shared_ptr<cache::raw_cache::RawCacheManager>& raw_caches() const { return raw_caches_; }
  // The chunk's live cache, or a new one (which starts loading).
  std::shared_ptr<cache::ChunkCache> create_cache(const ChunkId& chunk);
  // The chunk's live cache, or nullptr; never makes one.
  std::shared_ptr<cache::ChunkCache> cache_of(const ChunkId& chunk) const;
  // The stack the downloaders start their sessions through; set once by the stack's build.
  void set_stack(std::weak_ptr<NdnStack> stack);
  // A new downloader over the chunk's cache for `task` (which gives the sources).
  std::shared_ptr<ChunkDownloader> create_downloader(const ChunkId& chunk,
                                                    std::shared_ptr<ContentDownloadTask> task);
  // Timer pass: each live downloader's pass, spawned in list order on the executor (each
  // holding its downloader until it ends); then forgets entries whose cache is gone.
  void on_schedule(uint64_t now);
  // "ChunkCacheCount: <entries>, UsedMem: <bytes>"
  std::string statistic() const;
  // "ChunkManager:{local:<id>}"
  std::string to_string() const;

 private:
  ChunkManager(asio::any_io_executor ex, quil_base::objects::ObjectId local, std::shared_ptr<ChunkReader> store,
               uint64_t capacity, std::string raw_cache_path);
  asio::any_io_executor executor_;
  quil_base::objects::ObjectId local_;
  std::shared_ptr<ChunkReader> store_;
  std::shared_ptr<cache::raw_cache::RawCacheManager> raw_caches_;
  mutable std::mutex mu_;
  std::map<ChunkId, std::weak_ptr<cache::ChunkCache>> caches_;
  // Never held together with `mu_`.
  mutable std::mutex downloaders_mu_;
  std::weak_ptr<NdnStack> stack_;
  std::vector<std::weak_ptr<ChunkDownloader>> downloaders_;  // oldest first
};

}  // namespace quil_zav::ndn::chunk

// After the chunk layer above: the store derives from ChunkReader.
#include "quil_zav/utils/ndn/mem_store.h"
