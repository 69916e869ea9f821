/*
 * Checks that text is well-formed UTF-8 and moves it to and from its length-prefixed wire form.
 * Encoding writes the bytes as given, without the UTF-8 check; decoding checks the payload before
 * building a string, so text that encodes may still be refused on the way back. Both return the
 * region after the bytes they used, so calls can be chained.
 */
#include "quil_base/codec/collections.h"

#include "quil_base/log/log.h"

namespace quil_base::codec {
namespace {

constexpr std::string_view kLogTarget = "quil_base::codec::raw::raw_types";

}  // namespace

namespace codec_collections {
namespace {

Error string_short(size_t need, size_t have) {
  return Error(ErrorCode::OutOfLimit, fmt::format("not enough buffer for String: bytes={}, buf={}", need, have));
}
}  // namespace
}  // namespace codec_collections

bool is_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Skip runs of ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    // Fewer than eight bytes left: the last eight of the text, which hold them, all
    // ASCII end it (a byte they share with a checked sequence has its high bit set).
    if (n - i < 8 && n >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + n - 8, 8);
      if (!(w & 0x8080808080808080ull)) break;
    }
    const uint8_t c = s[i];
    if (c < 0x80) { ++i; continue; }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong two-byte forms, so they end in the refusal below, as do
    // stray continuation bytes 80 to BF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // E0 80 80 would spell U+0000 in three bytes, and ED A0 80 would be the surrogate U+D800.
      if (c == 0xE0) lo = 0xA0;       // overlong
      else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;       // overlong
      else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end, which also keeps the reads below in bounds.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

Result<Region> RawCodec<std::string>::encode_view(std::string_view v, Region buf, const Purpose&) {
  const size_t len = v.size();
  if (buf.size() < len + 2) {
    Error e = codec_collections::string_short(len + 2, buf.size());
    QLOG_ERROR("{}", e.msg());
    return std::unexpected(std::move(e));
  }
  // Without this check the u16 prefix would wrap: a length of 65536 would be written as 0.
  if (len > kStringMaxLen) {
    std::string msg = fmt::format("String extend length max limit: bytes={}, limit={}", len, kStringMaxLen);
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  detail::store_be<uint16_t>(buf.data(), uint16_t(len));
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (len) std::memcpy(buf.data() + 2, v.data(), len);
  return buf.subspan(len + 2);
}

Result<Decoded<std::string>> RawCodec<std::string>::decode(Input buf) {
  if (buf.size() < 2) {
    Error e = codec_collections::string_short(2, buf.size());
    QLOG_ERROR("{}", e.msg());
    return std::unexpected(std::move(e));
  }
  const size_t len = detail::load_be<uint16_t>(buf.data());
  Input rest = buf.subspan(2);
  if (rest.size() < len) {
    // Both figures include the two prefix bytes: a prefix of 5 followed by 3 bytes reports
    // bytes=7, buf=5.
    Error e = codec_collections::string_short(len + 2, buf.size());
    QLOG_ERROR("{}", e.msg());
    return std::unexpected(std::move(e));
  }
  Input bytes = rest.first(len);
  if (!is_utf8(bytes)) return err(ErrorCode::CryptoError, "ParseUtf8Error");
  return Decoded<std::string>{std::string(reinterpret_cast<const char*>(bytes.data()), len), rest.subspan(len)};
}

}  // namespace quil_base::codec
