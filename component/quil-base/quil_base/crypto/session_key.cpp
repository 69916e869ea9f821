// The session-key exchange: a fresh AesKey wrapped for the holder of a public key, and
// unwrapped with the matching private key. RSA keys carry the key RSA-encrypted;
// secp256k1 keys carry an ephemeral public key from which both sides derive the key
// (quil_ecies).
#include <cstring>

#include "quil_base/base/panic.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/log/log.h"

namespace quil_base::crypto {
namespace {

constexpr std::string_view kLogTarget = "quil_base::crypto::private_key";

}  // namespace

namespace crypto_session_key {
namespace {

std::unexpected<Error> session_key_error(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return err(code, std::move(msg));
}

AesKey aes_key_from(const quil_ecies::DerivedKey& derived) {
  static_assert(quil_ecies::kDerivedKeySize == AesKey::kLen);
  AesKey k;
  std::memcpy(k.as_mut_slice().data(), derived.data(), AesKey::kLen);
  return k;
}

}  // namespace
}  // namespace crypto_session_key

Result<std::pair<AesKey, std::vector<uint8_t>>> PublicKey::gen_aeskey_and_encrypt() const {
  if (const auto* receiver = secp256k1_point()) {
    const quil_ecies::Keypair eph = quil_ecies::generate_keypair();
    auto derived = quil_ecies::encapsulate(eph, *receiver);
    if (!derived) quil_base::panic("secp256k1 key exchange failed with valid keys");
    const auto& k = eph.public_key.compressed();
    return std::pair<AesKey, std::vector<uint8_t>>{crypto_session_key::aes_key_from(*derived), std::vector<uint8_t>(k.begin(), k.end())};
  }
  if (is_invalid()) quil_base::panic("gen_aeskey_and_encrypt with an invalid public key");
  AesKey key = AesKey::random();
  std::vector<uint8_t> out(rsa_modulus_len());
  QUIL_TRY(const size_t len, encrypt_into(key.as_slice(), out));
  out.resize(len);
  return std::pair<AesKey, std::vector<uint8_t>>{key, std::move(out)};
}

Result<std::pair<codec::Input, AesKey>> PrivateKey::decrypt_aeskey_inner(codec::Input input) const {
  if (const auto* secret = secp256k1_secret()) {
    constexpr size_t kLen = quil_ecies::kCompressedPointSize;
    if (input.size() < kLen)
      return err(ErrorCode::InvalidFormat,
                 fmt::format("not enough buffer for secp256k1 private key, except={}, got={}", kLen, input.size()));
    auto eph = quil_ecies::PublicKey::parse_compressed(input.first(kLen));
    if (!eph)
      return err(ErrorCode::InvalidFormat,
                 fmt::format("parse secp256k1 public key error: {}", quil_ecies::error_text(eph.error())));
    auto derived = quil_ecies::decapsulate(*eph, *secret);
    if (!derived) quil_base::panic("secp256k1 key exchange failed with valid keys");
    return std::pair<codec::Input, AesKey>{input.subspan(kLen), crypto_session_key::aes_key_from(*derived)};
  }
  const size_t m = public_key().rsa_modulus_len();
  if (input.size() < m)
    return err(ErrorCode::InvalidFormat,
               fmt::format("not enough buffer for RSA private key, except={}, got={}", m, input.size()));
  // A wrong padding and a wrong length are one answer: a caller that told them apart
  // would give a peer a padding oracle against the key.
  auto plain = decrypt(input.first(m));
  if (!plain || plain->size() != AesKey::kLen) {
    if (plain) quil_ecies::secure_zero(plain->data(), plain->size());
    return err(ErrorCode::RsaError, "rsa error: decrypt aes key failed");
  }
  AesKey key;
  std::memcpy(key.as_mut_slice().data(), plain->data(), AesKey::kLen);
  quil_ecies::secure_zero(plain->data(), plain->size());
  return std::pair<codec::Input, AesKey>{input.subspan(m), key};
}

Result<std::pair<codec::Input, size_t>> PrivateKey::decrypt_aeskey(codec::Input input, std::span<uint8_t> out) const {
  auto r = decrypt_aeskey_inner(input);
  if (!r) return crypto_session_key::session_key_error(r.error().code(), r.error().msg());
  if (out.size() < AesKey::kLen)
    return crypto_session_key::session_key_error(ErrorCode::InvalidParam, fmt::format("not enough buffer for decrypt aeskey result, except={}, got={}",
                                                       AesKey::kLen, out.size()));
  std::memcpy(out.data(), r->second.as_slice().data(), AesKey::kLen);
  return std::pair<codec::Input, size_t>{r->first, AesKey::kLen};
}

}  // namespace quil_base::crypto
