#pragma once
// `ChunkListDesc`: a file's chunks in file order with each one's file offset, and the
// positions at which each chunk id occurs, so that a byte range of the file maps to
// parts of chunks quickly. Immutable once built; shared by handle.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/object_impl/file_dir.h"

namespace quil_zav::ndn::chunk {

using quil_base::objects::ChunkId;

// A part of a file range inside one chunk: the chunk's position in the list and the
// half-open byte range inside that chunk.
struct ChunkPart {
  size_t position = 0;
  uint64_t begin = 0;
  uint64_t end = 0;
  friend bool operator==(const ChunkPart&, const ChunkPart&) = default;
};

class ChunkListDesc {
 public:
  static std::shared_ptr<const ChunkListDesc> from_chunks(std::vector<ChunkId> chunks);
  // A file without a body is InvalidFormat "file object should has body: <id>"; a
  // chunk list kept in another file is NotSupport "file object should has chunk
  // list: <id>"; a listed or bundled list gives its chunks.
  static quil_base::Result<std::shared_ptr<const ChunkListDesc>> from_file(
      const quil_base::objects::object_impl::File& file);

  // The parts of chunks that the file range [start, end) covers, in file order. A
  // range past the end stops at the last chunk's end; an empty range (end <= start)
  // and a start at or past the total length give nothing; zero-length chunks never get
  // a part.
  std::vector<ChunkPart> range_of(uint64_t start, uint64_t end) const;

  const std::vector<ChunkId>& chunks() const { return chunks_; }
  const std::vector<uint64_t>& offsets() const { return offsets_; }
  uint64_t total_len() const { return total_len_; }
  // Ascending positions of `chunk`; empty when it is not in the list.
  std::span<const size_t> positions_of(const ChunkId& chunk) const;

 private:
  explicit ChunkListDesc(std::vector<ChunkId> chunks);

  std::vector<ChunkId> chunks_;
  std::vector<uint64_t> offsets_;
  uint64_t total_len_ = 0;
  std::map<ChunkId, std::vector<size_t>> index_;
};

}  // namespace quil_zav::ndn::chunk
