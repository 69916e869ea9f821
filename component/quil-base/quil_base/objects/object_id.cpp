/*
 * Converts object ids between bytes, text, JSON and wire form, and builds new ones from a digest.
 * The readers check the length before they copy 32 bytes, and none of them checks the kind. The
 * builder writes the kind into byte 0, where obj_type_code reads it back, and shares that byte's
 * two low bits with the packed area.
 */
#include "quil_base/objects/object_id.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quil_base/base/encoding.h"
#include "quil_base/log/log.h"

namespace quil_base::objects {
namespace {
constexpr std::string_view kLogTarget = "quil_base::objects::object_id";
}

// The shift drops the two country bits, so the area does not affect the kind: 0x60 and 0x62 both
// give 8.
ObjectTypeCode ObjectId::obj_type_code() const {
  const uint8_t b = bytes_[0];
  if ((b & 0xC0) == 0x40) {
    const uint8_t code = (b >> 2) & 0x0F;
    return code == 0 ? ObjectTypeCode(ObjectTypeCode::Custom) : ObjectTypeCode::from_u8(code);
  }
  return ObjectTypeCode::Custom;
}

std::string ObjectId::to_string() const { return base::base58_encode(bytes_); }

std::string ObjectId::to_base36() const { return base::base36_encode(bytes_); }

Result<ObjectId> ObjectId::from_str(std::string_view text) {
  // The length alone selects the alphabet. 32 bytes take at most 44 base58 digits, so a text of 49
  // or 50 cannot be a valid base58 id.
  if (text.size() == 49 || text.size() == 50) {
    auto bytes = base::base36_decode(text);
    if (!bytes)
      return err(ErrorCode::InvalidFormat, fmt::format("convert string to base36 error! {}, {}", text, bytes.error()));
    if (bytes->size() != kSize)
      return err(ErrorCode::InvalidFormat, fmt::format("convert base36 str to object id failed, len unmatch: str={}", text));
    return from_bytes(std::span<const uint8_t, kSize>(bytes->data(), kSize));
  }
  auto bytes = base::base58_decode(text, kBase58MaxLen);
  if (!bytes) {
    std::string msg = fmt::format("convert base58 str to object id failed, str={}, {}", text, bytes.error().to_string());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::InvalidFormat, std::move(msg));
  }
  // The decoder's limit is wider than an id, so the exact size still has to be checked before the
  // fixed-size span is made.
  if (bytes->size() != kSize)
    return err(ErrorCode::InvalidFormat, fmt::format("convert base58 str to object id failed, len unmatch: str={}", text));
  return from_bytes(std::span<const uint8_t, kSize>(bytes->data(), kSize));
}

Result<ObjectId> ObjectId::try_from_vec(const std::vector<uint8_t>& v) {
  if (v.size() != kSize) {
    std::string msg = fmt::format("ObjectId expected bytes of length {} but it was {}", kSize, v.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::InvalidData, std::move(msg));
  }
  return from_bytes(std::span<const uint8_t, kSize>(v.data(), kSize));
}

Result<ObjectId> ObjectId::try_from_slice(std::span<const uint8_t> s) {
  if (s.size() != kSize) {
    std::string msg = fmt::format("invalid buf len for ObjectId: len={}", s.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::InvalidData, std::move(msg));
  }
  return from_bytes(s.first<kSize>());
}

Result<codec::Region> ObjectId::raw_encode(codec::Region buf, const codec::Purpose&) const {
  // Checked before the copy, so a short buffer is left untouched.
  if (buf.size() < kSize) {
    std::string msg = fmt::format("not enough buffer for encode ObjectId, except={}, got={}", kSize, buf.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  std::memcpy(buf.data(), bytes_.data(), kSize);
  return buf.subspan(kSize);
}

Result<codec::Decoded<ObjectId>> ObjectId::raw_decode(codec::Input buf) {
  if (buf.size() < kSize) {
    std::string msg = fmt::format("not enough buffer for decode ObjectId, except={}, got={}", kSize, buf.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  return codec::Decoded<ObjectId>{from_bytes(buf.first<kSize>()), buf.subspan(kSize)};
}

Result<ObjectId> object_id_from_json(const nlohmann::json& j) {
  if (!j.is_string())
    return std::unexpected(Error::from_json(fmt::format("invalid type: {}, expected an ObjectId", j.type_name())));
  return ObjectId::from_str(j.get_ref<const std::string&>());
}

nlohmann::json object_id_to_json(const ObjectId& id) { return id.to_string(); }

void to_json(nlohmann::json& j, const ObjectId& id) { j = id.to_string(); }

void from_json(const nlohmann::json& j, ObjectId& id) {
  if (!j.is_string())
    throw nlohmann::json::type_error::create(302, fmt::format("invalid type: {}, expected an ObjectId", j.type_name()), &j);
  auto r = ObjectId::from_str(j.get_ref<const std::string&>());
  if (!r) throw nlohmann::json::other_error::create(501, r.error().msg(), &j);
  // Assigned only after parsing succeeded; when this function throws, the caller's id keeps its
  // old value.
  id = *r;
}

// Packs country (9 bits), carrier (4), city (13) and inner (8) from high to low, with the fields
// crossing byte borders. Country 300, carrier 9, city 1000, inner 7 give 02 59 23 E8 07. A city
// must stay below 8192, or its high bits would run into the carrier's.
void pack_area(const Area& a, uint8_t out[5]) {
  out[0] = uint8_t((a.country >> 7) & 0x03);
  out[1] = uint8_t((a.country << 1) | ((a.carrier >> 3) & 0x01));
  out[2] = uint8_t((a.carrier << 5) | (a.city >> 8));
  out[3] = uint8_t(a.city & 0xFF);
  out[4] = a.inner;
}

ObjectId ObjectIdBuilder::build(std::span<const uint8_t, ObjectId::kSize> digest) const {
  ObjectId::Bytes b;
  std::memcpy(b.data(), digest.data(), ObjectId::kSize);
  // Clears the digest bytes under the type and area, so an id without an area has zeros in bytes 1
  // to 4.
  std::memset(b.data(), 0, 5);
  const ObjectTypeCode code = obj_type_code();
  if (code.is_standard()) {
    b[0] = uint8_t(0x40 | (code.to_u16() << 2));
  } else {
    // The top bit keeps this form apart from the standard one, so it reads back as Custom. Type
    // 40000 with an area and an owner gives 0xE4 before the country bits are added.
    b[0] = uint8_t(0x80 | (obj_type_ >= 32768 ? 0x40 : 0) | (area_ ? 0x20 : 0) |
                   (has_single_key_ ? 0x10 : 0) | (has_mn_key_ ? 0x08 : 0) | (has_owner_ ? 0x04 : 0));
  }
  if (area_) {
    uint8_t packed[5];
    pack_area(*area_, packed);
    // OR keeps the type bits already set, since the packed byte uses only the two lowest: 0x60
    // with country 300 becomes 0x62.
    b[0] |= packed[0];
    std::memcpy(b.data() + 1, packed + 1, 4);
  }
  return ObjectId(b);
}

}  // namespace quil_base::objects
