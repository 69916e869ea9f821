// The nesting guards for outside TOML and JSON texts: the depth they count, what they
// skip (strings, comments), deep texts refused without recursion, and log excerpts; the
// readers that put every outside text through them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "quil_base/base/outside_text.h"
#include "quil_base/base/text_nesting.h"
#include "quil_testing/deep_texts.h"

namespace text_nesting_test {

namespace {

using quil_base::base::check_json_nesting;
using quil_base::base::check_toml_nesting;
using quil_base::base::json_nesting;
using quil_base::base::read_json_text;
using quil_base::base::read_toml_text;
using quil_base::base::text_excerpt;
using quil_base::base::toml_nesting;

std::string repeat(std::string_view s, size_t n) { return quil_testing::repeated(s, n); }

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
      // Headers through arrays of tables: each [[a...]] adds an array and its table.
      {"[[a]]\n[[a.b]]\n[[a.b.c]]\n[[a.b.c.d]]\n", 8},
      {"[[a]]\n[[a.b]]\n[[a.b.c]]\n[[a.b.c.d]]\nk = 1\n", 9},
      {"[[a]]\n[a.b]\nk = 1\n", 4},
      {"[[a]]\n[[a.b]]\n[a.b.c]\n", 5},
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

// The count is never below the depth of the tree the parser builds: honest documents and
// each form the count follows, near the limit and past it.
TEST(TextNesting, CountsAtLeastWhatTheParserBuilds) {
  std::vector<std::string> toml_texts = {
      "[device]\ntarget = \"x86_64-unknown-linux-gnu\"\nconfig_desc = \"local\"\n"
      "[[repository]]\ntype = \"local\"\nlocal_store = \"/quil/repo_store\"\n",
      "[[service]]\nid = \"i\"\nfid = \"f\"\n[[service]]\nid = \"j\"\n",
      "[log.global]\nlevel = \"info\"\n[log.quil_zav]\nfile = \"off\"\n[report]\nurl = \"x\"\n",
      "[app]\ninclude = [\"a\", \"b\"]\n[app.sandbox]\n\"id\" = \"off\"\n",
      "a = [{b = [{c = {d.e = [[1]]}}]}]\n",
  };
  for (size_t n : {1, 20, 31, 32, 33, 60}) {
    std::string headers;
    std::string path = "a";
    for (size_t i = 0; i < n; ++i, path += ".a") headers += "[[" + path + "]]\n";
    toml_texts.push_back(headers);
    toml_texts.push_back(headers + "[" + path + "]\nk = 1\n");
    toml_texts.push_back(quil_testing::repeated("x.", n) + "x = 1\n");
    toml_texts.push_back("[" + quil_testing::repeated("t.", n) + "t]\nk = [{a = 1}]\n");
  }
  for (const auto& text : toml_texts) {
    SCOPED_TRACE(text.substr(0, 80));
    auto table = read_toml_text(text, "t.toml");
    const size_t count = toml_nesting(text);
    if (!table) {
      EXPECT_GT(count, quil_base::base::kMaxTextNesting) << table.error().msg();
      continue;
    }
    EXPECT_GE(count, quil_testing::toml_tree_depth(*table));
  }
  for (const std::string text : {R"({"a":[1,{"b":[]}],"c":"[[["})", R"([[[[]]],{}])"}) {
    auto value = read_json_text(text, "t.json");
    ASSERT_TRUE(value) << value.error().msg();
    EXPECT_EQ(json_nesting(text), quil_testing::json_tree_depth(*value));
  }
}

// Every deep form through the readers: a refusal naming the text, never the parser.
TEST(OutsideText, DeepTextsAreRefusedBeforeTheParser) {
  for (const auto& deep : quil_testing::deep_toml_texts()) {
    SCOPED_TRACE(deep.form);
    auto r = read_toml_text(deep.text, "system-config.toml", "/quil/etc/hox-daemon/system-config.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidFormat);
    EXPECT_EQ(r.error().msg(), "system-config.toml nests deeper than 64 levels, refused");
  }
  for (const auto& deep : quil_testing::deep_json_texts()) {
    SCOPED_TRACE(deep.form);
    auto r = read_json_text(deep.text, "package.cfg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidFormat);
    EXPECT_EQ(r.error().msg(), "package.cfg nests deeper than 64 levels, refused");
  }
}

// What the readers give back: the document, or the parser's error with its position,
// never longer than a log line should hold.
TEST(OutsideText, ParseErrorsAreShortAndPlaced) {
  auto doc = read_toml_text("[a]\nb = 1\n", "t.toml", "/x/t.toml");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["a"]["b"].value<int64_t>(), 1);
  EXPECT_EQ(*doc->source().path, "/x/t.toml");

  auto bad = read_toml_text("a = 1\nb = = 2\n", "t.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), quil_base::ErrorCode::InvalidFormat);
  EXPECT_THAT(bad.error().msg(), ::testing::EndsWith("(line 2, column 5)"));

  // An unclosed string of a megabyte: nlohmann quotes what it read last, all of it.
  const std::string open_string = "{\"a\": \"" + std::string(1 << 20, 'p');
  auto cut = read_json_text(open_string, "request");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code(), quil_base::ErrorCode::InvalidFormat);
  EXPECT_THAT(cut.error().msg(), ::testing::HasSubstr("parse error at line 1"));
  EXPECT_LT(cut.error().msg().size(), quil_base::base::kMaxParseMessage + 40);

  bool called = false;
  auto with_callback = read_json_text(R"({"k":1})", "r", [&](int, nlohmann::json::parse_event_t, nlohmann::json&) {
    called = true;
    return true;
  });
  ASSERT_TRUE(with_callback);
  EXPECT_TRUE(called);
  EXPECT_EQ((*with_callback)["k"], 1);
}

}  // namespace

}  // namespace text_nesting_test
