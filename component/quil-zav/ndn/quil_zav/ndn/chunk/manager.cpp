/*
 * Keeps at most one live cache per chunk and a list of downloaders, both through weak handles, and
 * spawns the downloaders' timer passes. Caches load from the store behind a wrapper that answers
 * the empty chunk itself. A new downloader first gets its cache under one mutex and is then
 * created and listed under the other. Dead entries of both collections are swept in on_schedule,
 * which therefore has to be called regularly.
 */
#include "quil_zav/ndn/chunk/manager.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/download.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace quil_zav::ndn::chunk {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::ndn::chunk::manager";
using cache::raw_cache::SeekFrom;

}  // namespace

namespace chunk_manager {
namespace {

// Shares the buffer, so the bytes live as long as the reader. A null buffer reads as empty.
class BytesReader final : public AsyncReadWithSeek {
 public:
  explicit BytesReader(std::shared_ptr<const std::vector<uint8_t>> b) : bytes_(std::move(b)) {}
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
    const size_t len = bytes_ ? bytes_->size() : 0;
    // Clamping keeps `len - start` from wrapping when the position lies past the end. With 10
    // bytes, position 8 and a buffer of 4, this copies 2 bytes and moves to 10; the next read
    // returns 0.
    const size_t start = static_cast<size_t>(std::min<uint64_t>(pos_, len));
    const size_t n = std::min(buf.size(), len - start);
    // Skipped for zero bytes, when bytes_ may be null.
    if (n) std::memcpy(buf.data(), bytes_->data() + start, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<uint64_t>> seek(SeekFrom to) override {
    pos_ = cache::raw_cache::seek_target(to, pos_, bytes_ ? bytes_->size() : 0);
    co_return pos_;
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  uint64_t pos_ = 0;
};

// One downloader's timer pass; the handle keeps it alive until the pass ends.
asio::awaitable<void> downloader_pass(std::shared_ptr<ChunkDownloader> d, uint64_t now) {
  auto speed = co_await d->on_schedule(now);
  (void)speed;
}

}  // namespace
}  // namespace chunk_manager

std::unique_ptr<AsyncReadWithSeek> bytes_reader(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  return std::make_unique<chunk_manager::BytesReader>(std::move(bytes));
}

std::shared_ptr<EmptyChunkWrapper> EmptyChunkWrapper::create(std::shared_ptr<ChunkReader> inner) {
  return std::shared_ptr<EmptyChunkWrapper>(new EmptyChunkWrapper(std::move(inner)));
}

// The clone is wrapped again, so it answers the empty chunk too.
std::shared_ptr<ChunkReader> EmptyChunkWrapper::clone_as_reader() { return create(inner_->clone_as_reader()); }

asio::awaitable<bool> EmptyChunkWrapper::exists(ChunkId chunk) {
  if (chunk.len() == 0) co_return true;
  // The copy in the coroutine frame keeps the inner store alive across the await, even if the
  // wrapper is released meanwhile.
  auto inner = inner_;
  co_return co_await inner->exists(chunk);
}

asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> EmptyChunkWrapper::get(ChunkId chunk) {
  // A null buffer gives a reader that is at its end from the start.
  if (chunk.len() == 0) co_return bytes_reader(nullptr);
  auto inner = inner_;
  co_return co_await inner->get(chunk);
}

std::shared_ptr<const std::vector<uint8_t>> EmptyChunkWrapper::shared_bytes(const ChunkId& chunk) {
  // The empty chunk has no bytes to share: its cache is made empty and loads at once.
  if (chunk.len() == 0) return nullptr;
  return inner_->shared_bytes(chunk);
}

ChunkManager::ChunkManager(asio::any_io_executor ex, quil_base::objects::ObjectId local,
                           std::shared_ptr<ChunkReader> store, uint64_t capacity, std::string raw_cache_path)
    : executor_(std::move(ex)),
      local_(local),
      store_(EmptyChunkWrapper::create(std::move(store))),
      raw_caches_(cache::raw_cache::RawCacheManager::create(local, capacity, std::move(raw_cache_path))) {}

std::shared_ptr<ChunkManager> ChunkManager::create(asio::any_io_executor executor, quil_base::objects::ObjectId local,
                                                   std::shared_ptr<ChunkReader> store, uint64_t raw_cache_capacity,
                                                   std::string raw_cache_path) {
  return std::shared_ptr<ChunkManager>(
      new ChunkManager(std::move(executor), local, std::move(store), raw_cache_capacity, std::move(raw_cache_path)));
}

std::string ChunkManager::to_string() const { return "ChunkManager:{local:" + local_.to_string() + "}"; }

// Lookup and insertion share one lock, so two callers asking for the same chunk at once get the
// same cache.
std::shared_ptr<cache::ChunkCache> ChunkManager::create_cache(const ChunkId& chunk) {
  std::lock_guard lk(mu_);
  auto it = caches_.find(chunk);
  if (it != caches_.end()) {
    // Locking the weak handle both tests it and takes ownership, so the cache cannot die between
    // the check and the return. An expired entry is replaced below.
    if (auto live = it->second.lock()) return live;
    caches_.erase(it);
  }
  auto c = cache::ChunkCache::create(executor_, store_, raw_caches_, chunk);
  QLOG_INFO("{} create new cache {}", to_string(), c->to_string());
  // The map stores only a weak handle; the returned one is what the caller must keep for the cache
  // to be found again.
  caches_[chunk] = c;
  return c;
}

// An expired entry gives nullptr, the same as a missing one, and is left in the map.
std::shared_ptr<cache::ChunkCache> ChunkManager::cache_of(const ChunkId& chunk) const {
  std::lock_guard lk(mu_);
  auto it = caches_.find(chunk);
  return it == caches_.end() ? nullptr : it->second.lock();
}

void ChunkManager::set_stack(std::weak_ptr<NdnStack> stack) {
  std::lock_guard lk(downloaders_mu_);
  stack_ = std::move(stack);
}

std::shared_ptr<ChunkDownloader> ChunkManager::create_downloader(const ChunkId& chunk,
                                                                 std::shared_ptr<ContentDownloadTask> task) {
  // Comes before downloaders_mu_ is taken, because create_cache locks mu_ and the two are never
  // nested.
  auto c = create_cache(chunk);
  std::lock_guard lk(downloaders_mu_);
  // The overload with an executor never returns nullptr, so `d` needs no check. Without a live
  // stack the downloader is still made, and its start_task then produces a canceled session.
  auto d = ChunkDownloader::create(executor_, stack_, std::move(c), std::move(task));
  // The downloader's own handle (what its tasks hold), so that a downloader whose owner
  // let go keeps its pass while it finishes a running session.
  downloaders_.push_back(d->weak_from_this());
  QLOG_INFO("{} create new downloader {}", to_string(), d->to_string());
  return d;
}

void ChunkManager::on_schedule(uint64_t now) {
  std::vector<std::shared_ptr<ChunkDownloader>> live;
  {
    // Under this lock the strong handles are only collected and dead entries dropped; the passes
    // are spawned after it is released.
    std::lock_guard lk(downloaders_mu_);
    std::vector<std::weak_ptr<ChunkDownloader>> kept;
    kept.reserve(downloaders_.size());
    for (auto& w : downloaders_) {
      if (auto d = w.lock()) {
        live.push_back(std::move(d));
        kept.push_back(std::move(w));
      }
    }
    downloaders_ = std::move(kept);
  }
  for (auto& d : live) {
    asio::co_spawn(executor_, chunk_manager::downloader_pass(d, now), asio::detached);
  }
  // Releases the handles before mu_ is taken. One of them may be the last, and the downloader's
  // destructor, which can cancel a session, should not run under that lock.
  live.clear();
  std::lock_guard lk(mu_);
  std::erase_if(caches_, [](const auto& kv) { return kv.second.expired(); });
}

// The count includes entries whose cache has expired since the last timer pass. It is copied out
// so that mu_ is not held during the call into the raw cache manager.
std::string ChunkManager::statistic() const {
  size_t n;
  {
    std::lock_guard lk(mu_);
    n = caches_.size();
  }
  return "ChunkCacheCount: " + std::to_string(n) + ", UsedMem: " + std::to_string(raw_caches_->used_mem());
}

}  // namespace quil_zav::ndn::chunk
