#pragma once
// `AnyNamedObject`: a named object of any obj_type, decoded by the type read from its
// context: a standard object of kinds 1..15 but 7, or a typeless object.
//
//   Standard     a StandardObject (never its ChunkId variant when decoded here)
//   Core         a typeless object of obj_type 0 or 16..32767
//   Application  a typeless object of obj_type 32768 and above
//
// This is the decoder that bytes from files, stores and peers reach when their kind
// is not known in advance.
#include <cstdint>
#include <filesystem>
#include <utility>
#include <variant>
#include <vector>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/object_impl/typeless.h"
#include "quil_base/objects/object_type.h"
#include "quil_base/objects/standard_object.h"

namespace quil_base::objects {

class AnyNamedObject {
 public:
  enum class Kind : uint8_t { Standard = 0, Core = 1, Application = 2 };
  using Variant = std::variant<StandardObject, TypelessObject, TypelessObject>;

  // The first obj_type of the application range.
  static constexpr uint16_t kApplicationObjTypeStart = 32768;

  explicit AnyNamedObject(StandardObject&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  explicit AnyNamedObject(const StandardObject& v) : v_(std::in_place_index<0>, v) {}
  // Holds the standard object `v`, alternative I of its variant, built in place.
  template <size_t I, class T>
  AnyNamedObject(std::in_place_index_t<I> i, T&& v) : v_(std::in_place_index<0>, i, std::forward<T>(v)) {}
  // Core or Application by the descriptor's obj_type.
  explicit AnyNamedObject(TypelessObject v);

  Kind kind() const { return Kind(v_.index()); }
  // The held standard object, or null.
  const StandardObject* standard() const { return std::get_if<0>(&v_); }
  // The held typeless object (Core or Application), or null.
  const TypelessObject* typeless() const;
  const Variant& value() const { return v_; }

  // The object's obj_type: the standard kind's type code, or the typeless
  // descriptor's obj_type.
  uint16_t obj_type() const;
  ObjectTypeCode type_code() const { return ObjectTypeCode::from_u16(obj_type()); }

  // Peeks at the context (nothing consumed) and decodes the whole object from the
  // start of `buf` with the decoder of its kind: the standard decoder for type codes
  // 1..6 and 8..15, the typeless decoder for every other obj_type but 7. Type code 7
  // (a chunk) has no named-object form and is NotSupport. Returns the object and the
  // bytes after it. A context that cannot be read, and a failing standard decoder, are
  // logged under the kind's name; a failing typeless decode is returned as it comes.
  static Result<codec::Decoded<AnyNamedObject>> raw_decode(codec::Input buf);
  // Reads the whole file, appended to `buf` (its earlier content is kept and ignored),
  // and decodes one object from the file's bytes; returns it with the number of the
  // file's bytes it used.
  static Result<std::pair<AnyNamedObject, size_t>> decode_from_file(const std::filesystem::path& path,
                                                                    std::vector<uint8_t>& buf);

  // The held object's own encoding.
  Result<size_t> raw_measure(const codec::Purpose& p = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p = std::nullopt) const;

  // The held object's id: as StandardObject::calculate_id, or the typeless
  // descriptor's id. A descriptor that cannot be hashed has no id: the error.
  Result<ObjectId> calculate_id() const;

  friend bool operator==(const AnyNamedObject&, const AnyNamedObject&) = default;

 private:
  Variant v_;
};

}  // namespace quil_base::objects
