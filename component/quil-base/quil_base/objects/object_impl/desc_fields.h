#pragma once
// The four kind-dependent descriptor fields (owner, area, author, public key) and
// their holders. A kind picks one holder per field:
//   owner, author   std::optional<ObjectId>   or SubDescNone
//   area            std::optional<Area>       or SubDescNone
//   public key      crypto::PublicKey (single key, always present)
//                   crypto::MNPublicKey (multi-key, always present)
//                   or SubDescNone
// A present field travels without a tag (its presence is a bit of obj_flags): an id
// as its 32 bytes, an area as its 5 bytes, a key behind the key-type byte (1 single,
// 2 multi-key; not the tags of PublicKeyValue).
//
// A decoder that finds a field's bit clear stores the holder's empty value: absent,
// SubDescNone, the Invalid key, or a multi-key of threshold 0 with no keys.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "quil_base/codec/raw.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/objects/area.h"
#include "quil_base/objects/object_id.h"

namespace quil_base::objects::object_impl {

// The value of a field that a kind does not have. It holds nothing, is never present
// and has no bytes of its own.
struct SubDescNone {
  std::string debug_string() const { return "SubDescNone"; }
  friend constexpr bool operator==(const SubDescNone&, const SubDescNone&) = default;
};

template <class H>
inline constexpr bool kIsSubDescNone = std::is_same_v<H, SubDescNone>;
template <class H>
inline constexpr bool kIsKeyHolder = std::is_same_v<H, crypto::PublicKey> || std::is_same_v<H, crypto::MNPublicKey>;

// Presence: a held value for the optional holders; always for the key holders; never
// for SubDescNone.
inline bool field_is_some(const SubDescNone&) { return false; }
inline bool field_is_some(const std::optional<ObjectId>& v) { return v.has_value(); }
inline bool field_is_some(const std::optional<Area>& v) { return v.has_value(); }
inline bool field_is_some(const crypto::PublicKey&) { return true; }
inline bool field_is_some(const crypto::MNPublicKey&) { return true; }

// The key-type byte written before a key.
inline constexpr uint8_t kKeyTypeSingle = 1;
inline constexpr uint8_t kKeyTypeMn = 2;
inline constexpr uint8_t key_type_byte(const crypto::PublicKey&) { return kKeyTypeSingle; }
inline constexpr uint8_t key_type_byte(const crypto::MNPublicKey&) { return kKeyTypeMn; }

// The bytes of a present field, without the key-type byte. For the optional holders
// these may be called only on a held value; SubDescNone is never measured or written
// (both are violated invariants).
Result<size_t> field_inner_measure(const std::optional<ObjectId>& v, const codec::Purpose& p);
Result<size_t> field_inner_measure(const std::optional<Area>& v, const codec::Purpose& p);
Result<size_t> field_inner_measure(const crypto::PublicKey& v, const codec::Purpose& p);
Result<size_t> field_inner_measure(const crypto::MNPublicKey& v, const codec::Purpose& p);
Result<size_t> field_inner_measure(const SubDescNone& v, const codec::Purpose& p);

Result<codec::Region> field_inner_encode(const std::optional<ObjectId>& v, codec::Region buf, const codec::Purpose& p);
Result<codec::Region> field_inner_encode(const std::optional<Area>& v, codec::Region buf, const codec::Purpose& p);
Result<codec::Region> field_inner_encode(const crypto::PublicKey& v, codec::Region buf, const codec::Purpose& p);
Result<codec::Region> field_inner_encode(const crypto::MNPublicKey& v, codec::Region buf, const codec::Purpose& p);
Result<codec::Region> field_inner_encode(const SubDescNone& v, codec::Region buf, const codec::Purpose& p);

// Reads a present field (the key-type byte already consumed). A failure writes the
// one-value report ("Option<ObjectId>::inner_raw_decode/id error:...", and the area,
// public_key and mn_public_key forms) and returns the callee's error.
template <class H>
struct FieldDecoder;
template <>
struct FieldDecoder<std::optional<ObjectId>> {
  static Result<codec::Decoded<std::optional<ObjectId>>> decode(codec::Input buf);
};
template <>
struct FieldDecoder<std::optional<Area>> {
  static Result<codec::Decoded<std::optional<Area>>> decode(codec::Input buf);
};
template <>
struct FieldDecoder<crypto::PublicKey> {
  static Result<codec::Decoded<crypto::PublicKey>> decode(codec::Input buf);
};
template <>
struct FieldDecoder<crypto::MNPublicKey> {
  static Result<codec::Decoded<crypto::MNPublicKey>> decode(codec::Input buf);
};

// The rejection of a set bit for a field the kind does not have: InvalidData
// "<field> field not support for object type=<obj_type read from the input>",
// logged as the whole record.
Error field_not_supported(std::string_view field, uint16_t ctx_obj_type);

// Debug texts: "None", "Some(<id>)", "Some(Area { .. })", the key's own text, a
// multi-key as "(<threshold>, [<keys>])", "SubDescNone".
std::string field_debug(const std::optional<ObjectId>& v);
std::string field_debug(const std::optional<Area>& v);
std::string field_debug(const crypto::PublicKey& v);
std::string field_debug(const crypto::MNPublicKey& v);
inline std::string field_debug(const SubDescNone& v) { return v.debug_string(); }

}  // namespace quil_base::objects::object_impl
