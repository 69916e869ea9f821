#include "quil_lib/non/def.h"

#include "quil_base/log/log.h"

namespace quil_lib::non {
namespace {

constexpr std::string_view kLogTarget = "quil_lib::non::def";
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::objects::AnyNamedObject;

}  // namespace

namespace non_def {
namespace {

quil_base::Result<NONObjectInfo> decode(std::vector<uint8_t> raw, bool whole) {
  auto decoded = AnyNamedObject::raw_decode(raw);
  if (!decoded) {
    QLOG_ERROR("decode object from object_raw error: {}", decoded.error().to_string());
    return std::unexpected(std::move(decoded.error()));
  }
  if (whole && !decoded->second.empty()) {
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
}  // namespace
}  // namespace non_def

quil_base::Result<NONObjectInfo> NONObjectInfo::new_from_object_raw(std::vector<uint8_t> raw) {
  return non_def::decode(std::move(raw), false);
}

quil_base::Result<NONObjectInfo> NONObjectInfo::new_from_whole_object_raw(std::vector<uint8_t> raw) {
  return non_def::decode(std::move(raw), true);
}

}  // namespace quil_lib::non
