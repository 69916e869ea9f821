#pragma once
// Internal to the crypto module's sources: a structural check of an RSAPublicKey DER
// (SEQUENCE { INTEGER modulus, INTEGER publicExponent }) that builds no key.
//
// Only the one canonical DER form of a key passes: definite lengths in their shortest
// form, integers in their shortest two's-complement form, both positive, nothing in
// the sequence after the exponent. The crypto library reads every form that passes,
// and writing the key back gives the same bytes, so bytes that pass can be kept as the
// key's stored form.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace quil_base::crypto::detail {

struct RsaPublicDerShape {
  size_t der_len = 0;      // bytes of the whole DER element
  size_t modulus_len = 0;  // bytes of the modulus without its sign byte
};

// Checks the DER element at the start of `in`; bytes after it are not looked at. The
// failure is a short text that says what is wrong and where.
std::expected<RsaPublicDerShape, std::string> check_rsa_public_der(std::span<const uint8_t> in);

}  // namespace quil_base::crypto::detail
