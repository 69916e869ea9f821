// The party contents: HOXWorkMode's text forms, the union account descriptor and the
// empty contents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contents_test_util.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/empty_content.h"
#include "quil_base/objects/people_content.h"
#include "quil_base/objects/union_account_content.h"

namespace contents_party_test {

using namespace quil_base;
using namespace quil_base::objects;
using namespace contents_test;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

namespace {

// Parsing is strict in both directions: each mode has one spelling, and the debug name is a
// separate string that the parser does not take.
TEST(HOXWorkMode, ExactTextFormsOnly) {
  EXPECT_EQ(hox_work_mode_from_str("standalone").value(), HOXWorkMode::Standalone);
  EXPECT_EQ(hox_work_mode_from_str("active-standby").value(), HOXWorkMode::ActiveStandby);
  for (auto m : {HOXWorkMode::Standalone, HOXWorkMode::ActiveStandby}) {
    EXPECT_EQ(hox_work_mode_from_str(hox_work_mode_to_str(m)).value(), m);
  }
  EXPECT_EQ(hox_work_mode_debug_name(HOXWorkMode::ActiveStandby), "ActiveStandby");

  // Capturing starts after the successful parses, so the five entries counted below belong to the
  // five bad strings, one error entry each.
  ScopedCapture cap;
  // Near misses of the accepted spellings: other letter case, a leading space, nothing at all and
  // a trailing newline. They would start to pass if the parser trimmed its input or folded case.
  for (std::string_view bad : {"Standalone", "ACTIVE-STANDBY", " standalone", "", "standalone\n"}) {
    auto r = hox_work_mode_from_str(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), ErrorCode::UnSupport);
    EXPECT_EQ(r.error().msg(), "unknown HOXWorkMode: " + std::string(bad));
  }
  const auto entries = cap.capture().entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].target, "quil_base::objects::people");
  EXPECT_EQ(entries[0].level, Level::Error);
  EXPECT_EQ(entries[0].message, "unknown HOXWorkMode: Standalone");
}

TEST(UnionAccountDescContent, SixtyFiveBytes) {
  // Two 32-byte ids and one service byte give 32 + 32 + 1 = 65; the service type 250 is the FA at
  // the end of the expected bytes.
  const UnionAccountDescContent c{oid(2, "left"), oid(2, "right"), 250};
  EXPECT_EQ(c.raw_measure().value(), 65u);

  Bytes exact(65);
  auto r = c.raw_encode(exact);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(exact, cat({bytes_of(c.left), bytes_of(c.right), hx("FA")}));
  // The encoder returns the unused rest of the buffer, here 70 - 65 = 5 bytes.
  Bytes seventy(70);
  EXPECT_EQ(c.raw_encode(seventy)->size(), 5u);

  // One byte too few. The 0xEE fill shows that room for the whole content is checked before the
  // first write, since even the ids that would fit are not written.
  Bytes sixty_four(64, 0xEE);
  auto short_r = c.raw_encode(sixty_four);
  ASSERT_FALSE(short_r);
  EXPECT_EQ(short_r.error().msg(), "[raw_encode] not enough buffer for UnionAccountDescContent");
  EXPECT_EQ(sixty_four, Bytes(64, 0xEE));

  // Decoding takes its 65 bytes and hands the extra one back as the tail, so contents can be read
  // one after another.
  auto d = UnionAccountDescContent::raw_decode(cat({exact, hx("01")}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, c);
  EXPECT_EQ(d->second.size(), 1u);
}

TEST(UnionAccountDescContent, DecodeFailuresAreLoggedPerStep) {
  const Bytes full = cat({bytes_of(oid(2, "l")), bytes_of(oid(2, "r")), hx("01")});
  struct Case { size_t len; const char* step; std::string msg; };
  // Each cut ends in a different field: 31 is one short of the first id, 40 leaves 40 - 32 = 8 for
  // the second, and 64 leaves nothing for the service byte. The "got" number counts what was left
  // for that step, not the whole input.
  const Case cases[] = {
      {31, "left", "not enough buffer for decode ObjectId, except=32, got=31"},
      {40, "right", "not enough buffer for decode ObjectId, except=32, got=8"},
      {64, "service_type", "not enough buffer for u8"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto r = UnionAccountDescContent::raw_decode(codec::Input(full).first(c.len));
    ASSERT_FALSE(r) << c.len;
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), c.msg);
    const std::string line = std::string("UnionAccountDescContent::raw_decode/") + c.step + " error:" + r.error().to_string();
    // Matching entries are counted, not the whole log, so other entries from the same failure do
    // not matter; the step's own line must appear exactly once.
    size_t found = 0;
    for (const auto& e : cap.capture().entries()) {
      if (e.message == line) {
        ++found;
        EXPECT_EQ(e.target, "quil_base::objects::union_account");
      }
    }
    EXPECT_EQ(found, 1u) << line;
  }
}

template <class T>
class EmptyContents : public ::testing::Test {};
using EmptyTypes = ::testing::Types<EmptyContent, PeopleDescContent, SimpleGroupDescContent, OrgDescContent,
                                    AppGroupDescContent, AppGroupBodyContent, UnionAccountBodyContent, DiffBodyContent,
                                    ActionDescContent, ActionBodyContent, ObjectMapBodyContent>;
TYPED_TEST_SUITE(EmptyContents, EmptyTypes);

TYPED_TEST(EmptyContents, WriteNothingAndReadNothing) {
  const TypeParam c{};
  EXPECT_EQ(c.raw_measure().value(), 0u);
  Bytes buf(3, 7);
  auto tail = c.raw_encode(buf);
  ASSERT_TRUE(tail);
  // Comparing addresses proves that the tail is the caller's own buffer from its start, not a copy
  // with equal bytes.
  EXPECT_EQ(tail->data(), buf.data());
  EXPECT_EQ(tail->size(), 3u);
  EXPECT_EQ(buf, Bytes(3, 7));
  // A buffer without any room is enough, as there is nothing to write.
  Bytes none;
  EXPECT_TRUE(c.raw_encode(none));
  auto d = TypeParam::raw_decode(buf);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->second.data(), buf.data());
  EXPECT_EQ(d->second.size(), 3u);
}

TEST(EmptyContents, AreDistinctTypesNamedByKind) {
  // Their encodings are all empty, so the C++ type alone tells these contents apart; making one an
  // alias of the other would stop the build here.
  static_assert(!std::is_same_v<PeopleDescContent, OrgDescContent>);
  EXPECT_EQ(PeopleDescContent{}.debug_string(), "PeopleDescContent");
  EXPECT_EQ(ActionBodyContent{}.debug_string(), "ActionBodyContent");
}

}  // namespace

}  // namespace contents_party_test
