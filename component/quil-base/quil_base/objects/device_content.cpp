#include "quil_base/objects/device_content.h"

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
  return objects_device_content::DeviceBridge::raw_decode(buf);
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
