#pragma once
// `MemChunkStore`: whole chunks held in memory by chunk id, shared (not copied) with
// their readers. It is the stack's default chunk store and the debug console's store.
//
//   auto store = MemChunkStore::create();
//   co_await store->add(id, bytes);              // trusted bytes, stored as given
//   co_await store->write_chunk(id, reader);     // checked against the id
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_zav/ndn/chunk/manager.h"

namespace quil_zav::utils::ndn {

using quil_base::Result;
using quil_base::objects::ChunkId;
using quil_zav::ndn::chunk::cache::raw_cache::AsyncReadWithSeek;

// Most bytes `write_chunk` reserves up front; a larger chunk grows as it is read, so a
// claimed length alone never allocates.
inline constexpr size_t kWriteReserveCap = size_t(16) << 20;

class MemChunkStore final : public quil_zav::ndn::chunk::ChunkReader,
                            public std::enable_shared_from_this<MemChunkStore> {
 public:
  static std::shared_ptr<MemChunkStore> create();
  MemChunkStore(const MemChunkStore&) = delete;
  MemChunkStore& operator=(const MemChunkStore&) = delete;

  // Inserts or replaces the chunk's bytes as given (not checked against the id); readers
  // made afterwards see the new bytes.
  asio::awaitable<void> add(ChunkId chunk, std::shared_ptr<const std::vector<uint8_t>> bytes);
  void add_now(ChunkId chunk, std::shared_ptr<const std::vector<uint8_t>> bytes);

  // Reads `reader` to its end and stores the bytes under `chunk`. Stored only when they
  // are exactly the chunk: more bytes than the id's length is InvalidData (reading stops
  // there), content whose id differs is InvalidData, a read error is returned as it
  // came. On any error nothing is stored and an earlier entry stays. `reader` must stay
  // alive until the call completes.
  asio::awaitable<Result<void>> write_chunk(ChunkId chunk, AsyncReadWithSeek& reader);

  std::shared_ptr<quil_zav::ndn::chunk::ChunkReader> clone_as_reader() override { return shared_from_this(); }
  asio::awaitable<bool> exists(ChunkId chunk) override;
  // A reader at byte 0 of the stored bytes; NotFound "chunk not exists" for an unknown
  // chunk.
  asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> get(ChunkId chunk) override;
  // The stored bytes themselves (entries are replaced, never changed in place); nullptr
  // for an unknown chunk.
  std::shared_ptr<const std::vector<uint8_t>> shared_bytes(const ChunkId& chunk) override;

  size_t size() const;

 private:
  MemChunkStore() = default;
  mutable std::shared_mutex mu_;
  std::map<ChunkId, std::shared_ptr<const std::vector<uint8_t>>> chunks_;
};

}  // namespace quil_zav::utils::ndn
