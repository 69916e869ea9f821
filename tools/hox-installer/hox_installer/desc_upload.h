#pragma once
// Registers the local device's descriptor on the meta chain (log target
// hox_installer::desc_upload).
#include "quil_base/base/error.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_util/device/local_device_manager.h"

namespace hox_installer::desc_upload {

// Loads the device named "device" through the manager (it must come with its private
// key) and submits a create-descriptor transaction for it, signed with that key.
quil_base::Result<void> upload(quil_util::device::LocalDeviceManager& devices);

// The meta chain's create-descriptor request to the service of the release channel
// (QUIL_META_URL overrides its address): the device as owner and as the object to
// create, value and fees 0, signed by `key`. Returns the transaction id.
quil_base::Result<std::string> create_desc_on_meta(const quil_base::objects::Device& device,
                                                   const quil_base::crypto::PrivateKey& key);

}  // namespace hox_installer::desc_upload
