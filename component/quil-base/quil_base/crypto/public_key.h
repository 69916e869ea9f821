#pragma once
// Public keys: `PublicKey` (an RSA key of 1024, 2048 or 3072 bits, or a secp256k1
// point), and the descriptor and signer forms `PublicKeyValue` (one key) and
// `MNPublicKey` (an M-of-N multi-key).
//
// Encoded forms (big-endian):
//   PublicKey Rsa        type code 0, 1 or 2 by modulus length (128, 256, 384 bytes), then a
//                        fixed field of 162, 294 or 422 bytes: the RSAPublicKey DER
//                        (SEQUENCE { modulus, publicExponent }) followed by zero bytes
//   PublicKey Secp256k1  10, then the 33-byte compressed point
//   MNPublicKey          threshold (u8), then the keys as a vector (VarSize count, each key)
//   PublicKeyValue       0 and a PublicKey (Single), or 1 and an MNPublicKey (MN)
//
// Keys are immutable values; copies share the parsed key. An RSA key keeps its DER as
// read and builds the crypto library's key from it once, when an operation (verify,
// encrypt) first needs it.
//
// Decoding reads only the canonical RSA form: the DER in its one DER encoding
// (shortest lengths and integers, positive modulus and exponent) and nothing but zeros
// after it in the field, so that encoding the key again gives the same bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"
#include "quil_base/crypto/aes_key.h"
#include "quil_ecies/ecies.h"

namespace quil_base::crypto {

class Signature;

namespace detail {
class RsaPublicImpl;
}

// The encoded field sizes of the RSA public-key forms, by type code.
inline constexpr uint8_t kRsa1024KeyCode = 0;
inline constexpr uint8_t kRsa2048KeyCode = 1;
inline constexpr uint8_t kRsa3072KeyCode = 2;
inline constexpr uint8_t kSecp256k1KeyCode = 10;
inline constexpr size_t kRsa1024FieldLen = 162;
inline constexpr size_t kRsa2048FieldLen = 294;
inline constexpr size_t kRsa3072FieldLen = 422;
inline constexpr size_t kSecp256k1PublicKeyLen = 34;

class PublicKey {
 public:
  enum class Kind : uint8_t { Invalid, Rsa, Secp256k1 };

  // The Invalid placeholder: holds nothing, encodes to nothing (measuring fails), and
  // verifies nothing. No decoder produces it.
  PublicKey() = default;
  explicit PublicKey(quil_ecies::PublicKey point)
      : secp_(std::make_shared<const quil_ecies::PublicKey>(std::move(point))) {}
  // An RSA key from its RSAPublicKey DER (trailing bytes after the DER element are
  // ignored). A canonical DER is kept as it is; any other form the crypto library reads
  // is kept in the library's canonical re-encoding. A parse failure is RsaError. The
  // modulus length is not checked here.
  static Result<PublicKey> rsa_from_der(std::span<const uint8_t> der);

  Kind kind() const { return rsa_ ? Kind::Rsa : secp_ ? Kind::Secp256k1 : Kind::Invalid; }
  bool is_invalid() const { return kind() == Kind::Invalid; }
  bool is_rsa() const { return kind() == Kind::Rsa; }
  bool is_secp256k1() const { return kind() == Kind::Secp256k1; }

  // RSA: the modulus length in bytes; 0 for the other kinds.
  size_t rsa_modulus_len() const;
  // RSA: the RSAPublicKey DER; empty for the other kinds.
  std::span<const uint8_t> rsa_der() const;
  // secp256k1: the point; nullptr for the other kinds.
  const quil_ecies::PublicKey* secp256k1_point() const { return secp_.get(); }
  // For the RSA implementation (the EVP_PKEY of an RSA key); nullptr otherwise.
  const detail::RsaPublicImpl* rsa_impl() const { return rsa_.get(); }

  // 163, 295, 423 or 34. Invalid: InvalidFormat "invalid publicKey!"; an RSA modulus of
  // another length: InvalidParam "invalid rsa public key length! {}" (both logged).
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  // Measures first; a short buffer is OutOfLimit (logged) and nothing is written.
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // Reads the forms above. An RSA field that is not in the canonical form (a DER that
  // is malformed or not in its shortest encoding, or a non-zero byte after it) is
  // refused with RsaError saying what is wrong; an RSA modulus whose length does not
  // match its type code with InvalidParam, so every decoded key can be measured again.
  static Result<codec::Decoded<PublicKey>> raw_decode(codec::Input buf);

  // RSAES-PKCS1-v1_5: a ciphertext as long as the modulus. Data longer than the
  // modulus length minus 11: InvalidData; secp256k1: NotSupport.
  Result<std::vector<uint8_t>> encrypt(std::span<const uint8_t> data) const;
  // encrypt, then the ciphertext is copied to the start of `out`; returns its length.
  // A short `out` is OutOfLimit.
  Result<size_t> encrypt_into(std::span<const uint8_t> data, std::span<uint8_t> out) const;

  // Checks a signature over data || sign_time (u64 big-endian) with this key. Any
  // failure, a signature of the wrong kind or length included, answers false; an
  // Invalid key answers false.
  bool verify(std::span<const uint8_t> data, const Signature& sign) const;

  // A fresh session key and its encrypted form for the holder of this key: the RSA
  // encryption of a random AesKey (modulus length), or for secp256k1 the 33-byte
  // compressed ephemeral public key whose key exchange derives the AesKey.
  Result<std::pair<AesKey, std::vector<uint8_t>>> gen_aeskey_and_encrypt() const;

  // "Rsa(<bits> bits, <DER hex>)", "Secp256k1(<compressed hex>)" or "Invalid".
  std::string debug_string() const;

  friend bool operator==(const PublicKey& a, const PublicKey& b);

 private:
  // At most one is set; neither for Invalid.
  std::shared_ptr<const detail::RsaPublicImpl> rsa_;
  std::shared_ptr<const quil_ecies::PublicKey> secp_;
};

// An M-of-N key: `threshold` is M; nothing here checks it against the list.
struct MNPublicKey {
  uint8_t threshold = 0;
  std::vector<PublicKey> keys;

  // The bare form (no kind byte): threshold, then the key vector.
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<MNPublicKey>> raw_decode(codec::Input buf);

  // "MNPublicKey { threshold: 2, keys: [..] }"
  std::string debug_string() const;
  friend bool operator==(const MNPublicKey&, const MNPublicKey&) = default;
};

// The public key of a descriptor or of a key-named signature.
class PublicKeyValue {
 public:
  static PublicKeyValue Single(PublicKey key) { return PublicKeyValue(std::move(key)); }
  static PublicKeyValue MN(MNPublicKey key) { return PublicKeyValue(std::move(key)); }
  explicit PublicKeyValue(PublicKey key) : v_(std::move(key)) {}
  explicit PublicKeyValue(MNPublicKey key) : v_(std::move(key)) {}

  bool is_single() const { return v_.index() == 0; }
  bool is_mn() const { return v_.index() == 1; }
  // nullptr when the value holds the other kind.
  const PublicKey* single() const { return std::get_if<PublicKey>(&v_); }
  const MNPublicKey* mn() const { return std::get_if<MNPublicKey>(&v_); }

  // 1 + the key's form.
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  // A short buffer: OutOfLimit "[raw_encode] not enough buffer for publick_key_value".
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // Empty input: OutOfLimit "not enough buffer for u8"; a kind byte other than 0 or 1:
  // InvalidData "public key type invalid".
  static Result<codec::Decoded<PublicKeyValue>> raw_decode(codec::Input buf);

  // "Single(..)" or "MN(..)".
  std::string debug_string() const;
  friend bool operator==(const PublicKeyValue&, const PublicKeyValue&) = default;

 private:
  std::variant<PublicKey, MNPublicKey> v_;
};

}  // namespace quil_base::crypto

template <>
struct fmt::formatter<quil_base::crypto::PublicKey> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_base::crypto::PublicKey& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.debug_string(), ctx);
  }
};
template <>
struct fmt::formatter<quil_base::crypto::PublicKeyValue> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_base::crypto::PublicKeyValue& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.debug_string(), ctx);
  }
};
