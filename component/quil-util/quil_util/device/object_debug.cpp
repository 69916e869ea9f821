#include "quil_util/device/object_debug.h"

#include <fmt/format.h>

namespace quil_util::device {

std::string standard_object_debug(const quil_base::objects::StandardObject& obj) {
  std::string content = std::visit(
      [](const auto& v) -> std::string {
        if constexpr (requires { v.debug_string(); }) {
          return v.debug_string();
        } else {
          return "..";
        }
      },
      obj.value());
  return fmt::format("{}({})", obj.type_code().name(), content);
}

}  // namespace quil_util::device
