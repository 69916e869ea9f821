#pragma once
// The name values of the meta chain's records: what a name points to (`NameLink`),
// a link with its remark (`NameBinding`), a name's full description (`NameInfo`) and
// the state a name is in (`NameState`).
//
// Binary forms:
//   NameLink     VarSize tag, then the payload:
//                  0  ObjectId (32 bytes)           33 bytes in all
//                  1  String (u16 length, UTF-8)    3 + length
//                  2  IpAddr (tag, 4 or 16 bytes)   6 or 18
//   NameBinding  the NameLink, then the remark as a String
//   NameInfo     bindings as a hash map (VarSize count, then per entry in ascending
//                key order: key String, link, remark), then own_binding, then id as an
//                optional ObjectId (1 and 32 bytes, or 0)
//   NameState    the state number 0..5 as a VarSize
// Unknown tags and states are NotSupport "file:<source> line:<n> NotSupport".
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "quil_base/codec/raw.h"
#include "quil_base/codec/types.h"
#include "quil_base/objects/object_id.h"

namespace quil_base::base {

// What a name points to: an object, another name (a text) or an address.
class NameLink {
 public:
  // The tags on the wire; the variant index is the tag.
  enum class Kind : uint8_t { Object = 0, Text = 1, Address = 2 };
  using Variant = std::variant<objects::ObjectId, std::string, codec::IpAddr>;

  // A link to the zero object id.
  NameLink() = default;
  static NameLink object(const objects::ObjectId& id) { return NameLink(Variant(std::in_place_index<0>, id)); }
  static NameLink text(std::string name) { return NameLink(Variant(std::in_place_index<1>, std::move(name))); }
  static NameLink address(const codec::IpAddr& ip) { return NameLink(Variant(std::in_place_index<2>, ip)); }

  Kind kind() const { return Kind(v_.index()); }
  // The payload of that kind, or null for another kind.
  const objects::ObjectId* object_id() const { return std::get_if<0>(&v_); }
  const std::string* text_value() const { return std::get_if<1>(&v_); }
  const codec::IpAddr* address_value() const { return std::get_if<2>(&v_); }
  const Variant& value() const { return v_; }

  Result<size_t> raw_measure(const codec::Purpose& p = std::nullopt) const;
  // The tag, then the payload; a short region fails in the part that runs out.
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p = std::nullopt) const;
  // A tag other than 0..2 is NotSupport; payload errors are returned unchanged.
  static Result<codec::Decoded<NameLink>> raw_decode(codec::Input buf);

  friend bool operator==(const NameLink&, const NameLink&) = default;

 private:
  explicit NameLink(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// A link and the free text stored with it.
struct NameBinding {
  NameLink link;
  std::string remark;

  Result<size_t> raw_measure(const codec::Purpose& p = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p = std::nullopt) const;
  static Result<codec::Decoded<NameBinding>> raw_decode(codec::Input buf);

  friend bool operator==(const NameBinding&, const NameBinding&) = default;
};

// The full description of a name: further bindings under text keys, the name's own
// binding and an optional object id.
struct NameInfo {
  std::unordered_map<std::string, NameBinding> bindings;
  NameBinding own_binding;
  std::optional<objects::ObjectId> id;

  Result<size_t> raw_measure(const codec::Purpose& p = std::nullopt) const;
  // Bindings are written in ascending key order, so equal values give equal bytes.
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p = std::nullopt) const;
  // A repeated key keeps its last binding; any failing field ends the decode.
  static Result<codec::Decoded<NameInfo>> raw_decode(codec::Input buf);

  friend bool operator==(const NameInfo&, const NameInfo&) = default;
};

// The state a name is in. The meta chain gives the six states their meaning; this
// side carries the number (0 to 5) only.
class NameState {
 public:
  static constexpr uint8_t kMax = 5;

  // Any number above 5 is NotSupport.
  static Result<NameState> from_u8(uint8_t v);
  uint8_t value() const { return v_; }

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return size_t(1); }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // A VarSize above 5 is NotSupport.
  static Result<codec::Decoded<NameState>> raw_decode(codec::Input buf);

  friend bool operator==(const NameState&, const NameState&) = default;

 private:
  explicit NameState(uint8_t v) : v_(v) {}
  uint8_t v_ = 0;
};

}  // namespace quil_base::base
