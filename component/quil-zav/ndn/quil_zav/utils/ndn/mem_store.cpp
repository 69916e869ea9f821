#include "quil_zav/utils/ndn/mem_store.h"

#include <algorithm>
#include <mutex>

namespace quil_zav::utils::ndn {

using quil_base::Error;
using quil_base::ErrorCode;

std::shared_ptr<MemChunkStore> MemChunkStore::create() { return std::shared_ptr<MemChunkStore>(new MemChunkStore()); }

void MemChunkStore::add_now(ChunkId chunk, std::shared_ptr<const std::vector<uint8_t>> bytes) {
  std::unique_lock lk(mu_);
  chunks_[chunk] = std::move(bytes);
}

asio::awaitable<void> MemChunkStore::add(ChunkId chunk, std::shared_ptr<const std::vector<uint8_t>> bytes) {
  add_now(chunk, std::move(bytes));
  co_return;
}

asio::awaitable<Result<void>> MemChunkStore::write_chunk(ChunkId chunk, AsyncReadWithSeek& reader) {
  auto self = shared_from_this();
  const uint64_t len = chunk.len();
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  bytes->reserve(static_cast<size_t>(std::min<uint64_t>(len, kWriteReserveCap)));
  constexpr size_t kStep = 64 * 1024;
  for (;;) {
    const uint64_t have = bytes->size();
    if (have < len) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(len - have, kStep));
      bytes->resize(have + want);
      auto op = reader.read(std::span<uint8_t>(bytes->data() + have, want));
      QUIL_CO_TRY(auto n, co_await std::move(op));
      bytes->resize(have + std::min(n, want));
      if (n == 0) break;
      continue;
    }
    // The id's length is reached: one more byte means the content is longer than the
    // chunk, and reading stops there.
    uint8_t probe = 0;
    auto op = reader.read(std::span<uint8_t>(&probe, 1));
    QUIL_CO_TRY(auto n, co_await std::move(op));
    if (n != 0) {
      co_return std::unexpected(Error(ErrorCode::InvalidData, "chunk data longer than the chunk id's length"));
    }
    break;
  }
  QUIL_CO_TRY(auto id, ChunkId::calculate(*bytes));
  if (id != chunk) {
    co_return std::unexpected(Error(ErrorCode::InvalidData, "chunk data do not match the chunk id"));
  }
  add_now(chunk, std::move(bytes));
  co_return Result<void>{};
}

asio::awaitable<bool> MemChunkStore::exists(ChunkId chunk) {
  bool found = false;
  {
    std::shared_lock lk(mu_);
    found = chunks_.contains(chunk);
  }
  co_return found;
}

std::shared_ptr<const std::vector<uint8_t>> MemChunkStore::shared_bytes(const ChunkId& chunk) {
  std::shared_lock lk(mu_);
  auto it = chunks_.find(chunk);
  return it == chunks_.end() ? nullptr : it->second;
}

asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> MemChunkStore::get(ChunkId chunk) {
  auto bytes = shared_bytes(chunk);
  if (!bytes) co_return std::unexpected(Error(ErrorCode::NotFound, "chunk not exists"));
  co_return quil_zav::ndn::chunk::bytes_reader(std::move(bytes));
}

size_t MemChunkStore::size() const {
  std::shared_lock lk(mu_);
  return chunks_.size();
}

}  // namespace quil_zav::utils::ndn
