#pragma once
// `ChunkId`: names a chunk (a run of raw bytes) by its length and SHA-256 digest.
//
//   0      0x5C: the standard type byte of kind 7 (Chunk), no area
//   1..4   the chunk's length, u32 little-endian
//   5..31  bytes 0..26 of the SHA-256 digest of the data
// Every chunk id is also an object id of the Chunk kind.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quil_base/codec/raw.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/object_id.h"

namespace quil_base::objects {

class ChunkId {
 public:
  static constexpr size_t kSize = 32;
  static constexpr uint8_t kTypeByte = 0x5C;
  // The most bytes a chunk's length field holds.
  static constexpr uint64_t kMaxLen = 0xFFFFFFFFull;
  using Bytes = std::array<uint8_t, kSize>;

  // 32 zero bytes.
  constexpr ChunkId() = default;
  explicit constexpr ChunkId(const Bytes& b) : bytes_(b) {}
  // 0x5C, the length little-endian, then digest bytes 0..26.
  ChunkId(const crypto::HashValue& digest, uint32_t len);
  // The id of the data; data longer than 4294967295 bytes cannot be named by one
  // chunk and is refused (OutOfLimit).
  static Result<ChunkId> calculate(std::span<const uint8_t> data);

  // Bytes 1..4 read little-endian.
  uint32_t len() const;

  const Bytes& as_bytes() const { return bytes_; }
  std::span<const uint8_t, kSize> as_slice() const { return bytes_; }

  // base58 (bitcoin alphabet), as the id prints.
  std::string to_string() const;
  std::string to_base36() const;
  // "ChunkId: \"<base58>\""
  std::string debug_string() const;
  // 49 or 50 bytes of text are base36, any other length base58; the value must be
  // exactly 32 bytes (ParseError). Byte 0 and the length field are not checked.
  static Result<ChunkId> from_str(std::string_view text);

  // The same 32 bytes as an object id (type code 7).
  ObjectId object_id() const { return ObjectId(bytes_); }
  // The object id must be of the Chunk kind (InvalidParam otherwise).
  static Result<ChunkId> try_from_object_id(const ObjectId& id);

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return kSize; }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<ChunkId>> raw_decode(codec::Input buf);

  friend bool operator==(const ChunkId&, const ChunkId&) = default;
  friend auto operator<=>(const ChunkId&, const ChunkId&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace quil_base::objects

template <>
struct quil_base::codec::RawFixedSize<quil_base::objects::ChunkId> {
  static constexpr std::optional<size_t> value = 32;
};

template <>
struct std::hash<quil_base::objects::ChunkId> {
  size_t operator()(const quil_base::objects::ChunkId& id) const noexcept {
    // Bytes 5..31 are digest bytes.
    size_t h;
    std::memcpy(&h, id.as_bytes().data() + 5, sizeof h);
    return h;
  }
};

// Prints the display form.
template <>
struct fmt::formatter<quil_base::objects::ChunkId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_base::objects::ChunkId& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
