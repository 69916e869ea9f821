/*
 * Encodes, decodes and prints an object reference with an optional owner. Both directions walk the
 * same order, id, tag byte, owner, each step starting where the last one ended. A failing step is
 * logged here and its error is returned to the caller.
 */
#include "quil_base/objects/object_link.h"

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"

namespace quil_base::objects {
namespace {
constexpr std::string_view kLogTarget = "quil_base::objects::object_link";
}

std::string ObjectLink::debug_string() const {
  return fmt::format("ObjectLink {{ obj_id: {}, obj_owner: {} }}", obj_id.debug_string(),
                     obj_owner ? base::some(obj_owner->debug_string()) : std::string(base::kNone));
}

Result<codec::Region> ObjectLink::raw_encode(codec::Region buf, const codec::Purpose& purpose) const {
  // 32 bytes of id and one tag byte make 33; a present owner adds 32 more, giving 65. This must
  // agree with raw_measure.
  const size_t size = obj_owner ? 65 : 33;
  if (buf.size() < size) {
    std::string msg = fmt::format("not enough buffer for encode ObjectLink, except={}, got={}", size, buf.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  auto rest = obj_id.raw_encode(buf, purpose);
  if (!rest) {
    QLOG_ERROR("ObjectId::raw_encode/obj_id error:{}", rest.error().to_string());
    return rest;
  }
  buf = *rest;
  if (!obj_owner) {
    // The size check above guarantees that the tag byte exists, so indexing the remaining region
    // is within bounds.
    buf[0] = 0;
    return buf.subspan(1);
  }
  buf[0] = 1;
  rest = obj_owner->raw_encode(buf.subspan(1), purpose);
  if (!rest) QLOG_ERROR("ObjectId::raw_encode/obj_owner error:{}", rest.error().to_string());
  return rest;
}

Result<codec::Decoded<ObjectLink>> ObjectLink::raw_decode(codec::Input buf) {
  auto id = ObjectId::raw_decode(buf);
  if (!id) {
    QLOG_ERROR("ObjectId::raw_decode/obj_id error:{}", id.error().to_string());
    return std::unexpected(std::move(id.error()));
  }
  ObjectLink link{id->first, std::nullopt};
  codec::Input rest = id->second;
  auto tag = codec::raw_decode<uint8_t>(rest);
  if (!tag) {
    QLOG_ERROR("ObjectId::raw_decode/obj_owner error:{}", tag.error().to_string());
    return std::unexpected(std::move(tag.error()));
  }
  rest = tag->second;
  // With any tag other than 1, only the tag byte is consumed and the bytes after it stay in the
  // returned rest. A tag of 2 therefore reads as no owner, and encoding that link again writes 0.
  if (tag->first == 1) {
    auto owner = ObjectId::raw_decode(rest);
    if (!owner) {
      QLOG_ERROR("ObjectId::raw_decode/obj_owner error:{}", owner.error().to_string());
      return std::unexpected(std::move(owner.error()));
    }
    link.obj_owner = owner->first;
    rest = owner->second;
  }
  return codec::Decoded<ObjectLink>{link, rest};
}

}  // namespace quil_base::objects
