#include "quil_base/base/text_nesting.h"

#include <fmt/format.h>

#include <vector>

namespace quil_base::base {

namespace text_nesting {

// Skips a string that starts at text[i] (its opening quote `q`); returns the index after
// its closing quote, or text.size() when it does not end. `multi` strings end at three
// quotes and may hold line ends; single-line ones also end at a line end. Basic strings
// (") have backslash escapes, TOML literal strings (') none.
size_t skip_string(std::string_view text, size_t i, bool multi) {
  const char q = text[i];
  const bool escapes = q == '"';
  const std::string close(multi ? 3 : 1, q);
  i += close.size();
  while (i < text.size()) {
    char c = text[i];
    if (escapes && c == '\\') {
      i += 2;
      continue;
    }
    if (text.compare(i, close.size(), close) == 0) {
      i += close.size();
      // Up to two more quotes belong to a multi-line string ("""a"""").
      while (multi && i < text.size() && text[i] == q) ++i;
      return i;
    }
    if (!multi && c == '\n') return i;
    ++i;
  }
  return text.size();
}

// Skips a TOML string of either kind at text[i].
size_t skip_toml_string(std::string_view text, size_t i) {
  return skip_string(text, i, text.compare(i, 3, std::string(3, text[i])) == 0);
}

size_t skip_line(std::string_view text, size_t i) {
  while (i < text.size() && text[i] != '\n') ++i;
  return i;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Counts the segments of a dotted key (or a table header's name) starting at text[i];
// stops at `end_char` ('=' for a key, ']' for a header), a line end or the end of the
// text. Returns the segment count and sets `i` to the stopping character.
size_t key_segments(std::string_view text, size_t& i, char end_char, size_t limit) {
  size_t segments = 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == end_char || c == '\n') break;
    if (c == '"' || c == '\'') {
      i = skip_toml_string(text, i);
      continue;
    }
    if (c == '.') {
      if (++segments > limit) return segments;
    }
    ++i;
  }
  return segments;
}

struct Frame {
  bool table = false;  // an inline table; else an array
  size_t depth = 0;    // the depth of the container itself
};

}  // namespace text_nesting

size_t json_nesting(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      i = text_nesting::skip_string(text, i, false);
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++i;
  }
  return deepest;
}

size_t toml_nesting(std::string_view text, size_t limit) {
  using namespace text_nesting;
  std::vector<Frame> frames;
  size_t table_depth = 0;  // of the last [header] or [[header]]
  // array_at[k]: a [[header]] of k segments has been seen, so the k-th segment of a
  // later header may name an array of tables (an array and its last table).
  std::vector<bool> array_at(limit + 2, false);
  size_t deepest = 0;
  size_t next_value_depth = 0;  // where a container opened in value position sits
  bool in_value = false;        // else a key is expected
  auto note = [&](size_t d) {
    if (d > deepest) deepest = d;
    return deepest > limit;
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (blank(c)) {
      ++i;
      continue;
    }
    if (c == '\n') {
      // A line end ends a top-level value; inside an array it is white space.
      if (frames.empty()) in_value = false;
      ++i;
      continue;
    }
    if (c == '#') {
      i = skip_line(text, i);
      continue;
    }
    if (!in_value) {
      if (frames.empty() && c == '[') {
        // A table header: [a.b] or [[a.b]]. Each segment is a table, or an array of
        // tables and its last table: one level more for each segment count that a
        // [[header]] has had so far, this one included.
        const bool array = i + 1 < text.size() && text[i + 1] == '[';
        i += array ? 2 : 1;
        const size_t segments = key_segments(text, i, ']', limit);
        if (note(segments)) return deepest;
        if (array) array_at[segments] = true;
        table_depth = segments;
        for (size_t k = 1; k <= segments; ++k) table_depth += array_at[k] ? 1 : 0;
        if (note(table_depth)) return deepest;
        i = skip_line(text, i);
        continue;
      }
      if (!frames.empty() && frames.back().table && c == '}') {
        frames.pop_back();  // an empty inline table, or one ended after a comma
        in_value = true;
        if (!frames.empty() && !frames.back().table) next_value_depth = frames.back().depth + 1;
        ++i;
        continue;
      }
      if (c == ',') {
        ++i;
        continue;
      }
      // A key, up to its '='.
      const size_t base = frames.empty() ? table_depth : frames.back().depth;
      const size_t segments = key_segments(text, i, '=', limit);
      next_value_depth = base + segments;
      if (note(next_value_depth)) return deepest;
      if (i < text.size() && text[i] == '=') {
        in_value = true;
        ++i;
      }
      continue;
    }
    // A value.
    if (c == '"' || c == '\'') {
      i = skip_toml_string(text, i);
      continue;
    }
    if (c == '[' || c == '{') {
      frames.push_back(Frame{c == '{', next_value_depth});
      // The elements of an array sit one level deeper; an inline table's values by
      // their keys.
      if (note(next_value_depth + 1)) return deepest;
      if (c == '[') {
        next_value_depth = next_value_depth + 1;
      } else {
        in_value = false;
      }
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      if (!frames.empty()) frames.pop_back();
      if (!frames.empty() && !frames.back().table) next_value_depth = frames.back().depth + 1;
      ++i;
      continue;
    }
    if (c == ',') {
      // Inside an inline table a key follows; inside an array another value.
      if (!frames.empty() && frames.back().table) in_value = false;
      if (!frames.empty() && !frames.back().table) next_value_depth = frames.back().depth + 1;
      ++i;
      continue;
    }
    ++i;
  }
  return deepest;
}

quil_base::Result<void> check_json_nesting(std::string_view text, std::string_view what, size_t limit) {
  if (json_nesting(text, limit) <= limit) return {};
  return quil_base::err(quil_base::ErrorCode::InvalidFormat,
                        fmt::format("{} nests deeper than {} levels, refused", what, limit));
}

quil_base::Result<void> check_toml_nesting(std::string_view text, std::string_view what, size_t limit) {
  if (toml_nesting(text, limit) <= limit) return {};
  return quil_base::err(quil_base::ErrorCode::InvalidFormat,
                        fmt::format("{} nests deeper than {} levels, refused", what, limit));
}

std::string text_excerpt(std::string_view text, size_t max) {
  size_t n = std::min(max, text.size());
  // Not in the middle of a UTF-8 sequence: back up over continuation bytes.
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::string out(text.substr(0, n));
  if (n < text.size()) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

}  // namespace quil_base::base
