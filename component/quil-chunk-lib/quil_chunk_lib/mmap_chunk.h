#pragma once
// Memory-mapped chunks. `MMapChunk` maps a whole file read-only; its reads stop at the
// data length given at open, while len(), as_slice(), calculate_id() and into_vec()
// cover the whole file. `MMapChunkMut` maps a file writable with the capacity as the
// file's length; its data length is how far writes reached.
//
// The opens do blocking file work; the file handle is closed once the mapping exists.
// Failures are Failed, with "[source:line] " in front of the message, and logged.
#include <filesystem>
#include <optional>
#include <string>

#include "quil_chunk_lib/chunk.h"
#include "quil_platform/mapped_file.h"

namespace quil_chunk_lib {

class MMapChunk final : public ChunkBuffer {
 public:
  // The data length is `len` when given and not beyond the file, else the file's length.
  static Result<MMapChunk> open(const std::filesystem::path& path, std::optional<uint32_t> len);

  std::span<const uint8_t> as_slice() const override { return map_.bytes(); }
  ChunkDescriptor descriptor() const override;
  uint64_t len() const override { return map_.size(); }
  std::vector<uint8_t> into_vec() && override;

 protected:
  const uint8_t* data_start() const override { return map_.data(); }
  uint64_t data_len() const override { return data_len_; }

 private:
  MMapChunk(std::string path, quil_platform::Mapping map, uint64_t data_len)
      : path_(std::move(path)), map_(std::move(map)), data_len_(data_len) {}
  std::string path_;
  quil_platform::Mapping map_;
  uint64_t data_len_;
};

class MMapChunkMut final : public ChunkBufferMut {
 public:
  // Opens or creates the file, sets its length to `capacity` (extending with zero
  // bytes or cutting it) and maps it. The data length is `data_len`, or the file's
  // earlier length when none is given, lowered to the capacity.
  static Result<MMapChunkMut> open(const std::filesystem::path& path, std::optional<uint64_t> data_len,
                                   uint64_t capacity);

  std::span<const uint8_t> as_slice() const override { return map_.bytes(); }
  ChunkDescriptor descriptor() const override;
  uint64_t len() const override { return data_len_; }
  std::vector<uint8_t> into_vec() && override;

  void reset() override { cursor_ = 0; data_len_ = 0; }
  size_t write(std::span<const uint8_t> src) override;
  Result<void> flush() override;

  uint64_t capacity() const { return map_.size(); }

 protected:
  const uint8_t* data_start() const override { return map_.data(); }
  uint64_t data_len() const override { return data_len_; }

 private:
  MMapChunkMut(std::string path, quil_platform::Mapping map, uint64_t data_len)
      : path_(std::move(path)), map_(std::move(map)), data_len_(data_len) {}
  std::string path_;
  quil_platform::Mapping map_;
  uint64_t data_len_;
};

}  // namespace quil_chunk_lib
