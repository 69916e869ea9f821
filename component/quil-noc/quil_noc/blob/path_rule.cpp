/*
 * Turns an id's base36 text into its folders and file name, for the current scheme and the old
 * one. The current scheme alters folder names that would be reserved words, while the old scheme
 * takes the characters as they are.
 */
#include "quil_noc/blob/path_rule.h"

namespace quil_noc::blob {

bool is_reserved_word(std::string_view s) { return s == "con" || s == "aux" || s == "nul" || s == "prn"; }

IdPathParts id_path_parts(std::string_view t) {
  IdPathParts p;
  const size_t n = t.size();
  std::string_view a = t.substr(n - 3);
  p.first = std::string(a);
  if (is_reserved_word(a)) p.first += "_";
  std::string_view b = t.substr(n - 6, 3);
  if (is_reserved_word(b)) {
    // Reaching one character further breaks up the reserved word: for a text ending in "5aux9bc",
    // first is "9bc", the next three are "aux", so second becomes "5aux".
    p.second = std::string(t.substr(n - 7, 4));
    p.taken = 7;
  } else {
    p.second = std::string(b);
    p.taken = 6;
  }
  return p;
}

std::filesystem::path object_relative_path(std::string_view text) {
  auto p = id_path_parts(text);
  return std::filesystem::path(p.first) / p.second / std::string(text);
}

// Exchanges both letters in one pass, so applying it twice gives the text back.
std::string old_base36_text(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == 'p') c = 'q';
    else if (c == 'q') c = 'p';
  }
  return s;
}

std::filesystem::path old_folders(std::string_view old_text) {
  const size_t n = old_text.size();
  return std::filesystem::path(std::string(old_text.substr(n - 3))) / std::string(old_text.substr(n - 6, 3));
}

bool is_plain_component(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  // The explicit length 4 keeps the NUL in the searched set; a plain literal would end before it.
  return s.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace quil_noc::blob
