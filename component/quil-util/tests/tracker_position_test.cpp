/*
 * Checks how tracker positions and directions are turned into stored codes and read back. An
 * encoded position is a text plus a numeric code: the code picks the variant and the text fills
 * it. Malformed text for a known code is an InvalidFormat error, whereas an unrecognised code
 * still decodes, to Unknown. Both are logged at error level, so the tests open a ScopedCapture
 * before the call and check the log along with the result.
 */
#include "quil_util/cache/tracker_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quil_base/log/log.h"

namespace tracker_position_test {

using quil_base::ErrorCode;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_base::objects::DeviceId;
using quil_base::objects::ObjectId;
using namespace quil_util::cache;

namespace {

// Builds a repeatable id. Bytes 1 to 4 stay zero and the rest follow a fixed pattern cut to eight
// bits: byte 5 is 5 * 37 + 11 = 196, and byte 7 is 270 - 256 = 14. Two ids made here differ in
// their first byte alone.
ObjectId id_with_type_byte(uint8_t type_byte) {
  ObjectId::Bytes b{};
  b[0] = type_byte;
  for (size_t i = 5; i < b.size(); ++i) b[i] = uint8_t(i * 37 + 11);
  return ObjectId(b);
}

// The type byte is 0x40 | 4 = 0x44, which try_from must accept. EXPECT is used because a fatal
// ASSERT returns without a value and does not compile in a function that returns one.
DeviceId device_id() {
  auto d = DeviceId::try_from(id_with_type_byte(0x40 | (1 << 2)));
  EXPECT_TRUE(d);
  return *d;
}

}  // namespace

TEST(TrackerPostion, EncodesEveryVariantAndDecodesItBack) {
  // The path holds a colon and backslashes. The colon must survive the split of the encoded text,
  // and the backslashes are doubled in the debug string but not in the encoded one.
  PostionFileRange range{"C:\\a\\b.dat", 0, 1024};
  struct Case {
    TrackerPostion pos;
    std::string text;
    uint8_t code;
    std::string debug;
  };
  const DeviceId dev = device_id();
  const Case cases[] = {
      {TrackerPostion::Unknown{"some text"}, "some text", 0, "Unknown(\"some text\")"},
      {TrackerPostion::Device{dev}, dev.to_string(), 1, "Device(" + dev.to_string() + ")"},
      {TrackerPostion::File{"/data/x \"y\""}, "/data/x \"y\"", 2, "File(\"/data/x \\\"y\\\"\")"},
      {TrackerPostion::FileRange{range}, "0:1024:C:\\a\\b.dat", 3,
       "FileRange(PostionFileRange { path: \"C:\\\\a\\\\b.dat\", range_begin: 0, range_end: 1024 })"},
      {TrackerPostion::ChunkManager{}, "ChunkManager", 4, "ChunkManager"},
  };
  for (const auto& c : cases) {
    auto [text, code] = c.pos.encode();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(c.pos.debug_string(), c.debug);
    // Decodes what encode just returned, not the table's copy, so this is a true round trip.
    auto back = TrackerPostion::decode(text, code);
    ASSERT_TRUE(back) << c.text << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.pos) << c.text;
  }
}

TEST(TrackerPostion, DecodesRangeTexts) {
  struct Case {
    std::string text;
    // Empty for a text that must be refused; msg then holds the exact error.
    std::optional<PostionFileRange> want;
    std::string msg;  // for failures
  };
  // The text splits at its first two colons, so "1:2:/a:b:c" gives 1, 2 and the path "/a:b:c". A
  // missing or empty path becomes "". The order of the bounds is not checked: a begin of
  // UINT64_MAX with an end of 0 decodes. 18446744073709551616 is one above UINT64_MAX and is
  // refused.
  const Case cases[] = {
      {"5:9", PostionFileRange{"", 5, 9}, ""},
      {"7:8:", PostionFileRange{"", 7, 8}, ""},
      {"1:2:/a:b:c", PostionFileRange{"/a:b:c", 1, 2}, ""},
      {"18446744073709551615:0:p", PostionFileRange{"p", UINT64_MAX, 0}, ""},
      {"x:9:f", std::nullopt, "invalid range_begin string: x, invalid digit found in string"},
      {"5:x", std::nullopt, "invalid range_end string: x, invalid digit found in string"},
      {":9:f", std::nullopt, "invalid range_begin string: , cannot parse integer from empty string"},
      {"5::f", std::nullopt, "invalid range_end string: , cannot parse integer from empty string"},
      {"18446744073709551616:1:f", std::nullopt,
       "invalid range_begin string: 18446744073709551616, number too large to fit in target type"},
      {"-1:2:f", std::nullopt, "invalid range_begin string: -1, invalid digit found in string"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto got = TrackerPostion::decode(c.text, 3);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      ASSERT_NE(got->get_if<TrackerPostion::FileRange>(), nullptr) << c.text;
      EXPECT_EQ(got->get_if<TrackerPostion::FileRange>()->range, *c.want) << c.text;
      EXPECT_EQ(cap.capture().entries().size(), 0u) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().code(), ErrorCode::InvalidFormat) << c.text;
      EXPECT_EQ(got.error().msg(), c.msg);
      // Logged at error with the same text.
      EXPECT_EQ(cap.capture().count(c.msg, Level::Error), 1u) << c.text;
    }
  }
  // No second part at all.
  auto one = PostionFileRange::decode("5");
  // The path may be left out, as in "5:9" above, but the end may not.
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().code(), ErrorCode::InvalidFormat);
  // Requires just that the message shows the input; its wording is left open here.
  EXPECT_NE(one.error().msg().find("5"), std::string::npos);
}

TEST(TrackerPostion, ChunkManagerIgnoresItsTextAndUnknownCodesKeepTheRow) {
  // Code 4 alone decides the variant, so a text other than "ChunkManager" decodes too.
  auto cm = TrackerPostion::decode("whatever", 4);
  ASSERT_TRUE(cm);
  EXPECT_NE(cm->get_if<TrackerPostion::ChunkManager>(), nullptr);

  ScopedCapture cap;
  // Code 9 belongs to no variant. The result is a success that keeps the text, so a caller
  // checking for errors will not notice; the log entry is the sign.
  auto unknown = TrackerPostion::decode("kept text", 9);
  ASSERT_TRUE(unknown);
  ASSERT_NE(unknown->get_if<TrackerPostion::Unknown>(), nullptr);
  EXPECT_EQ(unknown->get_if<TrackerPostion::Unknown>()->text, "kept text");
  EXPECT_EQ(cap.capture().count("unknown TrackerPostion code: 9", Level::Error), 1u);
}

TEST(TrackerPostion, DeviceIdsReadFromBase58AndBase36AndOnlyForDevices) {
  const DeviceId dev = device_id();
  // Both written forms of one id must decode to the same device.
  for (const std::string& text : {dev.to_string(), dev.to_base36()}) {
    auto got = TrackerPostion::decode(text, 1);
    ASSERT_TRUE(got) << text << ": " << got.error().to_string();
    ASSERT_NE(got->get_if<TrackerPostion::Device>(), nullptr);
    EXPECT_EQ(got->get_if<TrackerPostion::Device>()->id, dev) << text;
  }
  // A well-formed id whose type byte is 0x48 instead of 0x44, so this case fails on the type, not
  // on the parsing. The other two texts are not ids at all.
  const ObjectId people = id_with_type_byte(0x40 | (2 << 2));
  for (const std::string& text : {people.to_string(), std::string("not-an-id"), std::string()}) {
    ScopedCapture cap;
    auto got = TrackerPostion::decode(text, 1);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().code(), ErrorCode::InvalidFormat) << text;
    // Compares the start alone, because the inner error after it depends on the text. The log
    // check below uses the full message.
    EXPECT_TRUE(got.error().msg().starts_with("invalid device_id string: " + text + ", err: (")) << got.error().msg();
    EXPECT_EQ(cap.capture().count(got.error().msg(), Level::Error), 1u) << text;
  }
}

TEST(TrackerDirection, CodesAndUnknownCodes) {
  const std::pair<uint8_t, TrackerDirection> known[] = {
      {0, TrackerDirection::Unknown}, {1, TrackerDirection::From}, {2, TrackerDirection::To}, {3, TrackerDirection::Store}};
  // Known codes must map both ways without logging.
  for (auto [code, dir] : known) {
    ScopedCapture cap;
    EXPECT_EQ(tracker_direction_from_code(code), dir);
    EXPECT_EQ(tracker_direction_code(dir), code);
    EXPECT_EQ(cap.capture().entries().size(), 0u);
  }
  EXPECT_EQ(tracker_direction_name(TrackerDirection::Store), "Store");
  ScopedCapture cap;
  // Code 7 gives the same value as code 0, so the return value cannot tell a stored Unknown from
  // an unrecognised code; the log entry does.
  EXPECT_EQ(tracker_direction_from_code(7), TrackerDirection::Unknown);
  ASSERT_EQ(cap.capture().entries().size(), 1u);
  EXPECT_EQ(cap.capture().entries()[0].level, Level::Error);
  EXPECT_EQ(cap.capture().entries()[0].message,
            "unknown TrackerDirection code: 7 unknown variant `7` for enum "
            "quil_util::cache::tracker_cache::TrackerDirection");
}

}  // namespace tracker_position_test
