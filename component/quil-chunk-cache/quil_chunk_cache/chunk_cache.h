#pragma once
// The chunk store interface and its single-disk implementation: one file per chunk
// under `<base>/chunk-cache/<isolate or "default">`, two folder levels named from the
// end of the chunk id's base36 text (the blob store's rule) and the rest of the text as
// the file name.
//
// Operations do blocking file work: coroutines run them on the blocking pool. The cache
// holds no lock; two put_chunk calls for one id must not overlap.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "quil_base/base/error.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_chunk_lib/chunk.h"

namespace quil_chunk_cache {

using quil_base::Result;
using quil_base::objects::ChunkId;
using quil_chunk_lib::ChunkBuffer;
using quil_chunk_lib::ChunkBufferMut;
using quil_chunk_lib::ChunkDescriptor;

// 0: the chunk read into memory (MemChunk); any other value: mapped (MMapChunk).
using ChunkType = uint8_t;
inline constexpr ChunkType kChunkTypeMem = 0;
inline constexpr ChunkType kChunkTypeMMap = 1;

class ChunkCache {
 public:
  virtual ~ChunkCache() = default;
  // NotFound when missing (a file under the old base36 name is moved first).
  virtual Result<std::unique_ptr<ChunkBuffer>> get_chunk(const ChunkId& id, ChunkType type) = 0;
  // A new zero-filled file of the chunk's length, mapped writable; AlreadyExists when
  // the chunk is stored. The file takes the chunk's name only when a flush finds every
  // byte written and matching the id; until then the chunk does not exist.
  virtual Result<std::unique_ptr<ChunkBufferMut>> new_chunk(const ChunkId& id) = 0;
  // Success also for a missing chunk; a file that cannot be removed is IoError.
  virtual Result<void> delete_chunk(const ChunkId& id) = 0;
  // Stores the chunk's bytes after checking their length and hash against the id
  // (InvalidData). The file appears under its name only once whole and verified.
  virtual Result<void> put_chunk(const ChunkId& id, std::unique_ptr<ChunkBuffer> chunk) = 0;
  // True when the file exists with the id's length.
  virtual Result<bool> exist(const ChunkId& id) = 0;
  virtual Result<ChunkDescriptor> get_chunk_file(const ChunkId& id, ChunkType type) = 0;
};

// The cache folder is created with its parents when missing (IoError on failure).
Result<std::unique_ptr<ChunkCache>> create_chunk_cache(const std::filesystem::path& base, const std::string& isolate);

}  // namespace quil_chunk_cache
