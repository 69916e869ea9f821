#pragma once
// The contents of a diff object (obj_type 10): a file id and a list of chunk ids in
// the descriptor; the body is empty (DiffBodyContent, see empty_content.h).
#include <string>
#include <vector>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/empty_content.h"
#include "quil_base/objects/named_object_id.h"

namespace quil_base::objects {

struct DiffDescContent {
  FileId file_id;
  std::vector<ChunkId> diff_list;

  // 32 + the count's VarSize size + 32 per chunk id.
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  // Checks the whole size first: a shorter region fails with OutOfLimit
  // "[raw_encode] not enough buffer for DiffDescContent".
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // The file id must carry the File type code.
  static Result<codec::Decoded<DiffDescContent>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  friend bool operator==(const DiffDescContent&, const DiffDescContent&) = default;
};

}  // namespace quil_base::objects
