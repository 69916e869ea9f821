#pragma once
// `MemChunk`: a chunk held in a byte vector; its length is the vector's.
#include <vector>

#include "quil_chunk_lib/chunk.h"

namespace quil_chunk_lib {

class MemChunk final : public ChunkBuffer {
 public:
  explicit MemChunk(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::span<const uint8_t> as_slice() const override { return bytes_; }
  ChunkDescriptor descriptor() const override { return {ChunkDescriptor::Mem{bytes_}}; }
  uint64_t len() const override { return bytes_.size(); }
  std::vector<uint8_t> into_vec() && override { return std::move(bytes_); }

 protected:
  const uint8_t* data_start() const override { return bytes_.data(); }
  uint64_t data_len() const override { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace quil_chunk_lib
