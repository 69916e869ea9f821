#pragma once
// The contents of a device object (obj_type 1): the descriptor content, its 16-byte
// unique id, and the body content, which says how to reach the machine and travels as
// DeviceBodyContentMessage through the protobuf bridge.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/codec/raw.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/proto/standard_objects.h"
#include "quil_base/objects/unique_id.h"

namespace quil_base::objects {

class DeviceDescContent {
 public:
  static constexpr size_t kRawSize = UniqueId::kSize;

  DeviceDescContent() = default;
  explicit DeviceDescContent(const UniqueId& unique_id) : unique_id_(unique_id) {}

  const UniqueId& unique_id() const { return unique_id_; }

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return kRawSize; }
  // The 16 unique-id bytes. A shorter region fails with OutOfLimit "[raw_encode] not
  // enough buffer for DeviceDescContent, except 16, actual <len>" (not logged).
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // Reads 16 bytes; the rest is returned.
  static Result<codec::Decoded<DeviceDescContent>> raw_decode(codec::Input buf);

  // "DeviceDescContent { unique_id: UniqueId: <base58> }"
  std::string debug_string() const;
  friend bool operator==(const DeviceDescContent&, const DeviceDescContent&) = default;

 private:
  UniqueId unique_id_;
};

class DeviceBodyContent {
 public:
  // Recorded by the object body codec: this content travels through the protobuf bridge.
  static constexpr uint8_t kContentVersion = 0;
  static constexpr uint8_t kContentFormat = 1;

  DeviceBodyContent() = default;
  DeviceBodyContent(std::vector<base::Endpoint> endpoints, std::vector<DeviceId> sn_list,
                    std::vector<DeviceId> passive_pn_list, std::optional<std::string> name = std::nullopt,
                    std::optional<uint8_t> zav_version = std::nullopt)
      : endpoints_(std::move(endpoints)),
        sn_list_(std::move(sn_list)),
        passive_pn_list_(std::move(passive_pn_list)),
        name_(std::move(name)),
        zav_version_(zav_version) {}

  // The addresses at which the device listens.
  const std::vector<base::Endpoint>& endpoints() const { return endpoints_; }
  std::vector<base::Endpoint>& mut_endpoints() { return endpoints_; }
  // The super nodes the device keeps itself reachable through.
  const std::vector<DeviceId>& sn_list() const { return sn_list_; }
  std::vector<DeviceId>& mut_sn_list() { return sn_list_; }
  // The proxy nodes through which the device is reached when not directly.
  const std::vector<DeviceId>& passive_pn_list() const { return passive_pn_list_; }
  std::vector<DeviceId>& mut_passive_pn_list() { return passive_pn_list_; }
  const std::optional<std::string>& name() const { return name_; }
  void set_name(std::optional<std::string> name) { name_ = std::move(name); }
  // The transport protocol version the device speaks.
  const std::optional<uint8_t>& zav_version() const { return zav_version_; }
  void set_zav_version(std::optional<uint8_t> v) { zav_version_ = v; }

  // Through the protobuf bridge; the purpose is ignored.
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // Takes the whole input; the rest is empty.
  static Result<codec::Decoded<DeviceBodyContent>> raw_decode(codec::Input buf);

  Result<proto::DeviceBodyContentMessage> try_to_proto() const;
  // Endpoints, then the SN list, then the PN list, element by element; the first
  // element that does not decode ends the conversion with its decoder's error.
  static Result<DeviceBodyContent> try_from_proto(proto::DeviceBodyContentMessage&& m);

  // The five fields in declaration order.
  std::string debug_string() const;
  friend bool operator==(const DeviceBodyContent&, const DeviceBodyContent&) = default;

 private:
  std::vector<base::Endpoint> endpoints_;
  std::vector<DeviceId> sn_list_;
  std::vector<DeviceId> passive_pn_list_;
  std::optional<std::string> name_;
  std::optional<uint8_t> zav_version_;
};

}  // namespace quil_base::objects

template <>
struct quil_base::codec::RawFixedSize<quil_base::objects::DeviceDescContent> {
  static constexpr std::optional<size_t> value = 16;
};
