#pragma once
// `StandardObject`: one object of any of the 15 standard kinds, decoded by the type
// read from its context.
//
// The variant index is the type code minus one:
//   1 Device  2 People  3 SimpleGroup  4 Org  5 AppGroup  6 UnionAccount  7 ChunkId
//   8 File  9 Dir  10 Diff  11 ProofOfService  12 Tx  13 Action  14 ObjectMap  15 Contract
// Every variant but ChunkId holds a whole named object of its kind; ChunkId holds the
// 32-byte chunk id itself (a chunk is not a named object).
//
// What each kind supplies to the generic object codec (object_impl/<kind>.h) is its
// obj_type (equal to its type code), its desc and body content types and which of the
// kind-dependent descriptor fields it has; a field it lacks is SubDescNone:
//   kind            owner  area  author  public key
//   Device          yes    yes   -       single key
//   People          yes    yes   -       single key
//   SimpleGroup     -      yes   -       MN key
//   Org             yes    -     -       -
//   AppGroup        yes    -     -       -
//   UnionAccount    -      -     -       -
//   File            yes    -     yes     -
//   Dir             yes    -     yes     -
//   Diff            yes    -     -       -
//   ProofOfService  yes    -     -       -
//   Tx              -      -     -       -
//   Action          yes    -     -       -
//   ObjectMap       yes    -     -       -
//   Contract        yes    -     yes     -
// Every kind also has the common optional fields (dec id, referenced objects, previous
// version, create timestamp, create time, expired time).
#include <cstdint>
#include <filesystem>
#include <utility>
#include <variant>
#include <vector>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/object_impl/standard_objects.h"
#include "quil_base/objects/object_type.h"

namespace quil_base::objects {

class StandardObject {
 public:
  using Variant = std::variant<Device, People, SimpleGroup, Org, AppGroup, UnionAccount, ChunkId, File, Dir, Diff,
                               ProofOfService, Tx, Action, ObjectMap, Contract>;
  static_assert(std::variant_size_v<Variant> == 15);

  // Holds `v`, one of the variant's types.
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  explicit StandardObject(T&& v) : v_(std::forward<T>(v)) {}
  template <size_t I, class T>
  StandardObject(std::in_place_index_t<I> i, T&& v) : v_(i, std::forward<T>(v)) {}

  // The kind held: Device (1) to Contract (15), never Custom.
  ObjectTypeCode type_code() const { return ObjectTypeCode::from_u16(uint16_t(v_.index() + 1)); }
  const Variant& value() const { return v_; }
  Variant& value() { return v_; }
  // The held object of type T, or null when another kind is held.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // Peeks at the context's obj_type (nothing consumed) and decodes the whole object
  // with that kind's decoder from the start of `buf`; for type code 7 the first 32
  // bytes are the ChunkId. An obj_type outside 1..15 names no standard object and is
  // NotSupport. A context that cannot be read is logged; the kind decoders' own
  // failures are returned as they come (they log their steps).
  static Result<codec::Decoded<StandardObject>> raw_decode(codec::Input buf);
  // Reads the whole file, appended to `buf` (its earlier content is kept and ignored),
  // and decodes one object from the file's bytes; returns it with the number of the
  // file's bytes it used.
  static Result<std::pair<StandardObject, size_t>> decode_from_file(const std::filesystem::path& path,
                                                                    std::vector<uint8_t>& buf);

  // The held object's own encoding (a ChunkId as its 32 bytes).
  Result<size_t> raw_measure(const codec::Purpose& p = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p = std::nullopt) const;

  // The id of the held object: its descriptor's id for the named kinds, the chunk id's
  // 32 bytes unchanged for a ChunkId. A descriptor that cannot be hashed (a key that
  // cannot be measured) has no id: the error.
  Result<ObjectId> calculate_id() const;

  friend bool operator==(const StandardObject&, const StandardObject&) = default;

 private:
  Variant v_;
};

namespace detail {
// The whole-object decoder of one standard kind (code 1..15), run from the start of
// `buf`; no log of its own.
Result<codec::Decoded<StandardObject>> decode_standard_kind(ObjectTypeCode code, codec::Input buf);
}  // namespace detail

}  // namespace quil_base::objects
