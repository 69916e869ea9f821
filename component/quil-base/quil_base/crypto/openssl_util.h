#pragma once
// Internal to the crypto module's sources: the OpenSSL handles behind the RSA keys
// and small RAII helpers. Not for use outside quil_base/crypto.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace quil_base::crypto::detail {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// The text of the most recent OpenSSL error of this thread, after which the thread's
// error queue is empty. "unknown error" when the queue held none.
std::string take_openssl_error();
// Empties this thread's OpenSSL error queue.
void clear_openssl_errors();

// Operation contexts of one key, prepared once (operation initialised, padding and
// digest set) and reused: preparing a context costs about as much as an RSA
// verification itself. Thread-safe; a context is used by one caller at a time.
class PkeyCtxPool {
 public:
  using Prepare = bool (*)(EVP_PKEY_CTX*);
  PkeyCtxPool() = default;
  PkeyCtxPool(const PkeyCtxPool&) = delete;
  PkeyCtxPool& operator=(const PkeyCtxPool&) = delete;

  // A prepared context for `pkey`, from the pool or new; nullptr when OpenSSL fails
  // (its error is left queued).
  PkeyCtxPtr take(EVP_PKEY* pkey, Prepare prepare);
  // Returns a context after a successful operation (kept while the pool is small).
  void give_back(PkeyCtxPtr ctx);

 private:
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<PkeyCtxPtr> idle_;
};

// Prepares a context for RSASSA-PKCS1-v1_5 verification (or signing) of a SHA-256 digest.
bool prepare_rsa_verify(EVP_PKEY_CTX* ctx);
bool prepare_rsa_sign(EVP_PKEY_CTX* ctx);

// An RSA public key: its RSAPublicKey DER, kept as given (it passed the canonical-form
// check), and its modulus length. The library key is built from the DER when an
// operation first needs it, once, whichever thread asks first.
class RsaPublicImpl {
 public:
  // `der` is a checked canonical DER.
  RsaPublicImpl(std::span<const uint8_t> der, size_t modulus_len);
  RsaPublicImpl(const RsaPublicImpl&) = delete;
  RsaPublicImpl& operator=(const RsaPublicImpl&) = delete;

  std::span<const uint8_t> der() const { return der_; }
  size_t modulus_len() const { return modulus_len_; }
  // The library key, built on the first call; nullptr when the library refuses the
  // DER (its error queue is then left empty).
  EVP_PKEY* pkey() const;

 private:
  std::vector<uint8_t> der_;
  size_t modulus_len_ = 0;
  mutable std::once_flag pkey_once_;
  mutable PkeyPtr pkey_;

 public:
  // Declared after the key: the pooled contexts that use it are released first.
  mutable PkeyCtxPool verify_pool;
};

// Checks the RSAPublicKey DER at the start of `der` (trailing bytes are not looked at)
// and keeps its bytes; no library key is built. The failure is the check's text.
std::expected<std::shared_ptr<const RsaPublicImpl>, std::string> rsa_public_from_checked_der(
    std::span<const uint8_t> der);
// Parses an RSAPublicKey DER with the library (the first element; trailing bytes are
// ignored; any form the library reads) and keeps the library's re-encoding of it.
// nullptr when it does not parse; the OpenSSL error is left queued.
std::shared_ptr<const RsaPublicImpl> rsa_public_from_der(std::span<const uint8_t> der);
// The public half of an RSA key pair.
std::shared_ptr<const RsaPublicImpl> rsa_public_from_pkey(EVP_PKEY* pkey);

// Draws from the secure random source; a failure there is a violated invariant.
void secure_random(std::span<uint8_t> out);

}  // namespace quil_base::crypto::detail
