#pragma once
// `Signer` (a device's key pair) and `Verifier` (one public key): what components that
// sign or check on behalf of a device hold instead of keys.
//
// Both complete their work in the call: callers on the task runtime call them directly
// from a coroutine, as they would await an already completed operation. Neither holds
// a lock or mutable state, so one instance may serve several threads at once.
#include <span>

#include "quil_base/base/error.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/crypto/signature.h"

namespace quil_base::crypto {

class Signer {
 public:
  // No check that the keys match: signatures of a mismatched pair do not verify with
  // `public_key()`.
  Signer(PublicKey public_key, PrivateKey private_key)
      : public_key_(std::move(public_key)), private_key_(std::move(private_key)) {}

  // The signer's public key, for callers that name the signer.
  const PublicKey& public_key() const { return public_key_; }
  const PrivateKey& private_key() const { return private_key_; }

  // PrivateKey::sign with a copy of the source: over data || now (node time).
  Result<Signature> sign(std::span<const uint8_t> data, const SignatureSource& source) const {
    return private_key_.sign(data, source);
  }

 private:
  PublicKey public_key_;
  PrivateKey private_key_;
};

class Verifier {
 public:
  explicit Verifier(PublicKey public_key) : public_key_(std::move(public_key)) {}

  const PublicKey& public_key() const { return public_key_; }

  // PublicKey::verify: true or false, never an error.
  bool verify(std::span<const uint8_t> data, const Signature& sign) const { return public_key_.verify(data, sign); }

 private:
  PublicKey public_key_;
};

}  // namespace quil_base::crypto
