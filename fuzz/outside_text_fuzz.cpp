// The readers of outside TOML and JSON text and their nesting guard. The first byte
// picks the language; the rest is the text. Whatever the reader lets through and parses,
// the guard's count is at least the depth of the tree the parser built: a count below
// it would let a deep enough text reach the parser's recursion. A text the guard
// refuses comes back as the refusal, never as the parser's error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quil_base/base/outside_text.h"
#include "quil_base/base/text_nesting.h"
#include "quil_testing/deep_texts.h"

namespace {

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

namespace qb = quil_base::base;

bool refused(const quil_base::Error& e, std::string_view what) {
  return e.msg() == std::string(what) + " nests deeper than 64 levels, refused";
}

// `count` is the guard's count of `text`, `parsed` the reader's result, `depth` the
// depth of a parsed tree.
template <class Parsed, class Depth>
void check(size_t count, const quil_base::Result<Parsed>& parsed, std::string_view what, Depth depth) {
  if (count > qb::kMaxTextNesting) {
    FUZZ_CHECK(!parsed && refused(parsed.error(), what));
    return;
  }
  if (!parsed) {
    FUZZ_CHECK(parsed.error().code() == quil_base::ErrorCode::InvalidFormat);
    FUZZ_CHECK(parsed.error().msg().size() <= qb::kMaxParseMessage + 64);
    return;
  }
  FUZZ_CHECK(count >= depth(*parsed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    check(qb::json_nesting(text), qb::read_json_text(text, "fuzz.json"), "fuzz.json", quil_testing::json_tree_depth);
  } else {
    check(qb::toml_nesting(text), qb::read_toml_text(text, "fuzz.toml"), "fuzz.toml",
          [](const toml::table& t) { return quil_testing::toml_tree_depth(t); });
  }
  return 0;
}
