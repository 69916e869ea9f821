#include "quil_base/objects/people_content.h"

#include <fmt/format.h>

#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/content_codec.h"
#include "quil_base/objects/proto/convert.h"

namespace quil_base::objects {
namespace {

constexpr std::string_view kLogTarget = "quil_base::objects::people";
using codec::protobuf::ProtobufConvertCodec;

}  // namespace

namespace objects_people_content {
namespace {

using PeopleBridge = ProtobufConvertCodec<PeopleBodyContent, proto::PeopleBodyContentMessage>;
using GroupBridge = ProtobufConvertCodec<SimpleGroupBodyContent, proto::SimpleGroupBodyContentMessage>;
using OrgBridge = ProtobufConvertCodec<OrgBodyContent, proto::OrgBodyContentMessage>;

std::optional<std::string> work_mode_text(const std::optional<HOXWorkMode>& mode) {
  if (!mode) return std::nullopt;
  return std::string(hox_work_mode_to_str(*mode));
}
Result<std::optional<HOXWorkMode>> work_mode_from(const std::optional<std::string>& text) {
  if (!text) return std::optional<HOXWorkMode>{};
  QUIL_TRY(auto mode, hox_work_mode_from_str(*text));
  return std::optional<HOXWorkMode>(mode);
}
std::string debug_work_mode(const std::optional<HOXWorkMode>& mode) {
  return debug_opt(mode, [](HOXWorkMode m) { return std::string(hox_work_mode_debug_name(m)); });
}
}  // namespace
}  // namespace objects_people_content

// ---- HOXWorkMode ----

std::string_view hox_work_mode_to_str(HOXWorkMode mode) {
  return mode == HOXWorkMode::ActiveStandby ? "active-standby" : "standalone";
}

Result<HOXWorkMode> hox_work_mode_from_str(std::string_view text) {
  if (text == "standalone") return HOXWorkMode::Standalone;
  if (text == "active-standby") return HOXWorkMode::ActiveStandby;
  std::string msg = fmt::format("unknown HOXWorkMode: {}", text);
  QLOG_ERROR("{}", msg);
  return err(ErrorCode::UnSupport, std::move(msg));
}

std::string_view hox_work_mode_debug_name(HOXWorkMode mode) {
  return mode == HOXWorkMode::ActiveStandby ? "ActiveStandby" : "Standalone";
}

// ---- PeopleBodyContent ----

Result<size_t> PeopleBodyContent::raw_measure(const codec::Purpose& p) const {
  return objects_people_content::PeopleBridge::raw_measure(*this, p);
}
Result<codec::Region> PeopleBodyContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return objects_people_content::PeopleBridge::raw_encode(*this, buf, p);
}
Result<codec::Decoded<PeopleBodyContent>> PeopleBodyContent::raw_decode(codec::Input buf) {
  return objects_people_content::PeopleBridge::raw_decode(buf);
}

Result<proto::PeopleBodyContentMessage> PeopleBodyContent::try_to_proto() const {
  proto::PeopleBodyContentMessage m;
  QUIL_TRY(m.hox_list, proto::ids_to_protobuf_bytes_list(hox_list));
  m.name = name;
  if (icon) m.icon = icon->object_id().to_vec();
  m.hox_work_mode = objects_people_content::work_mode_text(hox_work_mode);
  return m;
}

Result<PeopleBodyContent> PeopleBodyContent::try_from_proto(proto::PeopleBodyContentMessage&& m) {
  PeopleBodyContent c;
  QUIL_TRY(c.hox_list, proto::protobuf_bytes_list_to_ids<DeviceId>(m.hox_list));
  QUIL_TRY(c.hox_work_mode, objects_people_content::work_mode_from(m.hox_work_mode));
  c.name = std::move(m.name);
  if (m.icon) {
    QUIL_TRY(auto icon, proto::decode_from_bytes<FileId>(*m.icon));
    c.icon = icon;
  }
  return c;
}

std::string PeopleBodyContent::debug_string() const {
  return fmt::format("PeopleBodyContent {{ hox_work_mode: {}, hox_list: {}, name: {}, icon: {} }}",
                     objects_people_content::debug_work_mode(hox_work_mode), debug_list(hox_list), debug_opt_text(name),
                     debug_opt(icon, [](const FileId& id) { return id.debug_string(); }));
}

// ---- SimpleGroupBodyContent ----

Result<size_t> SimpleGroupBodyContent::raw_measure(const codec::Purpose& p) const {
  return objects_people_content::GroupBridge::raw_measure(*this, p);
}
Result<codec::Region> SimpleGroupBodyContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return objects_people_content::GroupBridge::raw_encode(*this, buf, p);
}
Result<codec::Decoded<SimpleGroupBodyContent>> SimpleGroupBodyContent::raw_decode(codec::Input buf) {
  return objects_people_content::GroupBridge::raw_decode(buf);
}

Result<proto::SimpleGroupBodyContentMessage> SimpleGroupBodyContent::try_to_proto() const {
  proto::SimpleGroupBodyContentMessage m;
  QUIL_TRY(m.members, proto::ids_to_protobuf_bytes_list(members));
  QUIL_TRY(m.hox_list, proto::ids_to_protobuf_bytes_list(hox_list));
  m.hox_work_mode = objects_people_content::work_mode_text(hox_work_mode);
  return m;
}

Result<SimpleGroupBodyContent> SimpleGroupBodyContent::try_from_proto(proto::SimpleGroupBodyContentMessage&& m) {
  SimpleGroupBodyContent c;
  QUIL_TRY(c.members, proto::protobuf_bytes_list_to_ids<ObjectId>(m.members));
  QUIL_TRY(c.hox_list, proto::protobuf_bytes_list_to_ids<DeviceId>(m.hox_list));
  QUIL_TRY(c.hox_work_mode, objects_people_content::work_mode_from(m.hox_work_mode));
  return c;
}

std::string SimpleGroupBodyContent::debug_string() const {
  return fmt::format("SimpleGroupBodyContent {{ members: {}, hox_list: {}, hox_work_mode: {} }}",
                     debug_list(members), debug_list(hox_list), objects_people_content::debug_work_mode(hox_work_mode));
}

// ---- OrgBodyContent ----

std::string OrgMember::debug_string() const {
  return fmt::format("OrgMember {{ id: {}, right: {}, shares: {} }}", id.debug_string(), right, shares);
}

std::string Director::debug_string() const {
  return fmt::format("Director {{ id: {}, right: {} }}", id.debug_string(), right);
}

Result<size_t> OrgBodyContent::raw_measure(const codec::Purpose& p) const { return objects_people_content::OrgBridge::raw_measure(*this, p); }
Result<codec::Region> OrgBodyContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return objects_people_content::OrgBridge::raw_encode(*this, buf, p);
}
Result<codec::Decoded<OrgBodyContent>> OrgBodyContent::raw_decode(codec::Input buf) {
  return objects_people_content::OrgBridge::raw_decode(buf);
}

Result<proto::OrgBodyContentMessage> OrgBodyContent::try_to_proto() const {
  using codec::protobuf::u8_to_proto;
  proto::OrgBodyContentMessage m;
  m.members.reserve(members.size());
  for (const auto& e : members) {
    proto::OrgMemberMessage mm;
    mm.id = e.id.to_vec();
    mm.right = u8_to_proto(e.right);
    mm.shares = e.shares;
    m.members.push_back(std::move(mm));
  }
  m.directors.reserve(directors.size());
  for (const auto& e : directors) {
    proto::DirectorMessage dm;
    dm.id = e.id.to_vec();
    dm.right = u8_to_proto(e.right);
    m.directors.push_back(std::move(dm));
  }
  m.total_equity = total_equity;
  return m;
}

Result<OrgBodyContent> OrgBodyContent::try_from_proto(proto::OrgBodyContentMessage&& m) {
  using codec::protobuf::u8_from_proto;
  OrgBodyContent c;
  c.members.reserve(m.members.size());
  for (const auto& e : m.members) {
    QUIL_TRY(auto id, proto::decode_from_bytes<ObjectId>(e.id));
    c.members.push_back(OrgMember{id, u8_from_proto(e.right), e.shares});
  }
  c.directors.reserve(m.directors.size());
  for (const auto& e : m.directors) {
    QUIL_TRY(auto id, proto::decode_from_bytes<ObjectId>(e.id));
    c.directors.push_back(Director{id, u8_from_proto(e.right)});
  }
  c.total_equity = m.total_equity;
  return c;
}

std::string OrgBodyContent::debug_string() const {
  return fmt::format("OrgBodyContent {{ members: {}, directors: {}, total_equity: {} }}", debug_list(members),
                     debug_list(directors), total_equity);
}

}  // namespace quil_base::objects
