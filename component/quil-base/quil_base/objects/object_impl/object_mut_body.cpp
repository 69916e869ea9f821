/*
 * Holds the parts of the body codec that do not depend on the template parameters: the typeless
 * content's encoder and text, and the error, logging and clock helpers that the ObjectMutBody
 * templates call.
 */
#include "quil_base/objects/object_impl/object_mut_body.h"

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"

namespace quil_base::objects::object_impl {

Result<codec::Region> TypelessBodyContent::raw_encode(codec::Region buf, const codec::Purpose&) const {
  if (buf.size() < data.size()) {
    return std::unexpected(codec::not_enough_buffer(
        fmt::format("TypelessBodyContent, except={}, got={}", data.size(), buf.size())));
  }
  // The data pointer of an empty vector may be null, which memcpy does not allow even for 0 bytes.
  if (!data.empty()) std::memcpy(buf.data(), data.data(), data.size());
  return buf.subspan(data.size());
}

std::string TypelessBodyContent::debug_string() const {
  return fmt::format("TypelessBodyContent {{ version: {}, format: {}, data: {} }}", version, format,
                     base::debug_bytes(data.data(), data.size()));
}

namespace detail {

Error body_content_encode_not_supported(const KindInfo& kind) {
  return Error(ErrorCode::NotSupport, fmt::format("body content has no encoding, obj_type:{}, obj_type_code:{}",
                                                  kind.obj_type, kind.type_code.name()));
}

std::string body_decode_step_error(std::string_view step, const Error& inner, bool with_label) {
  std::string msg = fmt::format("ObjectMutBody<B, O>::raw_decode/{} error:{}", step, inner.to_string());
  if (with_label) msg += ", body=" + body_content_label();
  return msg;
}

// Logs before the move, since msg is handed over to the Error afterwards.
Error body_failure(ErrorCode code, std::string msg) {
  body_log_error(msg);
  return Error(code, std::move(msg));
}

// The text goes in as an argument, so braces inside it are not read as format fields.
void body_log_error(std::string_view msg) { QLOG_TARGET(log::Level::Error, kBodyLogTarget, "{}", msg); }
void body_log_warn(std::string_view msg) { QLOG_TARGET(log::Level::Warn, kBodyLogTarget, "{}", msg); }

uint64_t body_touch_time(uint64_t current) {
  const uint64_t now = base::time::node_time_now();
  if (now < current) {
    QLOG_TARGET(log::Level::Warn, kBodyLogTarget, "object body new time is older than current time! now={}, cur={}",
                now, current);
    // With current 1000 and a clock at 990 the result is 1001, so the time never steps back to the
    // clock's value.
    return current + 1;
  }
  return now;
}

}  // namespace detail
}  // namespace quil_base::objects::object_impl
