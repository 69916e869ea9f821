/*
 * Implements what the buffer kinds share: hashing, reading and seeking over the bytes and lengths
 * each kind supplies through virtual calls. Reads and seeks work on one cursor per buffer.
 * ChunkDescriptor::to_chunk goes the other way and builds a fresh buffer from a description.
 */
#include "quil_chunk_lib/chunk.h"

#include <cstring>
#include <limits>

#include "quil_base/crypto/hash.h"
#include "quil_chunk_lib/mem_chunk.h"
#include "quil_chunk_lib/mmap_chunk.h"
#include "quil_chunk_lib/shared_mem_chunk.h"

namespace quil_chunk_lib {

using quil_base::ErrorCode;

ChunkId ChunkBuffer::calculate_id() const {
  auto all = as_slice();
  const uint64_t n = std::min<uint64_t>(len(), all.size());
  return ChunkId(quil_base::crypto::hash_data(all.first(size_t(n))), uint32_t(n));
}

Result<size_t> ChunkBuffer::read(std::span<uint8_t> dst) {
  const uint64_t dl = data_len();
  // Must come before the subtraction below, which would wrap for a cursor past the end. With 10
  // bytes, cursor 8 and room for 4, the read returns 2.
  if (cursor_ >= dl) return size_t(0);
  const size_t n = size_t(std::min<uint64_t>(dst.size(), dl - cursor_));
  if (n) std::memcpy(dst.data(), data_start() + cursor_, n);
  cursor_ += n;
  return n;
}

Result<uint64_t> ChunkBuffer::seek(SeekFrom pos) { return seek_cursor(cursor_, data_len(), pos); }

Result<uint64_t> seek_cursor(uint64_t& cursor, uint64_t data_len, SeekFrom pos) {
  if (pos.whence == SeekFrom::Whence::Start) {
    // A start target is not checked against the data length; a later read there returns 0.
    cursor = pos.start;
    return cursor;
  }
  // With 100 bytes of data, End(-10) gives 90 and End(-101) fails. The cursor is assigned only
  // after the check.
  const uint64_t base = pos.whence == SeekFrom::Whence::End ? data_len : cursor;
  // Signed 64-bit arithmetic; an overflow past the largest position fails like a
  // negative one.
  __int128 p = __int128(base) + pos.offset;
  if (p < 0 || p > __int128(std::numeric_limits<int64_t>::max()))
    return quil_base::err(ErrorCode::Failed, "seek failed");
  cursor = uint64_t(p);
  return cursor;
}

Result<std::unique_ptr<ChunkBuffer>> ChunkDescriptor::to_chunk() && {
  if (auto* m = std::get_if<MMap>(&value)) {
    auto c = MMapChunk::open(m->path, m->len);
    if (!c) return std::unexpected(std::move(c.error()));
    return std::unique_ptr<ChunkBuffer>(std::make_unique<MMapChunk>(std::move(*c)));
  }
  if (auto* s = std::get_if<SharedMem>(&value)) {
    auto c = SharedMemChunk::new_chunk(s->capacity, s->data_len, s->unique_id);
    if (!c) return std::unexpected(std::move(c.error()));
    return std::unique_ptr<ChunkBuffer>(std::make_unique<SharedMemChunk>(std::move(*c)));
  }
  // Only Mem remains here, and its bytes are moved, not copied.
  auto& mem = std::get<Mem>(value);
  return std::unique_ptr<ChunkBuffer>(std::make_unique<MemChunk>(std::move(mem.bytes)));
}

}  // namespace quil_chunk_lib
