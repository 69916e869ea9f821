/*
 * Encodes, decodes, compares and encrypts with public keys: a single RSA or secp256k1 key, a
 * threshold with a list of keys, or a tagged choice between the two. An encoded RSA key is a type
 * code and a fixed-width field holding canonical DER followed by zeros, so one key has one
 * encoding. Encoders measure first where they must know the size, and decoders return the value
 * with the unread input, which lets the composite types chain them. RSA decoding and comparison
 * work on the DER bytes alone; encryption is where a library key gets built.
 */
#include "quil_base/crypto/public_key.h"

#include <cstring>

#include <openssl/rsa.h>

#include "quil_base/base/encoding.h"
#include "quil_base/base/panic.h"
#include "quil_base/codec/collections.h"
#include "quil_base/crypto/openssl_util.h"
#include "quil_base/log/log.h"

namespace quil_base::crypto {
namespace {

constexpr std::string_view kLogTarget = "quil_base::crypto::public_key";

}  // namespace

namespace crypto_public_key {
namespace {

// Ties together what one RSA size needs: the type code written first, the modulus length in bytes,
// and the width of the field that holds the DER and its padding.
struct RsaForm {
  uint8_t code;
  size_t modulus_len;
  size_t field_len;
};
// Measuring and encoding look a row up by modulus length, decoding by type code. A size without a
// row can be neither encoded nor decoded, so supporting another one starts with a row here.
constexpr RsaForm kRsaForms[] = {
    {kRsa1024KeyCode, 128, kRsa1024FieldLen},
    {kRsa2048KeyCode, 256, kRsa2048FieldLen},
    {kRsa3072KeyCode, 384, kRsa3072FieldLen},
};

// Returns nullptr for a length with no row, such as 512 bytes; callers turn that into an error.
const RsaForm* rsa_form_by_modulus(size_t modulus_len) {
  for (const auto& f : kRsaForms)
    if (f.modulus_len == modulus_len) return &f;
  return nullptr;
}
const RsaForm* rsa_form_by_code(uint8_t code) {
  for (const auto& f : kRsaForms)
    if (f.code == code) return &f;
  return nullptr;
}

std::unexpected<Error> public_key_error(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return err(code, std::move(msg));
}

// Gives a bare Error, so callers wrap it in std::unexpected themselves.
Error invalid_rsa_length(size_t modulus_len) {
  std::string msg = fmt::format("invalid rsa public key length! {}", modulus_len);
  QLOG_ERROR("{}", msg);
  return Error(ErrorCode::InvalidParam, std::move(msg));
}

}  // namespace
}  // namespace crypto_public_key

Result<PublicKey> PublicKey::rsa_from_der(std::span<const uint8_t> der) {
  // A canonical DER is kept as it is; any other form the library reads is taken in its
  // re-encoded form.
  std::shared_ptr<const detail::RsaPublicImpl> impl;
  // The text of a failed check is dropped, because the library gets a second try with the same
  // bytes. If that fails too, its queued error is the one reported below.
  if (auto checked = detail::rsa_public_from_checked_der(der)) impl = std::move(*checked);
  else impl = detail::rsa_public_from_der(der);
  if (!impl) return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
  PublicKey k;
  k.rsa_ = std::move(impl);
  return k;
}

// 0 means the key is not RSA.
size_t PublicKey::rsa_modulus_len() const {
  const auto* r = rsa_impl();
  return r ? r->modulus_len() : 0;
}

std::span<const uint8_t> PublicKey::rsa_der() const {
  const auto* r = rsa_impl();
  return r ? r->der() : std::span<const uint8_t>();
}

Result<size_t> PublicKey::raw_measure(const codec::Purpose&) const {
  switch (kind()) {
    case Kind::Invalid: return crypto_public_key::public_key_error(ErrorCode::InvalidFormat, "invalid publicKey!");
    case Kind::Secp256k1: return kSecp256k1PublicKeyLen;
    case Kind::Rsa: {
      const crypto_public_key::RsaForm* f = crypto_public_key::rsa_form_by_modulus(rsa_modulus_len());
      if (!f) return std::unexpected(crypto_public_key::invalid_rsa_length(rsa_modulus_len()));
      // The size depends on the RSA form and not on the DER, so keys of one size encode to the
      // same length. The 1 is the type code.
      return f->field_len + 1;
    }
  }
  return crypto_public_key::public_key_error(ErrorCode::InvalidFormat, "invalid publicKey!");
}

Result<codec::Region> PublicKey::raw_encode(codec::Region buf, const codec::Purpose& purpose) const {
  // Measuring also rejects an invalid key and an RSA size with no row, which is why `r` and `f`
  // are used below without null checks.
  QUIL_TRY(const size_t size, raw_measure(purpose));
  if (buf.size() < size)
    return crypto_public_key::public_key_error(ErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for encode PublicKey, except={}, got={}", size, buf.size()));
  if (const auto* point = secp256k1_point()) {
    buf[0] = kSecp256k1KeyCode;
    std::memcpy(buf.data() + 1, point->compressed().data(), quil_ecies::kCompressedPointSize);
    return buf.subspan(size);
  }
  const auto* r = rsa_impl();
  const crypto_public_key::RsaForm* f = crypto_public_key::rsa_form_by_modulus(r->modulus_len());
  const auto der = r->der();
  // Each field leaves 22 or 24 bytes beyond the DER of a 3-byte exponent, and decoding
  // refuses a key whose DER does not fit its field.
  if (der.size() > f->field_len) quil_base::panic("rsa public key DER longer than its field");
  buf[0] = f->code;
  std::memcpy(buf.data() + 1, der.data(), der.size());
  // The zeros are part of the format, since raw_decode refuses anything else there. A 1024-bit key
  // with exponent 65537 has 140 bytes of DER, so they fill buf[141] up to the end of the field.
  // Without this step, old buffer content would leak into the encoding.
  std::memset(buf.data() + 1 + der.size(), 0, f->field_len - der.size());
  return buf.subspan(size);
}

Result<codec::Decoded<PublicKey>> PublicKey::raw_decode(codec::Input buf) {
  if (buf.empty())
    return crypto_public_key::public_key_error(ErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for decode PublicKey, min bytes={}, got={}", 1, 0));
  const uint8_t code = buf[0];
  if (const crypto_public_key::RsaForm* f = crypto_public_key::rsa_form_by_code(code)) {
    const size_t total = f->field_len + 1;
    if (buf.size() < total)
      return crypto_public_key::public_key_error(ErrorCode::OutOfLimit,
                    fmt::format("not enough buffer for decode rsa PublicKey, except={}, got={}", total, buf.size()));
    // The field is kept as it is, so only the canonical form is read: the DER in its one
    // DER encoding and nothing but zeros after it. Any other form would encode again to
    // other bytes and change the id of the object holding the key. No library key is
    // built here; the first operation that needs one builds it.
    const codec::Input field = buf.subspan(1, f->field_len);
    // The check reads the DER at the start of the field and ignores what follows it, so the
    // padding has to be examined separately below.
    auto checked = detail::rsa_public_from_checked_der(field);
    if (!checked) return std::unexpected(Error::from_rsa(checked.error()));
    auto impl = std::move(*checked);
    // A modulus that does not match its type code could not be measured or encoded
    // again (and so no id could be computed for an object holding it): refuse it here.
    if (impl->modulus_len() != f->modulus_len) return std::unexpected(crypto_public_key::invalid_rsa_length(impl->modulus_len()));
    // The impl keeps just the DER without the padding, so its size is the offset where the zeros
    // must start: 140 in a 1024-bit key with exponent 65537.
    const size_t der_len = impl->der().size();
    for (size_t i = der_len; i < field.size(); ++i) {
      if (field[i] != 0)
        return std::unexpected(Error::from_rsa(fmt::format(
            "non-zero byte {:#04x} after the RSAPublicKey DER at offset {} of the {}-byte key field", field[i], i,
            field.size())));
    }
    PublicKey k;
    k.rsa_ = std::move(impl);
    // The whole fixed-width field is consumed, whatever the DER length, so the next value starts
    // right after the padding.
    return codec::Decoded<PublicKey>{std::move(k), buf.subspan(total)};
  }
  if (code == kSecp256k1KeyCode) {
    if (buf.size() < kSecp256k1PublicKeyLen)
      return crypto_public_key::public_key_error(ErrorCode::OutOfLimit,
                    fmt::format("not enough buffer for decode secp256k1 PublicKey, except={}, got={}",
                                kSecp256k1PublicKeyLen, buf.size()));
    auto point = quil_ecies::PublicKey::parse_compressed(buf.subspan(1, quil_ecies::kCompressedPointSize));
    if (!point)
      return crypto_public_key::public_key_error(ErrorCode::InvalidFormat,
                    fmt::format("parse secp256k1 public key error: {}", quil_ecies::error_text(point.error())));
    return codec::Decoded<PublicKey>{PublicKey(std::move(*point)), buf.subspan(kSecp256k1PublicKeyLen)};
  }
  // An unknown code is returned without logging, unlike the short-buffer and parse failures above.
  return err(ErrorCode::InvalidData, fmt::format("invalid public key type code {}", code));
}

Result<std::vector<uint8_t>> PublicKey::encrypt(std::span<const uint8_t> data) const {
  switch (kind()) {
    // Encrypting with an invalid key counts as a programming error and panics, whereas raw_measure
    // returns an error for the same key.
    case Kind::Invalid: quil_base::panic("encrypt with an invalid public key");
    case Kind::Secp256k1:
      return crypto_public_key::public_key_error(ErrorCode::NotSupport, "direct encyrpt with private key of secp256 not support!");
    case Kind::Rsa: break;
  }
  const auto* r = rsa_impl();
  // PKCS#1 v1.5 padding takes at least 11 bytes: three fixed ones and eight or more random ones. A
  // 2048-bit key thus encrypts up to 256 - 11 = 245 bytes. The comparison keeps the subtraction
  // from wrapping on a tiny modulus.
  const size_t max_len = r->modulus_len() > 11 ? r->modulus_len() - 11 : 0;
  if (data.size() > max_len)
    return crypto_public_key::public_key_error(ErrorCode::InvalidData,
                  fmt::format("encrypt data is too long! data len={}, max len={}", data.size(), max_len));
  EVP_PKEY* pkey = r->pkey();
  // pkey() has already emptied the error queue when it returns nullptr, so a fixed text is used;
  // take_openssl_error would only give "unknown error".
  if (!pkey) return std::unexpected(Error::from_rsa("the crypto library refuses the RSA public key"));
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
  size_t out_len = 0;
  // With a null output this call only asks for the buffer size. The second call encrypts and sets
  // the length actually written.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) != 1)
    return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
  std::vector<uint8_t> out(out_len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1)
    return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
  out.resize(out_len);
  return out;
}

Result<size_t> PublicKey::encrypt_into(std::span<const uint8_t> data, std::span<uint8_t> out) const {
  // The ciphertext is made in a temporary first, so a short `out` stays untouched, though the
  // encryption has been done by then.
  QUIL_TRY(auto ct, encrypt(data));
  if (out.size() < ct.size())
    return err(ErrorCode::OutOfLimit,
               fmt::format("not enough buffer for public key encrypt buf: {} < {}", out.size(), ct.size()));
  std::memcpy(out.data(), ct.data(), ct.size());
  return ct.size();
}

std::string PublicKey::debug_string() const {
  switch (kind()) {
    case Kind::Invalid: return "Invalid";
    case Kind::Secp256k1: return "Secp256k1(" + base::hex_encode(secp256k1_point()->compressed()) + ")";
    case Kind::Rsa:
      // The bit count is derived from whole modulus bytes, so a 256-byte modulus is shown as 2048
      // bits even if its top bit is clear.
      return fmt::format("Rsa({} bits, {})", rsa_modulus_len() * 8, base::hex_encode(rsa_der()));
  }
  return "Invalid";
}

bool operator==(const PublicKey& a, const PublicKey& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PublicKey::Kind::Invalid: return true;
    case PublicKey::Kind::Secp256k1: return *a.secp256k1_point() == *b.secp256k1_point();
    case PublicKey::Kind::Rsa: {
      // Comparing bytes is enough because the stored DER is canonical: equal modulus and exponent
      // give equal bytes. No library key has to be built.
      auto da = a.rsa_der(), db = b.rsa_der();
      return da.size() == db.size() && std::memcmp(da.data(), db.data(), da.size()) == 0;
    }
  }
  return false;
}

// ---- MNPublicKey ----

Result<size_t> MNPublicKey::raw_measure(const codec::Purpose& purpose) const {
  QUIL_TRY(const size_t list, codec::raw_measure(keys, purpose));
  // One more byte for the threshold, which comes before the list.
  return list + 1;
}

Result<codec::Region> MNPublicKey::raw_encode(codec::Region buf, const codec::Purpose& purpose) const {
  // raw_decode reads in this same order, threshold then keys. The total isn't measured first, so a
  // failure in the list can leave the threshold already written to the buffer.
  QUIL_TRY(auto rest, codec::raw_encode(threshold, buf, purpose));
  return codec::raw_encode(keys, rest, purpose);
}

Result<codec::Decoded<MNPublicKey>> MNPublicKey::raw_decode(codec::Input buf) {
  QUIL_TRY(auto t, codec::raw_decode<uint8_t>(buf));
  // The list starts where the threshold ended, and what remains after it is handed back to the
  // caller.
  QUIL_TRY(auto k, codec::raw_decode<std::vector<PublicKey>>(t.second));
  return codec::Decoded<MNPublicKey>{MNPublicKey{t.first, std::move(k.first)}, k.second};
}

std::string MNPublicKey::debug_string() const {
  std::string list;
  for (const auto& k : keys) {
    // No key's text is empty, so an empty `list` means that the first key is being added.
    if (!list.empty()) list += ", ";
    list += k.debug_string();
  }
  return fmt::format("MNPublicKey {{ threshold: {}, keys: [{}] }}", threshold, list);
}

// ---- PublicKeyValue ----

Result<size_t> PublicKeyValue::raw_measure(const codec::Purpose& purpose) const {
  // When single() is null the value must hold the multi-key form, and mn() is used without a
  // check. A failure of the inner measurement is passed on unchanged.
  Result<size_t> inner = single() ? single()->raw_measure(purpose) : mn()->raw_measure(purpose);
  if (!inner) return inner;
  return *inner + 1;
}

Result<codec::Region> PublicKeyValue::raw_encode(codec::Region buf, const codec::Purpose& purpose) const {
  // The full size is checked before the tag is written, so a short buffer is left unchanged.
  QUIL_TRY(const size_t size, raw_measure(purpose));
  if (buf.size() < size) return err(ErrorCode::OutOfLimit, "[raw_encode] not enough buffer for publick_key_value");
  if (const auto* k = single()) {
    // The tag is 0 for a single key and 1 for a threshold set. A single key therefore starts with
    // two bytes of selection: this tag, then the key's own type code.
    buf[0] = 0;
    return k->raw_encode(buf.subspan(1), purpose);
  }
  buf[0] = 1;
  return mn()->raw_encode(buf.subspan(1), purpose);
}

Result<codec::Decoded<PublicKeyValue>> PublicKeyValue::raw_decode(codec::Input buf) {
  if (buf.empty()) return std::unexpected(codec::not_enough_buffer("u8"));
  switch (buf[0]) {
    case 0: {
      // The tag is skipped, and k.second is already the input after the inner key, so it is
      // returned as it stands.
      QUIL_TRY(auto k, PublicKey::raw_decode(buf.subspan(1)));
      return codec::Decoded<PublicKeyValue>{PublicKeyValue(std::move(k.first)), k.second};
    }
    case 1: {
      QUIL_TRY(auto k, MNPublicKey::raw_decode(buf.subspan(1)));
      return codec::Decoded<PublicKeyValue>{PublicKeyValue(std::move(k.first)), k.second};
    }
    default: return err(ErrorCode::InvalidData, "public key type invalid");
  }
}

std::string PublicKeyValue::debug_string() const {
  if (const auto* k = single()) return "Single(" + k->debug_string() + ")";
  return "MN(" + mn()->debug_string() + ")";
}

}  // namespace quil_base::crypto
