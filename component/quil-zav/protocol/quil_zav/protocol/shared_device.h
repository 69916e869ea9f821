#pragma once
// `SharedDevice`: a device object as packages carry it: shared (a box's merge context
// and every package that repeats it hold one copy) and kept beside its device id, which
// is computed once when the value is made. A device whose id cannot be computed is
// refused there, so every carried device has an id.
#include <memory>

#include "quil_base/base/error.h"
#include "quil_base/objects/object_impl/device.h"

namespace quil_zav::protocol {

using quil_base::objects::Device;
using quil_base::objects::DeviceId;

class SharedDevice {
 public:
  // InvalidData when the descriptor gives no device id (a device without a usable key).
  static quil_base::Result<SharedDevice> make(Device device);
  static quil_base::Result<SharedDevice> make(std::shared_ptr<const Device> device);

  const Device& device() const { return *device_; }
  const std::shared_ptr<const Device>& shared() const { return device_; }
  const DeviceId& id() const { return id_; }
  bool same_device_id(const SharedDevice& o) const { return id_ == o.id_; }

  // A carried device is identified by its id: two values with one id are equal, as
  // they are when a box merges them (the receiver then holds the recorded object).
  // Compare device() for the whole content.
  friend bool operator==(const SharedDevice& a, const SharedDevice& b) { return a.id_ == b.id_; }

 private:
  SharedDevice(std::shared_ptr<const Device> d, DeviceId id) : device_(std::move(d)), id_(id) {}
  std::shared_ptr<const Device> device_;
  DeviceId id_;
};

}  // namespace quil_zav::protocol
