#pragma once
// `ObjectId`: the 32-byte id of a named object, and `ObjectIdBuilder`, which makes
// one from a descriptor's hash digest.
//
// Byte layout:
//   0      type byte: standard kinds (obj_type 1..15) 0x40 | obj_type << 2 | country bits;
//          other obj_types 0x80 | flags (0x40 app range, 0x20 area, 0x10 single key,
//          0x08 MN key, 0x04 owner) | country bits. The country bits are (country >> 7) & 3.
//   1..4   the packed area (zeros without one)
//   5..31  bytes 5..31 of the descriptor's digest
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <fmt/format.h>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/area.h"
#include "quil_base/objects/object_type.h"

namespace quil_base::objects {

class ObjectId {
 public:
  static constexpr size_t kSize = 32;
  // The longest value the base58 reader decodes before it gives up on a text.
  static constexpr size_t kBase58MaxLen = 132;
  using Bytes = std::array<uint8_t, kSize>;

  // 32 zero bytes.
  constexpr ObjectId() = default;
  explicit constexpr ObjectId(const Bytes& bytes) : bytes_(bytes) {}
  static ObjectId from_bytes(std::span<const uint8_t, kSize> bytes) {
    ObjectId id;
    std::memcpy(id.bytes_.data(), bytes.data(), kSize);
    return id;
  }

  const Bytes& as_bytes() const { return bytes_; }
  std::span<const uint8_t, kSize> as_slice() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }

  // The kind read back from byte 0: (byte0 & 0xC0) == 0x40 gives (byte0 >> 2) & 0x0F
  // (0 reads as Custom); every other byte 0 is Custom.
  ObjectTypeCode obj_type_code() const;

  // base58 (bitcoin alphabet); also the form in logs and messages.
  std::string to_string() const;
  // base36, lower-case digits; the local stores name files with it.
  std::string to_base36() const;
  // 49 or 50 bytes of text are base36 (ASCII letters lower-cased first), every other
  // length base58. The decoded value must be exactly 32 bytes (InvalidFormat).
  static Result<ObjectId> from_str(std::string_view text);
  // The diagnostic form: the base58 text.
  std::string debug_string() const { return to_string(); }

  std::vector<uint8_t> to_vec() const { return {bytes_.begin(), bytes_.end()}; }
  // Exactly 32 bytes, taken as they are (InvalidData otherwise; logged).
  static Result<ObjectId> try_from_vec(const std::vector<uint8_t>& v);
  static Result<ObjectId> try_from_slice(std::span<const uint8_t> s);

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return kSize; }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<ObjectId>> raw_decode(codec::Input buf);

  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;

 private:
  Bytes bytes_{};
};

// JSON form: the base58 text; reading accepts a string parsed with `ObjectId::from_str`
// and rejects any other kind of value, expecting "an ObjectId".
Result<ObjectId> object_id_from_json(const nlohmann::json& j);
nlohmann::json object_id_to_json(const ObjectId& id);
// nlohmann hooks; from_json throws nlohmann's type_error (code 302) or other_error
// (code 501) for a value it cannot read, so callers catch at their edge.
void to_json(nlohmann::json& j, const ObjectId& id);
void from_json(const nlohmann::json& j, ObjectId& id);

// Computes one id from a descriptor's digest. Each descriptor type fills it:
// obj_type, its optional area, whether its owner is present and which kind of
// public key it carries (only recorded for obj_types outside 1..15).
class ObjectIdBuilder {
 public:
  explicit ObjectIdBuilder(uint16_t obj_type) : obj_type_(obj_type) {}

  ObjectIdBuilder& area(const std::optional<Area>& a) { area_ = a; return *this; }
  ObjectIdBuilder& owner(bool present) { has_owner_ = present; return *this; }
  ObjectIdBuilder& single_key(bool present) { has_single_key_ = present; return *this; }
  ObjectIdBuilder& mn_key(bool present) { has_mn_key_ = present; return *this; }

  uint16_t obj_type() const { return obj_type_; }
  ObjectTypeCode obj_type_code() const { return ObjectTypeCode::from_u16(obj_type_); }

  // The id from the SHA-256 digest of the descriptor's hash encoding. Cannot fail:
  // computing that digest is where a descriptor can fail.
  ObjectId build(std::span<const uint8_t, ObjectId::kSize> digest) const;

 private:
  uint16_t obj_type_;
  std::optional<Area> area_;
  bool has_owner_ = false;
  bool has_single_key_ = false;
  bool has_mn_key_ = false;
};

// The packed area of an id: byte 0's two low bits and bytes 1 to 4.
void pack_area(const Area& area, uint8_t out[5]);

}  // namespace quil_base::objects

template <>
struct quil_base::codec::RawFixedSize<quil_base::objects::ObjectId> {
  static constexpr std::optional<size_t> value = 32;
};

template <>
struct std::hash<quil_base::objects::ObjectId> {
  size_t operator()(const quil_base::objects::ObjectId& id) const noexcept {
    // Bytes 5..31 are digest bytes, so any 8 of them spread well.
    size_t h;
    std::memcpy(&h, id.data() + 24, sizeof h);
    return h ^ (size_t(id.data()[0]) << 56) ^ (size_t(id.data()[1]) << 48);
  }
};

// Prints the display form.
template <>
struct fmt::formatter<quil_base::objects::ObjectId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_base::objects::ObjectId& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
