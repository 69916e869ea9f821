#pragma once
// `NONObjectInfo`: one named object as the stores take and return it: its id, its raw
// bytes in the binary encoding and, optionally, the decoded object.
#include <memory>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/objects/any_named_object.h"
#include "quil_base/objects/object_id.h"

namespace quil_noc {

struct NONObjectInfo {
  quil_base::objects::ObjectId object_id;
  std::vector<uint8_t> object_raw;
  std::shared_ptr<quil_base::objects::AnyNamedObject> object;

  // Holds what it is given; decodes and checks nothing.
  static NONObjectInfo new_info(const quil_base::objects::ObjectId& id, std::vector<uint8_t> raw,
                                std::shared_ptr<quil_base::objects::AnyNamedObject> object = nullptr) {
    return NONObjectInfo{id, std::move(raw), std::move(object)};
  }
  // Decodes the bytes (all of them: trailing bytes are refused) and computes the id
  // from the decoded object. Failures are logged ("decode object from object_raw
  // error: ...") and returned.
  static quil_base::Result<NONObjectInfo> new_from_object_raw(std::vector<uint8_t> raw);
};

// Decodes `raw` and checks that it is the object `expected`: InvalidData when the bytes
// do not decode or their id differs (logged under `log_target`).
quil_base::Result<NONObjectInfo> decode_checked_object(const quil_base::objects::ObjectId& expected,
                                                       std::vector<uint8_t> raw);

}  // namespace quil_noc
