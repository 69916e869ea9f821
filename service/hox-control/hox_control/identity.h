#pragma once
// The node's identity files under one folder (device.desc, device.sec, zone_owner.desc,
// ext_info) and the checks that make them an identity: the same checks a bind makes of
// what the owner's app sends. Failures are logged at error level (target
// hox_control::controller, the bind's own) with the bind's messages.
#include <filesystem>

#include "quil_base/base/error.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/party.h"

namespace hox_control::identity {

struct IdentityFiles {
  std::filesystem::path desc;
  std::filesystem::path sec;
  std::filesystem::path owner;
  std::filesystem::path ext_info;
  // The four files in `dir`.
  static IdentityFiles in(const std::filesystem::path& dir);
};

// The owner's id is the device desc's owner, and its hox_list is not empty.
quil_base::Result<void> check_owner(const quil_base::objects::People& owner, const quil_base::objects::Device& device);
// check_owner, and the owner's body is signed with the owner's own key.
quil_base::Result<void> check_owner_signed(const quil_base::objects::People& owner,
                                           const quil_base::objects::Device& device);
// The key is the device's own, and the owner signed the device's desc.
quil_base::Result<void> check_key_and_sign(const quil_base::objects::People& owner,
                                           const quil_base::objects::Device& device,
                                           const quil_base::crypto::PrivateKey& key);

enum class Need {
  // What a node counts as bound by: device.desc and device.sec, the key the device's own;
  // a device that names an owner needs zone_owner.desc of that owner, who signed it.
  // ext_info may be missing.
  Bound,
  // All four files, ext_info naming the owner of zone_owner.desc (an identity brought
  // by a restore).
  Whole,
};

// Reads and checks the files. InvalidData with the reason otherwise; NotFound when
// device.desc or device.sec is missing.
quil_base::Result<void> check_files(const IdentityFiles& files, Need need);

}  // namespace hox_control::identity
