#pragma once
// `ChunkSetSeq`: the body of the named-data client's "set_chunk" request, which hands
// one chunk with its bytes to a local chunk service. Encoded only; no decoder exists.
//
//   offset  size  content
//   0       32    device id
//   32      32    chunk id
//   64      4     n, the data length, u32 big-endian
//   68      n     the data bytes
#include <cstdint>
#include <vector>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/object_id.h"

namespace quil_chunk {

struct ChunkSetSeq {
  quil_base::objects::ChunkId chunk_id;
  std::vector<uint8_t> data;
  quil_base::objects::ObjectId device_id;

  // 68 + n. Data of 2^32 bytes or more cannot be named by a chunk: OutOfLimit.
  quil_base::Result<size_t> raw_measure(const quil_base::codec::Purpose& = std::nullopt) const;
  // A buffer shorter than the measure is OutOfLimit (logged); nothing is written.
  quil_base::Result<quil_base::codec::Region> raw_encode(quil_base::codec::Region buf,
                                                         const quil_base::codec::Purpose& = std::nullopt) const;
};

}  // namespace quil_chunk
