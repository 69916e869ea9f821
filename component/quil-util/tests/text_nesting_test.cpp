// The nesting guards for outside TOML and JSON texts: the depth they count, what they
// skip (strings, comments), deep texts refused without recursion, and log excerpts.
#include <gtest/gtest.h>

#include <string>

#include "quil_util/util/text_nesting.h"

namespace text_nesting_test {

namespace {

using quil_util::util::check_json_nesting;
using quil_util::util::check_toml_nesting;
using quil_util::util::json_nesting;
using quil_util::util::text_excerpt;
using quil_util::util::toml_nesting;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextNesting, TomlDepths) {
  struct Case {
    const char* text;
    size_t depth;
  };
  const Case cases[] = {
      {"", 0},
      {"a = 1\n", 1},
      {"a.b.c = 1\n", 3},
      {"\"a.b\".c = 1\n", 2},                      // a quoted key is one segment
      {"'x.y.z' = 1\n", 1},
      {"[a.b]\nc = 1\n", 3},
      {"[[service]]\nid = \"i\"\nname = \"n\"\n", 3},  // the array, its table, the key
      {"[a]\n[b.c.d]\ne = 1\n[f]\ng = 1\n", 4},    // the deepest table counts
      {"x = [1, 2]\n", 2},
      {"x = [[1], [[2]]]\n", 4},
      {"x = { a = 1 }\n", 2},
      {"x = { a = { b.c = [1] } }\n", 5},
      {"x = {}\ny = 1\n", 2},
      {"x = \"[[[[{{{{ a.b.c\"\n", 1},              // brackets and dots in strings
      {"x = '''\n[[[[\n'''\n", 1},
      {"x = \"\"\"a\n[[[[ \\\" \"\"\"\n", 1},
      {"# [[[[ a.b.c.d = 1\nx = 1 # [[[[\n", 1},   // comments
      {"x = [\n  [1],  # ]]]]\n  [2],\n]\ny = 1\n", 3},
      {"d = 1979-05-27T07:32:00Z\nf = 3.14\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(toml_nesting(c.text), c.depth);
  }
}

TEST(TextNesting, JsonDepths) {
  struct Case {
    const char* text;
    size_t depth;
  };
  const Case cases[] = {
      {"1", 0},
      {"{}", 1},
      {R"({"a":[1,{"b":[]}]})", 4},
      {R"({"a":"[[[[{{{{"})", 1},
      {R"({"a":"\"[[[["})", 1},
      {R"([[1],[2],[[3]]])", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_nesting(c.text), c.depth);
  }
}

// Deep texts stop the scan just past the limit and are refused with the text's name;
// texts at the limit pass.
TEST(TextNesting, DeepTextsAreRefused) {
  const size_t n = 50000;
  const std::string dotted = repeat("x.", n - 1) + "x = 1\n";  // about 100 KB
  ASSERT_GT(dotted.size(), 99000u);
  const std::string arrays = "x = " + repeat("[", n) + repeat("]", n) + "\n";
  const std::string tables = "x = " + repeat("{ a = ", n) + "1" + repeat(" }", n) + "\n";
  const std::string header = "[" + repeat("t.", n) + "t]\n";
  for (const std::string* t : {&dotted, &arrays, &tables, &header}) {
    EXPECT_EQ(toml_nesting(*t), 65u) << t->substr(0, 20);
    auto r = check_toml_nesting(*t, "device-config.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidFormat);
    EXPECT_EQ(r.error().msg(), "device-config.toml nests deeper than 64 levels, refused");
  }
  EXPECT_TRUE(check_toml_nesting(repeat("x.", 63) + "x = 1\n", "t"));
  EXPECT_FALSE(check_toml_nesting(repeat("x.", 64) + "x = 1\n", "t"));
  const std::string deep_json = repeat("[", n) + repeat("]", n);
  const std::string deep_objects = repeat("{\"a\":", n) + "1" + repeat("}", n);
  for (const std::string* t : {&deep_json, &deep_objects}) {
    auto r = check_json_nesting(*t, "package.cfg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg(), "package.cfg nests deeper than 64 levels, refused");
  }
  EXPECT_TRUE(check_json_nesting(repeat("[", 64) + repeat("]", 64), "x"));
  EXPECT_FALSE(check_json_nesting(repeat("[", 65) + repeat("]", 65), "x"));
}

TEST(TextNesting, ExcerptsAreShortAndWholeCharacters) {
  EXPECT_EQ(text_excerpt("a = 1\nb = 2"), "a = 1\nb = 2");
  const std::string big = repeat("x.", 50000);
  const std::string e = text_excerpt(big);
  EXPECT_EQ(e, big.substr(0, 200) + "... (100000 bytes)");
  // "é" is two bytes; a cut between them backs up to the character before.
  const std::string accents = repeat("\xc3\xa9", 150);
  const std::string cut = text_excerpt(accents, 201);
  EXPECT_EQ(cut, accents.substr(0, 200) + "... (300 bytes)");
}

}  // namespace

}  // namespace text_nesting_test
