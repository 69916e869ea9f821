/*
 * Builds the missing-body error for both accessors; type 1, "x" and mut give "expect obj_type 1
 * body_mut failed, msg:x".
 */
#include "quil_base/objects/object_impl/expect_body.h"

#include <fmt/format.h>

namespace quil_base::objects::object_impl::detail {

Error expect_body_failed(uint16_t obj_type, std::string_view msg, bool mut) {
  return Error(ErrorCode::NotFound,
               fmt::format("expect obj_type {} {} failed, msg:{}", obj_type, mut ? "body_mut" : "body", msg));
}

}  // namespace quil_base::objects::object_impl::detail
