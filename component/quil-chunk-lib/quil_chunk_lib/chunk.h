#pragma once
// Chunk buffers: the bytes of one chunk, used like an open file (a cursor, read and
// seek, a length), in memory (`MemChunk`), in a memory-mapped file (`MMapChunk`,
// `MMapChunkMut`) or in named shared memory (`SharedMemChunk`). Each describes itself
// by a `ChunkDescriptor`, from which `ChunkDescriptor::to_chunk` makes a buffer again.
//
// A buffer has one holder and no lock. Its operations are plain memory copies and
// never wait; the opens of memory-mapped chunks do file work and belong on the
// blocking pool when called from a coroutine.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/objects/chunk_id.h"

namespace quil_chunk_lib {

using quil_base::Result;
using quil_base::objects::ChunkId;

// A seek target: from the start (unsigned), from the end or from the cursor (signed).
struct SeekFrom {
  enum class Whence : uint8_t { Start, End, Current };
  Whence whence = Whence::Start;
  uint64_t start = 0;
  int64_t offset = 0;
  static SeekFrom Start(uint64_t pos) { return {Whence::Start, pos, 0}; }
  static SeekFrom End(int64_t d) { return {Whence::End, 0, d}; }
  static SeekFrom Current(int64_t d) { return {Whence::Current, 0, d}; }
};

class ChunkBuffer;

// How to reach a chunk buffer again: a file, a shared-memory name, or the bytes.
struct ChunkDescriptor {
  struct MMap {
    std::string path;
    std::optional<uint32_t> len;
    friend bool operator==(const MMap&, const MMap&) = default;
  };
  struct SharedMem {
    std::string unique_id;
    uint32_t capacity = 0;
    uint32_t data_len = 0;
    friend bool operator==(const SharedMem&, const SharedMem&) = default;
  };
  struct Mem {
    std::vector<uint8_t> bytes;
    friend bool operator==(const Mem&, const Mem&) = default;
  };
  std::variant<MMap, SharedMem, Mem> value;

  // MMap opens read-only with the recorded length as data length; SharedMem opens or
  // creates the named memory; Mem takes the bytes over. Errors pass unchanged.
  Result<std::unique_ptr<ChunkBuffer>> to_chunk() &&;

  friend bool operator==(const ChunkDescriptor&, const ChunkDescriptor&) = default;
};

class ChunkBuffer {
 public:
  virtual ~ChunkBuffer() = default;

  // The whole buffer (see each kind for what "whole" covers).
  virtual std::span<const uint8_t> as_slice() const = 0;
  // The id of the first len() bytes of as_slice().
  ChunkId calculate_id() const;
  virtual ChunkDescriptor descriptor() const = 0;
  virtual uint64_t len() const = 0;
  // The bytes; the buffer is released afterwards.
  virtual std::vector<uint8_t> into_vec() && = 0;
  // Copies from the cursor up to the data length; 0 at or beyond the end.
  Result<size_t> read(std::span<uint8_t> dst);
  // The new cursor; a negative target fails ("seek failed") and keeps the cursor.
  Result<uint64_t> seek(SeekFrom pos);

  uint64_t cursor() const { return cursor_; }

 protected:
  // The bytes reads stop at: the first data_len() bytes of data_start().
  virtual const uint8_t* data_start() const = 0;
  virtual uint64_t data_len() const = 0;
  uint64_t cursor_ = 0;
};

class ChunkBufferMut : public ChunkBuffer {
 public:
  // Cursor and data length back to 0; the bytes are not cleared.
  virtual void reset() = 0;
  // Copies at the cursor up to the capacity; returns the count (0 at or past it).
  virtual size_t write(std::span<const uint8_t> src) = 0;
  virtual Result<void> flush() = 0;
};

// Seek arithmetic shared by every kind: the cursor becomes the target when it is not
// negative.
Result<uint64_t> seek_cursor(uint64_t& cursor, uint64_t data_len, SeekFrom pos);

}  // namespace quil_chunk_lib
