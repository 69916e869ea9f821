#pragma once
// `UniqueId`: the 16 bytes that make a device descriptor unique.
#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include "quil_base/codec/raw.h"

namespace quil_base::objects {

class UniqueId {
 public:
  static constexpr size_t kSize = 16;
  using Bytes = std::array<uint8_t, kSize>;

  constexpr UniqueId() = default;
  explicit constexpr UniqueId(const Bytes& b) : bytes_(b) {}
  // The first min(len, 16) bytes, zero-filled to 16.
  static UniqueId from_bytes_padded(std::span<const uint8_t> bytes);

  const Bytes& as_bytes() const { return bytes_; }
  std::span<const uint8_t, kSize> as_slice() const { return bytes_; }

  // The base58 text of the 16 bytes.
  std::string to_string() const;
  // "UniqueId: " and the base58 text.
  std::string debug_string() const { return "UniqueId: " + to_string(); }

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return kSize; }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<UniqueId>> raw_decode(codec::Input buf);

  friend bool operator==(const UniqueId&, const UniqueId&) = default;
  friend auto operator<=>(const UniqueId&, const UniqueId&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace quil_base::objects

template <>
struct quil_base::codec::RawFixedSize<quil_base::objects::UniqueId> {
  static constexpr std::optional<size_t> value = 16;
};

// Prints the display form.
template <>
struct fmt::formatter<quil_base::objects::UniqueId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_base::objects::UniqueId& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
