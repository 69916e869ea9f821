#pragma once
// `Area`: where an object belongs, as four numeric codes. Descriptors carry an
// optional area, and an object id packs it into its first five bytes.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "quil_base/codec/raw.h"

namespace quil_base::objects {

struct Area {
  // The widest values the 5-byte raw form holds; larger codes are refused when encoding.
  static constexpr uint16_t kMaxCountry = 511;
  static constexpr uint16_t kMaxCity = 32767;
  static constexpr size_t kRawSize = 5;

  uint16_t country = 0;
  uint8_t carrier = 0;
  uint16_t city = 0;
  uint8_t inner = 0;

  // Refuses a country above 511 or a city above 32767 (InvalidParam).
  static Result<Area> try_new(uint16_t country, uint8_t carrier, uint16_t city, uint8_t inner);
  // True when every code fits the raw form.
  constexpr bool fits_raw_form() const { return country <= kMaxCountry && city <= kMaxCity; }

  // "country:carrier:city:inner" in decimal.
  std::string to_string() const;
  // "Area { country: 1, carrier: 2, city: 3, inner: 4 }"
  std::string debug_string() const;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return kRawSize; }
  // Fails with OutOfLimit on a buffer shorter than 5, InvalidParam when a code does
  // not fit the raw form (it would not decode back to the same area).
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<Area>> raw_decode(codec::Input buf);

  friend constexpr bool operator==(const Area&, const Area&) = default;
  friend constexpr auto operator<=>(const Area&, const Area&) = default;
};

// The area query of descriptor types that have no area field: always absent.
inline const std::optional<Area>& empty_area() {
  static const std::optional<Area> none;
  return none;
}

}  // namespace quil_base::objects

template <>
struct quil_base::codec::RawFixedSize<quil_base::objects::Area> {
  static constexpr std::optional<size_t> value = 5;
};

// Prints the display form.
template <>
struct fmt::formatter<quil_base::objects::Area> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quil_base::objects::Area& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
