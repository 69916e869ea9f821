#pragma once
// The source of the named-data download benches: a file of bytes that do not compress,
// written in chunks that a holder node keeps, and the File object naming them with the
// holder as owner.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "quil_base/crypto/hash.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_testing/named_data/holder_node.h"

namespace holder_file {

// Writes `total` bytes to `source` (mode 0644, for nginx) in parts of `chunk` bytes,
// each also put on `holder`; returns the File of those chunks, owned by the holder.
inline quil_base::objects::File publish_noise_file(quil_testing::named_data::HolderNode& holder,
                                                   const std::filesystem::path& source, size_t total, size_t chunk) {
  std::vector<quil_base::objects::ChunkId> ids;
  quil_base::crypto::Sha256Hasher hasher;
  std::ofstream out(source, std::ios::binary);
  std::vector<uint8_t> part;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t off = 0; off < total; off += chunk) {
    part.resize(std::min(chunk, total - off));
    for (auto& b : part) {  // xorshift: cheap bytes that do not compress
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = uint8_t(x);
    }
    ids.push_back(holder.put_chunk(part));
    hasher.update(part);
    out.write(reinterpret_cast<const char*>(part.data()), std::streamsize(part.size()));
  }
  out.close();
  std::filesystem::permissions(source, std::filesystem::perms(0644));
  quil_base::objects::FileBodyContent body;
  body.chunk_list = quil_base::objects::ChunkInList{ids};
  quil_base::objects::FileBuilder b(quil_base::objects::FileDescContent{total, hasher.finish()}, std::move(body));
  b.owner(holder.device_id().object_id());
  return std::move(b).build();
}

}  // namespace holder_file
