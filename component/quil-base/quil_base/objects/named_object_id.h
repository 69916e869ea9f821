#pragma once
// `NamedObjectId<T>`: an `ObjectId` whose type code was checked against the object
// kind T. Its binary and text forms are exactly the ObjectId's, so typed and untyped
// ids are interchangeable on the wire and in files. Every way of making one checks
// the type code, the conversion from raw bytes included.
#include <compare>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/object_type.h"

namespace quil_base::objects {

// InvalidParam "try convert from object id to named object id failed, mismatch
// obj_type_code, expect obj_type_code is: {expect}, current obj_type_code is:{current}"
Error obj_type_code_mismatch(ObjectTypeCode expect, ObjectTypeCode current);

namespace detail {
// The typed-id checks, once for every kind; the template below only forwards.
Result<ObjectId> named_id_check(const ObjectId& id, ObjectTypeCode expect);
Result<ObjectId> named_id_from_bytes(std::span<const uint8_t> bytes, ObjectTypeCode expect);
Result<codec::Decoded<ObjectId>> named_id_raw_decode(codec::Input buf, ObjectTypeCode expect);
Result<ObjectId> named_id_from_str(std::string_view text, ObjectTypeCode expect);
}  // namespace detail

template <ObjectKind T>
class NamedObjectId {
 public:
  // The code an id must carry: T's obj_type for the standard kinds, Custom for every
  // other obj_type (so any Custom id passes for a Custom kind).
  static constexpr ObjectTypeCode expected_code() { return ObjectTypeCode::from_u16(T::obj_type()); }

  // Fails with the mismatch error (InvalidParam) when the codes differ; not logged.
  static Result<NamedObjectId> try_from(const ObjectId& id) {
    QUIL_TRY(auto checked, detail::named_id_check(id, expected_code()));
    return NamedObjectId(checked);
  }
  // Exactly 32 bytes (InvalidParam "try convert from vec<u8> to named object id failed,
  // invalid len {n}"), then the same type check as from an id.
  static Result<NamedObjectId> try_from_vec(std::span<const uint8_t> bytes) {
    QUIL_TRY(auto checked, detail::named_id_from_bytes(bytes, expected_code()));
    return NamedObjectId(checked);
  }
  // As ObjectId::from_str (its failures logged), then the type check (not logged).
  static Result<NamedObjectId> from_str(std::string_view text) {
    QUIL_TRY(auto checked, detail::named_id_from_str(text, expected_code()));
    return NamedObjectId(checked);
  }

  const ObjectId& object_id() const { return id_; }
  ObjectTypeCode obj_type_code() const { return id_.obj_type_code(); }
  std::string to_string() const { return id_.to_string(); }
  std::string to_base36() const { return id_.to_base36(); }
  std::string debug_string() const { return id_.debug_string(); }

  Result<size_t> raw_measure(const codec::Purpose& p = std::nullopt) const { return id_.raw_measure(p); }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p = std::nullopt) const {
    return id_.raw_encode(buf, p);
  }
  // 32 bytes, then the type check; a mismatch is logged and consumes nothing.
  static Result<codec::Decoded<NamedObjectId>> raw_decode(codec::Input buf) {
    QUIL_TRY(auto d, detail::named_id_raw_decode(buf, expected_code()));
    return codec::Decoded<NamedObjectId>{NamedObjectId(d.first), d.second};
  }

  friend bool operator==(const NamedObjectId&, const NamedObjectId&) = default;
  friend auto operator<=>(const NamedObjectId&, const NamedObjectId&) = default;
  friend bool operator==(const NamedObjectId& a, const ObjectId& b) { return a.id_ == b; }

 private:
  explicit NamedObjectId(const ObjectId& id) : id_(id) {}
  ObjectId id_;
};

using DeviceId = NamedObjectId<DeviceType>;
using PeopleId = NamedObjectId<PeopleType>;
using SimpleGroupId = NamedObjectId<SimpleGroupType>;
using OrgId = NamedObjectId<OrgType>;
using AppGroupId = NamedObjectId<AppGroupType>;
using UnionAccountId = NamedObjectId<UnionAccountType>;
using FileId = NamedObjectId<FileType>;
using DirId = NamedObjectId<DirType>;
using DiffId = NamedObjectId<DiffType>;
using ProofOfServiceId = NamedObjectId<ProofOfServiceType>;
using TxId = NamedObjectId<TxType>;
using ActionId = NamedObjectId<ActionType>;
using ObjectMapId = NamedObjectId<ObjectMapType>;
using ContractId = NamedObjectId<ContractType>;

}  // namespace quil_base::objects

template <class T>
struct quil_base::codec::RawFixedSize<quil_base::objects::NamedObjectId<T>> {
  static constexpr std::optional<size_t> value = 32;
};

template <class T>
struct std::hash<quil_base::objects::NamedObjectId<T>> {
  size_t operator()(const quil_base::objects::NamedObjectId<T>& id) const noexcept {
    return std::hash<quil_base::objects::ObjectId>()(id.object_id());
  }
};

// Prints the display form.
template <class T>
struct fmt::formatter<quil_base::objects::NamedObjectId<T>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_base::objects::NamedObjectId<T>& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
