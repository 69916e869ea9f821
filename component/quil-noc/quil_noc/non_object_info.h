#pragma once
// The stores' checked decode of a named object (`NONObjectInfo`, quil_lib/non/def.h).
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/objects/object_id.h"
#include "quil_lib/non/def.h"

namespace quil_noc {

// The record lives in the shared library; the stores name it from here too.
using quil_lib::non::NONObjectInfo;

// Decodes `raw` (all of it: trailing bytes are refused) and checks that it is the
// object `expected`: InvalidData when the bytes do not decode or their id differs
// (logged).
quil_base::Result<NONObjectInfo> decode_checked_object(const quil_base::objects::ObjectId& expected,
                                                       std::vector<uint8_t> raw);

}  // namespace quil_noc
