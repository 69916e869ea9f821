/*
 * Fills a chunk's cache from the local store and answers which byte ranges are readable. create
 * starts load_task, which adopts or copies the store's bytes, hands the result to the stream
 * cache, and then publishes loaded_ and wakes the waiters. exists and wait_exists turn a byte
 * range into piece indexes and ask the stream cache about them in order, so they also see pieces
 * that arrive after the load. mu_ guards just loaded_ and waiters_.
 */
#include "quil_zav/ndn/chunk/cache/cache.h"

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_base/log/log.h"

namespace quil_zav::ndn::chunk::cache {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::ndn::chunk::cache::cache";

}  // namespace

namespace cache_cache {
namespace {
constexpr size_t kCopyBlock = 8192;
// What the background readying of a raw cache does per step (one huge page).
constexpr uint64_t kPrepareStep = uint64_t(2) << 20;
}  // namespace
}  // namespace cache_cache

// The task holds its own handle on the cache, which therefore lives at least until the load ends.
// The hash executor is set before the task can touch the stream.
std::shared_ptr<ChunkCache> ChunkCache::create(asio::any_io_executor executor, std::shared_ptr<ChunkReader> store,
                                               std::shared_ptr<raw_cache::RawCacheManager> raw_caches, ChunkId chunk) {
  auto self = std::shared_ptr<ChunkCache>(new ChunkCache(chunk));
  self->stream_->set_hash_executor(executor);
  asio::co_spawn(executor, load_task(self, std::move(store), std::move(raw_caches)), asio::detached);
  return self;
}

ChunkCache::~ChunkCache() { QLOG_INFO("{} released", to_string()); }

std::string ChunkCache::to_string() const { return "ChunkCache{chunk:" + chunk_.to_string() + "}"; }

asio::awaitable<void> ChunkCache::load_task(std::shared_ptr<ChunkCache> self, std::shared_ptr<ChunkReader> store,
                                            std::shared_ptr<raw_cache::RawCacheManager> raw_caches) {
  const uint64_t len = self->chunk_.len();
  bool finished = false;
  // A raw cache that pieces will fill.
  std::weak_ptr<raw_cache::RawCache> to_prepare;
  // A store that holds the chunk in memory lends its bytes: nothing is copied, and the
  // cache serves them from the first moment.
  auto shared = store->shared_bytes(self->chunk_);
  // Bytes of another length are dropped, and the load goes on as if nothing had been lent, with a
  // newly allocated raw cache and a copy.
  if (shared && shared->size() != len) shared.reset();
  const bool lent = shared != nullptr;
  auto raw = lent ? raw_caches->adopt(std::move(shared)) : raw_caches->alloc(len);
  if (raw && lent) {
    finished = true;
    (void)self->stream_->load(true, std::move(*raw));
  } else if (!raw) {
    // Past the memory cap: no raw cache at all; pieces are refused with OutOfLimit.
    QLOG_WARN("{} load: {}", self->to_string(), raw.error().to_string());
    self->stream_->load_failed_out_of_limit();
  } else {
    auto reader = co_await store->get(self->chunk_);
    if (reader) {
      auto writer = co_await (*raw)->async_writer();
      if (writer) {
        std::vector<uint8_t> block(cache_cache::kCopyBlock);
        uint64_t copied = 0;
        std::optional<Error> failure;
        for (;;) {
          auto n = co_await (*reader)->read(block);
          if (!n) { failure = n.error(); break; }
          if (*n == 0) break;
          std::span<const uint8_t> part(block.data(), *n);
          while (!part.empty()) {
            auto w = co_await (*writer)->write(part);
            if (!w) { failure = w.error(); break; }
            // A write of 0 bytes would repeat this loop forever, so it counts as a failure.
            if (*w == 0) { failure = Error(ErrorCode::WriteZero, "failed to write whole buffer"); break; }
            part = part.subspan(*w);
            copied += *w;
          }
          if (failure) break;
        }
        if (failure) {
          QLOG_WARN("{} load: io::copy failed: {}", self->to_string(), failure->to_string());
        } else {
          // A store that ends early raises no error but leaves the load unfinished: 5000 bytes
          // copied of an 8000-byte chunk give false.
          finished = copied == len;
        }
      }
    } else {
      QLOG_DEBUG("{} load: {}", self->to_string(), reader.error().to_string());
    }
    // The weak handle must be taken before the raw cache is moved away below. Chunks under 2 MiB
    // skip the background step.
    if (!finished && len >= cache_cache::kPrepareStep) to_prepare = *raw;
    // A second load is refused; that cannot happen here and is ignored.
    (void)self->stream_->load(finished, std::move(*raw));
  }
  types::WaiterList woken;
  {
    // Runs after the stream has received its raw cache or its failure, so whoever is woken finds
    // that step done. Flag and waiters change under one lock, so no waiter slips in between.
    std::lock_guard lk(self->mu_);
    self->loaded_ = finished;
    woken = self->waiters_.take();
  }
  woken.wake();
  // Its memory is readied in the background, so storing pieces does not wait for fresh
  // pages; started after the waiters, which go first.
  if (!to_prepare.expired())
    asio::co_spawn(co_await asio::this_coro::executor, prepare_task(std::move(to_prepare), len), asio::detached);
}

asio::awaitable<void> ChunkCache::prepare_task(std::weak_ptr<raw_cache::RawCache> weak, uint64_t len) {
  for (uint64_t at = 0; at < len; at += cache_cache::kPrepareStep) {
    {
      // The strong handle lasts for one step and is dropped before the post, so this task does not
      // keep an abandoned raw cache in memory. A 5 MiB chunk takes steps at 0, 2 and 4 MiB.
      auto raw = weak.lock();
      if (!raw) co_return;
      raw->prepare(at, cache_cache::kPrepareStep);
    }
    // One step at a time: other work on the executor goes between them.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

std::optional<bool> ChunkCache::loaded() const {
  std::lock_guard lk(mu_);
  return loaded_;
}

asio::awaitable<bool> ChunkCache::wait_loaded() {
  auto self = shared_from_this();
  for (;;) {
    std::optional<types::Waiter> waiter;
    {
      std::lock_guard lk(mu_);
      // Tests that a result is there, not that it is true: a load that did not get the whole chunk
      // also ends the wait, with false.
      if (loaded_) co_return *loaded_;
      waiter = waiters_.new_waiter();
    }
    co_await waiter->wait();
  }
}

// Alternative 0 is a final answer, alternative 1 a non-empty range still to be tested. For a
// 100-byte chunk, 150..160 gives 100..100, 50..40 gives 50..50, and 90..200 gives 90..100 to test.
// Both alternatives have the same type, so they are told apart by index.
std::variant<ByteRange, ByteRange> ChunkCache::classify(uint64_t start, uint64_t end) const {
  const uint64_t len = chunk_.len();
  if (start >= len) return std::variant<ByteRange, ByteRange>(std::in_place_index<0>, ByteRange{len, len});
  if (end == 0) return std::variant<ByteRange, ByteRange>(std::in_place_index<0>, ByteRange{0, 0});
  const uint64_t s = std::min(start, len), e = std::min(end, len);
  if (e <= s) return std::variant<ByteRange, ByteRange>(std::in_place_index<0>, ByteRange{s, s});
  return std::variant<ByteRange, ByteRange>(std::in_place_index<1>, ByteRange{s, e});
}

std::optional<ByteRange> ChunkCache::exists(uint64_t start, uint64_t end) const {
  const auto c = classify(start, end);
  if (c.index() == 0) return std::get<0>(c);
  const auto [s, e] = std::get<1>(c);
  // The end is exclusive, so the last piece comes from e - 1, and classify has ensured that e is
  // above 0. With P for kPieceSize, P-1..P+1 covers pieces 0 and 1, while P..2P covers piece 1
  // alone.
  for (uint64_t i = s / kPieceSize; i <= (e - 1) / kPieceSize; ++i) {
    // An error from the stream counts as not readable here.
    auto r = stream_->exists(static_cast<uint32_t>(i));
    if (!r || !*r) return std::nullopt;
  }
  return ByteRange{s, e};
}

asio::awaitable<Result<ByteRange>> ChunkCache::wait_exists(uint64_t start, uint64_t end, AbortSource abort) {
  auto self = shared_from_this();
  QLOG_TRACE("{} wait_exists {}..{}", to_string(), start, end);
  const auto c = classify(start, end);
  ByteRange result;
  if (c.index() == 0) {
    result = std::get<0>(c);
  } else {
    const auto [s, e] = std::get<1>(c);
    for (uint64_t i = s / kPieceSize; i <= (e - 1) / kPieceSize; ++i) {
      QUIL_CO_TRY_VOID(co_await stream_->wait_exists(static_cast<uint32_t>(i), abort));
    }
    result = {s, e};
  }
  QLOG_TRACE("{} wait_exists {}..{} return {}..{}", to_string(), start, end, result.first, result.second);
  co_return result;
}

}  // namespace quil_zav::ndn::chunk::cache
