/*
 * Decodes raw object bytes and accepts them only when the id found in them equals the one the
 * caller expects. Both failures are logged here and returned, so callers can pass them on without
 * logging again.
 */
#include "quil_noc/non_object_info.h"

#include "quil_base/log/log.h"

namespace quil_noc {
namespace {
constexpr std::string_view kLogTarget = "quil_noc::non_object_info";
}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;

quil_base::Result<NONObjectInfo> decode_checked_object(const quil_base::objects::ObjectId& expected,
                                                       std::vector<uint8_t> raw) {
  auto info = NONObjectInfo::new_from_whole_object_raw(std::move(raw));
  if (!info) {
    // The decoder's error goes back as it is; this line only names the object.
    QLOG_ERROR("object data does not decode! object={}, {}", expected.to_string(), info.error().to_string());
    return std::unexpected(std::move(info.error()));
  }
  // Bytes may decode well and still be another object, such as a file swapped on disk, so the ids
  // are compared as well.
  if (info->object_id != expected) {
    std::string msg = fmt::format("object data id unmatched! object={}, got={}", expected.to_string(),
                                  info->object_id.to_string());
    QLOG_ERROR("{}", msg);
    return std::unexpected(Error(ErrorCode::InvalidData, std::move(msg)));
  }
  return info;
}

}  // namespace quil_noc
