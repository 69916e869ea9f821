#include "quil_chunk_lib/shared_mem_chunk.h"

#include "quil_base/log/log.h"

namespace quil_chunk_lib {
namespace {

constexpr std::string_view kLogTarget = "quil_chunk_lib::shared_mem_chunk";
using quil_base::Error;
using quil_base::ErrorCode;
using quil_platform::SharedMemory;

}  // namespace

namespace chunk_lib_shared_mem_chunk {
namespace {

std::unexpected<Error> fail(std::string msg) {
  QLOG_ERROR("{}", msg);
  return std::unexpected(Error(ErrorCode::Failed, std::move(msg)));
}

}  // namespace
}  // namespace chunk_lib_shared_mem_chunk

Result<SharedMemChunk> SharedMemChunk::new_chunk(uint64_t capacity, uint64_t data_len, const std::string& unique_id) {
  QLOG_DEBUG("new shared mem chunk: capacity={}, data_len={}, unique_id={}", capacity, data_len, unique_id);
  if (data_len > capacity)
    return chunk_lib_shared_mem_chunk::fail(fmt::format("create shared mem {} failed. data_len {} exceeds capacity {}", unique_id, data_len,
                            capacity));
  auto shm = SharedMemory::create(unique_id, size_t(capacity));
  if (!shm && shm.error() == std::errc::file_exists) {
    shm = SharedMemory::open(unique_id, size_t(capacity));
    if (!shm) return chunk_lib_shared_mem_chunk::fail(fmt::format("open shared mem {} failed. {}", unique_id, shm.error().message()));
  } else if (!shm) {
    return chunk_lib_shared_mem_chunk::fail(fmt::format("create shared mem {} failed. {}", unique_id, shm.error().message()));
  }
  return SharedMemChunk(std::move(*shm), capacity, data_len, unique_id);
}

ChunkDescriptor SharedMemChunk::descriptor() const {
  auto c32 = [](uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); };
  return {ChunkDescriptor::SharedMem{unique_id_, c32(capacity_), c32(data_len_)}};
}

std::vector<uint8_t> SharedMemChunk::into_vec() && {
  auto s = as_slice();
  std::vector<uint8_t> out(s.begin(), s.end());
  shm_ = SharedMemory();
  return out;
}

}  // namespace quil_chunk_lib
