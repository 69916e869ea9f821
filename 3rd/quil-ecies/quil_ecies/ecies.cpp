/*
 * Agrees on key bytes over secp256k1: a scalar times the other side's point gives a shared point,
 * which feeds one HKDF-SHA256 derivation. encapsulate and decapsulate differ in whose scalar and
 * point go to shared_point; both then hand derive_key the ephemeral point first, so their results
 * match. Curve calls go through the context from curve_context(). Bad input bytes and failed
 * derivations come back as an EciesError, while a failed random source or an unavailable HKDF
 * aborts the process.
 */
#include "quil_ecies/ecies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <secp256k1_ecdh.h>

#include "quil_ecies/curve.h"

namespace quil_ecies {
namespace ecies_ecies {
namespace {
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "quil_ecies: %s\n", what);
  std::abort();
}

// The ECDH "hash" that keeps the whole point: 0x04, X, Y.
int copy_uncompressed(unsigned char* out, const unsigned char* x32, const unsigned char* y32, void*) {
  out[0] = 0x04;
  std::memcpy(out + 1, x32, 32);
  std::memcpy(out + 33, y32, 32);
  // secp256k1_ecdh reports failure when its hash callback returns 0, and shared_point would turn
  // that into Internal.
  return 1;
}

EVP_KDF* hkdf_algorithm() {
  // The handle is fetched on the first derivation and kept for the life of the process, so later
  // calls skip the provider lookup. Initialisation of a local static is thread-safe.
  static EVP_KDF* const kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (k == nullptr) fatal("HKDF is not available from the crypto library");
    return k;
  }();
  return kdf;
}
}  // namespace
}  // namespace ecies_ecies

std::string_view error_text(EciesError e) {
  switch (e) {
    case EciesError::InvalidPublicKey: return "malformed public key";
    case EciesError::InvalidSecretKey: return "invalid secret key";
    case EciesError::Internal: return "internal curve or key derivation failure";
  }
  return "unknown";
}

EciesResult<SecretKey> SecretKey::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSecretKeySize) return std::unexpected(EciesError::InvalidSecretKey);
  SecretKey k;
  std::memcpy(k.bytes_.data(), bytes.data(), kSecretKeySize);
  // Zero and values from the group order upwards fail here; the rejected copy in k is wiped by its
  // destructor.
  if (secp256k1_ec_seckey_verify(curve_context(), k.bytes_.data()) != 1)
    return std::unexpected(EciesError::InvalidSecretKey);
  return k;
}

SecretKey SecretKey::random() {
  SecretKey k;
  // Almost every 32-byte draw is below the group order, so a second pass is extremely rare.
  for (;;) {
    if (RAND_priv_bytes(k.bytes_.data(), int(kSecretKeySize)) != 1) ecies_ecies::fatal("secure random source failed");
    if (secp256k1_ec_seckey_verify(curve_context(), k.bytes_.data()) == 1) return k;
  }
}

EciesResult<PublicKey> PublicKey::parse_compressed(std::span<const uint8_t> bytes) {
  // The size is tested first, so bytes[0] is not read from an empty span.
  if (bytes.size() != kCompressedPointSize || (bytes[0] != 0x02 && bytes[0] != 0x03))
    return std::unexpected(EciesError::InvalidPublicKey);
  PublicKey p;
  if (secp256k1_ec_pubkey_parse(curve_context(), &p.point_, bytes.data(), bytes.size()) != 1)
    return std::unexpected(EciesError::InvalidPublicKey);
  // Accepted input is already the compressed serialisation, so it is kept as it came; operator==
  // compares these bytes.
  std::memcpy(p.compressed_.data(), bytes.data(), kCompressedPointSize);
  return p;
}

PublicKey PublicKey::from_secret(const SecretKey& secret) {
  PublicKey p;
  if (secp256k1_ec_pubkey_create(curve_context(), &p.point_, secret.bytes().data()) != 1)
    ecies_ecies::fatal("public key of a valid secret could not be computed");
  // len goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t len = kCompressedPointSize;
  secp256k1_ec_pubkey_serialize(curve_context(), p.compressed_.data(), &len, &p.point_,
                                SECP256K1_EC_COMPRESSED);
  return p;
}

std::array<uint8_t, kUncompressedPointSize> PublicKey::uncompressed() const {
  std::array<uint8_t, kUncompressedPointSize> out{};
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(curve_context(), out.data(), &len, &point_, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

Keypair generate_keypair() {
  SecretKey k = SecretKey::random();
  PublicKey K = PublicKey::from_secret(k);
  // K is computed before k is handed over. SecretArray has no move constructor, so the move copies
  // the bytes, and the local k wipes its own on return.
  return Keypair{std::move(k), K};
}

EciesResult<SharedPoint> shared_point(const SecretKey& scalar, const PublicKey& point) {
  SharedPoint s;
  if (secp256k1_ecdh(curve_context(), s.data(), &point.point(), scalar.bytes().data(), ecies_ecies::copy_uncompressed,
                     nullptr) != 1)
    return std::unexpected(EciesError::Internal);
  return s;
}

EciesResult<DerivedKey> derive_key(std::span<const uint8_t, kUncompressedPointSize> ephemeral,
                                   std::span<const uint8_t, kUncompressedPointSize> shared) {
  // Holds 65 + 65 = 130 bytes, the shared point from offset 65. A SecretArray wipes them on every
  // return path.
  SecretArray<2 * kUncompressedPointSize> ikm;
  std::memcpy(ikm.data(), ephemeral.data(), kUncompressedPointSize);
  std::memcpy(ikm.data() + kUncompressedPointSize, shared.data(), kUncompressedPointSize);

  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(ecies_ecies::hkdf_algorithm());
  if (kctx == nullptr) return std::unexpected(EciesError::Internal);
  // A mutable array because the OSSL_PARAM constructor takes a non-const char pointer; the length
  // 0 passed below makes it use strlen.
  char digest[] = "SHA256";
  // No salt parameter: HKDF then extracts with HashLen zero bytes; no info parameter.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_end(),
  };
  DerivedKey out;
  const int ok = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  // Freed before the result is tested, so the failure return does not leak the context.
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) return std::unexpected(EciesError::Internal);
  return out;
}

EciesResult<DerivedKey> encapsulate(const Keypair& ephemeral, const PublicKey& receiver) {
  auto s = shared_point(ephemeral.secret, receiver);
  if (!s) return std::unexpected(s.error());
  const auto k = ephemeral.public_key.uncompressed();
  return derive_key(k, s->bytes());
}

EciesResult<DerivedKey> decapsulate(const PublicKey& ephemeral, const SecretKey& receiver_secret) {
  auto s = shared_point(receiver_secret, ephemeral);
  if (!s) return std::unexpected(s.error());
  // Rebuilt from the parsed point, this matches the 65 bytes the sender hashed, although only 33
  // bytes were received.
  const auto k = ephemeral.uncompressed();
  return derive_key(k, s->bytes());
}

}  // namespace quil_ecies
