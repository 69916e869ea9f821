/*
 * Implements the parts of the context that can fail: the two size caches and the four-byte codec.
 * The caches carry content sizes from measuring to encoding inside the object and do not go on the
 * wire. The codec handles the type before the flags in both directions, logs a failure with the
 * field that caused it, and passes the error on.
 */
#include "quil_base/objects/named_object_context.h"

#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"

namespace quil_base::objects {
namespace {

constexpr std::string_view kLogTarget = "quil_base::objects::object";

}  // namespace

namespace objects_named_object_context {
namespace {
constexpr std::string_view kUnwrapNone = "called `Option::unwrap()` on a `None` value";
}  // namespace
}  // namespace objects_named_object_context

// Presence is tested on the optional, not on the number, so a cached size of 0 still counts as
// set.
void NamedObjectContext::cache_desc_content_size(uint16_t size) {
  if (desc_content_cached_size_) panic("assertion failed: self.desc_content_cached_size.is_none()");
  desc_content_cached_size_ = size;
}

uint16_t NamedObjectContext::desc_content_cached_size() const {
  if (!desc_content_cached_size_) panic(objects_named_object_context::kUnwrapNone);
  return *desc_content_cached_size_;
}

void NamedObjectContext::cache_body_content_size(uint64_t size) {
  if (body_content_cached_size_) panic("assertion failed: self.body_content_cached_size.is_none()");
  body_content_cached_size_ = size;
}

uint64_t NamedObjectContext::body_content_cached_size() const {
  if (!body_content_cached_size_) panic(objects_named_object_context::kUnwrapNone);
  return *body_content_cached_size_;
}

Result<codec::Region> NamedObjectContext::raw_encode(codec::Region buf, const codec::Purpose&) const {
  auto rest = codec::raw_encode(obj_type_, buf);
  if (!rest) {
    QLOG_ERROR("NamedObjectContext::raw_encode/obj_type error:{}", rest.error().to_string());
    return rest;
  }
  // Continues in the region left after obj_type, which fixes the field order: type 8 with only the
  // body bit gives 00 08 00 02.
  rest = codec::raw_encode(obj_flags_, *rest);
  if (!rest) QLOG_ERROR("NamedObjectContext::raw_encode/obj_flags error:{}", rest.error().to_string());
  return rest;
}

Result<codec::Decoded<NamedObjectContext>> NamedObjectContext::raw_decode(codec::Input buf) {
  auto obj_type = codec::raw_decode<uint16_t>(buf);
  if (!obj_type) {
    QLOG_ERROR("NamedObjectContext::raw_decode/obj_type error:{}", obj_type.error().to_string());
    return std::unexpected(std::move(obj_type.error()));
  }
  auto flags = codec::raw_decode<uint16_t>(obj_type->second);
  if (!flags) {
    QLOG_ERROR("NamedObjectContext::raw_decode/obj_flags error:{}", flags.error().to_string());
    return std::unexpected(std::move(flags.error()));
  }
  // The rest of the input follows the flags. Both size caches of the new context are empty.
  return codec::Decoded<NamedObjectContext>{NamedObjectContext(obj_type->first, flags->first), flags->second};
}

}  // namespace quil_base::objects
