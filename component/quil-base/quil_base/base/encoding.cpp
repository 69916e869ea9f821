#include "quil_base/base/encoding.h"

#include <array>

#include <fmt/format.h>

namespace quil_base::base {
namespace base_encoding {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Value of each byte as a digit of `alphabet`, 0xFF for a non-digit.
template <size_t N>
constexpr std::array<uint8_t, 256> digit_table(std::string_view alphabet, bool fold_case) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (size_t i = 0; i < N; ++i) {
    const auto c = uint8_t(alphabet[i]);
    t[c] = uint8_t(i);
    if (fold_case && c >= 'a' && c <= 'z') t[c - 'a' + 'A'] = uint8_t(i);
  }
  return t;
}

constexpr auto kHexTable = digit_table<16>("0123456789abcdef", true);
constexpr auto kBase58Table = digit_table<58>(kBase58Alphabet, false);
constexpr auto kBase36Table = digit_table<36>(kBase36Alphabet, true);

// Writes the bytes as a big-endian number in `base` digits, with one alphabet[0]
// per leading zero byte.
std::string encode_radix(std::span<const uint8_t> in, std::string_view alphabet, uint32_t base) {
  size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  // Digits little-endian. Each input byte multiplies the number by 256 and adds it.
  std::vector<uint8_t> digits;
  digits.reserve((in.size() - zeros) * 138 / 100 + 1);
  for (size_t i = zeros; i < in.size(); ++i) {
    uint32_t carry = in[i];
    for (auto& d : digits) {
      carry += uint32_t(d) << 8;
      d = uint8_t(carry % base);
      carry /= base;
    }
    while (carry) {
      digits.push_back(uint8_t(carry % base));
      carry /= base;
    }
  }
  std::string out(zeros, alphabet[0]);
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

// The inverse; all characters must already be known digits. Returns false as soon as
// the value needs more than max_len bytes, so the work stays bounded by max_len.
bool decode_radix(std::string_view text, const std::array<uint8_t, 256>& table, uint32_t base,
                  size_t max_len, std::vector<uint8_t>& out) {
  size_t zeros = 0;
  while (zeros < text.size() && table[uint8_t(text[zeros])] == 0) ++zeros;
  if (zeros > max_len) return false;
  std::vector<uint8_t> bytes;  // little-endian
  for (size_t i = zeros; i < text.size(); ++i) {
    uint32_t carry = table[uint8_t(text[i])];
    for (auto& b : bytes) {
      carry += uint32_t(b) * base;
      b = uint8_t(carry);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(uint8_t(carry));
      carry >>= 8;
    }
    if (bytes.size() > max_len - zeros) return false;
  }
  out.assign(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return true;
}

std::string char_text(char c) {
  const auto u = uint8_t(c);
  if (u >= 0x20 && u < 0x7F) {
    if (c == '\'' || c == '\\') return fmt::format("'\\{}'", c);
    return fmt::format("'{}'", c);
  }
  return fmt::format("'\\x{:02x}'", u);
}

// The character whose code is the byte (0 to 255) as a quoted character literal: 'g',
// '\'', '\\', '\n', '\u{7f}'; control, format and non-blank space characters escaped,
// the others written out in UTF-8 (U+00FF for 0xff).
std::string debug_char_of_byte(uint8_t b) {
  switch (b) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: break;
  }
  // C0 and C1 controls, DEL, the no-break space and the soft hyphen are not printable.
  if (b < 0x20 || (b >= 0x7f && b <= 0xa0) || b == 0xad) return fmt::format("'\\u{{{:x}}}'", b);
  if (b < 0x80) return std::string{'\'', char(b), '\''};
  return std::string{'\'', char(0xc0 | (b >> 6)), char(0x80 | (b & 0x3f)), '\''};
}

}  // namespace
}  // namespace base_encoding

std::string HexError::to_string() const {
  switch (kind) {
    case HexErrorKind::InvalidCharacter:
      return fmt::format("Invalid character {} at position {}", base_encoding::debug_char_of_byte(uint8_t(ch)), index);
    case HexErrorKind::OddLength: return "Odd number of digits";
    case HexErrorKind::InvalidLength: return "Invalid string length";
  }
  return {};
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (uint8_t b : bytes) {
    *p++ = base_encoding::kHexDigits[b >> 4];
    *p++ = base_encoding::kHexDigits[b & 0xF];
  }
  return out;
}

std::expected<void, HexError> hex_decode_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() % 2 != 0) return std::unexpected(HexError{HexErrorKind::OddLength});
  if (text.size() / 2 != out.size()) return std::unexpected(HexError{HexErrorKind::InvalidLength});
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t hi = base_encoding::kHexTable[uint8_t(text[2 * i])];
    const uint8_t lo = base_encoding::kHexTable[uint8_t(text[2 * i + 1])];
    if ((hi | lo) & 0xF0) {
      const size_t at = hi & 0xF0 ? 2 * i : 2 * i + 1;
      return std::unexpected(HexError{HexErrorKind::InvalidCharacter, text[at], at});
    }
    out[i] = uint8_t(hi << 4 | lo);
  }
  return {};
}

std::expected<std::vector<uint8_t>, HexError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(HexError{HexErrorKind::OddLength});
  std::vector<uint8_t> out(text.size() / 2);
  auto r = hex_decode_into(text, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::string Base58Error::to_string() const {
  switch (kind) {
    case Base58ErrorKind::InvalidCharacter:
      return fmt::format("invalid base58 character {} at byte {}", base_encoding::char_text(ch), index);
    case Base58ErrorKind::TooLong: return fmt::format("decoded value would exceed {} bytes", max_len);
  }
  return {};
}

std::string base58_encode(std::span<const uint8_t> bytes) { return base_encoding::encode_radix(bytes, kBase58Alphabet, 58); }

std::expected<std::vector<uint8_t>, Base58Error> base58_decode(std::string_view text, size_t max_len) {
  for (size_t i = 0; i < text.size(); ++i)
    if (base_encoding::kBase58Table[uint8_t(text[i])] == 0xFF)
      return std::unexpected(Base58Error{Base58ErrorKind::InvalidCharacter, text[i], i});
  std::vector<uint8_t> out;
  if (!base_encoding::decode_radix(text, base_encoding::kBase58Table, 58, max_len, out))
    return std::unexpected(Base58Error{Base58ErrorKind::TooLong, 0, 0, max_len});
  return out;
}

std::string base36_encode(std::span<const uint8_t> bytes) { return base_encoding::encode_radix(bytes, kBase36Alphabet, 36); }

std::expected<std::vector<uint8_t>, std::string_view> base36_decode(std::string_view text) {
  for (char c : text)
    if (base_encoding::kBase36Table[uint8_t(c)] == 0xFF) return std::unexpected(kBase36DecodeError);
  std::vector<uint8_t> out;
  base_encoding::decode_radix(text, base_encoding::kBase36Table, 36, SIZE_MAX, out);
  return out;
}

}  // namespace quil_base::base
