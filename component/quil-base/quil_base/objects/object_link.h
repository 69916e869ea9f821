#pragma once
// `ObjectLink`: a reference to an object by id, with the owner's id when known.
// Raw form: the 32-byte id, then the owner as an optional (tag 1 and 32 bytes, or 0);
// 33 or 65 bytes.
#include <optional>
#include <string>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/object_id.h"

namespace quil_base::objects {

struct ObjectLink {
  ObjectId obj_id;
  std::optional<ObjectId> obj_owner;

  // "ObjectLink { obj_id: <id>, obj_owner: None }" or "... obj_owner: Some(<id>) }"
  std::string debug_string() const;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return obj_owner ? 65 : 33; }
  // Checks the whole measured size first: a short buffer fails before anything is written.
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // A tag byte of 1 reads the owner; any other tag value is an absent owner.
  static Result<codec::Decoded<ObjectLink>> raw_decode(codec::Input buf);

  friend bool operator==(const ObjectLink&, const ObjectLink&) = default;
  friend auto operator<=>(const ObjectLink&, const ObjectLink&) = default;
};

}  // namespace quil_base::objects
