#pragma once
// `TypelessObjectDesc`: a named object's descriptor read without knowing its content
// type. It holds every common descriptor field and keeps the type-specific content as
// bytes, so objects of kinds this program does not interpret can still be decoded,
// hashed and given their ObjectId.
//
// Wire form (presence of each optional field is a bit of the context's obj_flags; the
// descriptor bytes carry no flags of their own):
//   dec_id            0x0020  32 bytes
//   ref_objects       0x0040  VarSize count, then each ObjectLink (33 or 65 bytes)
//   prev              0x0080  32 bytes
//   create_timestamp  0x0100  32 bytes (HashValue)
//   create_time       0x0200  u64 big-endian
//   expired_time      0x0400  u64 big-endian
//   owner             0x0800  32 bytes
//   area              0x1000  5 bytes
//   author            0x2000  32 bytes
//   public key        0x4000  key-type byte (1 single, 2 MN), then the key's form
//   extension         0x8000  u16 length and bytes; never written, skipped when read
//   version u8, format u8, desc_content_len u16 big-endian, desc_content bytes (always)
// No field changes its form with the purpose, so the hash encoding is the 4-byte
// context followed by exactly these bytes.
#include <cstdint>
#include <optional>
#include <vector>

#include "quil_base/codec/raw.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/objects/area.h"
#include "quil_base/objects/named_object_context.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/object_link.h"

namespace quil_base::objects {

struct TypelessObjectDesc {
  // The most bytes desc_content may hold (its length is written as a u16).
  static constexpr size_t kMaxContentLen = 65535;

  uint16_t obj_type = 0;  // carried by the context, not by the descriptor bytes
  std::optional<ObjectId> dec_id;
  std::optional<std::vector<ObjectLink>> ref_objects;  // present and empty still sets its bit
  std::optional<ObjectId> prev;
  std::optional<crypto::HashValue> create_timestamp;
  std::optional<uint64_t> create_time;
  std::optional<uint64_t> expired_time;
  std::optional<ObjectId> owner;
  std::optional<Area> area;
  std::optional<ObjectId> author;
  // One bit serves both; when both are held only the single key is measured and written.
  std::optional<crypto::PublicKey> single_public_key;
  std::optional<crypto::MNPublicKey> mn_public_key;
  uint8_t version = 0;  // opaque
  uint8_t format = 0;   // opaque
  std::vector<uint8_t> desc_content;

  // ORs the presence bit of every present field into the context and returns the size
  // of the descriptor bytes. Content longer than 65535 bytes is refused (OutOfLimit).
  Result<size_t> raw_measure_with_context(NamedObjectContext& ctx, const codec::Purpose& p = std::nullopt) const;
  // Writes the fields this descriptor holds (the set its measure flagged).
  Result<codec::Region> raw_encode_with_context(codec::Region buf, const NamedObjectContext& ctx,
                                                const codec::Purpose& p = std::nullopt) const;
  // Reads the fields whose bits are set in the context's obj_flags; obj_type comes from
  // the context and is not checked. A failed decode yields nothing and consumes nothing.
  static Result<codec::Decoded<TypelessObjectDesc>> raw_decode_with_context(codec::Input buf,
                                                                             const NamedObjectContext& ctx);

  // The bytes whose SHA-256 is the descriptor's digest: a fresh context (obj_type,
  // obj_flags 0) measured with the Hash purpose, then the context and the descriptor.
  Result<std::vector<uint8_t>> raw_hash_encode() const;
  // SHA-256 of raw_hash_encode.
  Result<crypto::HashValue> desc_hash() const;
  // The id builder over desc_hash. A descriptor whose hash encoding fails (a key that
  // cannot be measured, content too long) has no id: the error is returned.
  Result<ObjectId> calculate_id() const;

  friend bool operator==(const TypelessObjectDesc&, const TypelessObjectDesc&) = default;
};

}  // namespace quil_base::objects
