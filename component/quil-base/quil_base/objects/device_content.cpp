#include "quil_base/objects/device_content.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/content_codec.h"
#include "quil_base/objects/proto/convert.h"

namespace quil_base::objects {
namespace {

constexpr std::string_view kLogTarget = "quil_base::objects::device";

}  // namespace

namespace objects_device_content {
namespace {
using DeviceBridge = codec::protobuf::ProtobufConvertCodec<DeviceBodyContent, proto::DeviceBodyContentMessage>;

namespace pb = codec::protobuf;

// The body's fields by number: three repeated bytes lists, a name and a version.
enum : uint32_t { kEndpoints = 1, kSnList = 2, kPassivePnList = 3, kName = 4, kZavVersion = 5 };

// The body as one walk of its fields finds it, with the same checks in the same order
// as parsing it into its message: views of the list entries (up to kInline of them; a
// longer body takes the message path), the name and version as their last occurrence
// gives them. Unknown fields are passed over, as the message keeps them for nothing.
struct BodyFields {
  static constexpr size_t kInline = 16;
  struct Entry {
    uint32_t list;
    codec::Input bytes;
  };
  std::array<Entry, kInline> entries{};
  size_t count = 0;
  bool overflow = false;
  std::optional<std::string> name;
  std::optional<uint32_t> zav_version;
};

pb::WireResult<void> walk(codec::Input buf, BodyFields& out) {
  static constexpr std::string_view kListNames[3] = {"DeviceBodyContentMessage.endpoints",
                                                     "DeviceBodyContentMessage.sn_list",
                                                     "DeviceBodyContentMessage.passive_pn_list"};
  pb::FieldReader reader(buf);
  for (;;) {
    auto f = reader.next();
    if (!f) return std::unexpected(std::move(f.error()));
    if (!*f) return {};
    const pb::Field& field = **f;
    switch (field.number) {
      case kEndpoints:
      case kSnList:
      case kPassivePnList: {
        auto ok = pb::expect_wire_type(field, pb::WireType::LengthDelimited, kListNames[field.number - 1]);
        if (!ok) return std::unexpected(std::move(ok.error()));
        if (out.count < BodyFields::kInline)
          out.entries[out.count++] = {field.number, field.bytes};
        else
          out.overflow = true;
        break;
      }
      case kName: {
        auto v = pb::read_string(field, "DeviceBodyContentMessage.name");
        if (!v) return std::unexpected(std::move(v.error()));
        out.name = std::move(*v);
        break;
      }
      case kZavVersion: {
        auto v = pb::read_uint32(field, "DeviceBodyContentMessage.zav_version");
        if (!v) return std::unexpected(std::move(v.error()));
        out.zav_version = *v;
        break;
      }
      default:
        break;
    }
  }
}

// The entries of one list decoded in their order; the first that fails is the error.
template <class T>
Result<std::vector<T>> decode_list(const BodyFields& body, uint32_t list) {
  std::vector<T> out;
  out.reserve(size_t(std::count_if(body.entries.begin(), body.entries.begin() + ptrdiff_t(body.count),
                                   [&](const BodyFields::Entry& e) { return e.list == list; })));
  for (size_t i = 0; i < body.count; ++i) {
    if (body.entries[i].list != list) continue;
    auto v = proto::decode_from_bytes<T>(body.entries[i].bytes);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Decodes the body straight from its bytes: what parsing it into its message and
// converting that gives, the same value and the same errors, without the message's
// copy of every list entry. Every device a peer or the meta chain hands over is
// decoded, and those copies were a good part of the cost.
Result<codec::Decoded<DeviceBodyContent>> decode_body(codec::Input buf) {
  BodyFields body;
  if (auto w = walk(buf, body); !w) return std::unexpected(pb::detail::decode_failed(w.error()));
  if (body.overflow) return DeviceBridge::raw_decode(buf);
  // The conversion reads the lists one after the other: the first list's failure is the
  // one reported, whichever entry came first on the wire.
  auto endpoints = decode_list<base::Endpoint>(body, kEndpoints);
  if (!endpoints) return std::unexpected(pb::detail::from_proto_failed(endpoints.error()));
  auto sn_list = decode_list<DeviceId>(body, kSnList);
  if (!sn_list) return std::unexpected(pb::detail::from_proto_failed(sn_list.error()));
  auto pn_list = decode_list<DeviceId>(body, kPassivePnList);
  if (!pn_list) return std::unexpected(pb::detail::from_proto_failed(pn_list.error()));
  std::optional<uint8_t> zav_version;
  if (body.zav_version) zav_version = pb::u8_from_proto(*body.zav_version);
  return codec::Decoded<DeviceBodyContent>{
      DeviceBodyContent(std::move(*endpoints), std::move(*sn_list), std::move(*pn_list), std::move(body.name),
                        zav_version),
      buf.subspan(buf.size())};
}
}  // namespace
}  // namespace objects_device_content

// ---- DeviceDescContent ----

Result<codec::Region> DeviceDescContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  if (buf.size() < kRawSize) {
    return err(ErrorCode::OutOfLimit,
               fmt::format("[raw_encode] not enough buffer for DeviceDescContent, except {}, actual {}", kRawSize,
                           buf.size()));
  }
  auto r = unique_id_.raw_encode(buf, p);
  if (!r) {
    QLOG_ERROR("DeviceDescContent::raw_encode error:{}", r.error().to_string());
    return std::unexpected(std::move(r.error()));
  }
  return *r;
}

Result<codec::Decoded<DeviceDescContent>> DeviceDescContent::raw_decode(codec::Input buf) {
  auto r = UniqueId::raw_decode(buf);
  if (!r) {
    QLOG_ERROR("DeviceDescContent::raw_decode error:{}", r.error().to_string());
    return std::unexpected(std::move(r.error()));
  }
  return codec::Decoded<DeviceDescContent>{DeviceDescContent(r->first), r->second};
}

std::string DeviceDescContent::debug_string() const {
  return fmt::format("DeviceDescContent {{ unique_id: {} }}", unique_id_.debug_string());
}

// ---- DeviceBodyContent ----

Result<size_t> DeviceBodyContent::raw_measure(const codec::Purpose& p) const { return objects_device_content::DeviceBridge::raw_measure(*this, p); }

Result<codec::Region> DeviceBodyContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return objects_device_content::DeviceBridge::raw_encode(*this, buf, p);
}

Result<codec::Decoded<DeviceBodyContent>> DeviceBodyContent::raw_decode(codec::Input buf) {
  return objects_device_content::decode_body(buf);
}

Result<proto::DeviceBodyContentMessage> DeviceBodyContent::try_to_proto() const {
  proto::DeviceBodyContentMessage m;
  QUIL_TRY(m.endpoints, proto::ids_to_protobuf_bytes_list(endpoints_));
  QUIL_TRY(m.sn_list, proto::ids_to_protobuf_bytes_list(sn_list_));
  QUIL_TRY(m.passive_pn_list, proto::ids_to_protobuf_bytes_list(passive_pn_list_));
  m.name = name_;
  if (zav_version_) m.zav_version = codec::protobuf::u8_to_proto(*zav_version_);
  return m;
}

Result<DeviceBodyContent> DeviceBodyContent::try_from_proto(proto::DeviceBodyContentMessage&& m) {
  QUIL_TRY(auto endpoints, proto::protobuf_bytes_list_to_ids<base::Endpoint>(m.endpoints));
  QUIL_TRY(auto sn_list, proto::protobuf_bytes_list_to_ids<DeviceId>(m.sn_list));
  QUIL_TRY(auto pn_list, proto::protobuf_bytes_list_to_ids<DeviceId>(m.passive_pn_list));
  std::optional<uint8_t> zav_version;
  if (m.zav_version) zav_version = codec::protobuf::u8_from_proto(*m.zav_version);
  return DeviceBodyContent(std::move(endpoints), std::move(sn_list), std::move(pn_list), std::move(m.name),
                           zav_version);
}

std::string DeviceBodyContent::debug_string() const {
  return fmt::format(
      "DeviceBodyContent {{ endpoints: {}, sn_list: {}, passive_pn_list: {}, name: {}, zav_version: {} }}",
      debug_list(endpoints_), debug_list(sn_list_), debug_list(passive_pn_list_), debug_opt_text(name_),
      debug_opt(zav_version_, [](uint8_t v) { return std::to_string(v); }));
}

}  // namespace quil_base::objects
