#pragma once
// `PrivateKey`: an RSA key pair (1024, 2048 or 3072 bits when generated here) or a
// secp256k1 secret scalar.
//
// Encoded forms:
//   RSA        0, u16 big-endian length L, then L bytes of RSAPrivateKey DER
//              (version 0, n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p)
//   secp256k1  5, then the 32-byte secret scalar
//
// Keys are immutable; copies share one key. The secp256k1 secret is zeroed and the
// RSA numbers are cleared when the last copy is released. The text form never shows
// key material.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"
#include "quil_base/crypto/aes_key.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/crypto/signature.h"
#include "quil_ecies/ecies.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace quil_base::crypto {

inline constexpr uint8_t kRsaPrivateKeyCode = 0;
inline constexpr uint8_t kSecp256k1PrivateKeyCode = 5;

class PrivateKey {
 public:
  enum class Kind : uint8_t { Rsa, Secp256k1 };

  // 1024, 2048 and 3072 pass; any other count is UnSupport "unsupport rsa key bits: {}" (logged).
  static Result<void> check_rsa_bits(uint32_t bits);
  // A new two-prime key with public exponent 65537. Slow: for identity creation only.
  static Result<PrivateKey> generate_rsa(uint32_t bits);
  // A new secret from the secure random source (redrawn until valid).
  static PrivateKey generate_secp256k1();
  explicit PrivateKey(quil_ecies::SecretKey secret);

  Kind kind() const;
  bool is_rsa() const { return kind() == Kind::Rsa; }
  bool is_secp256k1() const { return kind() == Kind::Secp256k1; }

  // The matching public key (computed once, when the key was made or decoded).
  const PublicKey& public_key() const;

  // RSAES-PKCS1-v1_5 decryption; any failure, a wrong padding included, is RsaError.
  // secp256k1: NotSupport.
  Result<std::vector<uint8_t>> decrypt(std::span<const uint8_t> data) const;

  // A signature over data || now (u64 big-endian, node time) with `source`, key index 0:
  // RSASSA-PKCS1-v1_5 with SHA-256, or RFC 6979 low-s ECDSA on the SHA-256 digest.
  // An RSA modulus other than 128, 256 or 384 bytes is UnSupport.
  Result<Signature> sign(std::span<const uint8_t> data, SignatureSource source) const;
  // The same with the sign time given by the caller.
  Result<Signature> sign_at(std::span<const uint8_t> data, SignatureSource source, uint64_t sign_time) const;

  // Reads the encrypted session key at the start of `input` (the modulus length for
  // RSA, 33 bytes for secp256k1) and turns it back into the 48 key bytes. Returns the
  // input after the encrypted key and the key. Every failure to decrypt an encrypted
  // key, whatever its cause, is the same RsaError, so the answer reveals nothing about
  // the padding. Errors are returned, not logged: its callers read bytes from peers and
  // log under limits of their own.
  Result<std::pair<codec::Input, AesKey>> decrypt_aeskey_inner(codec::Input input) const;
  // decrypt_aeskey_inner, then the 48 key bytes are copied to the start of `out`
  // (InvalidParam when it is shorter). Returns the rest of the input and 48. Errors are
  // logged as well as returned.
  Result<std::pair<codec::Input, size_t>> decrypt_aeskey(codec::Input input, std::span<uint8_t> out) const;

  // secp256k1 33; RSA 3 + the DER length (the DER is produced to measure it).
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  // A short buffer: OutOfLimit "[raw_encode] not enough buffer for privake key for private_key".
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<PrivateKey>> raw_decode(codec::Input buf);

  // For the crypto module's own operations: the RSA key (nullptr for secp256k1) and
  // the secp256k1 secret (nullptr for RSA).
  EVP_PKEY* rsa_pkey() const;
  const quil_ecies::SecretKey* secp256k1_secret() const;

  // "Rsa(RsaPrivateKey { bits: 2048, .. })" or "Secp256k1(SecretKey(..))": no key bytes.
  std::string debug_string() const;

  // Same key: the same secret scalar, or RSA keys with the same public half.
  friend bool operator==(const PrivateKey& a, const PrivateKey& b);

  struct Impl;

 private:
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quil_base::crypto

template <>
struct fmt::formatter<quil_base::crypto::PrivateKey> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_base::crypto::PrivateKey& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.debug_string(), ctx);
  }
};
