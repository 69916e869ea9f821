#pragma once
// The body contents of the party objects that travel through the protobuf bridge:
// People (obj_type 2), SimpleGroup (3) and Org (4), and `HOXWorkMode`, how the hox
// nodes of a zone or group share the work. Their descriptor contents are empty
// (empty_content.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/proto/standard_objects.h"

namespace quil_base::objects {

enum class HOXWorkMode : uint8_t { Standalone = 0, ActiveStandby = 1 };

// "standalone" or "active-standby": the form the body messages carry.
std::string_view hox_work_mode_to_str(HOXWorkMode mode);
// The exact text forms only (no case folding, no trimming); anything else fails with
// UnSupport "unknown HOXWorkMode: <text>", logged at error level.
Result<HOXWorkMode> hox_work_mode_from_str(std::string_view text);
// The variant name, "Standalone" or "ActiveStandby".
std::string_view hox_work_mode_debug_name(HOXWorkMode mode);

struct PeopleBodyContent {
  // Recorded by the object body codec: this content travels through the protobuf bridge.
  static constexpr uint8_t kContentVersion = 0;
  static constexpr uint8_t kContentFormat = 1;

  std::optional<HOXWorkMode> hox_work_mode;
  // The devices that serve as the person's hox nodes, in the body's order.
  std::vector<DeviceId> hox_list;
  std::optional<std::string> name;
  // The file object used as the person's icon.
  std::optional<FileId> icon;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<PeopleBodyContent>> raw_decode(codec::Input buf);

  Result<proto::PeopleBodyContentMessage> try_to_proto() const;
  // hox_list, then the work mode, then name, then icon; the first failure ends it.
  static Result<PeopleBodyContent> try_from_proto(proto::PeopleBodyContentMessage&& m);

  std::string debug_string() const;
  friend bool operator==(const PeopleBodyContent&, const PeopleBodyContent&) = default;
};

struct SimpleGroupBodyContent {
  // Recorded by the object body codec: this content travels through the protobuf bridge.
  static constexpr uint8_t kContentVersion = 0;
  static constexpr uint8_t kContentFormat = 1;

  // Member objects of any kind.
  std::vector<ObjectId> members;
  std::vector<DeviceId> hox_list;
  std::optional<HOXWorkMode> hox_work_mode;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<SimpleGroupBodyContent>> raw_decode(codec::Input buf);

  Result<proto::SimpleGroupBodyContentMessage> try_to_proto() const;
  static Result<SimpleGroupBodyContent> try_from_proto(proto::SimpleGroupBodyContentMessage&& m);

  std::string debug_string() const;
  friend bool operator==(const SimpleGroupBodyContent&, const SimpleGroupBodyContent&) = default;
};

// `right` and `shares` travel unchanged; nothing here interprets them.
struct OrgMember {
  ObjectId id;
  uint8_t right = 0;
  uint64_t shares = 0;
  std::string debug_string() const;
  friend bool operator==(const OrgMember&, const OrgMember&) = default;
};

struct Director {
  ObjectId id;
  uint8_t right = 0;
  std::string debug_string() const;
  friend bool operator==(const Director&, const Director&) = default;
};

struct OrgBodyContent {
  // Recorded by the object body codec: this content travels through the protobuf bridge.
  static constexpr uint8_t kContentVersion = 0;
  static constexpr uint8_t kContentFormat = 1;

  std::vector<OrgMember> members;
  std::vector<Director> directors;
  uint64_t total_equity = 0;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<OrgBodyContent>> raw_decode(codec::Input buf);

  Result<proto::OrgBodyContentMessage> try_to_proto() const;
  // An entry whose id is absent (empty bytes) fails with the object id decoder's error.
  static Result<OrgBodyContent> try_from_proto(proto::OrgBodyContentMessage&& m);

  std::string debug_string() const;
  friend bool operator==(const OrgBodyContent&, const OrgBodyContent&) = default;
};

}  // namespace quil_base::objects
