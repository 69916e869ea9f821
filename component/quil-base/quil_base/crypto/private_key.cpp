/*
 * Holds RSA key pairs and secp256k1 secrets behind one immutable, shared Impl, and decrypts,
 * signs, encodes and compares with them. Generation and decoding both pass through rsa_impl_from
 * or the SecretKey constructor, which compute the public half once, before the Impl becomes const.
 * Later operations branch on whether the secp256k1 secret is present. RSA signing borrows a
 * prepared context from the Impl's pool, while decryption makes a new one each time.
 */
#include "quil_base/crypto/private_key.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <secp256k1.h>

#include "quil_base/base/panic.h"
#include "quil_base/base/time.h"
#include "quil_base/crypto/openssl_util.h"
#include "quil_base/log/log.h"
#include "quil_ecies/curve.h"

namespace quil_base::crypto {
namespace {

constexpr std::string_view kLogTarget = "quil_base::crypto::private_key";

}  // namespace

namespace crypto_private_key {
namespace {

std::unexpected<Error> private_key_error(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return err(code, std::move(msg));
}

// The RSAPrivateKey DER of a key, cleared when released.
struct PrivateDer {
  unsigned char* data = nullptr;
  int len = 0;
  PrivateDer() = default;
  PrivateDer(const PrivateDer&) = delete;
  PrivateDer& operator=(const PrivateDer&) = delete;
  ~PrivateDer() {
    // The buffer holds the private numbers in clear, so it is wiped before it is freed, on error
    // returns as well.
    if (data) OPENSSL_clear_free(data, size_t(len));
  }
};

Result<void> private_der(EVP_PKEY* pkey, PrivateDer& out) {
  // With out.data null, i2d allocates the buffer itself. `out` must therefore be a fresh
  // PrivateDer: a second call on the same one would write into the old buffer.
  out.len = i2d_PrivateKey(pkey, &out.data);
  if (out.len <= 0) {
    // The destructor frees by `data` and `len`; after a failure `len` may be -1, which as size_t
    // would be a huge size to clear, so the pointer is dropped.
    out.data = nullptr;
    return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
  }
  return {};
}

}  // namespace
}  // namespace crypto_private_key

struct PrivateKey::Impl {
  // The key comes first: members are released in reverse order, so the pooled
  // contexts that reference it go before it.
  detail::PkeyPtr rsa;  // RSA_free clears the private numbers
  // Mutable because copies of a key share a const Impl, while taking and returning contexts
  // changes the pool. It holds signing contexts for `rsa` and nothing else.
  mutable detail::PkeyCtxPool sign_pool;
  std::optional<quil_ecies::SecretKey> secp;
  PublicKey pub;
};

namespace crypto_private_key {
namespace {
std::shared_ptr<const PrivateKey::Impl> rsa_impl_from(detail::PkeyPtr pkey) {
  // The public half is derived from the key pair itself, so it can't disagree with the private
  // numbers. This happens before `pkey` is moved into the Impl.
  auto pub = detail::rsa_public_from_pkey(pkey.get());
  if (!pub) return nullptr;
  auto impl = std::make_shared<PrivateKey::Impl>();
  impl->rsa = std::move(pkey);
  auto key = PublicKey::rsa_from_der(pub->der());
  if (!key) return nullptr;
  impl->pub = std::move(*key);
  return impl;
}
}  // namespace
}  // namespace crypto_private_key

PrivateKey::PrivateKey(quil_ecies::SecretKey secret) {
  auto impl = std::make_shared<Impl>();
  // The public key is computed first, because the next line moves the secret away.
  impl->pub = PublicKey(quil_ecies::PublicKey::from_secret(secret));
  impl->secp.emplace(std::move(secret));
  impl_ = std::move(impl);
}

Result<void> PrivateKey::check_rsa_bits(uint32_t bits) {
  // This limits generation. raw_decode does not call it, so the modulus length is looked at again
  // in sign_at.
  if (bits == 1024 || bits == 2048 || bits == 3072) return {};
  return crypto_private_key::private_key_error(ErrorCode::UnSupport, fmt::format("unsupport rsa key bits: {}", bits));
}

Result<PrivateKey> PrivateKey::generate_rsa(uint32_t bits) {
  QUIL_TRY_VOID(check_rsa_bits(bits));
  // The size is read as a size_t from a variadic argument list, so the cast is required: a plain
  // uint32_t would be read with the wrong width.
  detail::PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
  if (!pkey) return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
  auto impl = crypto_private_key::rsa_impl_from(std::move(pkey));
  if (!impl) return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
  return PrivateKey(std::move(impl));
}

PrivateKey PrivateKey::generate_secp256k1() { return PrivateKey(quil_ecies::SecretKey::random()); }

// The kind isn't stored; the presence of the secp256k1 secret decides it. A moved-from PrivateKey
// has a null impl_ and must not be queried.
PrivateKey::Kind PrivateKey::kind() const { return impl_->secp ? Kind::Secp256k1 : Kind::Rsa; }

const PublicKey& PrivateKey::public_key() const { return impl_->pub; }

EVP_PKEY* PrivateKey::rsa_pkey() const { return impl_->rsa.get(); }

const quil_ecies::SecretKey* PrivateKey::secp256k1_secret() const {
  return impl_->secp ? &*impl_->secp : nullptr;
}

Result<std::vector<uint8_t>> PrivateKey::decrypt(std::span<const uint8_t> data) const {
  if (is_secp256k1()) return crypto_private_key::private_key_error(ErrorCode::NotSupport, "direct decyrpt with private key of secp256 not support!");
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa_pkey(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
  size_t out_len = 0;
  // With a null output the call only reports an upper bound for the plaintext. For a 2048-bit key
  // that is 256 bytes, and the second call then sets out_len to the real length, such as 48 for a
  // 48-byte message.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) != 1)
    return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
  std::vector<uint8_t> out(out_len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1) {
    // A failed decryption may have left partial plaintext in the buffer.
    quil_ecies::secure_zero(out.data(), out.size());
    return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
  }
  // Shrinking keeps the buffer: clear what is dropped.
  quil_ecies::secure_zero(out.data() + out_len, out.size() - out_len);
  out.resize(out_len);
  return out;
}

Result<Signature> PrivateKey::sign(std::span<const uint8_t> data, SignatureSource source) const {
  // The time is taken before any hashing: it is part of the signed message.
  const uint64_t now = base::time::node_time_now();
  return sign_at(data, std::move(source), now);
}

Result<Signature> PrivateKey::sign_at(std::span<const uint8_t> data, SignatureSource source,
                                      uint64_t sign_time) const {
  // Both key kinds sign this one digest, and sign_time goes into the Signature as well, since a
  // verifier needs it to rebuild the digest.
  const auto digest = Signature::message_digest(data, sign_time);
  if (const auto* secret = secp256k1_secret()) {
    // RFC 6979 nonces; the library always produces the lower-half s and clears its
    // nonce and intermediate scalars.
    secp256k1_ecdsa_signature sig;
    if (secp256k1_ecdsa_sign(quil_ecies::curve_context(), &sig, digest.data(), secret->bytes().data(), nullptr,
                             nullptr) != 1)
      quil_base::panic("secp256k1 signing failed with a valid secret");
    std::array<uint8_t, 64> compact{};
    // The compact form is r then s, each 32 bytes big-endian, which fills the 64 bytes exactly.
    secp256k1_ecdsa_signature_serialize_compact(quil_ecies::curve_context(), compact.data(), &sig);
    auto bytes = SignatureBytes::make(SignatureBytes::Kind::Ecc, compact);
    return Signature(std::move(source), 0, sign_time, std::move(*bytes));
  }
  const size_t modulus_len = public_key().rsa_modulus_len();
  // The length picks the signature kind: 128, 256 and 384 bytes are accepted. Other sizes stop
  // here, before a context is taken.
  const auto kind = SignatureBytes::rsa_kind_for_len(modulus_len);
  if (!kind) return crypto_private_key::private_key_error(ErrorCode::UnSupport, fmt::format("unsupport rsa key length! {}", modulus_len));
  detail::PkeyCtxPtr ctx = impl_->sign_pool.take(rsa_pkey(), detail::prepare_rsa_sign);
  if (!ctx) return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
  std::vector<uint8_t> out(modulus_len);
  size_t out_len = out.size();
  if (EVP_PKEY_sign(ctx.get(), out.data(), &out_len, digest.data(), digest.size()) != 1)
    return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
  // Reached only after a successful signature. On failure the early return frees the context
  // instead, so one in an unknown state doesn't go back into the pool.
  impl_->sign_pool.give_back(std::move(ctx));
  auto bytes = SignatureBytes::make(*kind, std::span<const uint8_t>(out.data(), out_len));
  if (!bytes) return std::unexpected(Error::from_rsa("signature length does not match the modulus"));
  return Signature(std::move(source), 0, sign_time, std::move(*bytes));
}

Result<size_t> PrivateKey::raw_measure(const codec::Purpose&) const {
  if (is_secp256k1()) return size_t(1 + quil_ecies::kSecretKeySize);
  crypto_private_key::PrivateDer der;
  // The DER length varies from key to key, so the key is really encoded to measure it, and the
  // copy is wiped on return. raw_encode produces the DER again.
  QUIL_TRY_VOID(crypto_private_key::private_der(rsa_pkey(), der));
  // The length prefix has two bytes, so 65535 is the largest DER that can be written.
  if (der.len > 0xFFFF) return err(ErrorCode::OutOfLimit, "rsa private key der longer than u16");
  return size_t(3 + der.len);
}

Result<codec::Region> PrivateKey::raw_encode(codec::Region buf, const codec::Purpose&) const {
  if (const auto* secret = secp256k1_secret()) {
    if (buf.size() < 1 + quil_ecies::kSecretKeySize)
      return err(ErrorCode::OutOfLimit, "[raw_encode] not enough buffer for privake key for private_key");
    buf[0] = kSecp256k1PrivateKeyCode;
    std::memcpy(buf.data() + 1, secret->bytes().data(), quil_ecies::kSecretKeySize);
    return buf.subspan(1 + quil_ecies::kSecretKeySize);
  }
  crypto_private_key::PrivateDer der;
  QUIL_TRY_VOID(crypto_private_key::private_der(rsa_pkey(), der));
  if (der.len > 0xFFFF) return err(ErrorCode::OutOfLimit, "rsa private key der longer than u16");
  const size_t size = 3 + size_t(der.len);
  if (buf.size() < size) return err(ErrorCode::OutOfLimit, "[raw_encode] not enough buffer for privake key for private_key");
  buf[0] = kRsaPrivateKeyCode;
  // High byte first: a DER of 1193 bytes (0x04A9) is written as 04 A9, and the whole key takes
  // 1196 bytes.
  buf[1] = uint8_t(der.len >> 8);
  buf[2] = uint8_t(der.len);
  std::memcpy(buf.data() + 3, der.data, size_t(der.len));
  return buf.subspan(size);
}

Result<codec::Decoded<PrivateKey>> PrivateKey::raw_decode(codec::Input buf) {
  if (buf.empty()) return std::unexpected(codec::not_enough_buffer("PrivateKey"));
  const uint8_t code = buf[0];
  if (code == kRsaPrivateKeyCode) {
    if (buf.size() < 3) return std::unexpected(codec::not_enough_buffer("u16"));
    const size_t len = (size_t(buf[1]) << 8) | buf[2];
    // At least 3 bytes are known to be present, so the subtraction can't wrap.
    if (buf.size() - 3 < len) return std::unexpected(codec::not_enough_buffer("rsa privateKey"));
    const unsigned char* p = buf.data() + 3;
    // `p` is a separate pointer because d2i moves it. The remaining input is computed from the
    // declared length, not from where `p` ends up.
    detail::PkeyPtr pkey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(len)));
    if (!pkey) return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
    auto impl = crypto_private_key::rsa_impl_from(std::move(pkey));
    if (!impl) return std::unexpected(Error::from_rsa(detail::take_openssl_error()));
    return codec::Decoded<PrivateKey>{PrivateKey(std::move(impl)), buf.subspan(3 + len)};
  }
  if (code == kSecp256k1PrivateKeyCode) {
    if (buf.size() < 1 + quil_ecies::kSecretKeySize)
      return std::unexpected(codec::not_enough_buffer("secp256k1 privateKey"));
    auto secret = quil_ecies::SecretKey::from_bytes(buf.subspan(1, quil_ecies::kSecretKeySize));
    if (!secret)
      return crypto_private_key::private_key_error(ErrorCode::InvalidFormat,
                    fmt::format("parse secp256k1 private key error: {}", quil_ecies::error_text(secret.error())));
    return codec::Decoded<PrivateKey>{PrivateKey(std::move(*secret)), buf.subspan(1 + quil_ecies::kSecretKeySize)};
  }
  // Unlike a malformed secp256k1 scalar, an unknown code is returned without being logged here.
  return err(ErrorCode::InvalidData, fmt::format("invalid private key type code {}", code));
}

std::string PrivateKey::debug_string() const {
  if (is_secp256k1()) return "Secp256k1(SecretKey(..))";
  return fmt::format("Rsa(RsaPrivateKey {{ bits: {}, .. }})", EVP_PKEY_get_bits(rsa_pkey()));
}

bool operator==(const PrivateKey& a, const PrivateKey& b) {
  // Copies share one Impl, so comparing a key with its copy ends here without touching key
  // material.
  if (a.impl_ == b.impl_) return true;
  if (a.kind() != b.kind()) return false;
  if (const auto* sa = a.secp256k1_secret()) {
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing doesn't tell how much
    // of a secret matched.
    return CRYPTO_memcmp(sa->bytes().data(), b.secp256k1_secret()->bytes().data(), quil_ecies::kSecretKeySize) == 0;
  }
  // EVP_PKEY_eq compares the public parts and can also return 0 or a negative value, so only 1
  // counts as equal.
  return EVP_PKEY_eq(a.rsa_pkey(), b.rsa_pkey()) == 1;
}

}  // namespace quil_base::crypto
