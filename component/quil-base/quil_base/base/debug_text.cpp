#include "quil_base/base/debug_text.h"

#include <fmt/format.h>

namespace quil_base::base {

std::string debug_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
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

}  // namespace quil_base::base
