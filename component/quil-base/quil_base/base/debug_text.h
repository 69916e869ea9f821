#pragma once
// Debug texts that the system writes in the conventions of its original tooling:
// quoted string literals, Some(..)/None, Ok(..)/Err(..), ThreadId(n), and the
// integer-parse failure messages. Every such text is built here and nowhere else.
#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace quil_base::base {

// A string as a quoted literal: double quotes around it, with quotes, backslashes
// and control characters escaped ("\n", "\t", "\r", "\0", "\u{1b}").
std::string debug_str(std::string_view s);

inline constexpr std::string_view kNone = "None";
inline std::string some(std::string_view inner) { return "Some(" + std::string(inner) + ")"; }
inline std::string ok(std::string_view inner) { return "Ok(" + std::string(inner) + ")"; }
inline std::string err(std::string_view inner) { return "Err(" + std::string(inner) + ")"; }
std::string thread_id(uint64_t n);
// A byte sequence as a list literal: [1, 2, 255].
std::string debug_bytes(const uint8_t* data, size_t len);

// Why an integer text did not parse; the messages are the fixed ones below.
enum class ParseIntErrorKind : uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
std::string_view parse_int_message(ParseIntErrorKind k);
// The message of a failed narrowing conversion between integer types.
inline constexpr std::string_view kTryFromIntError = "out of range integral type conversion attempted";

// Parses a decimal integer: optional leading '+' (and '-' for signed types), digits only,
// no spaces. Mirrors the strict parse the system's messages come from.
template <class T>
std::expected<T, ParseIntErrorKind> parse_int(std::string_view s) {
  static_assert(std::is_integral_v<T>);
  if (s.empty()) return std::unexpected(ParseIntErrorKind::Empty);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    if (neg && !std::is_signed_v<T>) {
      // an unsigned type sees '-' as a digit it cannot read
      if (s.size() == 1) return std::unexpected(ParseIntErrorKind::InvalidDigit);
      return std::unexpected(ParseIntErrorKind::InvalidDigit);
    }
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(ParseIntErrorKind::InvalidDigit);
  }
  for (char c : s)
    if (c < '0' || c > '9') return std::unexpected(ParseIntErrorKind::InvalidDigit);
  using U = std::make_unsigned_t<T>;
  U acc = 0;
  const U limit = neg ? U(U(std::numeric_limits<T>::max()) + 1) : U(std::numeric_limits<T>::max());
  for (char c : s) {
    U d = U(c - '0');
    if (acc > (limit - d) / 10) return std::unexpected(neg ? ParseIntErrorKind::NegOverflow : ParseIntErrorKind::PosOverflow);
    acc = U(acc * 10 + d);
  }
  if (neg) return T(U(0) - acc);
  return T(acc);
}

}  // namespace quil_base::base
