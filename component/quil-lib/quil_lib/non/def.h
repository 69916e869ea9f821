#pragma once
// `NONObjectInfo`: one named object as the stores take and return it: its id, its raw
// bytes in the binary encoding and, optionally, the decoded object.
//
// Log target: quil_lib::non::def.
#include <memory>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/objects/any_named_object.h"
#include "quil_base/objects/object_id.h"

namespace quil_lib::non {

struct NONObjectInfo {
  quil_base::objects::ObjectId object_id;
  std::vector<uint8_t> object_raw;
  std::shared_ptr<quil_base::objects::AnyNamedObject> object;

  // Holds what it is given; decodes and checks nothing.
  static NONObjectInfo new_(const quil_base::objects::ObjectId& id, std::vector<uint8_t> raw,
                            std::shared_ptr<quil_base::objects::AnyNamedObject> object = nullptr) {
    return NONObjectInfo{id, std::move(raw), std::move(object)};
  }
  static NONObjectInfo new_info(const quil_base::objects::ObjectId& id, std::vector<uint8_t> raw,
                                std::shared_ptr<quil_base::objects::AnyNamedObject> object = nullptr) {
    return new_(id, std::move(raw), std::move(object));
  }
  // Decodes the object at the start of the bytes and computes its id from the decoded
  // object; bytes after the object are not examined and stay in `object_raw`. A decode
  // failure is logged ("decode object from object_raw error: ...") and returned.
  static quil_base::Result<NONObjectInfo> new_from_object_raw(std::vector<uint8_t> raw);
  // The same, refusing bytes after the object (InvalidData, logged): for stores that
  // must not keep a file with something appended to it.
  static quil_base::Result<NONObjectInfo> new_from_whole_object_raw(std::vector<uint8_t> raw);
};

}  // namespace quil_lib::non
