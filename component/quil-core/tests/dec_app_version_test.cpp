// Choosing a DecApp's version by requirement, exact version and tag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_test_util.h"
#include "quil_base/log/log.h"
#include "quil_core/app/dec_app.h"
#include "quil_core/app/version_text.h"

namespace dec_app_version_test {

using namespace quil_core::app;
using namespace core_test;
using quil_base::ErrorCode;
using quil_base::log::Level;
using ::testing::HasSubstr;

namespace {

// Checks how a DecApp turns a requirement, an exact version text or a tag into a stored version.
// This helper fills the source map and gives the keys ids with fill bytes 1, 2, 3 in list order,
// so a result can be traced to its key. find_version parses the requirement, then needs the body,
// passes over keys that do not parse and returns the highest match as the key text with the
// version it was read as. The other lookups go by exact text.
DecApp app_with(std::initializer_list<std::string> keys) {
  DecApp app = DecApp::make(id_of(0x11, 1), "svc");
  uint8_t n = 1;
  for (const auto& k : keys) app.body->content.source.emplace(k, id_of(0x64, n++));
  return app;
}

TEST(DecAppFindVersion, Selection) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string req;
    // Names the one pre-release that counts as a release. With "preview", 1.2.0-preview is read as
    // 1.2.0, while 1.3.0-beta and 1.3.0-preview.1 stay out.
    std::optional<std::string> pre;
    std::optional<ErrorCode> code;
    std::string key;
    std::string version;
  };
  const Case cases[] = {
      {"empty source", {}, "^1", std::nullopt, ErrorCode::NotFound, "", ""},
      {"invalid requirement", {}, "not a req", std::nullopt, ErrorCode::InvalidFormat, "", ""},
      {"empty requirement", {"1.0.0"}, "", std::nullopt, ErrorCode::InvalidFormat, "", ""},
      {"a bad key is passed over", {"1.0", "1.2.0"}, "^1", std::nullopt, std::nullopt, "1.2.0", "1.2.0"},
      {"five parts are not normalised", {"1.0.0.5+build.7"}, "*", std::nullopt, ErrorCode::NotFound, "", ""},
      {"pre-release not admitted", {"1.2.0-preview"}, "^1", std::nullopt, ErrorCode::NotFound, "", ""},
      {"admitted pre-release counts as release", {"1.2.0-preview", "1.1.0"}, "^1", "preview", std::nullopt,
       "1.2.0-preview", "1.2.0"},
      {"only the exact pre-release", {"1.3.0-beta", "1.3.0-preview.1", "1.1.0"}, "^1", "preview", std::nullopt, "1.1.0",
       "1.1.0"},
      {"star takes the highest", {"0.9.0", "2.1.0", "1.5.3"}, "*", std::nullopt, std::nullopt, "2.1.0", "2.1.0"},
      {"four parts read as three", {"1.0.0.9", "1.0.2"}, "^1.0", std::nullopt, std::nullopt, "1.0.0.9", "1.0.9"},
      {"third part dropped", {"1.0.7.9", "1.0.8"}, "^1", std::nullopt, std::nullopt, "1.0.7.9", "1.0.9"},
      {"requirement bounds", {"2.0.0", "1.4.0", "1.3.9"}, ">=1.3, <1.4", std::nullopt, std::nullopt, "1.3.9", "1.3.9"},
      {"tilde", {"1.3.0", "1.2.9", "1.2.3"}, "~1.2.3", std::nullopt, std::nullopt, "1.2.9", "1.2.9"},
      {"nothing matches", {"0.1.0", "3.0.0"}, "^1", std::nullopt, ErrorCode::NotFound, "", ""},
      {"build metadata stays", {"1.0.0.5+b1"}, "=1.0.5", std::nullopt, std::nullopt, "1.0.0.5+b1", "1.0.5+b1"},
  };
  for (const auto& c : cases) {
    DecApp app = DecApp::make(id_of(0x11, 1), "svc");
    uint8_t n = 1;
    // The keys get the same ids as in app_with, which takes an initializer list and so cannot be
    // handed this vector.
    for (const auto& k : c.keys) app.body->content.source.emplace(k, id_of(0x64, n++));
    quil_base::log::ScopedCapture cap(Level::Error);
    auto r = app.find_version(c.req, c.pre);
    if (c.code) {
      // The text after the assertion is built only when it fails, which is when r holds a value,
      // so r->first is not read from an error.
      ASSERT_FALSE(r) << c.name << " gave " << r->first;
      EXPECT_EQ(r.error().code(), *c.code) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->first, c.key) << c.name;
    EXPECT_EQ(r->second, c.version) << c.name;
    // The key text is what finds the directory.
    EXPECT_TRUE(app.source_of_version(r->first)) << c.name;
  }
}

TEST(DecAppFindVersion, LogLines) {
  DecApp app = app_with({"1.0.0.9", "x.y"});
  const std::string id = app.calculate_id()->to_string();
  quil_base::log::ScopedCapture cap(Level::Info);
  auto bad_req = app.find_version("??", std::string("preview"));
  ASSERT_FALSE(bad_req);
  EXPECT_THAT(bad_req.error().msg(),
              HasSubstr("invalid semver request string! id=" + id + ", name=svc, value=??, pre=Some(\"preview\"), "));
  // The searched text would also match the line for the bad key x.y. A count of one shows that the
  // requirement is refused before the keys are looked at.
  EXPECT_EQ(cap.capture().count("invalid semver", Level::Error), 1u);
  auto ok = app.find_version("^1.0", std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(cap.capture().count("invalid semver string! id=" + id + ", name=svc, value=x.y, pre=None, ", Level::Error),
            1u);
  EXPECT_EQ(cap.capture().count("app version matched: id=" + id + ", name=svc, req=^1.0, got=1.0.0.9, prev=None",
                                Level::Info),
            1u);
  auto none = app.find_version("^2", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg(), "no matching semver found for app: id=" + id + ", name=svc, req=^2");
  EXPECT_EQ(cap.capture().count(none.error().msg(), Level::Warn), 1u);
}

TEST(DecAppLookups, ExactKeysOnly) {
  DecApp app = app_with({"1.0.0.9"});
  app.body->content.tags.emplace("latest", "1.0.0.9");
  EXPECT_EQ(*app.source_of_version("1.0.0.9"), id_of(0x64, 1));
  auto miss = app.source_of_version("1.0.9");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().code(), ErrorCode::NotFound);
  EXPECT_TRUE(miss.error().msg().empty());
  EXPECT_EQ(*app.version_of_tag("latest"), "1.0.0.9");
  EXPECT_EQ(app.version_of_tag("LATEST").error().code(), ErrorCode::NotFound);

  // Without a body every query is an error, never a stop; the requirement is checked first.
  app.body.reset();
  EXPECT_EQ(app.find_version("^1", std::nullopt).error().code(), ErrorCode::NotFound);
  EXPECT_EQ(app.find_version("!!", std::nullopt).error().code(), ErrorCode::InvalidFormat);
  EXPECT_EQ(app.version_of_tag("latest").error().msg(), "expect obj_type 400 body failed, msg:");
}

TEST(VersionText, OnlyPlainSemanticVersions) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The explicit length 6 keeps the NUL inside the string. Without it the text would end at 1.0.0,
  // which is accepted.
  const Case cases[] = {{"1.0.0", true},       {"1.0.0.615", true}, {"2.3.0.7-preview", true}, {"1.0.5+b1", true},
                        {"", false},           {".", false},        {"..", false},             {"../1.0.0", false},
                        {"1.0.0/x", false},    {"1.0\\0", false},   {"c:1.0.0", false},        {"1.0", false},
                        {std::string("1.0.0\0", 6), false},       {"latest", false}};
  for (const auto& c : cases) {
    auto r = check_version_text(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), ErrorCode::InvalidData) << c.text;
    }
  }
  DecApp app = app_with({"1.0.0"});
  // emplace stores the text as it is, so version_of_tag has to check the value before it returns
  // it.
  app.body->content.tags.emplace("latest", "../../etc");
  quil_base::log::ScopedCapture cap(Level::Error);
  auto t = app.version_of_tag("latest");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().msg(), "invalid version text: \"../../etc\"");
}

}  // namespace

}  // namespace dec_app_version_test
