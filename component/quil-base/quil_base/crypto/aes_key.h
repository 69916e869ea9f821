#pragma once
// `AesKey`, the 48-byte session key (AES-256 key in bytes 0-31, CBC initial vector in
// bytes 32-47), and `KeyMixHash`, the 8-byte fingerprint that names a key on the wire.
//
// Encryption is AES-256-CBC with PKCS#7 padding, in place on the caller's buffer.
// Every encryption with one key uses the same initial vector. The key bytes are zeroed
// when an AesKey is released and never appear in its text forms.
//
// Where the processor has AES instructions, a key expands its schedule once, on first
// use, and runs every message on it (`aes_lanes.h`); `encrypt_many` encrypts a batch
// of messages side by side. Otherwise, and for a key whose bytes were handed out for
// writing (`as_mut_slice`), it keeps a few cipher contexts of the crypto library per
// direction, made on first use and reused for every later message, so the key schedule
// is computed once per key rather than once per message. Copies share them with the key they were copied from (a session key is
// copied for every box sent or opened, from the one the key store keeps), and the last
// holder frees and cleanses them. A key and its copies may be used from several threads
// at once: each message takes a context that no other thread holds, or, when all are
// busy, one of its own for that message.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"
#include "quil_base/crypto/aes_lanes.h"
#include "quil_ecies/zeroize.h"

namespace quil_base::crypto {

class KeyMixHash {
 public:
  static constexpr size_t kLen = 8;
  using Bytes = std::array<uint8_t, kLen>;

  constexpr KeyMixHash() = default;
  constexpr explicit KeyMixHash(const Bytes& b) : bytes_(b) {}

  const Bytes& as_array() const { return bytes_; }
  std::span<const uint8_t, kLen> as_slice() const { return bytes_; }

  // 16 lower-case hex digits, byte 0 first.
  std::string to_string() const;
  std::string debug_string() const { return to_string(); }

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return kLen; }
  // Buffer under 8 bytes: OutOfLimit (logged).
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // Input under 8 bytes: OutOfLimit (logged).
  static Result<codec::Decoded<KeyMixHash>> raw_decode(codec::Input buf);

  friend constexpr auto operator<=>(const KeyMixHash&, const KeyMixHash&) = default;
  friend constexpr bool operator==(const KeyMixHash&, const KeyMixHash&) = default;

 private:
  Bytes bytes_{};
};

namespace detail {
struct AesContexts;
}

class AesKey {
 public:
  static constexpr size_t kLen = 48;
  static constexpr size_t kBlock = 16;

  // 48 zero bytes; only a placeholder to be overwritten.
  AesKey() = default;
  explicit AesKey(const std::array<uint8_t, kLen>& bytes) : bytes_(bytes) {}
  // Copies take the key bytes and share the source's cipher contexts (made now when
  // the source has none yet). The copy of a key whose bytes were handed out for
  // writing makes its own from the bytes it took: the source's may have been made for
  // other bytes, or be set up again for the next ones written.
  AesKey(const AesKey& o) : bytes_(o.bytes_), contexts_(o.exposed_ ? nullptr : o.share_contexts()) {}
  AesKey& operator=(const AesKey& o);
  // A move hands the contexts over with the key; the source keeps its bytes.
  AesKey(AesKey&& o) noexcept : bytes_(o.bytes_), contexts_(o.contexts_.exchange(nullptr)) {}
  AesKey& operator=(AesKey&& o) noexcept;
  ~AesKey();

  // A new key from the secure random source.
  static AesKey random();
  // Callers pass exactly 48 bytes; any other length is a violated invariant (panic).
  static AesKey from_vec(std::vector<uint8_t> bytes);
  // Exactly 48 bytes; any other length is InvalidParam. For bytes from outside.
  static Result<AesKey> try_from_slice(std::span<const uint8_t> bytes);

  std::span<const uint8_t, kLen> as_slice() const { return bytes_; }
  // Writing new key bytes through the span is seen by the next operation, which then
  // sets up its contexts again. The key stops sharing contexts with its copies.
  std::span<uint8_t, kLen> as_mut_slice() {
    release_contexts();
    exposed_ = true;
    return bytes_;
  }

  // The ciphertext length of n plaintext bytes: (n + 16) rounded down to a multiple
  // of 16 (padding always adds 1 to 16 bytes).
  static constexpr size_t padded_len(size_t n) { return (n + kBlock) / kBlock * kBlock; }

  // Pads the first n bytes of `buf` and encrypts them in place; returns the ciphertext
  // length padded_len(n). A buffer shorter than that is OutOfLimit (logged) and is
  // left unchanged. Bytes beyond the ciphertext are not touched. Allocates nothing.
  Result<size_t> inplace_encrypt(std::span<uint8_t> buf, size_t n) const;
  // Encrypts the first n bytes of `src` into the start of `out`, as inplace_encrypt
  // would after copying them there (the plaintext is read straight from `src` when
  // the two do not overlap). n must not exceed src.size() (InvalidParam otherwise).
  Result<size_t> encrypt(std::span<const uint8_t> src, std::span<uint8_t> out, size_t n) const;
  // Decrypts the first n bytes of `buf` in place and removes the padding; returns the
  // plaintext length. n must be a non-zero multiple of 16 within the buffer, and the
  // padding must be valid: the last byte c in 1..n and the last c bytes all equal to
  // c. Failures are OutOfLimit (logged); after a padding failure the buffer holds the
  // deciphered bytes.
  Result<size_t> inplace_decrypt(std::span<uint8_t> buf, size_t n) const;
  // Encrypts every record (each its own message, as `encrypt` of it alone would), runs
  // of equal length side by side where the processor allows. Each record's `out` must
  // hold padded_len(len) bytes; `src` and `out` are the same bytes or apart. OutOfLimit
  // (logged) when the cipher fails; the outputs are then undefined.
  Result<void> encrypt_many(std::span<const AesRecord> records) const;

  // The first 8 bytes of SHA-256(key bytes [|| salt as 8 little-endian bytes]), with
  // bit 7 of byte 0 cleared. No salt and salt 0 differ.
  KeyMixHash mix_hash(std::optional<uint64_t> salt = std::nullopt) const;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return kLen; }
  // Buffer under 48 bytes: OutOfLimit (logged).
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // Input under 48 bytes: OutOfLimit (logged).
  static Result<codec::Decoded<AesKey>> raw_decode(codec::Input buf);

  // Never shows the key bytes: "AesKey(..)".
  std::string debug_string() const { return "AesKey(..)"; }

  // Constant-time comparison.
  friend bool operator==(const AesKey& a, const AesKey& b);

  // How many cipher contexts the process has set up for keys so far (a key schedule
  // each): what a flow of messages costs beyond the cipher itself.
  static uint64_t context_setups();

 private:
  // AES-256-CBC without padding over `data` in place (a multiple of 16 bytes) with
  // this key's context of that direction. false when the library fails.
  bool cbc_in_place(std::span<uint8_t> data, bool encrypt) const;
  detail::AesContexts& contexts() const;
  // The contexts with one more holder, for a copy.
  detail::AesContexts* share_contexts() const;
  void release_contexts() noexcept;

  // The schedule of the processor's path, or null: that path is off, or the bytes may
  // change under the key (`exposed_`).
  const AesSchedule* schedule() const;

  std::array<uint8_t, kLen> bytes_{};
  mutable std::atomic<detail::AesContexts*> contexts_{nullptr};
  // as_mut_slice handed the bytes out: they may be written at any later time, so every
  // message checks them against its context (copies and moves start unexposed).
  bool exposed_ = false;
};

}  // namespace quil_base::crypto

namespace quil_base::codec {
template <>
struct RawFixedSize<crypto::AesKey> {
  static constexpr std::optional<size_t> value = crypto::AesKey::kLen;
};
template <>
struct RawFixedSize<crypto::KeyMixHash> {
  static constexpr std::optional<size_t> value = crypto::KeyMixHash::kLen;
};
}  // namespace quil_base::codec

template <>
struct std::hash<quil_base::crypto::KeyMixHash> {
  size_t operator()(const quil_base::crypto::KeyMixHash& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.as_array().data(), sizeof v);
    return v;
  }
};

template <>
struct fmt::formatter<quil_base::crypto::KeyMixHash> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_base::crypto::KeyMixHash& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<quil_base::crypto::AesKey> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_base::crypto::AesKey& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.debug_string(), ctx);
  }
};
