#pragma once
// The descriptor tool's device maker: a new Device with a fresh key pair.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/area.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/object_impl/device.h"

namespace hox_installer::desc {

// A new unsigned Device and its private key, or nothing (the reason is logged under
// desc_tool::desc). Without an area the area 0:0:0:0 is used (warned); its inner code is
// replaced by `inner_code`. `key_bits` of 1024 or more makes an RSA key of that size,
// anything smaller a secp256k1 key. The unique id is the first 16 bytes of
// `unique_id_text`, zero padded. Every endpoint text must parse ("ep {} format error").
// With a save folder the key goes to {folder}/{id}.sec (mode 0600) and the device to
// {folder}/{id}.desc, each written atomically.
std::optional<std::pair<quil_base::objects::Device, quil_base::crypto::PrivateKey>> create_device_desc(
    std::optional<quil_base::objects::Area> area, uint8_t inner_code, uint32_t key_bits, std::string_view unique_id_text,
    std::optional<quil_base::objects::ObjectId> owner, const std::vector<std::string>& endpoints,
    std::vector<quil_base::objects::DeviceId> sn_list, const std::optional<std::filesystem::path>& save_folder);

}  // namespace hox_installer::desc
