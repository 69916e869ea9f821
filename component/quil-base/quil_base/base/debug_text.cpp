/*
 * Builds readable debug texts for strings, bytes, lists, tuples, durations, system times and
 * structs, plus the messages for integer parse errors. Lists, tuples and struct fields are joined
 * exactly as given, so a caller who wants a string quoted and escaped passes it through debug_str
 * first. DebugStruct carries its text from call to call, and finish() has to come last because it
 * moves that text out.
 */
#include "quil_base/base/debug_text.h"

#include <fmt/format.h>

namespace quil_base::base {

std::string debug_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Unsigned, so that bytes from 0x80 up do not compare as below 0x20 where char is signed; they
  // pass through unchanged and UTF-8 text stays whole.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(char(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string thread_id(uint64_t n) { return fmt::format("ThreadId({})", n); }

std::string debug_bytes(const uint8_t* data, size_t len) {
  std::string out = "[";
  for (size_t i = 0; i < len; ++i) {
    if (i) out += ", ";
    out += std::to_string(data[i]);
  }
  out += "]";
  return out;
}

std::string_view parse_int_message(ParseIntErrorKind k) {
  switch (k) {
    case ParseIntErrorKind::Empty: return "cannot parse integer from empty string";
    case ParseIntErrorKind::InvalidDigit: return "invalid digit found in string";
    case ParseIntErrorKind::PosOverflow: return "number too large to fit in target type";
    case ParseIntErrorKind::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  out += "]";
  return out;
}

std::string debug_tuple(std::string_view name, std::span<const std::string> fields) {
  std::string out(name);
  out += "(";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i];
  }
  out += ")";
  return out;
}

namespace base_debug_text {
namespace {
// integer part, then the fraction (of `unit_digits` digits) without trailing zeros
std::string decimal_with_unit(uint64_t whole, uint64_t frac, int unit_digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    // The padding keeps each digit's place: 1050 ns arrives as whole 1 and frac 50, becomes "050",
    // then "05", and prints 1.05 with its unit; unpadded it would read 1.5.
    std::string f = fmt::format("{:0{}}", frac, unit_digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += unit;
  return out;
}
}  // namespace
}  // namespace base_debug_text

std::string debug_duration(std::chrono::nanoseconds d) {
  // A negative duration prints as 0ns.
  const uint64_t ns = d.count() < 0 ? 0 : uint64_t(d.count());
  // Picks the largest unit with a whole part of at least 1; the digit count must match the
  // divisor's zeros. 1500000 ns gives 1.5ms.
  if (ns >= 1000000000ull) return base_debug_text::decimal_with_unit(ns / 1000000000ull, ns % 1000000000ull, 9, "s");
  if (ns >= 1000000ull) return base_debug_text::decimal_with_unit(ns / 1000000ull, ns % 1000000ull, 6, "ms");
  if (ns >= 1000ull) return base_debug_text::decimal_with_unit(ns / 1000ull, ns % 1000ull, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

std::string debug_system_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  // Division truncates toward zero, so a time before the epoch can leave a negative remainder.
  // Borrowing one second keeps tv_nsec within 0 to 999999999: -1 ns becomes tv_sec -1, tv_nsec
  // 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  return fmt::format("SystemTime {{ tv_sec: {}, tv_nsec: {} }}", sec, nsec);
}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view value) {
  // The opening brace waits for the first field and finish() closes it on the same flag, so a
  // struct without fields gets no braces.
  out_ += any_ ? ", " : " { ";
  out_ += name;
  out_ += ": ";
  out_ += value;
  any_ = true;
  return *this;
}

std::string DebugStruct::finish() {
  if (any_) out_ += " }";
  return std::move(out_);
}

}  // namespace quil_base::base
