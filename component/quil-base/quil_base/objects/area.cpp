/*
 * Checks, prints and packs an Area into five bytes, where country's ninth bit shares a byte with
 * the top seven bits of city. try_new and raw_encode both rely on fits_raw_form, since a larger
 * code would lose bits in that shared byte.
 */
#include "quil_base/objects/area.h"

#include <fmt/format.h>

#include "quil_base/log/log.h"

namespace quil_base::objects {
namespace {
constexpr std::string_view kLogTarget = "quil_base::objects::area";
}

Result<Area> Area::try_new(uint16_t country, uint8_t carrier, uint16_t city, uint8_t inner) {
  Area a{country, carrier, city, inner};
  if (!a.fits_raw_form())
    return err(ErrorCode::InvalidParam,
               fmt::format("invalid area: country={} (max {}), city={} (max {})", country,
                           kMaxCountry, city, kMaxCity));
  return a;
}

std::string Area::to_string() const { return fmt::format("{}:{}:{}:{}", country, carrier, city, inner); }

std::string Area::debug_string() const {
  return fmt::format("Area {{ country: {}, carrier: {}, city: {}, inner: {} }}", country, carrier,
                     city, inner);
}

Result<codec::Region> Area::raw_encode(codec::Region buf, const codec::Purpose&) const {
  if (buf.size() < kRawSize) {
    std::string msg = fmt::format("not enough buffer for encode Area, except={}, got={}", kRawSize, buf.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  // Checked again because the fields are public and can be set without try_new; both checks come
  // before the first write, so a refused encode leaves the buffer untouched.
  if (!fits_raw_form()) {
    std::string msg = fmt::format("area codes out of range for encode Area: {}", to_string());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::InvalidParam, std::move(msg));
  }
  buf[0] = uint8_t(country & 0xFF);
  buf[1] = carrier;
  // Country 300 (0x12C) and city 1000 (0x3E8) give 0x2C in byte 0, 0x83 here and 0xE8 in byte 3.
  buf[2] = uint8_t(((country >> 8) & 1) << 7 | ((city >> 8) & 0x7F));
  buf[3] = uint8_t(city & 0xFF);
  buf[4] = inner;
  return buf.subspan(kRawSize);
}

Result<codec::Decoded<Area>> Area::raw_decode(codec::Input buf) {
  if (buf.size() < kRawSize) {
    std::string msg = fmt::format("not enough buffer for decode Area, except={}, got={}", kRawSize, buf.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  Area a;
  // Nine bits for country and fifteen for city cannot exceed 511 and 32767, so no range check is
  // needed.
  a.country = uint16_t(buf[0] | ((buf[2] & 0x80) ? 0x100 : 0));
  a.carrier = buf[1];
  a.city = uint16_t((buf[2] & 0x7F) << 8 | buf[3]);
  a.inner = buf[4];
  return codec::Decoded<Area>{a, buf.subspan(kRawSize)};
}

}  // namespace quil_base::objects
