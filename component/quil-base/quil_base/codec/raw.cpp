/*
 * Implements the variable-size integer that prefixes counts. The top two bits of the first byte
 * select the width: 00 for one byte, 01 for two, 11 for four and 10 for eight, with the value
 * big-endian in the remaining bits. Measure and encode must agree on the width, since callers size
 * buffers from the first.
 */
#include "quil_base/codec/raw.h"

#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"

namespace quil_base::codec {
namespace {
constexpr std::string_view kLogTarget = "quil_base::codec::raw::raw_types";
}

Result<size_t> VarSize::measure(uint64_t v) {
  if (v <= kMax) return size_of(v);
  std::string msg = fmt::format("not enough buffer for size larger then {}, value={}", kMax, v);
  QLOG_ERROR("{}", msg);
  return err(ErrorCode::NotSupport, std::move(msg));
}

Result<Region> VarSize::encode(uint64_t v, Region buf) {
  if (v < 64) {
    if (buf.size() < 1) return std::unexpected(not_enough_buffer("u8"));
    buf[0] = uint8_t(v);
    return buf.subspan(1);
  }
  if (v <= 16383) {
    if (buf.size() < 2) return std::unexpected(not_enough_buffer("u16"));
    // The value fits 14 bits, leaving the top two free for the marker: 300 (0x012C) is stored as
    // 41 2C.
    detail::store_be<uint16_t>(buf.data(), uint16_t(v | 0x4000));
    return buf.subspan(2);
  }
  if (v <= 1073741823ull) {
    if (buf.size() < 4) return std::unexpected(not_enough_buffer("u32"));
    detail::store_be<uint32_t>(buf.data(), uint32_t(v | 0xC0000000u));
    return buf.subspan(4);
  }
  if (v <= kMax) {
    if (buf.size() < 8) return std::unexpected(not_enough_buffer("u64"));
    detail::store_be<uint64_t>(buf.data(), v | 0x8000000000000000ull);
    return buf.subspan(8);
  }
  return err(ErrorCode::NotSupport, "not enough buffer for size large then u64");
}

Result<Decoded<uint64_t>> VarSize::decode(Input buf) {
  if (buf.empty()) return std::unexpected(not_enough_buffer("u8"));
  // The width comes from the marker alone, so a longer form of a small value is accepted: 40 05
  // decodes to 5.
  switch (buf[0] >> 6) {
    case 0b00: return Decoded<uint64_t>{buf[0], buf.subspan(1)};
    case 0b01:
      if (buf.size() < 2) return std::unexpected(not_enough_buffer("u16"));
      return Decoded<uint64_t>{detail::load_be<uint16_t>(buf.data()) & 0x3FFFu, buf.subspan(2)};
    case 0b11:
      if (buf.size() < 4) return std::unexpected(not_enough_buffer("u32"));
      return Decoded<uint64_t>{detail::load_be<uint32_t>(buf.data()) & 0x3FFFFFFFu, buf.subspan(4)};
    default:
      if (buf.size() < 8) return std::unexpected(not_enough_buffer("u64"));
      return Decoded<uint64_t>{detail::load_be<uint64_t>(buf.data()) & kMax, buf.subspan(8)};
  }
}

// Returns a plain size, not a Result, so a count beyond the limit panics here instead of being
// reported.
size_t var_size_of_count(uint64_t n) {
  if (n > VarSize::kMax) quil_base::panic("collection count cannot be measured");
  return VarSize::size_of(n);
}

}  // namespace quil_base::codec
