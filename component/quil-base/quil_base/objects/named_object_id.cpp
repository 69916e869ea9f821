/*
 * Holds the type checks behind every typed id, written once without templates so that each kind
 * passes in its expected code. Bytes, text and wire input first become a plain ObjectId, then go
 * through the same comparison of type codes.
 */
#include "quil_base/objects/named_object_id.h"

#include <fmt/format.h>

#include "quil_base/log/log.h"

namespace quil_base::objects {
namespace {
constexpr std::string_view kLogTarget = "quil_base::objects::object_id";
}

Error obj_type_code_mismatch(ObjectTypeCode expect, ObjectTypeCode current) {
  return Error(ErrorCode::InvalidParam,
               fmt::format("try convert from object id to named object id failed, mismatch obj_type_code, "
                           "expect obj_type_code is: {}, current obj_type_code is:{}",
                           expect.to_string(), current.to_string()));
}

namespace detail {

// The code comes from byte 0 of the id alone. For example, 0x60 reads as 8, so it passes for a
// kind whose code is 8 and fails for the others.
Result<ObjectId> named_id_check(const ObjectId& id, ObjectTypeCode expect) {
  const ObjectTypeCode current = id.obj_type_code();
  if (current != expect) return std::unexpected(obj_type_code_mismatch(expect, current));
  return id;
}

Result<ObjectId> named_id_from_bytes(std::span<const uint8_t> bytes, ObjectTypeCode expect) {
  // The length must be settled first, because first<32>() on a shorter span is undefined
  // behaviour.
  if (bytes.size() != ObjectId::kSize)
    return err(ErrorCode::InvalidParam,
               fmt::format("try convert from vec<u8> to named object id failed, invalid len {}", bytes.size()));
  return named_id_check(ObjectId::from_bytes(bytes.first<ObjectId::kSize>()), expect);
}

Result<codec::Decoded<ObjectId>> named_id_raw_decode(codec::Input buf, ObjectTypeCode expect) {
  QUIL_TRY(auto d, ObjectId::raw_decode(buf));
  auto checked = named_id_check(d.first, expect);
  if (!checked) {
    QLOG_ERROR("NamedObjectId::raw_decode/try_from error:{}", checked.error().to_string());
    return std::unexpected(std::move(checked.error()));
  }
  // The check only gives a verdict; d is returned because it also holds the remaining input.
  return d;
}

Result<ObjectId> named_id_from_str(std::string_view text, ObjectTypeCode expect) {
  auto id = ObjectId::from_str(text);
  if (!id) {
    QLOG_ERROR("NamedObjectId::from_str error:{}", id.error().to_string());
    return std::unexpected(std::move(id.error()));
  }
  return named_id_check(*id, expect);
}

}  // namespace detail
}  // namespace quil_base::objects
