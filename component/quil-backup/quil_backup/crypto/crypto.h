#pragma once
// The key of an encrypted archive: derived from the owner's password (PBKDF2 with
// HMAC-SHA512, 4096 rounds, the device id's base58 text as salt, the first 48 of 64
// derived bytes), and proved against the index's `en_device_id` before any pack is read.
// The password is never logged or kept.
#include <string>
#include <string_view>

#include "quil_base/base/error.h"
#include "quil_base/crypto/aes_key.h"
#include "quil_base/objects/object_id.h"

namespace quil_backup::crypto {

class ArchiveCrypto {
 public:
  static constexpr int kIterations = 4096;

  static quil_base::crypto::AesKey derive_key(std::string_view password, const quil_base::objects::ObjectId& device_id);
  // InvalidFormat when `en_device_id` is not base58; Unmatch when it does not decrypt
  // under the key to exactly the device id's 32 bytes.
  static quil_base::Result<void> check_device_id(const quil_base::crypto::AesKey& key,
                                                 const quil_base::objects::ObjectId& device_id,
                                                 std::string_view en_device_id);
};

}  // namespace quil_backup::crypto
