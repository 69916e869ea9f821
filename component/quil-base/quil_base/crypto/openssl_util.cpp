/*
 * Wraps the OpenSSL calls the RSA keys rest on: draining the thread's error queue, turning DER or
 * a library key into a shared RsaPublicImpl, and lending out prepared operation contexts. The
 * builders here end in rsa_public_from_checked_der, so the DER they keep has passed the canonical
 * check. A builder that returns nullptr leaves its error queued, and the caller must collect it on
 * the same thread with take_openssl_error.
 */
#include "quil_base/crypto/openssl_util.h"

#include <openssl/crypto.h>

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "quil_base/base/panic.h"
#include "quil_base/crypto/rsa_der.h"
#include "quil_base/crypto/thread_state.h"

namespace quil_base::crypto::detail {

std::string take_openssl_error() {
  unsigned long last = 0;
  // ERR_get_error pops the oldest entry first, so the last non-zero value is the newest error.
  // Emptying the queue keeps a stale entry from being reported for a later failure.
  for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
  if (last == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

void clear_openssl_errors() { ERR_clear_error(); }

RsaPublicImpl::RsaPublicImpl(std::span<const uint8_t> der, size_t modulus_len)
    : der_(der.begin(), der.end()), modulus_len_(modulus_len) {}

EVP_PKEY* RsaPublicImpl::pkey() const {
  std::call_once(pkey_once_, [this] {
    const unsigned char* p = der_.data();
    // d2i moves the pointer it is given, hence the copy. The once flag is spent even when parsing
    // fails, so a refused DER gives nullptr on later calls too, without a new attempt.
    pkey_.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(der_.size())));
    if (!pkey_) clear_openssl_errors();
  });
  return pkey_.get();
}

std::expected<std::shared_ptr<const RsaPublicImpl>, std::string> rsa_public_from_checked_der(
    std::span<const uint8_t> der) {
  auto shape = check_rsa_public_der(der);
  if (!shape) return std::unexpected(std::move(shape.error()));
  return std::make_shared<const RsaPublicImpl>(der.first(shape->der_len), shape->modulus_len);
}

std::shared_ptr<const RsaPublicImpl> rsa_public_from_der(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  PkeyPtr pkey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())));
  if (!pkey) return nullptr;
  return rsa_public_from_pkey(pkey.get());
}

std::shared_ptr<const RsaPublicImpl> rsa_public_from_pkey(EVP_PKEY* pkey) {
  unsigned char* out = nullptr;
  const int len = i2d_PublicKey(pkey, &out);
  if (len <= 0) return nullptr;
  // The library's own encoding is canonical; the check gives the modulus length.
  auto impl = rsa_public_from_checked_der(std::span<const uint8_t>(out, size_t(len)));
  OPENSSL_free(out);
  if (!impl) {
    // The check reports by text and not through OpenSSL, so its text is queued here for callers
    // that read the queue after nullptr.
    ERR_raise_data(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR, "%s", impl.error().c_str());
    return nullptr;
  }
  return std::move(*impl);
}

PkeyCtxPtr PkeyCtxPool::take(EVP_PKEY* pkey, Prepare prepare) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // An idle context is handed out without looking at `pkey` or `prepare`, so one pool must
      // serve one key and one operation.
      PkeyCtxPtr ctx = std::move(idle_.back());
      idle_.pop_back();
      return ctx;
    }
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || !prepare(ctx.get())) return nullptr;
  return ctx;
}

void PkeyCtxPool::give_back(PkeyCtxPtr ctx) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(ctx));
}

namespace crypto_openssl_util {
namespace {
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
}  // namespace
}  // namespace crypto_openssl_util

bool prepare_rsa_verify(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         crypto_openssl_util::sha256_md() != nullptr && EVP_PKEY_CTX_set_signature_md(ctx, crypto_openssl_util::sha256_md()) == 1;
}

bool prepare_rsa_sign(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         crypto_openssl_util::sha256_md() != nullptr && EVP_PKEY_CTX_set_signature_md(ctx, crypto_openssl_util::sha256_md()) == 1;
}

void secure_random(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), int(out.size())) != 1) quil_base::panic("secure random source failed");
}

}  // namespace quil_base::crypto::detail

namespace quil_base::crypto {

void release_thread_state() { OPENSSL_thread_stop(); }

}  // namespace quil_base::crypto
