#pragma once
// Debug texts that the system writes in the conventions of its original tooling:
// quoted string literals, Some(..)/None, Ok(..)/Err(..), ThreadId(n), and the
// integer-parse failure messages. Every such text is built here and nowhere else.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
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

// ---- value forms of records' debug texts ----

// "Some(x)" or "None" for an already formatted value.
inline std::string debug_optional(const std::optional<std::string>& inner) {
  return inner ? some(*inner) : std::string(kNone);
}
// "[a, b, c]", "[]" when empty.
std::string debug_list(std::span<const std::string> items);
// A tuple-like record: "Name(a, b)"; also a newtype's form, such as "TempSeq(7)".
std::string debug_tuple(std::string_view name, std::span<const std::string> fields);
inline std::string debug_newtype(std::string_view name, uint64_t value) {
  return std::string(name) + "(" + std::to_string(value) + ")";
}
// A byte field shown by its length only, never its bytes: "TailedOwnedData(len=5)".
inline std::string debug_byte_count(std::string_view name, size_t len) {
  return std::string(name) + "(len=" + std::to_string(len) + ")";
}
// A duration in its short form: the largest of s, ms, µs, ns that keeps a non-zero
// integer part, with the decimals it needs and no trailing zeros ("1.5s", "250ms",
// "1.000001s", "0ns").
std::string debug_duration(std::chrono::nanoseconds d);
// A wall-clock time as this platform's system time prints itself:
// "SystemTime { tv_sec: 1700000000, tv_nsec: 5000 }".
std::string debug_system_time(std::chrono::system_clock::time_point t);

// A record with named fields: "Name { a: 1, b: x }"; with no fields, "Name".
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  DebugStruct& field(std::string_view name, std::string_view value);
  DebugStruct& field(std::string_view name, uint64_t value) { return field(name, std::to_string(value)); }
  std::string finish();

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace quil_base::base
