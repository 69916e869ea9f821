#pragma once
// `NamedObjectContext`: the record of one encoding or decoding pass of a named
// object. It carries obj_type and the presence bits (obj_flags) and remembers the
// descriptor and body content sizes between the measuring and the encoding pass.
//
// Wire form, 4 bytes: obj_type u16 big-endian, obj_flags u16 big-endian.
//
// A context serves one measuring pass followed by one encoding pass (with the same
// context), or one decoding pass. Caching a size twice or reading one that was never
// cached is a programming error and goes to the panic path.
#include <cstdint>
#include <optional>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/object_type.h"

namespace quil_base::objects {

// Presence bits of obj_flags.
namespace obj_flags {
inline constexpr uint16_t kBody = 0x0002;
inline constexpr uint16_t kDescSigns = 0x0004;
inline constexpr uint16_t kBodySigns = 0x0008;
inline constexpr uint16_t kNonce = 0x0010;
inline constexpr uint16_t kDecId = 0x0020;
inline constexpr uint16_t kRefObjects = 0x0040;
inline constexpr uint16_t kPrev = 0x0080;
inline constexpr uint16_t kCreateTimestamp = 0x0100;
inline constexpr uint16_t kCreateTime = 0x0200;
inline constexpr uint16_t kExpiredTime = 0x0400;
inline constexpr uint16_t kOwner = 0x0800;
inline constexpr uint16_t kArea = 0x1000;
inline constexpr uint16_t kAuthor = 0x2000;
inline constexpr uint16_t kPublicKey = 0x4000;
inline constexpr uint16_t kExt = 0x8000;
}  // namespace obj_flags

class NamedObjectContext {
 public:
  static constexpr size_t kRawSize = 4;

  // obj_type_code is derived from obj_type; both size caches start empty. Encoders
  // pass obj_flags 0 and let the measuring pass set the bits.
  NamedObjectContext(uint16_t obj_type, uint16_t obj_flags)
      : obj_type_(obj_type), obj_flags_(obj_flags), obj_type_code_(ObjectTypeCode::from_u16(obj_type)) {}

  uint16_t obj_type() const { return obj_type_; }
  uint16_t obj_flags() const { return obj_flags_; }
  ObjectTypeCode obj_type_code() const { return obj_type_code_; }

  // Setters OR their bit into obj_flags and return the context for chaining; no
  // operation clears a bit.
  NamedObjectContext& with_body() { return set(obj_flags::kBody); }
  NamedObjectContext& with_desc_signs() { return set(obj_flags::kDescSigns); }
  NamedObjectContext& with_body_signs() { return set(obj_flags::kBodySigns); }
  NamedObjectContext& with_nonce() { return set(obj_flags::kNonce); }
  NamedObjectContext& with_dec_id() { return set(obj_flags::kDecId); }
  NamedObjectContext& with_ref_objects() { return set(obj_flags::kRefObjects); }
  NamedObjectContext& with_prev() { return set(obj_flags::kPrev); }
  NamedObjectContext& with_create_timestamp() { return set(obj_flags::kCreateTimestamp); }
  NamedObjectContext& with_create_time() { return set(obj_flags::kCreateTime); }
  NamedObjectContext& with_expired_time() { return set(obj_flags::kExpiredTime); }
  NamedObjectContext& with_owner() { return set(obj_flags::kOwner); }
  NamedObjectContext& with_area() { return set(obj_flags::kArea); }
  NamedObjectContext& with_author() { return set(obj_flags::kAuthor); }
  NamedObjectContext& with_public_key() { return set(obj_flags::kPublicKey); }

  bool has_body() const { return has(obj_flags::kBody); }
  bool has_desc_signs() const { return has(obj_flags::kDescSigns); }
  bool has_body_signs() const { return has(obj_flags::kBodySigns); }
  bool has_nonce() const { return has(obj_flags::kNonce); }
  bool has_dec_id() const { return has(obj_flags::kDecId); }
  bool has_ref_objects() const { return has(obj_flags::kRefObjects); }
  bool has_prev() const { return has(obj_flags::kPrev); }
  bool has_create_timestamp() const { return has(obj_flags::kCreateTimestamp); }
  bool has_create_time() const { return has(obj_flags::kCreateTime); }
  bool has_expired_time() const { return has(obj_flags::kExpiredTime); }
  bool has_owner() const { return has(obj_flags::kOwner); }
  bool has_area() const { return has(obj_flags::kArea); }
  bool has_author() const { return has(obj_flags::kAuthor); }
  bool has_public_key() const { return has(obj_flags::kPublicKey); }
  bool has_ext() const { return has(obj_flags::kExt); }

  // Set once by the measuring pass, read by the encoding pass.
  void cache_desc_content_size(uint16_t size);
  uint16_t desc_content_cached_size() const;
  void cache_body_content_size(uint64_t size);
  uint64_t body_content_cached_size() const;
  bool has_desc_content_cached_size() const { return desc_content_cached_size_.has_value(); }
  bool has_body_content_cached_size() const { return body_content_cached_size_.has_value(); }

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return kRawSize; }
  // The purpose makes no difference. On a short buffer nothing meaningful is left:
  // obj_type may already be written when obj_flags fails.
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // Accepts any obj_type and any bits as read; the caller checks the type.
  static Result<codec::Decoded<NamedObjectContext>> raw_decode(codec::Input buf);

 private:
  NamedObjectContext& set(uint16_t bit) {
    obj_flags_ |= bit;
    return *this;
  }
  bool has(uint16_t bit) const { return (obj_flags_ & bit) != 0; }

  uint16_t obj_type_;
  uint16_t obj_flags_;
  ObjectTypeCode obj_type_code_;
  std::optional<uint16_t> desc_content_cached_size_;
  std::optional<uint64_t> body_content_cached_size_;
};

}  // namespace quil_base::objects

template <>
struct quil_base::codec::RawFixedSize<quil_base::objects::NamedObjectContext> {
  static constexpr std::optional<size_t> value = 4;
};
