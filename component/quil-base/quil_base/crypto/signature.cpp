/*
 * Encodes, decodes and checks signature records, and builds the digest they sign. Encoding and
 * decoding pass through the same fields in the same order, each step handing the unused rest of
 * the buffer to the next. The kind of the signature bytes ties the two together: it fixes their
 * length and their type byte, and tells the decoder how much input must remain. Verification
 * rebuilds the digest from the data and the record's own sign time, then takes the secp256k1 or
 * the RSA path according to the key.
 */
#include "quil_base/crypto/signature.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <secp256k1.h>

#include "quil_base/base/encoding.h"
#include "quil_base/base/time.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/openssl_util.h"
#include "quil_base/log/log.h"
#include "quil_ecies/curve.h"

namespace quil_base::crypto {
namespace {

constexpr std::string_view kLogTarget = "quil_base::crypto::signature";

}  // namespace

namespace crypto_signature {
namespace {
constexpr std::string_view kPublicKeyTarget = "quil_base::crypto::public_key";

// Wire values, which do not follow the enumerators of SignatureBytes::Kind: Ecc is enumerator 3
// but is written as 5, so a cast can't replace type_code_of or the decoder's switch.
constexpr uint8_t kRsa1024Code = 0, kRsa2048Code = 1, kRsa3072Code = 2, kEccCode = 5;

}  // namespace
}  // namespace crypto_signature

// ---- SignatureSource ----

Result<size_t> SignatureSource::raw_measure(const codec::Purpose& purpose) const {
  // kind() is the variant's index, so within each case the matching accessor holds a value and is
  // dereferenced without a check.
  switch (kind()) {
    case Kind::RefIndex: return size_t(1);
    case Kind::Object: return object()->raw_measure(purpose);
    case Kind::Key: return key()->raw_measure(purpose);
  }
  return size_t(1);
}

Result<codec::Region> SignatureSource::raw_encode(codec::Region buf, const codec::Purpose& purpose) const {
  switch (kind()) {
    case Kind::RefIndex: return codec::raw_encode(*ref_index(), buf, purpose);
    case Kind::Object: return object()->raw_encode(buf, purpose);
    case Kind::Key: return key()->raw_encode(buf, purpose);
  }
  return buf;
}

std::string SignatureSource::debug_string() const {
  switch (kind()) {
    case Kind::RefIndex: return fmt::format("RefIndex({})", *ref_index());
    case Kind::Object: return "Object(" + object()->debug_string() + ")";
    case Kind::Key: return "Key(" + key()->debug_string() + ")";
  }
  return {};
}

// ---- SignatureBytes ----

std::optional<SignatureBytes::Kind> SignatureBytes::rsa_kind_for_len(size_t len) {
  // 64 bytes gives nullopt although Ecc has that length: only RSA kinds are found by size.
  switch (len) {
    case 128: return Kind::Rsa1024;
    case 256: return Kind::Rsa2048;
    case 384: return Kind::Rsa3072;
    default: return std::nullopt;
  }
}

size_t SignatureBytes::len_of(Kind k) {
  switch (k) {
    case Kind::Rsa1024: return 128;
    case Kind::Rsa2048: return 256;
    case Kind::Rsa3072: return 384;
    case Kind::Ecc: return 64;
  }
  return 0;
}

uint8_t SignatureBytes::type_code_of(Kind k) {
  switch (k) {
    case Kind::Rsa1024: return crypto_signature::kRsa1024Code;
    case Kind::Rsa2048: return crypto_signature::kRsa2048Code;
    case Kind::Rsa3072: return crypto_signature::kRsa3072Code;
    case Kind::Ecc: return crypto_signature::kEccCode;
  }
  return 0xFF;
}

Result<SignatureBytes> SignatureBytes::make(Kind kind, std::span<const uint8_t> bytes) {
  // Encoding takes the type byte from the kind but the size from the bytes, while a decoder
  // derives the size from the type byte. 255 bytes passed as Rsa2048 would make it read one byte
  // too many and misplace whatever follows, so the mismatch stops here.
  if (bytes.size() != len_of(kind))
    return err(ErrorCode::InvalidParam,
               fmt::format("signature bytes of length {} do not match their kind ({})", bytes.size(), len_of(kind)));
  return SignatureBytes(kind, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Uses the private constructor and so skips the check in make; the 128 here must stay equal to
// len_of(Rsa1024).
SignatureBytes SignatureBytes::zero_rsa1024() { return SignatureBytes(Kind::Rsa1024, std::vector<uint8_t>(128, 0)); }

std::string SignatureBytes::debug_string() const {
  // Indexed by the enumerator's value, so the names must keep the order of Kind.
  static constexpr std::string_view kNames[] = {"Rsa1024", "Rsa2048", "Rsa3072", "Ecc"};
  return fmt::format("{}({})", kNames[size_t(kind_)], base::hex_encode(bytes_));
}

// ---- Signature ----

Signature Signature::default_value() {
  return Signature(SignatureSource::RefIndex(0), 0, base::time::node_time_now(), SignatureBytes::zero_rsa1024());
}

// The time goes in as eight bytes in a fixed order, so signer and verifier agree on any host:
// sign_time 258 adds 00 00 00 00 00 00 01 02 after the data.
std::array<uint8_t, 32> Signature::message_digest(std::span<const uint8_t> data, uint64_t sign_time) {
  Sha256Hasher h;
  h.update(data);
  uint8_t t[8];
  codec::detail::store_be<uint64_t>(t, sign_time);
  h.update(t);
  return h.finish().as_array();
}

Result<size_t> Signature::raw_measure(const codec::Purpose& purpose) const {
  QUIL_TRY(const size_t source, sign_source_.raw_measure(purpose));
  // The 10 is one control byte, eight of sign time and one type byte. An Ecc signature with a
  // RefIndex source takes 1 + 10 + 64 = 75 bytes.
  return source + 10 + sign_.bytes().size();
}

Result<codec::Region> Signature::raw_encode(codec::Region buf, const codec::Purpose& purpose) const {
  // The direct writes to buf[0] and rest[0] and the memcpy below have no bounds check of their
  // own; they rely on this size.
  QUIL_TRY(const size_t size, raw_measure(purpose));
  if (buf.size() < size) {
    std::string msg = fmt::format("not enough buffer for encode Signature buf, except={}, got={}", size, buf.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  // The constructor keeps the index within six bits, so the shift loses nothing: 63 becomes 252.
  // An Object source with key index 5 gives (5 << 2) | 1 = 21.
  switch (sign_source_.kind()) {
    case SignatureSource::Kind::RefIndex: buf[0] = uint8_t(sign_key_index_ << 2); break;
    case SignatureSource::Kind::Object: buf[0] = uint8_t((sign_key_index_ << 2) | 1); break;
    case SignatureSource::Kind::Key: buf[0] = 2; break;
  }
  QUIL_TRY(auto rest, sign_source_.raw_encode(buf.subspan(1), purpose));
  QUIL_TRY(rest, codec::raw_encode(sign_time_, rest, purpose));
  rest[0] = sign_.type_code();
  std::memcpy(rest.data() + 1, sign_.bytes().data(), sign_.bytes().size());
  return rest.subspan(1 + sign_.bytes().size());
}

namespace crypto_signature {
namespace {
// `kind` is the low two bits of the control byte, so from raw_decode only the value 3 reaches the
// default. The second half of the result is the input left after the source.
Result<codec::Decoded<SignatureSource>> decode_source(int kind, codec::Input buf) {
  using D = codec::Decoded<SignatureSource>;
  switch (kind) {
    case 0: {
      QUIL_TRY(auto i, codec::raw_decode<uint8_t>(buf));
      return D{SignatureSource::RefIndex(i.first), i.second};
    }
    case 1: {
      QUIL_TRY(auto l, objects::ObjectLink::raw_decode(buf));
      return D{SignatureSource::Object(std::move(l.first)), l.second};
    }
    case 2: {
      QUIL_TRY(auto k, PublicKeyValue::raw_decode(buf));
      return D{SignatureSource::Key(std::move(k.first)), k.second};
    }
    default: return err(ErrorCode::Unknown, "invalid signature type");
  }
}
}  // namespace
}  // namespace crypto_signature

Result<codec::Decoded<Signature>> Signature::raw_decode(codec::Input buf) {
  if (buf.empty()) return std::unexpected(codec::not_enough_buffer("u8"));
  const uint8_t control = buf[0];
  // A key-sourced signature carries no key index (its control byte is written as
  // exactly 2); index bits a peer sets there are ignored, so the decoded record
  // encodes back to the same bytes it would be written as.
  const uint8_t key_index = (control & 0x03) == 2 ? uint8_t(0) : uint8_t(control >> 2);
  // A control byte of 21 splits into source kind 21 & 3 = 1 (Object) and key index 21 >> 2 = 5.
  QUIL_TRY(auto source, crypto_signature::decode_source(control & 0x03, buf.subspan(1)));
  codec::Input rest = source.second;
  QUIL_TRY(auto t, codec::raw_decode<uint64_t>(rest));
  rest = t.second;
  QUIL_TRY(auto type, codec::raw_decode<uint8_t>(rest));
  rest = type.second;
  SignatureBytes::Kind kind;
  std::string_view name;
  // Each case sets both kind and name, and any other code (3, 4 or above 5) returns, so neither is
  // read unset below.
  switch (type.first) {
    case crypto_signature::kRsa1024Code: kind = SignatureBytes::Kind::Rsa1024; name = "rsa1024 signature"; break;
    case crypto_signature::kRsa2048Code: kind = SignatureBytes::Kind::Rsa2048; name = "rsa2048 signature"; break;
    case crypto_signature::kRsa3072Code: kind = SignatureBytes::Kind::Rsa3072; name = "rsa3072 signature"; break;
    case crypto_signature::kEccCode: kind = SignatureBytes::Kind::Ecc; name = "secp256k1 signature"; break;
    default: return err(ErrorCode::NotMatch, fmt::format("Invalid Signature KeyType:{}", type.first));
  }
  const size_t len = SignatureBytes::len_of(kind);
  // Must come before rest.first(len), which requires that many bytes to be present.
  if (rest.size() < len) return std::unexpected(codec::not_enough_buffer(name));
  // make fails only on a wrong length, which first(len) rules out, so the result is dereferenced
  // unchecked.
  auto bytes = SignatureBytes::make(kind, rest.first(len));
  return codec::Decoded<Signature>{Signature(std::move(source.first), key_index, t.first, std::move(*bytes)),
                                   rest.subspan(len)};
}

std::string Signature::debug_string() const {
  return fmt::format("Signature {{ sign_source: {}, sign_key_index: {}, sign_time: {}, sign: {} }}",
                     sign_source_.debug_string(), sign_key_index_, sign_time_, sign_.debug_string());
}

// ---- verification ----

bool PublicKey::verify(std::span<const uint8_t> data, const Signature& sign) const {
  // Because the time comes from the record, a record whose sign time was changed no longer matches
  // its signature.
  const auto digest = Signature::message_digest(data, sign.sign_time());
  const auto sig = sign.sign().bytes();
  if (const auto* point = secp256k1_point()) {
    secp256k1_ecdsa_signature parsed;
    // The parser takes a bare pointer and reads 64 bytes, so the length test has to run first.
    // This also turns away RSA signatures presented to a secp256k1 key.
    if (sig.size() != 64 ||
        secp256k1_ecdsa_signature_parse_compact(quil_ecies::curve_context(), &parsed, sig.data()) != 1) {
      QLOG_TARGET(log::Level::Error, crypto_signature::kPublicKeyTarget, "parse secp256k1 signature error: {}",
                  sig.size() != 64 ? "invalid signature length" : "invalid signature");
      return false;
    }
    // ECDSA accepts both s and its negation; our signers only produce the lower one,
    // but a peer's high-s signature is just as valid.
    secp256k1_ecdsa_signature_normalize(quil_ecies::curve_context(), &parsed, &parsed);
    // The library's verify accepts only the lower s, so without the normalizing step a high-s
    // signature would fail here.
    return secp256k1_ecdsa_verify(quil_ecies::curve_context(), &parsed, digest.data(), &point->point()) == 1;
  }
  const auto* rsa = rsa_impl();
  if (rsa == nullptr) return false;  // Invalid verifies nothing
  // The key's modulus decides the length, not the signature's kind: a 2048-bit key needs 256
  // bytes.
  if (sig.size() != rsa->modulus_len()) return false;
  EVP_PKEY* pkey = rsa->pkey();
  if (pkey == nullptr) return false;
  detail::PkeyCtxPtr ctx = rsa->verify_pool.take(pkey, detail::prepare_rsa_verify);
  if (!ctx) {
    // OpenSSL queues errors per thread; left there, they could be taken for the failure of a
    // later, unrelated call.
    detail::clear_openssl_errors();
    return false;
  }
  // EVP_PKEY_verify may return a negative value on error, which would count as true without the
  // comparison to 1.
  const bool ok = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  // A context whose operation failed is dropped rather than reused.
  if (ok) rsa->verify_pool.give_back(std::move(ctx));
  else detail::clear_openssl_errors();
  return ok;
}

}  // namespace quil_base::crypto
