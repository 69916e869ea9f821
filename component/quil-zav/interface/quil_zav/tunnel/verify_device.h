#pragma once
// `verify_device`: whether what a device's body says (endpoints, SN and PN lists) may be
// believed. Anyone can put a device's desc in a package; only the holder of the desc's
// key can sign its body.
#include <cstdint>
#include <optional>

#include "quil_base/objects/object_impl/device.h"

namespace quil_zav::tunnel {

// True when the device has a body and one of its body signatures verifies, over the
// body hash, under the desc's public key. A device without a body has nothing to trust
// and answers false.
bool verify_device(const quil_base::objects::Device& device);

// The remote timestamp a device vouches for: its body's update time, believed only when
// `verify_device` holds; none otherwise.
std::optional<uint64_t> verified_update_time(const quil_base::objects::Device& device);

}  // namespace quil_zav::tunnel
