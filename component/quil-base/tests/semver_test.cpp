/*
 * Checks version parsing, ordering, requirement matching and the rewriting of four-part version
 * texts, mostly through tables of inputs and expected results. Versions used as operands go
 * through one helper that parses them and records a failure for bad text, while the parsing tests
 * look at the result directly. Two orders are kept apart: precedence, which ignores build
 * metadata, and the comparison operators, which use it to break ties. Requirements are parsed from
 * text and then asked about single versions, with pre-releases held to a stricter rule than the
 * numeric range.
 */
#include "quil_base/semver/semver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace semver_test {

namespace {

using quil_base::ErrorCode;
using quil_base::semver::cmp_precedence;
using quil_base::semver::normalize_version_text;
using quil_base::semver::Version;
using quil_base::semver::VersionReq;

// Bad text does not stop the calling test: the failure is recorded and a default Version is
// returned, so later failures in the same test may only follow from that one.
Version v(std::string_view text) {
  auto r = Version::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().msg());
  return r ? *r : Version{};
}

TEST(SemverVersion, ParsesStrictFormAndRoundTrips) {
  struct Case {
    const char* text;
    uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.2.3", 1, 2, 3, "", ""},
      {"1.0.719", 1, 0, 719, "", ""},
      {"0.0.719-rc.1", 0, 0, 719, "rc.1", ""},
      {"1.2.3-alpha.1+build.5", 1, 2, 3, "alpha.1", "build.5"},
      {"1.2.3+001", 1, 2, 3, "", "001"},  // leading zeros are fine in build metadata
      {"1.2.3-x-y--z", 1, 2, 3, "x-y--z", ""},
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    // The assertion below ends the whole test at the first bad row, and this trace names that row.
    SCOPED_TRACE(c.text);
    auto r = Version::parse(c.text);
    ASSERT_TRUE(r) << r.error().msg();
    EXPECT_EQ(r->major, c.major);
    EXPECT_EQ(r->minor, c.minor);
    EXPECT_EQ(r->patch, c.patch);
    EXPECT_EQ(r->pre, c.pre);
    EXPECT_EQ(r->build, c.build);
    // The printed form must equal the input exactly, so build text such as "001" has to be kept as
    // written and not turned into a number.
    EXPECT_EQ(r->to_string(), c.text);
  }
}

TEST(SemverVersion, RejectsEverythingElseWithAReason) {
  struct Case {
    const char* text;
    const char* reason;  // a part of the message
  };
  // Each reason names the part being read when parsing stopped. The long number is UINT64_MAX + 1,
  // one past the largest value accepted in the test above. Spaces on either side are refused, not
  // trimmed.
  const Case cases[] = {
      {"", "empty"},
      {"1.0", "end of input while parsing patch"},
      {"1", "end of input while parsing minor"},
      {"v1.0.800", "'v' while parsing major"},
      {" 1.0.800", "' ' while parsing major"},
      {"1.0.800 ", "' ' after patch"},
      {"01.0.0", "leading zero in major"},
      {"1.00.0", "leading zero in minor"},
      {"1.0.0-01", "leading zero in pre-release"},
      {"1.0.0-", "empty identifier segment in pre-release"},
      {"1.0.0-a..b", "empty identifier segment in pre-release"},
      {"1.0.0+", "empty identifier segment in build"},
      {"1.0.0-a_b", "'_' after pre-release"},
      {"1.0.0.5", "'.' after patch"},
      {"18446744073709551616.0.0", "exceeds u64::MAX"},
      {"1.2.*", "'*' while parsing patch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Version::parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat);
    EXPECT_NE(r.error().msg().find(c.reason), std::string::npos) << r.error().msg();
  }
}

TEST(SemverVersion, PrecedenceFollowsTheStandardChain) {
  // Each is strictly above the one before it.
  const char* chain[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",            "1.1.0",         "1.10.0",           "2.0.0",
                         "10.0.0"};
  for (size_t i = 1; i < std::size(chain); ++i) {
    SCOPED_TRACE(std::string(chain[i - 1]) + " < " + chain[i]);
    // Only neighbours are compared, so a new entry must go in at its exact place in the order.
    EXPECT_LT(v(chain[i - 1]), v(chain[i]));
    EXPECT_GT(v(chain[i]), v(chain[i - 1]));
    EXPECT_TRUE(cmp_precedence(v(chain[i - 1]), v(chain[i])) < 0);
  }
}

TEST(SemverVersion, BuildMetadataOrdersOnlyAfterPrecedence) {
  EXPECT_TRUE(cmp_precedence(v("1.0.0+a"), v("1.0.0+b")) == 0);
  // Equality must agree with the ordering operators, so two versions with equal precedence but
  // different build text are still unequal.
  EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
  // Absent build first; numeric below alphanumeric; numeric by value; "01" != "1".
  const char* chain[] = {"1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.0+a.1", "1.0.1+0"};
  for (size_t i = 1; i < std::size(chain); ++i) {
    SCOPED_TRACE(std::string(chain[i - 1]) + " < " + chain[i]);
    EXPECT_LT(v(chain[i - 1]), v(chain[i]));
  }
  // A stable sort keeps equal versions in their input order.
  std::vector<std::pair<Version, int>> items = {{v("1.0.5"), 0}, {v("1.0.9"), 1}, {v("1.0.5"), 2}};
  // Sorts from highest to lowest. The comparison must be strict: 1.0.9 moves to the front and the
  // two 1.0.5 entries, numbered 0 and 2, stay in that order.
  std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first > b.first; });
  EXPECT_EQ(items[0].second, 1);
  EXPECT_EQ(items[1].second, 0);
  EXPECT_EQ(items[2].second, 2);
}

TEST(SemverReq, MatchesTheComparatorTable) {
  struct Case {
    const char* req;
    std::vector<const char*> in;
    std::vector<const char*> out;
  };
  // A bare version acts like a caret, which fixes everything up to the leftmost non-zero part:
  // ^0.2.3 ends before 0.3.0 and ^0.0.3 admits only 0.0.3. A part left out widens the comparator
  // to the whole series, so >1.2 refuses 1.2.9 while <=1.2 accepts it. Build metadata has no
  // effect: >1.2.3 refuses 1.2.3+x.
  const Case cases[] = {
      {"1.2.3", {"1.2.3", "1.9.0", "1.2.3+b"}, {"1.2.2", "2.0.0", "0.9.9"}},
      {"^1.2.3", {"1.2.3", "1.99.99"}, {"2.0.0", "1.2.2"}},
      {"^0.2.3", {"0.2.3", "0.2.99"}, {"0.3.0", "0.2.2", "1.0.0"}},
      {"^0.0.3", {"0.0.3"}, {"0.0.4", "0.0.2", "0.1.0"}},
      {"^0.0", {"0.0.0", "0.0.9"}, {"0.1.0"}},
      {"^0", {"0.0.0", "0.9.9"}, {"1.0.0"}},
      {"1.2", {"1.2.0", "1.9.0"}, {"1.1.9", "2.0.0"}},
      {"1", {"1.0.0", "1.9.9"}, {"0.9.9", "2.0.0"}},
      {"~1.2.3", {"1.2.3", "1.2.9"}, {"1.3.0", "1.2.2"}},
      {"~1.2", {"1.2.0", "1.2.9"}, {"1.3.0", "1.1.0"}},
      {"~1", {"1.0.0", "1.9.0"}, {"2.0.0"}},
      {"=1.2.3", {"1.2.3", "1.2.3+x"}, {"1.2.4"}},
      {"=1.2", {"1.2.0", "1.2.9"}, {"1.3.0"}},
      {">1.2.3", {"1.2.4", "2.0.0"}, {"1.2.3", "1.2.3+x"}},
      {">=1.2.3", {"1.2.3", "1.2.3+x", "9.0.0"}, {"1.2.2"}},
      {"<1.2.3", {"1.2.2", "0.0.1"}, {"1.2.3"}},
      {"<=1.2.3", {"1.2.3"}, {"1.2.4"}},
      {">1.2", {"1.3.0"}, {"1.2.9"}},
      {"<=1.2", {"1.2.9", "0.1.0"}, {"1.3.0"}},
      {">=1.0.0, <2.0.0", {"1.0.0", "1.9.9"}, {"2.0.0", "0.9.9"}},
      {">= 1.0.0 ,< 2.0.0", {"1.5.0"}, {"2.0.0"}},
      {"1.2.*", {"1.2.0", "1.2.99"}, {"1.3.0"}},
      {"1.*", {"1.0.0", "1.99.0"}, {"2.0.0", "0.1.0"}},
      {"1.x", {"1.5.0"}, {"2.0.0"}},
      {"*", {"0.0.0", "99.0.0"}, {"1.0.0-rc.1"}},
      {"X", {"3.0.0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req);
    auto req = VersionReq::parse(c.req);
    ASSERT_TRUE(req) << req.error().msg();
    for (const char* t : c.in) EXPECT_TRUE(req->matches(v(t))) << t;
    // An empty list, as for "X", simply checks nothing on this side.
    for (const char* t : c.out) EXPECT_FALSE(req->matches(v(t))) << t;
  }
}

TEST(SemverReq, PreReleaseMatchesOnlyThroughItsOwnTriple) {
  struct Case {
    const char* req;
    const char* version;
    bool matches;
  };
  // A pre-release has to pass two checks: it lies in the range, and some comparator with the same
  // major, minor and patch carries a pre-release itself. So ^1.2.3 refuses 1.2.4-rc.1 although it
  // lies between 1.2.3 and 2.0.0. Plain releases need only the range, which is why >1.2.3-rc.1
  // accepts 1.2.3.
  const Case cases[] = {
      {">=1.2.3-alpha", "1.2.3-beta", true},    // same triple, comparator carries a pre-release
      {">=1.2.3-alpha", "1.2.4-beta", false},   // another triple: pre-releases stay out
      {">=1.2.3-alpha", "1.2.4", true},
      {"^1.2.3", "1.2.4-rc.1", false},
      {"^1.2.3-rc.1", "1.2.3-rc.2", true},
      {"^1.2.3-rc.2", "1.2.3-rc.1", false},
      {"=1.2.3-rc.1", "1.2.3-rc.1", true},
      {"=1.2.3-rc.1", "1.2.3", false},
      {">1.2.3-rc.1", "1.2.3", true},
      {"<1.2.3", "1.2.3-rc.1", false},  // below 1.2.3 by precedence, but no comparator admits it
      {"<1.2.3-rc.2", "1.2.3-rc.1", true},
      {"~1.2.3-beta", "1.2.3-beta.2", true},
      {"*", "0.0.719-rc.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.req) + " vs " + c.version);
    auto req = VersionReq::parse(c.req);
    ASSERT_TRUE(req) << req.error().msg();
    EXPECT_EQ(req->matches(v(c.version)), c.matches);
  }
}

TEST(SemverReq, RejectsMalformedRequirements) {
  struct Case {
    const char* req;
    const char* reason;
  };
  // A wildcard that stands alone cannot be joined with other comparators, and no number may follow
  // one. A pre-release needs all three numbers before it, so "1.2-beta" stops at the dash. In
  // "=>1.0" the equals sign is taken as the operator, and the next character is then read as the
  // major number.
  const Case cases[] = {
      {"", "end of input"},
      {"   ", "end of input"},
      {"Default", "'D' while parsing major"},
      {"*, >1.0", "must be the only comparator"},
      {">1.0, *", "must be the only comparator"},
      {"1.*.3", "after wildcard"},
      {"*.1", "after wildcard"},
      {">=1.0.0,", "end of input"},
      {"1.0.0 2.0.0", "'2' after patch"},
      {"=>1.0", "'>' while parsing major"},
      {"1.2-beta", "'-' after minor"},
      {"01.2", "leading zero"},
      {"^", "end of input while parsing major"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req);
    auto r = VersionReq::parse(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat);
    EXPECT_NE(r.error().msg().find(c.reason), std::string::npos) << r.error().msg();
  }
}

TEST(SemverReq, TextFormReparsesToTheSameRequirement) {
  for (const char* text : {">=1.0.0, <2.0.0", "1.2", "~1", "=1.2.3-rc.1", "1.2.*", "1.*", "*", ">1"}) {
    SCOPED_TRACE(text);
    auto a = VersionReq::parse(text);
    ASSERT_TRUE(a);
    auto b = VersionReq::parse(a->to_string());
    ASSERT_TRUE(b) << a->to_string();
    // The printed form is compared with its own reparse and not with the input, so printing may
    // choose another spelling as long as it is stable.
    EXPECT_EQ(a->to_string(), b->to_string());
    // Equal text alone would not show that the meaning survived the first printing, so both
    // requirements are also asked about the same versions, one of them a pre-release.
    for (const char* t : {"0.0.1", "1.0.0", "1.2.0", "1.2.3-rc.1", "1.2.3", "1.3.0", "2.0.0"})
      EXPECT_EQ(a->matches(v(t)), b->matches(v(t))) << t;
  }
}

TEST(SemverNormalize, DropsTheThirdOfFourParts) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.0.615", "1.0.615"},        {"2.3.0.7-preview", "2.3.7-preview"},
      {"1.0.0.5-rc-1", "1.0.5-rc-1"},  {"1.0.0.5+b1", "1.0.5+b1"},
      {"1.0.7.9", "1.0.9"},            {"1.0.0.5+build.7", "1.0.0.5+build.7"},
      {"1.2.3", "1.2.3"},              {"1.0", "1.0"},
      {"", ""},                        {"1.2.3-a.b.c.d", "1.2.3-a.b.c.d"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_version_text(in), out) << in;
}

}  // namespace

}  // namespace semver_test
