/*
 * Wraps SHA-256 digests as 32-byte values and computes them in one call, piecewise through a
 * reusable hasher, or over a whole file read in chunks. Every digest here runs on one shared
 * algorithm object, and the file routine feeds its chunks to the same hasher that callers can
 * drive themselves. Parsing and raw decoding report bad input as an error result, whereas a
 * failure inside the digest library panics.
 */
#include "quil_base/crypto/hash.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>

#include "quil_base/base/encoding.h"
#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"

namespace quil_base::crypto {
namespace {

constexpr std::string_view kLogTarget = "quil_base::crypto::hash";

}  // namespace

namespace crypto_hash {
namespace {
constexpr size_t kFileBufLen = 65536;

// The one SHA-256 implementation, fetched once.
const EVP_MD* sha256_md() {
  // The static initialiser runs once, even when several threads arrive together. If the fetch
  // yields null, the library's built-in SHA-256 object takes its place.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return md;
}

Error hash_error(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return Error(code, std::move(msg));
}
}  // namespace
}  // namespace crypto_hash

// ---- HashValue ----

Result<HashValue> HashValue::from_slice(std::span<const uint8_t> bytes) {
  if (bytes.size() != kLen)
    return std::unexpected(crypto_hash::hash_error(ErrorCode::InvalidData,
                                  fmt::format("HashValue expected bytes of length {} but it was {}", kLen, bytes.size())));
  HashValue h;
  std::memcpy(h.bytes_.data(), bytes.data(), kLen);
  return h;
}

// The length alone picks the format: 64 characters are read as hex, anything else as base58. The
// two cannot clash, because 32 bytes take at most 44 base58 characters.
Result<HashValue> HashValue::from_str(std::string_view text) {
  if (text.size() == 2 * kLen) {
    Bytes b;
    auto r = base::hex_decode_into(text, b);
    if (!r)
      return std::unexpected(crypto_hash::hash_error(ErrorCode::InvalidFormat,
                                    fmt::format("invalid hash value hex string: {}, {}", text, r.error().to_string())));
    return from_slice(b);
  }
  // Anything longer than 32 bytes is a length mismatch; stopping at 33 bounds the work.
  auto r = base::base58_decode(text, kLen + 1);
  if (!r) {
    if (r.error().kind == base::Base58ErrorKind::TooLong)
      return err(ErrorCode::InvalidFormat, fmt::format("convert base58 str to hashvalue failed, len unmatch: str={}", text));
    return std::unexpected(crypto_hash::hash_error(ErrorCode::InvalidFormat, fmt::format("convert base58 str to hashvalue failed, str={}, {}",
                                                                        text, r.error().to_string())));
  }
  if (r->size() != kLen)
    return err(ErrorCode::InvalidFormat, fmt::format("convert base58 str to hashvalue failed, len unmatch: str={}", text));
  HashValue h;
  std::memcpy(h.bytes_.data(), r->data(), kLen);
  return h;
}

std::string HashValue::to_string() const { return base::hex_encode(bytes_); }

std::string HashValue::debug_string() const { return "HashValue: " + to_string(); }

// Returns the part of the buffer after the hash, so the next value can be written there: a
// 100-byte buffer comes back as its last 68 bytes.
Result<codec::Region> HashValue::raw_encode(codec::Region buf, const codec::Purpose&) const {
  if (buf.size() < kLen)
    return std::unexpected(crypto_hash::hash_error(ErrorCode::OutOfLimit,
                                  fmt::format("not enough buffer for encode HashValue, except={}, got={}", kLen, buf.size())));
  std::memcpy(buf.data(), bytes_.data(), kLen);
  return buf.subspan(kLen);
}

Result<codec::Decoded<HashValue>> HashValue::raw_decode(codec::Input buf) {
  if (buf.size() < kLen)
    return std::unexpected(crypto_hash::hash_error(ErrorCode::OutOfLimit,
                                  fmt::format("not enough buffer for decode HashValue, except={}, got={}", kLen, buf.size())));
  HashValue h;
  std::memcpy(h.bytes_.data(), buf.data(), kLen);
  return codec::Decoded<HashValue>{h, buf.subspan(kLen)};
}

// ---- Sha256Hasher ----

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), crypto_hash::sha256_md(), nullptr) != 1)
    quil_base::panic("SHA-256 digest could not be started");
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& o) noexcept {
  // Without this check a self-move would free the context and then keep the dangling pointer.
  if (this != &o) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    // The source is left null: its destructor then frees nothing, and its update and finish panic.
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

void Sha256Hasher::update(std::span<const uint8_t> data) {
  if (!ctx_) quil_base::panic("use of a moved-from Sha256Hasher");
  if (!data.empty() && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    quil_base::panic("SHA-256 digest update failed");
}

HashValue Sha256Hasher::finish() {
  if (!ctx_) quil_base::panic("use of a moved-from Sha256Hasher");
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  HashValue::Bytes out;
  unsigned int len = 0;
  // Finalising ends the context's current message, so it is initialised again straight away. The
  // hasher can then take a new message, and a second finish with no update between returns the
  // digest of empty input.
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != HashValue::kLen ||
      EVP_DigestInit_ex(ctx, crypto_hash::sha256_md(), nullptr) != 1)
    quil_base::panic("SHA-256 digest could not be finished");
  return HashValue(out);
}

// ---- hash_util ----

HashValue hash_data(std::span<const uint8_t> data) {
  HashValue::Bytes out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, crypto_hash::sha256_md(), nullptr) != 1 || len != HashValue::kLen)
    quil_base::panic("SHA-256 digest failed");
  return HashValue(out);
}

Result<std::pair<HashValue, uint64_t>> hash_file(const std::filesystem::path& path) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // Cleared so that a stale value is not reported; if fopen fails without setting errno, EIO
  // stands in.
  errno = 0;
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return std::unexpected(Error::from_errno(errno ? errno : EIO));
  // Unbuffered: each fread goes straight to the descriptor through our own buffer.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);

  std::vector<uint8_t> buf(crypto_hash::kFileBufLen);
  Sha256Hasher hasher;
  uint64_t total = 0;
  for (;;) {
    errno = 0;
    const size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
    // Bytes are hashed before the error check, since a short read can deliver data and still end
    // in an error or end of file. A retry continues after them, so skipping them here would lose
    // them.
    if (n > 0) {
      hasher.update(std::span<const uint8_t>(buf.data(), n));
      total += n;
    }
    // Only a short read needs its cause examined. A file of 65546 bytes gives one full read, then
    // 10 bytes with end of file set, and total ends at 65546.
    if (n == buf.size()) continue;
    if (std::ferror(file.get())) {
      const int e = errno;
      if (e == EINTR) {
        // The stream's error flag is sticky: left set, it would make the final short read look
        // like a failure and return EIO for a file read completely.
        std::clearerr(file.get());
        continue;
      }
      return std::unexpected(Error::from_errno(e ? e : EIO));
    }
    if (std::feof(file.get())) break;
  }
  return std::pair<HashValue, uint64_t>{hasher.finish(), total};
}

}  // namespace quil_base::crypto
