/*
 * Writes the codec's failure records and builds its short-buffer error. The two report functions
 * take the error by value and return it, so a failing step can log and return in one expression.
 * The plain log functions take a finished message and pass it as an argument, so braces in it are
 * not read as format fields.
 */
#include "quil_base/objects/object_impl/step_report.h"

#include <algorithm>

#include <fmt/format.h>

#include "quil_base/log/log.h"

namespace quil_base::objects::object_impl {

Error report_step_error(std::string_view method, std::string_view step, const KindInfo& kind, Error e) {
  QLOG_TARGET(log::Level::Error, kImplLogTarget, "{}/{} error:{}, obj_type:{}, obj_type_code:{}", method, step,
              e.to_string(), kind.obj_type, kind.type_code.name());
  return e;
}

Error report_field_error(std::string_view text, Error e) {
  QLOG_TARGET(log::Level::Error, kImplLogTarget, "{} error:{}", text, e.to_string());
  return e;
}

void log_impl_error(std::string_view target, std::string_view msg) {
  QLOG_TARGET(log::Level::Error, target, "{}", msg);
}

void log_impl_warn(std::string_view target, std::string_view msg) {
  QLOG_TARGET(log::Level::Warn, target, "{}", msg);
}

bool warn_enabled() { return log::level_enabled(log::Level::Warn); }

std::string u128_to_string(codec::u128 v) {
  // The loop below yields no digits for zero, so zero is answered here.
  if (v == 0) return "0";
  std::string out;
  // Digits come out lowest first: 120 gives "021", which the reverse turns into "120".
  while (v != 0) {
    out.push_back(char('0' + int(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Error short_buffer_error(std::string_view type, const KindInfo& kind) {
  return Error(ErrorCode::OutOfLimit, fmt::format("[raw_encode] not enough buffer for {}, obj_type:{}, obj_type_code:{}",
                                                  type, kind.obj_type, kind.type_code.name()));
}

}  // namespace quil_base::objects::object_impl
