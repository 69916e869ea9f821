/*
 * Lays a list of chunks end to end as one byte sequence and maps byte ranges of it to parts of
 * chunks. The constructor builds the start offsets that range_of searches and the id lookup that
 * positions_of answers from.
 */
#include "quil_zav/ndn/chunk/chunk_list.h"

#include <algorithm>

namespace quil_zav::ndn::chunk {

using quil_base::ErrorCode;

ChunkListDesc::ChunkListDesc(std::vector<ChunkId> chunks) : chunks_(std::move(chunks)) {
  offsets_.reserve(chunks_.size());
  for (size_t i = 0; i < chunks_.size(); ++i) {
    offsets_.push_back(total_len_);
    total_len_ += chunks_[i].len();
    // A chunk listed more than once collects all its positions, in ascending order.
    index_[chunks_[i]].push_back(i);
  }
}

std::shared_ptr<const ChunkListDesc> ChunkListDesc::from_chunks(std::vector<ChunkId> chunks) {
  return std::shared_ptr<const ChunkListDesc>(new ChunkListDesc(std::move(chunks)));
}

quil_base::Result<std::shared_ptr<const ChunkListDesc>> ChunkListDesc::from_file(
    const quil_base::objects::object_impl::File& file) {
  auto id_text = [&] {
    auto id = file.calculate_id();
    return id ? id->to_string() : std::string("<no id: ") + id.error().to_string() + ">";
  };
  if (!file.body) return quil_base::err(ErrorCode::InvalidFormat, "file object should has body: " + id_text());
  const auto* listed = file.body->content.chunk_list.listed_chunks();
  if (!listed) return quil_base::err(ErrorCode::NotSupport, "file object should has chunk list: " + id_text());
  return from_chunks(*listed);
}

// For chunks of 10, 20 and 5 bytes, [5, 32) gives bytes 5 to 10 of the first, all of the second
// and 0 to 2 of the third.
std::vector<ChunkPart> ChunkListDesc::range_of(uint64_t start, uint64_t end) const {
  std::vector<ChunkPart> parts;
  if (end <= start || start >= total_len_) return parts;
  // The first chunk that ends after `start`: offsets are ascending, so a binary search
  // finds the last chunk that begins at or before it.
  auto it = std::upper_bound(offsets_.begin(), offsets_.end(), start);
  // Cannot underflow: start lies below the total, so the list is not empty and its first offset is
  // not past start.
  size_t i = static_cast<size_t>(std::distance(offsets_.begin(), it)) - 1;
  for (; i < chunks_.size(); ++i) {
    const uint64_t d = offsets_[i];
    const uint64_t len = chunks_[i].len();
    // Passes over zero-length chunks, which would add empty parts.
    if (d + len <= start) continue;
    if (d + len < end) {
      parts.push_back({i, start - d, len});
      start = d + len;
    } else {
      parts.push_back({i, start - d, end - d});
      break;
    }
  }
  return parts;
}

// The span views the index's own storage, so it must not outlive this object.
std::span<const size_t> ChunkListDesc::positions_of(const ChunkId& chunk) const {
  auto it = index_.find(chunk);
  if (it == index_.end()) return {};
  return it->second;
}

}  // namespace quil_zav::ndn::chunk
