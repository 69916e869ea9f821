/*
 * Creates device builders and derives a device's id and name, and emits the Device kind's codec
 * templates. Nothing is cached: each id request calculates it from the descriptor again.
 */
#include "quil_base/objects/object_impl/device.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::DeviceType, ::quil_base::objects::DeviceDescContent,
                              ::quil_base::objects::DeviceBodyContent);

namespace quil_base::objects::object_impl {

DeviceBuilder device_new(std::optional<ObjectId> owner, const UniqueId& unique_id,
                         std::vector<base::Endpoint> endpoints, std::vector<DeviceId> sn_list,
                         std::vector<DeviceId> passive_pn_list, crypto::PublicKey public_key, Area area,
                         uint8_t category) {
  // The area is a by-value copy, so the caller's Area keeps its own inner code.
  area.inner = category;
  DeviceBodyContent body;
  body.mut_endpoints() = std::move(endpoints);
  body.mut_sn_list() = std::move(sn_list);
  body.mut_passive_pn_list() = std::move(passive_pn_list);
  // The constructor reads both times; the setters below leave them alone.
  DeviceBuilder builder(DeviceDescContent(unique_id), std::move(body));
  builder.owner(owner).area(area).public_key(std::move(public_key));
  return builder;
}

Result<DeviceId> device_id(const DeviceDesc& desc) {
  QUIL_TRY(auto id, desc.calculate_id());
  // A descriptor decoded on its own may carry another obj_type; its id is then not a
  // device id, which is the caller's error, not an invariant.
  return DeviceId::try_from(id);
}

Result<bool> same_device_id(const DeviceDesc& a, const DeviceDesc& b) {
  // When both descriptors fail, the error of a is returned and b is not looked at.
  QUIL_TRY(auto ia, device_id(a));
  QUIL_TRY(auto ib, device_id(b));
  return ia == ib;
}

std::optional<std::string> device_name(const Device& device) {
  // A missing body and a missing name both come out as nullopt, so callers cannot tell them apart.
  if (!device.body) return std::nullopt;
  return device.body->content.name();
}

}  // namespace quil_base::objects::object_impl
