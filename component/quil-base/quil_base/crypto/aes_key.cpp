#include "quil_base/crypto/aes_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "quil_base/base/encoding.h"
#include "quil_base/base/panic.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"

namespace quil_base::crypto {
namespace {
constexpr std::string_view kLogTarget = "quil_base::crypto::aes";

std::unexpected<Error> logged(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return err(code, std::move(msg));
}

const EVP_CIPHER* aes_256_cbc() {
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (c == nullptr) quil_base::panic("AES-256-CBC is not available from the crypto library");
    return c;
  }();
  return cipher;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs AES-256-CBC without padding over `data` in place (its length a multiple of 16).
// false when the library fails, which a valid key and block-aligned data do not cause.
bool cbc_in_place(const uint8_t* key48, std::span<uint8_t> data, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex2(ctx.get(), aes_256_cbc(), key48, key48 + 32, encrypt ? 1 : 0, nullptr) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int out_len = 0;
  if (EVP_CipherUpdate(ctx.get(), data.data(), &out_len, data.data(), int(data.size())) != 1) return false;
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx.get(), data.data() + out_len, &fin) != 1) return false;
  return size_t(out_len + fin) == data.size();
}

}  // namespace

// ---- KeyMixHash ----

std::string KeyMixHash::to_string() const { return base::hex_encode(bytes_); }

Result<codec::Region> KeyMixHash::raw_encode(codec::Region buf, const codec::Purpose&) const {
  if (buf.size() < kLen)
    return logged(ErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for encode KeyMixHash, except={}, got={}", kLen, buf.size()));
  std::memcpy(buf.data(), bytes_.data(), kLen);
  return buf.subspan(kLen);
}

Result<codec::Decoded<KeyMixHash>> KeyMixHash::raw_decode(codec::Input buf) {
  if (buf.size() < kLen)
    return logged(ErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for decode KeyMixHash, except={}, got={}", kLen, buf.size()));
  KeyMixHash h;
  std::memcpy(h.bytes_.data(), buf.data(), kLen);
  return codec::Decoded<KeyMixHash>{h, buf.subspan(kLen)};
}

// ---- AesKey ----

AesKey AesKey::random() {
  AesKey k;
  if (RAND_priv_bytes(k.bytes_.data(), int(kLen)) != 1) quil_base::panic("secure random source failed");
  return k;
}

AesKey AesKey::from_vec(std::vector<uint8_t> bytes) {
  if (bytes.size() != kLen) {
    quil_ecies::secure_zero(bytes.data(), bytes.size());
    quil_base::panic(fmt::format("AesKey expected a Vec of length {} but it was {}", kLen, bytes.size()));
  }
  AesKey k;
  std::memcpy(k.bytes_.data(), bytes.data(), kLen);
  quil_ecies::secure_zero(bytes.data(), bytes.size());
  return k;
}

Result<AesKey> AesKey::try_from_slice(std::span<const uint8_t> bytes) {
  if (bytes.size() != kLen)
    return err(ErrorCode::InvalidParam,
               fmt::format("AesKey expected a Vec of length {} but it was {}", kLen, bytes.size()));
  AesKey k;
  std::memcpy(k.bytes_.data(), bytes.data(), kLen);
  return k;
}

Result<size_t> AesKey::inplace_encrypt(std::span<uint8_t> buf, size_t n) const {
  const size_t padded = padded_len(n);
  if (n > buf.size() || buf.size() < padded)
    return logged(ErrorCode::OutOfLimit, fmt::format("AesKey::inplace_encrypt error, inout={}, in_len={}, {}",
                                                     buf.size(), n, "buffer too small for the padded data"));
  const uint8_t pad = uint8_t(padded - n);
  uint8_t saved[kBlock];
  std::memcpy(saved, buf.data() + n, pad);
  std::memset(buf.data() + n, pad, pad);
  if (!cbc_in_place(bytes_.data(), buf.first(padded), true)) {
    // The library refuses before it writes anything; put back the bytes the padding
    // replaced.
    std::memcpy(buf.data() + n, saved, pad);
    return logged(ErrorCode::OutOfLimit, fmt::format("AesKey::inplace_encrypt error, inout={}, in_len={}, {}",
                                                     buf.size(), n, "cipher failure"));
  }
  return padded;
}

Result<size_t> AesKey::encrypt(std::span<const uint8_t> src, std::span<uint8_t> out, size_t n) const {
  if (n > src.size() || n > out.size())
    return err(ErrorCode::InvalidParam,
               fmt::format("AesKey::encrypt error, in={}, out={}, len={}", src.size(), out.size(), n));
  if (padded_len(n) > out.size())
    return inplace_encrypt(out, n);  // reports the short buffer without touching it
  if (n != 0 && out.data() != src.data()) std::memmove(out.data(), src.data(), n);
  return inplace_encrypt(out, n);
}

Result<size_t> AesKey::inplace_decrypt(std::span<uint8_t> buf, size_t n) const {
  auto fail = [&](std::string_view why) {
    return logged(ErrorCode::OutOfLimit,
                  fmt::format("AesKey::inplace_decrypt error, inout={}, in_len={}, {}", buf.size(), n, why));
  };
  if (n == 0 || n % kBlock != 0) return fail("data not multiple of block length");
  if (n > buf.size()) return fail("data longer than the buffer");
  if (!cbc_in_place(bytes_.data(), buf.first(n), false)) return fail("cipher failure");
  const uint8_t c = buf[n - 1];
  if (c == 0 || c > n) return fail("bad decrypt");
  for (size_t i = n - c; i < n; ++i)
    if (buf[i] != c) return fail("bad decrypt");
  return n - c;
}

KeyMixHash AesKey::mix_hash(std::optional<uint64_t> salt) const {
  uint8_t input[kLen + 8];
  std::memcpy(input, bytes_.data(), kLen);
  size_t len = kLen;
  if (salt) {
    for (size_t i = 0; i < 8; ++i) input[kLen + i] = uint8_t(*salt >> (8 * i));
    len += 8;
  }
  const HashValue digest = hash_data(std::span<const uint8_t>(input, len));
  quil_ecies::secure_zero(input, sizeof input);
  KeyMixHash::Bytes out;
  std::memcpy(out.data(), digest.data(), KeyMixHash::kLen);
  out[0] &= 0x7F;
  return KeyMixHash(out);
}

Result<codec::Region> AesKey::raw_encode(codec::Region buf, const codec::Purpose&) const {
  if (buf.size() < kLen)
    return logged(ErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for encode AesKey, except={}, got={}", kLen, buf.size()));
  std::memcpy(buf.data(), bytes_.data(), kLen);
  return buf.subspan(kLen);
}

Result<codec::Decoded<AesKey>> AesKey::raw_decode(codec::Input buf) {
  if (buf.size() < kLen)
    return logged(ErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for decode AesKey, except={}, got={}", kLen, buf.size()));
  AesKey k;
  std::memcpy(k.bytes_.data(), buf.data(), kLen);
  return codec::Decoded<AesKey>{k, buf.subspan(kLen)};
}

bool operator==(const AesKey& a, const AesKey& b) {
  return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), AesKey::kLen) == 0;
}

}  // namespace quil_base::crypto
