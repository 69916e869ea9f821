#pragma once
// Debug forms of decoded objects for log lines.
#include <string>

#include "quil_base/objects/standard_object.h"

namespace quil_util::device {

// The held kind's name followed by its content in parentheses: "People(NamedObjectBase { .. })".
std::string standard_object_debug(const quil_base::objects::StandardObject& obj);

}  // namespace quil_util::device
