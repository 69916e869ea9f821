#pragma once
// Elliptic-curve integrated encryption over secp256k1: a sender and the holder of a
// receiver key agree on 48 key bytes, of which only the sender's ephemeral public
// key travels.
//
//   sender:    k, K = k·G        (generate_keypair)
//              S = k·Q           (encapsulate, Q the receiver's public key)
//   receiver:  S = x·K           (decapsulate, x the receiver's secret)
//   both:      HKDF-SHA256(ikm = K uncompressed || S uncompressed, no salt, empty info, 48 bytes)
//
// S is the whole shared point (0x04, X, Y), not only its X coordinate, and K comes
// first; an implementation that differs in either does not interoperate.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include <secp256k1.h>

#include "quil_ecies/zeroize.h"

namespace quil_ecies {

enum class EciesError : uint8_t {
  // Bytes that are not a valid compressed secp256k1 point.
  InvalidPublicKey,
  // 32 bytes that are zero or not below the group order.
  InvalidSecretKey,
  // A point multiplication or key derivation that failed with valid inputs.
  Internal,
};
// A short description of the failure, for error messages.
std::string_view error_text(EciesError e);

template <class T>
using EciesResult = std::expected<T, EciesError>;

inline constexpr size_t kSecretKeySize = 32;
inline constexpr size_t kCompressedPointSize = 33;
inline constexpr size_t kUncompressedPointSize = 65;
inline constexpr size_t kDerivedKeySize = 48;

// A secp256k1 secret scalar: non-zero and below the group order. Zeroed on release;
// it has no text form.
class SecretKey {
 public:
  // Exactly 32 bytes forming a valid scalar.
  static EciesResult<SecretKey> from_bytes(std::span<const uint8_t> bytes);
  // Draws from the secure random source until the bytes form a valid scalar.
  static SecretKey random();

  const SecretArray<kSecretKeySize>& bytes() const { return bytes_; }

 private:
  SecretKey() = default;
  SecretArray<kSecretKeySize> bytes_;
};

// A secp256k1 curve point, kept parsed and in its compressed form.
class PublicKey {
 public:
  // Exactly 33 bytes: 0x02 or 0x03, then X.
  static EciesResult<PublicKey> parse_compressed(std::span<const uint8_t> bytes);
  // secret·G.
  static PublicKey from_secret(const SecretKey& secret);

  const std::array<uint8_t, kCompressedPointSize>& compressed() const { return compressed_; }
  std::array<uint8_t, kUncompressedPointSize> uncompressed() const;
  // The parsed point, for the curve library's own calls.
  const secp256k1_pubkey& point() const { return point_; }

  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.compressed_ == b.compressed_; }

 private:
  PublicKey() = default;
  secp256k1_pubkey point_{};
  std::array<uint8_t, kCompressedPointSize> compressed_{};
};

struct Keypair {
  SecretKey secret;
  PublicKey public_key;
};

using DerivedKey = SecretArray<kDerivedKeySize>;
using SharedPoint = SecretArray<kUncompressedPointSize>;

// A fresh ephemeral pair (k, K = k·G).
Keypair generate_keypair();

// The sender's side: S = k·receiver, then the key derivation over (K, S). Takes the
// pair so that K, already computed with it, is not computed again.
EciesResult<DerivedKey> encapsulate(const Keypair& ephemeral, const PublicKey& receiver);

// The receiver's side: S = receiver_secret·ephemeral, then the same derivation.
EciesResult<DerivedKey> decapsulate(const PublicKey& ephemeral, const SecretKey& receiver_secret);

// scalar·point, uncompressed (0x04, X, Y). Constant time in the scalar.
EciesResult<SharedPoint> shared_point(const SecretKey& scalar, const PublicKey& point);

// HKDF-SHA256 over ephemeral || shared (130 bytes), no salt, empty info, 48 bytes.
EciesResult<DerivedKey> derive_key(std::span<const uint8_t, kUncompressedPointSize> ephemeral,
                                   std::span<const uint8_t, kUncompressedPointSize> shared);

}  // namespace quil_ecies
