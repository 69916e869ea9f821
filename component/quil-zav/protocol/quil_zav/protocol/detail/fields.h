#pragma once
// A package kind's fields are listed once, in wire order, in the kind's header, as an
// X-macro list whose entries read
//
//   X(FLAG,  type, name, bit [, initial value])   written when its bit is set; bit 0: a
//                                                  mandatory field, always written
//   X(MERGE, type, name, bit, "key")               mergeable under the key: a later package
//                                                  of a box leaves it out when it equals
//                                                  the recorded value
//   X(OPT,   std::optional<type>, name, bit)       written and its bit set when present
//
// A type with no default value (a device id, a device) is listed as FLAG_NOINIT or
// MERGE_NOINIT: the same on the wire, but its member has no initialiser, so a kind that
// holds one has no default value either and every value names it.
//
// From that one list come the struct's members (ZAV_FIELD_MEMBER), the encoder and the
// decoder (ZAV_KIND_CODEC, or ZAV_ENCODE_FIELDS / ZAV_DECODE_FIELDS for a kind with a
// step of its own) and the debug text (ZAV_KIND_DEBUG, ZAV_DEBUG_FIELDS): a new field is
// one line. A type with a comma needs an alias first.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/endpoint.h"
#include "quil_base/objects/object_id.h"
#include "quil_zav/protocol/detail/codec_macros.h"
#include "quil_zav/protocol/detail/text.h"
#include "quil_zav/protocol/payload.h"

// ---- members ----
#define ZAV_FIELD_MEMBER(cls, type, name, bit, ...) ZAV_FIELD_MEMBER_##cls(type, name, __VA_ARGS__)
#define ZAV_FIELD_MEMBER_FLAG(type, name, ...) type name{__VA_ARGS__};
#define ZAV_FIELD_MEMBER_OPT(type, name, ...) type name{};
#define ZAV_FIELD_MEMBER_MERGE(type, name, key) type name{};
#define ZAV_FIELD_MEMBER_FLAG_NOINIT(type, name, ...) type name;
#define ZAV_FIELD_MEMBER_MERGE_NOINIT(type, name, key) type name;

// The codec and text members every kind declares.
#define ZAV_KIND_DECLS(Kind)                                                           \
  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;     \
  static Result<Decoded<Kind>> decode(Input buf, MergeContext& ctx, bool merged);      \
  std::string debug_string() const;                                                    \
  friend bool operator==(const Kind&, const Kind&) = default

// ---- encode: inside an encoder, after ZAV_ENCODE_BEGIN ----
#define ZAV_ENCODE_FIELD_(cls, type, name, bit, ...) ZAV_PUT(ZAV_ENCODE_##cls(name, bit, __VA_ARGS__));
#define ZAV_ENCODE_FLAG(name, bit, ...) encode_field_flagged(st, rest, name, bit)
#define ZAV_ENCODE_OPT(name, bit, ...) encode_field_optional(st, rest, name, bit)
#define ZAV_ENCODE_MERGE(name, bit, key) encode_field_mergeable(st, rest, key, name, bit, merged)
#define ZAV_ENCODE_FLAG_NOINIT ZAV_ENCODE_FLAG
#define ZAV_ENCODE_MERGE_NOINIT ZAV_ENCODE_MERGE
#define ZAV_ENCODE_FIELDS(FIELDS) FIELDS(ZAV_ENCODE_FIELD_)

// ---- decode: inside a decoder, after ZAV_DECODE_BEGIN; each field becomes a local of
// its own name. A flagged field that is missing is named "Kind.field" in the error. ----
#define ZAV_DECODE_FIELD_(cls, type, name, bit, ...) ZAV_GET(name, ZAV_DECODE_##cls(type, name, bit, __VA_ARGS__));
#define ZAV_DECODE_FLAG(type, name, bit, ...) \
  decode_field_flagged<type>(st, rest, kKindName, #name, (bit) ? uint16_t(bit) : kMandatory)
#define ZAV_DECODE_OPT(type, name, bit, ...) decode_field_optional<typename type::value_type>(st, rest, bit)
#define ZAV_DECODE_MERGE(type, name, bit, key) decode_field_mergeable<type>(st, rest, key, bit, merged)
#define ZAV_DECODE_FLAG_NOINIT ZAV_DECODE_FLAG
#define ZAV_DECODE_MERGE_NOINIT ZAV_DECODE_MERGE
#define ZAV_DECODE_FIELDS(Kind, FIELDS)                   \
  static constexpr std::string_view kKindName = #Kind;  \
  (void)kKindName;                                      \
  FIELDS(ZAV_DECODE_FIELD_)
// The decoded locals, in order, as the kind's aggregate initialiser.
#define ZAV_FIELD_MOVE_(cls, type, name, bit, ...) std::move(name),
#define ZAV_DECODED_FIELDS(FIELDS) FIELDS(ZAV_FIELD_MOVE_)

// The encoder and decoder of a kind whose fields are all its wire form.
#define ZAV_KIND_CODEC(Kind, FIELDS)                                                  \
  Result<Region> Kind::encode(Region buf, PackageEncodeContext& ctx, bool merged) const { \
    (void)merged;                                                                     \
    ZAV_ENCODE_BEGIN;                                                                 \
    ZAV_ENCODE_FIELDS(FIELDS)                                                         \
    return write_package_flags(st, buf);                                              \
  }                                                                                   \
  Result<Decoded<Kind>> Kind::decode(Input buf, MergeContext& ctx, bool merged) {     \
    (void)merged;                                                                     \
    ZAV_DECODE_BEGIN;                                                                 \
    ZAV_DECODE_FIELDS(Kind, FIELDS)                                                   \
    return Decoded<Kind>{Kind{ZAV_DECODED_FIELDS(FIELDS)}, rest};                     \
  }

// ---- debug text: "Kind { field: text, ... }" ----
#define ZAV_DEBUG_FIELD_(cls, type, name, bit, ...) .field(#name, ::quil_zav::protocol::detail::field_text(name))
#define ZAV_DEBUG_FIELDS(FIELDS) FIELDS(ZAV_DEBUG_FIELD_)
#define ZAV_KIND_DEBUG(Kind, FIELDS)                                                   \
  std::string Kind::debug_string() const {                                             \
    return ::quil_base::base::DebugStruct(#Kind) ZAV_DEBUG_FIELDS(FIELDS).finish();     \
  }

namespace quil_zav::protocol::detail {

// A field's text in its kind's debug form, by the field's type.
template <class T>
  requires std::is_unsigned_v<T>
std::string field_text(T v) {
  return std::to_string(uint64_t(v));
}
template <class T>
  requires requires(const T& v) { v.debug_string(); }
std::string field_text(const T& v) {
  return v.debug_string();
}
inline std::string field_text(const DeviceId& v) { return v.to_string(); }
inline std::string field_text(const quil_base::base::Endpoint& v) { return v.to_string(); }
inline std::string field_text(const quil_base::objects::ObjectId& v) { return v.to_string(); }
inline std::string field_text(const SharedDevice& v) { return v.device().debug_string(); }
inline std::string field_text(const quil_base::codec::TailedOwnedData& d) {
  return quil_base::base::debug_byte_count("TailedOwnedData", d.data.size());
}
inline std::string field_text(const SessionPayload& d) {
  return quil_base::base::debug_byte_count("TailedOwnedData", d.data.size());
}
inline std::string field_text(const quil_base::codec::SizedOwnedData<uint16_t>& d) {
  return quil_base::base::debug_byte_count("SizedOwnedData", d.data.size());
}
inline std::string field_text(const std::pair<uint8_t, uint8_t>& p) {
  // Appended in place: g++ 12 at -O3 warns (-Wrestrict) on a literal prepended to a
  // temporary string, a false positive of its own.
  std::string out = "(";
  out += std::to_string(p.first);
  out += ", ";
  out += std::to_string(p.second);
  out += ')';
  return out;
}

// A list item's text: its debug form, but a device id's plain text.
template <class T>
std::string item_text(const T& v) {
  return v.debug_string();
}
inline std::string item_text(const DeviceId& v) { return v.to_string(); }

template <class T>
std::string field_text(const std::vector<T>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& i : items) texts.push_back(item_text(i));
  return quil_base::base::debug_list(texts);
}
template <class T>
std::string field_text(const std::optional<T>& v) {
  return opt_text(v.has_value(), v ? field_text(*v) : std::string());
}

}  // namespace quil_zav::protocol::detail
