#pragma once
// HashValue, the system's 32-byte SHA-256 digest, and the digest helpers (hash_util):
// of bytes in memory, of a stream fed piece by piece, and of a whole file.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"

namespace quil_base::crypto {

class HashValue {
 public:
  static constexpr size_t kLen = 32;
  using Bytes = std::array<uint8_t, kLen>;

  // All zero.
  constexpr HashValue() = default;
  constexpr explicit HashValue(const Bytes& b) : bytes_(b) {}

  // A copy of exactly 32 bytes; any other length is InvalidData (logged).
  static Result<HashValue> from_slice(std::span<const uint8_t> bytes);
  static Result<HashValue> from_vec(std::vector<uint8_t> bytes) { return from_slice(bytes); }
  // 64 characters are hex (either case); any other length is base58 (bitcoin alphabet).
  // Failures are InvalidFormat.
  static Result<HashValue> from_str(std::string_view text);

  const Bytes& as_array() const { return bytes_; }
  std::span<const uint8_t, kLen> as_slice() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  Result<std::vector<uint8_t>> to_vec() const { return std::vector<uint8_t>(bytes_.begin(), bytes_.end()); }

  // 64 lower-case hex digits, byte 0 first.
  std::string to_string() const;
  // "HashValue: " and the same digits.
  std::string debug_string() const;

  // Codec: the 32 bytes with no prefix, for every purpose.
  Result<size_t> raw_measure(const codec::Purpose&) const { return kLen; }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose&) const;
  static Result<codec::Decoded<HashValue>> raw_decode(codec::Input buf);

  // Byte-wise order.
  friend constexpr auto operator<=>(const HashValue&, const HashValue&) = default;
  friend constexpr bool operator==(const HashValue&, const HashValue&) = default;

 private:
  Bytes bytes_{};
};

// A SHA-256 computation fed piece by piece. Not copyable; movable.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
  Sha256Hasher& operator=(Sha256Hasher&& o) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const uint8_t> data);
  // The digest of everything fed so far; the hasher then starts over empty.
  HashValue finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// The SHA-256 of the bytes.
HashValue hash_data(std::span<const uint8_t> data);
inline HashValue hash_data(std::string_view data) {
  return hash_data(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// The SHA-256 of a file's content and the number of bytes read, streamed through one
// 64 KiB buffer. Open and read failures come back through Error::from_io; an
// interrupted read is retried.
Result<std::pair<HashValue, uint64_t>> hash_file(const std::filesystem::path& path);

// The digest helpers under their module name.
namespace hash_util {
using crypto::hash_data;
using crypto::hash_file;
}  // namespace hash_util

}  // namespace quil_base::crypto

namespace quil_base::codec {
template <>
struct RawFixedSize<crypto::HashValue> {
  static constexpr std::optional<size_t> value = crypto::HashValue::kLen;
};
}  // namespace quil_base::codec

template <>
struct std::hash<quil_base::crypto::HashValue> {
  size_t operator()(const quil_base::crypto::HashValue& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

template <>
struct fmt::formatter<quil_base::crypto::HashValue> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_base::crypto::HashValue& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.to_string(), ctx);
  }
};
