#pragma once
// TOML and JSON texts nested far past any reader's limit, in each form a parser or the
// tree it builds recurses through: the fixtures of the tests that feed such a text to
// every reader of outside text and expect a clear refusal, never a crash.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

namespace quil_testing {

struct DeepText {
  std::string form;  // what nests ("dotted keys", "table headers", ...)
  std::string text;
};

inline std::string repeated(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `levels` deep (50,000 overflowed the TOML reader's stack); arrays of tables grow by
// the square of their depth, so that form stays at a few hundred levels.
inline std::vector<DeepText> deep_toml_texts(size_t levels = 50000) {
  std::string headers;
  std::string path = "a";
  for (int i = 0; i < 200; ++i, path += ".a") headers += "[[" + path + "]]\n";
  return {
      {"dotted keys", repeated("a.", levels - 1) + "a = 1\n"},
      {"table header", "[" + repeated("t.", levels - 1) + "t]\n"},
      {"arrays", "x = " + repeated("[", levels) + repeated("]", levels) + "\n"},
      {"inline tables", "x = " + repeated("{ a = ", levels) + "1" + repeated(" }", levels) + "\n"},
      {"arrays of tables", headers},
  };
}

inline std::vector<DeepText> deep_json_texts(size_t levels = 50000) {
  return {
      {"arrays", repeated("[", levels) + repeated("]", levels)},
      {"objects", repeated("{\"a\":", levels) + "1" + repeated("}", levels)},
  };
}

// How deep a parsed tree is, counted as the nesting guards count: for TOML the levels of
// nodes below the document's table (a key of the document is level 1), for JSON the
// arrays and objects on the deepest path. Recursive: for trees the guards let through.
inline size_t toml_tree_depth(const toml::node& node) {
  size_t deepest = 0;
  if (const toml::table* t = node.as_table()) {
    for (const auto& [key, child] : *t) deepest = std::max(deepest, 1 + toml_tree_depth(child));
  } else if (const toml::array* a = node.as_array()) {
    for (const toml::node& child : *a) deepest = std::max(deepest, 1 + toml_tree_depth(child));
  }
  return deepest;
}

inline size_t json_tree_depth(const nlohmann::json& v) {
  if (!v.is_array() && !v.is_object()) return 0;
  size_t deepest = 0;
  for (const auto& child : v) deepest = std::max(deepest, json_tree_depth(child));
  return deepest + 1;
}

}  // namespace quil_testing
