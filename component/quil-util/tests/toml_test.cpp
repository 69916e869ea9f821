/*
 * Pins down the results, error codes, messages and log records of the TomlHelper decoders. One
 * table drives most of it: a case holds a deferred read, as_text turns the typed result into a
 * string result, outcome_of flattens that into plain fields, and the loop compares them with the
 * wanted ones. The read is deferred so that a log capture is already open when the decoder runs. A
 * second test drives decode_from_str through a small type that parses itself.
 */
#include "quil_util/util/toml_helper.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quil_base/log/log.h"

namespace toml_test {

namespace {

using quil_base::ErrorCode;
using quil_base::log::Level;
using quil_util::util::TomlHelper;

// One TOML document holding every value the cases read.
const char* kDoc = R"(
text42 = "42"
plus42 = "+42"
int42 = 42
int_over_u32 = 4294967296
u32_max = 4294967295
neg = -1
text_neg = "-1"
empty = ""
spaced = " 42"
huge_text = "99999999999999999999"
float = 1.5
bool = true
text_true = "true"
text = "a\"b"
int5 = 5
sub = { a = 1 }
)";

struct Outcome {
  std::string value;  // the result as text on success
  // Empty on success. The loop also uses the wanted code to decide whether a log entry must be
  // there.
  std::optional<ErrorCode> code;
  std::string message;
};

Outcome outcome_of(const quil_base::Result<std::string>& r) {
  if (r) return {*r, std::nullopt, ""};
  return {"", r.error().code(), r.error().msg()};
}

// Brings results of different types to one type so that a single table can hold them. An error is
// moved through unchanged, so its code and message are still the decoder's own.
template <class T>
quil_base::Result<std::string> as_text(quil_base::Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  // The branches must be constexpr: std::to_string takes no std::string, so an ordinary if would
  // not compile for that type. bool is picked out because std::to_string would turn true into "1".
  if constexpr (std::is_same_v<T, bool>)
    return std::string(*r ? "true" : "false");
  else if constexpr (std::is_same_v<T, std::string>)
    return *r;
  else
    return std::to_string(*r);
}

TEST(TomlHelper, MessagesAndCodesOfEveryHelper) {
  toml::table doc = toml::parse(kDoc);
  // Dereferences what get returns, which is null for an absent key, so a key used here must exist
  // in kDoc. The missing-key cases go through field, which hands over the table and the key
  // instead.
  auto at = [&](const char* key) -> const toml::node& { return *doc.get(key); };
  using Read = std::function<quil_base::Result<std::string>()>;
  // Calling u32 decodes nothing; it returns a closure that the loop runs later. The key is copied
  // into that closure because the outer parameter is gone by then, while doc and at are held by
  // reference and must outlive the cases.
  auto u32 = [&](const char* key) -> Read { return [&, key] { return as_text(TomlHelper::decode_to_int<uint32_t>(at(key))); }; };
  auto u64 = [&](const char* key) -> Read { return [&, key] { return as_text(TomlHelper::decode_to_int<uint64_t>(at(key))); }; };
  auto str = [&](const char* key) -> Read { return [&, key] { return as_text(TomlHelper::decode_to_string(at(key))); }; };
  auto boolean = [&](const char* key) -> Read { return [&, key] { return as_text(TomlHelper::decode_to_bool(at(key))); }; };
  auto field = [&](const char* key) -> Read { return [&, key] { return as_text(TomlHelper::decode_string_field(doc, key)); }; };

  const auto kFmt = ErrorCode::InvalidFormat;
  struct Case {
    const char* name;
    Read read;
    Outcome want;
  };
  // An empty {} in the code position means success. 4294967296 is one more than the largest
  // uint32_t, 4294967295, so u32 refuses it and u64 takes it. A negative number fails differently
  // by form: the integer -1 is out of range, while the text "-1" already fails on its minus sign,
  // although a leading plus is accepted.
  const std::vector<Case> cases = {
      {"u32 from text", u32("text42"), {"42", {}, ""}},
      {"u32 from text with plus", u32("plus42"), {"42", {}, ""}},
      {"u32 from integer", u32("int42"), {"42", {}, ""}},
      {"u32 maximum", u32("u32_max"), {"4294967295", {}, ""}},
      {"u32 above range", u32("int_over_u32"),
       {"", kFmt, "parse toml integer to int error: value=4294967296, out of range integral type conversion attempted"}},
      {"u64 takes what u32 cannot", u64("int_over_u32"), {"4294967296", {}, ""}},
      {"u32 negative integer", u32("neg"),
       {"", kFmt, "parse toml integer to int error: value=-1, out of range integral type conversion attempted"}},
      {"u32 negative text", u32("text_neg"),
       {"", kFmt, "parse toml string to int error: value=-1, invalid digit found in string"}},
      {"u32 empty text", u32("empty"),
       {"", kFmt, "parse toml string to int error: value=, cannot parse integer from empty string"}},
      {"u32 text with blank", u32("spaced"),
       {"", kFmt, "parse toml string to int error: value= 42, invalid digit found in string"}},
      {"u64 text too large", u64("huge_text"),
       {"", kFmt, "parse toml string to int error: value=99999999999999999999, number too large to fit in target type"}},
      {"u32 from float", u32("float"), {"", kFmt, "invalid toml field, except string or integer: 1.5"}},
      {"u32 from bool", u32("bool"), {"", kFmt, "invalid toml field, except string or integer: true"}},
      {"string", str("text"), {"a\"b", {}, ""}},
      {"string from integer", str("int5"), {"", kFmt, "invalid toml field, except string: 5"}},
      {"bool", boolean("bool"), {"true", {}, ""}},
      // A string is shown as TOML writes it: in double quotes.
      {"bool from text", boolean("text_true"), {"", kFmt, "invalid toml field, except bool: \"true\""}},
      {"bool from escaped text", boolean("text"), {"", kFmt, "invalid toml field, except bool: \"a\\\"b\""}},
      {"field", field("text"), {"a\"b", {}, ""}},
      {"missing field", field("nope"), {"", ErrorCode::NotFound, "field not found: nope"}},
      {"field keys are case-sensitive", field("TEXT"), {"", ErrorCode::NotFound, "field not found: TEXT"}},
      // Present with a table value: malformed, not missing.
      {"field holding a table", field("sub"), {"", kFmt, "invalid toml field, except string: { a = 1 }"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened before the read and renewed for each case, so the entry count below covers a single
    // decode.
    quil_base::log::ScopedCapture cap;
    Outcome got = outcome_of(c.read());
    EXPECT_EQ(got.value, c.want.value);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.message, c.want.message);
    auto entries = cap.capture().entries();
    if (c.want.code) {
      // Logged once, at warn, under the module's target, with exactly the message.
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].level, Level::Warn);
      EXPECT_EQ(entries[0].target, "quil_util::util::toml_helper");
      EXPECT_EQ(entries[0].message, c.want.message);
    } else {
      // A successful decode must log nothing.
      EXPECT_TRUE(entries.empty());
    }
  }
}

// A type with its own text parser, as the level and other settings have.
struct Port {
  uint16_t value;
  // Fails with InvalidParam, a different code from the InvalidFormat expected of decode_from_str,
  // so the test can tell which of the two reaches the caller.
  static quil_base::Result<Port> from_str(std::string_view s) {
    if (s == "http") return Port{80};
    return quil_base::err(ErrorCode::InvalidParam, "unknown port name");
  }
};

TEST(TomlHelper, DecodeFromStrUsesTheTypesParser) {
  toml::table doc = toml::parse(R"(good = "http"
bad = "gopher"
num = 7)");
  auto good = TomlHelper::decode_from_str<Port>(*doc.get("good"));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->value, 80);

  // Opened after the good decode and before the bad one, whose warning is counted below.
  quil_base::log::ScopedCapture cap;
  auto bad = TomlHelper::decode_from_str<Port>(*doc.get("bad"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::InvalidFormat);
  // The parser's Error survives only inside the text.
  EXPECT_EQ(bad.error().msg(), "parse toml string error: value=gopher, err: (InvalidParam, unknown port name, None)");
  // With no origin attached, a caller cannot branch on the parser's InvalidParam; it sees
  // InvalidFormat.
  EXPECT_FALSE(bad.error().origin().has_value());
  EXPECT_EQ(cap.capture().count(bad.error().msg(), Level::Warn), 1u);

  // An integer is refused for its type: the message has the form decode_to_string gives and holds
  // nothing from the parser.
  auto num = TomlHelper::decode_from_str<Port>(*doc.get("num"));
  ASSERT_FALSE(num.has_value());
  EXPECT_EQ(num.error().msg(), "invalid toml field, except string: 7");
}

}  // namespace

}  // namespace toml_test
