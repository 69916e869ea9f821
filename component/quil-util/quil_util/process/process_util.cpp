#include "quil_util/process/process_util.h"

#include <cstdint>

namespace quil_util::process {
namespace process_process_util {
namespace {

// Decodes the UTF-8 character at `pos`; a byte that starts no valid sequence counts as
// one character of its own.
char32_t decode_at(std::string_view s, size_t pos, size_t& len) {
  auto b = [&](size_t i) { return uint8_t(s[i]); };
  uint8_t c = b(pos);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || pos + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < n; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(pos + i) & 0x3F);
  }
  len = n;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading.
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 0;
    char32_t c = decode_at(s, start, len);
    if (!is_white_space(c)) break;
    start += len;
  }
  s.remove_prefix(start);
  // Trailing: find the end of the last character that is not white space.
  size_t end = 0;
  for (size_t pos = 0; pos < s.size();) {
    size_t len = 0;
    char32_t c = decode_at(s, pos, len);
    pos += len;
    if (!is_white_space(c)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim_char(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return s;
}

}  // namespace
}  // namespace process_process_util

bool is_running_other_exit_code(int code) { return code == 2 || code == 255 || code == -1; }

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> words;
  size_t start = 0;
  char quote = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t len = 0;
    char32_t c = process_process_util::decode_at(text, pos, len);
    size_t next = pos + len;
    if (quote == 0) {
      if (process_process_util::is_white_space(c)) {
        std::string_view w = process_process_util::trim_white_space(text.substr(start, next - start));
        if (!w.empty()) words.emplace_back(w);
        start = next;
      } else if (c == '"' || c == '\'') {
        quote = char(c);
      }
    } else if (c == char32_t(quote)) {
      std::string_view w = process_process_util::trim_char(text.substr(start, next - start), quote);
      if (!w.empty()) words.emplace_back(w);
      start = next;
      quote = 0;
    }
    pos = next;
  }
  std::string_view rest = process_process_util::trim_white_space(text.substr(start));
  if (!rest.empty()) words.emplace_back(rest);
  return words;
}

void detach_command(quil_platform::process::Command& cmd) { cmd.new_session = true; }

}  // namespace quil_util::process
