#pragma once
// `SharedMemChunk`: a chunk in named shared memory. A second chunk made with the same
// name while the first lives shares its bytes; the creator removes the name when it
// is dropped.
#include <string>

#include "quil_chunk_lib/chunk.h"
#include "quil_platform/shm.h"

namespace quil_chunk_lib {

class SharedMemChunk final : public ChunkBuffer {
 public:
  // Creates the memory of `capacity` bytes under `unique_id`, or opens it when the
  // name exists. Refused (Failed, logged): a capacity of 0, a data length beyond the
  // capacity, an existing memory smaller than the capacity, a name that is not one
  // plain component.
  static Result<SharedMemChunk> new_chunk(uint64_t capacity, uint64_t data_len, const std::string& unique_id);

  std::span<const uint8_t> as_slice() const override { return {shm_.data(), size_t(capacity_)}; }
  ChunkDescriptor descriptor() const override;
  uint64_t len() const override { return data_len_; }
  std::vector<uint8_t> into_vec() && override;

  // The writable bytes of the shared memory.
  std::span<uint8_t> as_mut_slice() { return {shm_.data(), size_t(capacity_)}; }
  const std::string& unique_id() const { return unique_id_; }

 protected:
  const uint8_t* data_start() const override { return shm_.data(); }
  uint64_t data_len() const override { return data_len_; }

 private:
  SharedMemChunk(quil_platform::SharedMemory shm, uint64_t capacity, uint64_t data_len, std::string id)
      : shm_(std::move(shm)), capacity_(capacity), data_len_(data_len), unique_id_(std::move(id)) {}
  quil_platform::SharedMemory shm_;
  uint64_t capacity_;
  uint64_t data_len_;
  std::string unique_id_;
};

}  // namespace quil_chunk_lib
