/*
 * Derives an AES key from a password and a device id, and tests a key by decrypting a stored
 * base58 text that should hold that same device id. Both steps work without kept state, so the
 * caller has to pass one and the same id to each: it is the salt in the first and the expected
 * plaintext in the second.
 */
#include "quil_backup/crypto/crypto.h"

#include <openssl/evp.h>

#include <array>
#include <vector>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/encoding.h"
#include "quil_base/log/log.h"
#include "quil_base/base/panic.h"

namespace quil_backup::crypto {
namespace {
constexpr std::string_view kLogTarget = "quil_backup::crypto::crypto";
}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::crypto::AesKey;

AesKey ArchiveCrypto::derive_key(std::string_view password, const quil_base::objects::ObjectId& device_id) {
  const std::string salt = device_id.to_string();
  std::array<uint8_t, 64> out{};
  // OpenSSL returns 1 on success. The return type has no room for an error, so any other result
  // panics instead of giving back a key made from the zeroed buffer.
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        int(salt.size()), kIterations, EVP_sha512(), int(out.size()), out.data()) != 1)
    quil_base::panic("PBKDF2-HMAC-SHA512 failed");
  std::array<uint8_t, AesKey::kLen> key{};
  std::copy_n(out.begin(), key.size(), key.begin());
  AesKey k(key);
  // OPENSSL_cleanse is used because a plain memset on buffers about to go out of scope may be
  // optimised away. The wipe must stay below the construction of k, which reads key.
  OPENSSL_cleanse(out.data(), out.size());
  OPENSSL_cleanse(key.data(), key.size());
  return k;
}

quil_base::Result<void> ArchiveCrypto::check_device_id(const AesKey& key, const quil_base::objects::ObjectId& device_id,
                                                       std::string_view en_device_id) {
  auto fail = [](ErrorCode code, std::string msg) {
    QLOG_ERROR("{}", msg);
    return std::unexpected(Error(code, std::move(msg)));
  };
  // 48 bytes are expected; a longer text cannot be the encrypted id.
  auto buf = quil_base::base::base58_decode(en_device_id, 1024);
  if (!buf)
    return fail(ErrorCode::InvalidFormat, fmt::format("convert base58 str to device_id buf failed, str={}, {}",
                                                      en_device_id, buf.error().to_string()));
  // Decrypts inside buf and returns the plaintext length, so buf has to be cut afterwards: a
  // matching text goes from 48 bytes to 32.
  auto plain = key.inplace_decrypt(*buf, buf->size());
  if (!plain)
    return fail(ErrorCode::Unmatch,
                fmt::format("decrypt device_id buf failed, str={}, {}", en_device_id, plain.error().to_string()));
  buf->resize(*plain);
  const auto& expect = device_id.as_bytes();
  // The length is compared first because std::equal reads as many bytes of expect as buf holds. A
  // wrong key may also decrypt without an error into other bytes, which this comparison catches.
  if (buf->size() != expect.size() || !std::equal(buf->begin(), buf->end(), expect.begin()))
    return fail(ErrorCode::Unmatch, fmt::format("decrypt device_id to buf but unmatched!, except={}, got={}",
                                                quil_base::base::debug_bytes(expect.data(), expect.size()),
                                                quil_base::base::debug_bytes(buf->data(), buf->size())));
  return {};
}

}  // namespace quil_backup::crypto
