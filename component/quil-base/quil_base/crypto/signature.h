#pragma once
// `Signature`: who signed (`SignatureSource`), with which of the signer's keys, when
// (node time), and the signature bytes (`SignatureBytes`). The signed message is
// always the data followed by the sign time as u64 big-endian.
//
// Encoded form (big-endian), no length prefix of its own:
//   control byte   bits 0-1 source kind (0 RefIndex, 1 Object, 2 Key), bits 2-7 the key
//                  index; a Key source always writes exactly 2
//   source         RefIndex: 1 byte; Object: the ObjectLink (33 or 65); Key: PublicKeyValue
//   sign time      u64
//   type byte      0 Rsa1024, 1 Rsa2048, 2 Rsa3072, 5 Ecc
//   signature      128, 256, 384 or 64 bytes
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/objects/object_link.h"

namespace quil_base::crypto {

class SignatureSource {
 public:
  enum class Kind : uint8_t { RefIndex = 0, Object = 1, Key = 2 };

  static SignatureSource RefIndex(uint8_t index) { return SignatureSource(Value(std::in_place_index<0>, index)); }
  static SignatureSource Object(objects::ObjectLink link) {
    return SignatureSource(Value(std::in_place_index<1>, std::move(link)));
  }
  static SignatureSource Key(PublicKeyValue key) { return SignatureSource(Value(std::in_place_index<2>, std::move(key))); }

  Kind kind() const { return Kind(v_.index()); }
  // nullptr / nullopt when the source is of another kind.
  std::optional<uint8_t> ref_index() const {
    if (auto* i = std::get_if<0>(&v_)) return *i;
    return std::nullopt;
  }
  const objects::ObjectLink* object() const { return std::get_if<1>(&v_); }
  const PublicKeyValue* key() const { return std::get_if<2>(&v_); }

  // The source's own bytes (without the control byte).
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;

  // "RefIndex(0)", "Object(ObjectLink { .. })", "Key(Single(..))"
  std::string debug_string() const;
  friend bool operator==(const SignatureSource&, const SignatureSource&) = default;

 private:
  using Value = std::variant<uint8_t, objects::ObjectLink, PublicKeyValue>;
  explicit SignatureSource(Value v) : v_(std::move(v)) {}
  Value v_;
};

// The signature bytes and their kind; the length always matches the kind.
class SignatureBytes {
 public:
  enum class Kind : uint8_t { Rsa1024, Rsa2048, Rsa3072, Ecc };

  // The kind of an RSA signature of that many bytes (128, 256, 384); nullopt otherwise.
  static std::optional<Kind> rsa_kind_for_len(size_t len);
  static size_t len_of(Kind k);
  // The type byte of the encoded form: 0, 1, 2 or 5.
  static uint8_t type_code_of(Kind k);

  // Exactly len_of(kind) bytes; any other length is InvalidParam.
  static Result<SignatureBytes> make(Kind kind, std::span<const uint8_t> bytes);
  // 128 zero bytes of kind Rsa1024: the placeholder of an unsigned record.
  static SignatureBytes zero_rsa1024();

  Kind kind() const { return kind_; }
  std::span<const uint8_t> bytes() const { return bytes_; }
  uint8_t type_code() const { return type_code_of(kind_); }

  // "Rsa1024", "Rsa2048", "Rsa3072" or "Ecc", with the bytes in hex.
  std::string debug_string() const;
  friend bool operator==(const SignatureBytes&, const SignatureBytes&) = default;

 private:
  SignatureBytes(Kind k, std::vector<uint8_t> b) : kind_(k), bytes_(std::move(b)) {}
  Kind kind_;
  std::vector<uint8_t> bytes_;
};

class Signature {
 public:
  Signature(SignatureSource source, uint8_t key_index, uint64_t sign_time, SignatureBytes sign)
      : sign_source_(std::move(source)), sign_key_index_(uint8_t(key_index & 0x3F)), sign_time_(sign_time),
        sign_(std::move(sign)) {}

  // The record a transport package holds before it is signed: source RefIndex 0, key
  // index 0, sign time now, Rsa1024 of 128 zero bytes (139 bytes encoded).
  static Signature default_value();

  const SignatureSource& sign_source() const { return sign_source_; }
  // 0 to 63.
  uint8_t sign_key_index() const { return sign_key_index_; }
  // Node time of signing: microseconds since 1601-01-01 00:00 UTC.
  uint64_t sign_time() const { return sign_time_; }
  const SignatureBytes& sign() const { return sign_; }

  // The source size + 10 + the signature length; a Key source's key may fail to measure.
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  // Measures first; a short buffer is OutOfLimit (logged) and nothing is written.
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<Signature>> raw_decode(codec::Input buf);

  // The message that is signed: data || sign_time (u64 big-endian), hashed with SHA-256.
  static std::array<uint8_t, 32> message_digest(std::span<const uint8_t> data, uint64_t sign_time);

  // "Signature { sign_source: .., sign_key_index: .., sign_time: .., sign: .. }"
  std::string debug_string() const;
  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  SignatureSource sign_source_;
  uint8_t sign_key_index_;
  uint64_t sign_time_;
  SignatureBytes sign_;
};

}  // namespace quil_base::crypto

template <>
struct fmt::formatter<quil_base::crypto::Signature> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_base::crypto::Signature& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.debug_string(), ctx);
  }
};
