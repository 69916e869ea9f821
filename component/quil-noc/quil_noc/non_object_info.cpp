#include "quil_noc/non_object_info.h"

#include "quil_base/log/log.h"

namespace quil_noc {
namespace {
constexpr std::string_view kLogTarget = "quil_noc::non_object_info";
}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::objects::AnyNamedObject;

quil_base::Result<NONObjectInfo> NONObjectInfo::new_from_object_raw(std::vector<uint8_t> raw) {
  auto decoded = AnyNamedObject::raw_decode(raw);
  if (!decoded) {
    QLOG_ERROR("decode object from object_raw error: {}", decoded.error().to_string());
    return std::unexpected(std::move(decoded.error()));
  }
  if (!decoded->second.empty()) {
    std::string msg = fmt::format("decode object from object_raw error: {} bytes after the object",
                                  decoded->second.size());
    QLOG_ERROR("{}", msg);
    return std::unexpected(Error(ErrorCode::InvalidData, std::move(msg)));
  }
  auto id = decoded->first.calculate_id();
  if (!id) {
    QLOG_ERROR("decode object from object_raw error: {}", id.error().to_string());
    return std::unexpected(std::move(id.error()));
  }
  auto obj = std::make_shared<AnyNamedObject>(std::move(decoded->first));
  return NONObjectInfo{*id, std::move(raw), std::move(obj)};
}

quil_base::Result<NONObjectInfo> decode_checked_object(const quil_base::objects::ObjectId& expected,
                                                       std::vector<uint8_t> raw) {
  auto info = NONObjectInfo::new_from_object_raw(std::move(raw));
  if (!info) {
    std::string msg = fmt::format("object data does not decode! object={}, {}", expected.to_string(),
                                  info.error().to_string());
    QLOG_ERROR("{}", msg);
    return std::unexpected(Error(ErrorCode::InvalidData, std::move(msg)));
  }
  if (info->object_id != expected) {
    std::string msg = fmt::format("object data id unmatched! object={}, got={}", expected.to_string(),
                                  info->object_id.to_string());
    QLOG_ERROR("{}", msg);
    return std::unexpected(Error(ErrorCode::InvalidData, std::move(msg)));
  }
  return info;
}

}  // namespace quil_noc
