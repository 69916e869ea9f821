#pragma once
// The Device kind (obj_type 1): a machine of the system. Its descriptor carries an
// optional owner, an optional area (whose inner code is the device category), always
// one single public key, and the 16-byte unique id; its body says how to reach it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/objects/device_content.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/object_impl/builder.h"
#include "quil_base/objects/unique_id.h"

namespace quil_base::objects::object_impl {

template <>
struct ObjectBinding<DeviceType> {
  using DescContent = DeviceDescContent;
  using BodyContent = DeviceBodyContent;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  static constexpr uint8_t kBodyVersion = codec::protobuf::kProtobufContentVersion;
  static constexpr uint8_t kBodyFormat = codec::protobuf::kProtobufContentFormat;
  using OwnerType = std::optional<ObjectId>;
  using AreaType = std::optional<Area>;
  using AuthorType = SubDescNone;
  using PublicKeyType = crypto::PublicKey;
};
template <>
struct DescContentKind<DeviceDescContent> {
  using type = DeviceType;
};

using DeviceDesc = NamedObjectDesc<DeviceDescContent>;
using DeviceBody = ObjectMutBody<DeviceBodyContent, DeviceType>;
using Device = NamedObjectBase<DeviceType>;
using DeviceBuilder = NamedObjectBuilder<DeviceType>;

// A new device: the owner as given; the area as given with its inner code replaced by
// `category` (the installer passes 0, the named-data client 2); the key; create time
// now. The body holds the endpoints and the SN and PN lists (no name, no transport
// version), update time now read after the create time. No signatures.
DeviceBuilder device_new(std::optional<ObjectId> owner, const UniqueId& unique_id,
                         std::vector<base::Endpoint> endpoints, std::vector<DeviceId> sn_list,
                         std::vector<DeviceId> passive_pn_list, crypto::PublicKey public_key, Area area,
                         uint8_t category);

// The device id of a descriptor, computed afresh. A descriptor without a usable key
// (the Invalid key of a device decoded without one) has no id: the error.
Result<DeviceId> device_id(const DeviceDesc& desc);
// True when both descriptors give the same device id; an error when either has none.
Result<bool> same_device_id(const DeviceDesc& a, const DeviceDesc& b);
// The body's name; absent for a device without a body or without a name.
std::optional<std::string> device_name(const Device& device);

}  // namespace quil_base::objects::object_impl

QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::DeviceType, ::quil_base::objects::DeviceDescContent,
                         ::quil_base::objects::DeviceBodyContent);

namespace quil_base::objects {
using object_impl::Device;
using object_impl::DeviceBody;
using object_impl::DeviceBuilder;
using object_impl::DeviceDesc;
}  // namespace quil_base::objects
