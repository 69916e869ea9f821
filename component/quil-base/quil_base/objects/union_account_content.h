#pragma once
// The descriptor content of a union account (obj_type 6), which ties two accounts
// together for one kind of service. Its body content is empty (empty_content.h).
#include <cstdint>
#include <string>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/object_id.h"

namespace quil_base::objects {

struct UnionAccountDescContent {
  static constexpr size_t kRawSize = 65;

  ObjectId left;
  ObjectId right;
  // Carried as is, with no range check.
  uint8_t service_type = 0;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return kRawSize; }
  // left, right (32 bytes each), service_type. A region under 65 bytes fails with
  // OutOfLimit "[raw_encode] not enough buffer for UnionAccountDescContent" and is
  // left untouched.
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // Bytes after the 65 are returned as the rest.
  static Result<codec::Decoded<UnionAccountDescContent>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  friend bool operator==(const UnionAccountDescContent&, const UnionAccountDescContent&) = default;
};

}  // namespace quil_base::objects

template <>
struct quil_base::codec::RawFixedSize<quil_base::objects::UnionAccountDescContent> {
  static constexpr std::optional<size_t> value = 65;
};
