#pragma once
// Byte classes of HTTP/1 heads, looked up rather than computed: the head parser and
// the header map look at every byte of a name or value.
#include <array>
#include <cstdint>
#include <string_view>

namespace quil_async_h1 {

namespace char_classes {
enum : uint8_t {
  kToken = 1,       // a token character (header names, methods)
  kTarget = 2,      // a byte of a request target: visible ASCII or above 0x7F
  kValue = 4,       // a byte of a header value as the parser takes it: tab, space and up, not DEL
  kAsciiValue = 8,  // a byte of a header value the header map stores: tab, space to '~'
};

constexpr std::array<uint8_t, 256> make() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    for (char x : std::string_view("!#$%&'*+-.^_`|~")) token = token || c == x;
    uint8_t v = 0;
    if (token) v |= kToken;
    if ((c >= 0x21 && c <= 0x7E) || c >= 0x80) v |= kTarget;
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) v |= kValue;
    if (c == '\t' || (c >= 0x20 && c <= 0x7E)) v |= kAsciiValue;
    t[size_t(c)] = v;
  }
  return t;
}
inline constexpr std::array<uint8_t, 256> kTable = make();
}  // namespace char_classes

inline bool is_token_char(uint8_t c) { return char_classes::kTable[c] & char_classes::kToken; }
inline bool is_target_char(uint8_t c) { return char_classes::kTable[c] & char_classes::kTarget; }
inline bool is_value_char(uint8_t c) { return char_classes::kTable[c] & char_classes::kValue; }
inline bool is_ascii_value_char(uint8_t c) { return char_classes::kTable[c] & char_classes::kAsciiValue; }

}  // namespace quil_async_h1
