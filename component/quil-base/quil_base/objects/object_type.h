#pragma once
// Object kinds: the `ObjectTypeCode` table and the marker types that name the
// standard kinds as type parameters (`NamedObjectId<DeviceType>` and the like).
#include <compare>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace quil_base::objects {

enum class ObjectTypeCodeValue : uint8_t {
  Device = 1,
  People = 2,
  SimpleGroup = 3,
  Org = 4,
  AppGroup = 5,
  UnionAccount = 6,
  Chunk = 7,
  File = 8,
  Dir = 9,
  Diff = 10,
  ProofOfService = 11,
  Tx = 12,
  Action = 13,
  ObjectMap = 14,
  Contract = 15,
  Custom = 16,
};

// The object kind as one small number. Codes 1 to 15 are the standard kinds, whose
// obj_type equals the code; `Custom` (16) stands for every other obj_type (0 and
// 16 to 65535). There is no code 0.
class ObjectTypeCode {
 public:
  using enum ObjectTypeCodeValue;

  constexpr ObjectTypeCode(ObjectTypeCodeValue v) : v_(v) {}  // NOLINT: codes read as variants

  // 1 to 15 map to the same code, every other value to Custom. Never fails.
  static constexpr ObjectTypeCode from_u16(uint16_t obj_type) {
    return obj_type >= 1 && obj_type <= 15 ? ObjectTypeCode(ObjectTypeCodeValue(obj_type))
                                           : ObjectTypeCode(Custom);
  }
  static constexpr ObjectTypeCode from_u8(uint8_t v) { return from_u16(v); }

  constexpr ObjectTypeCodeValue value() const { return v_; }
  // The code's number, 1 to 16.
  constexpr uint16_t to_u16() const { return uint16_t(v_); }
  // True for the standard kinds 1 to 15.
  constexpr bool is_standard() const { return v_ != Custom; }

  // The number in decimal ("8"), as mismatch messages print it.
  std::string to_string() const { return std::to_string(to_u16()); }
  // The variant name ("Device", "Custom"), as diagnostics and codec log lines print it.
  std::string_view name() const;

  friend constexpr bool operator==(ObjectTypeCode, ObjectTypeCode) = default;
  friend constexpr auto operator<=>(ObjectTypeCode, ObjectTypeCode) = default;

 private:
  ObjectTypeCodeValue v_;
};

// Any type that names an object kind: it supplies its fixed u16 obj_type.
template <class T>
concept ObjectKind = requires {
  { T::obj_type() } -> std::convertible_to<uint16_t>;
};

// Marker types of the standard kinds: a kind as a type parameter. Codecs of the
// standard objects specialise their own traits on these.
template <uint16_t ObjType>
struct StandardObjectType {
  static constexpr uint16_t obj_type() { return ObjType; }
};
using DeviceType = StandardObjectType<1>;
using PeopleType = StandardObjectType<2>;
using SimpleGroupType = StandardObjectType<3>;
using OrgType = StandardObjectType<4>;
using AppGroupType = StandardObjectType<5>;
using UnionAccountType = StandardObjectType<6>;
using ChunkType = StandardObjectType<7>;
using FileType = StandardObjectType<8>;
using DirType = StandardObjectType<9>;
using DiffType = StandardObjectType<10>;
using ProofOfServiceType = StandardObjectType<11>;
using TxType = StandardObjectType<12>;
using ActionType = StandardObjectType<13>;
using ObjectMapType = StandardObjectType<14>;
using ContractType = StandardObjectType<15>;

}  // namespace quil_base::objects
