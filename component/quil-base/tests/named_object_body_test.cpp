// The mutable body: its tolerant, bounded decoder with the exact failure texts, the
// encoder's step failures and content window, the body hash and the text form.
#include <gtest/gtest.h>

#include <chrono>

#include "named_object_test_util.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/codec/protobuf/wire.h"
#include "quil_base/objects/object_impl/standard_objects.h"

namespace named_object_body_test {

namespace {

using namespace nobj_test;
using objects::NamedObjectContext;

// The read errors keep their own text inside the body codec's message, so the expected messages
// below are composed from these strings.
const std::string kU8 = err_text("OutOfLimit", "not enough buffer for u8");
const std::string kU64 = err_text("OutOfLimit", "not enough buffer for u64");
// Eight different bytes, so that a wrong byte order or an offset by one shows in the decoded time
// 0x0102030405060708.
const Bytes kTime = hx("0102030405060708");

// One row of the decode table. For a success, rest is the number of bytes left behind the body;
// for a failure, code and message are compared instead. The warnings are compared either way.
struct DecodeCase {
  std::string name;
  Bytes input;
  ErrorCode code;  // Ok: succeeds
  std::string message;
  std::vector<std::string> warnings;
  size_t rest;
};
DecodeCase ok(std::string name, Bytes input, std::vector<std::string> warnings = {}, size_t rest = 0) {
  return DecodeCase{std::move(name), std::move(input), ErrorCode::Ok, "", std::move(warnings), rest};
}
// The trailing 0 for rest has no meaning here, as a failed decode returns no remainder.
DecodeCase fails(std::string name, Bytes input, ErrorCode code, std::string message,
                 std::vector<std::string> warnings = {}) {
  return DecodeCase{std::move(name), std::move(input), code, std::move(message), std::move(warnings), 0};
}

// Every check of the decoder against the Action kind (empty content), whose content
// decoder reads nothing: what is left is the body codec's own behaviour.
TEST(NamedObjectBody, DecodeIsTolerantButBounded) {
  // The order on the wire is: flags byte, previous version of 32 bytes if 0x01, update time,
  // extension with a u16 length if 0x04, version, format, content size, content, then user data
  // with a u64 length if 0x02. The smallest body therefore takes 1 + 8 + 1 + 1 + 1 = 12 bytes.
  // Tolerated are unknown flag bits, any version and format, an extension, and content bytes left
  // over.
  const std::vector<DecodeCase> cases = {
      fails("empty", {}, ErrorCode::InvalidData, "ObjectMutBody<B, O>::raw_decode/body_flags error:" + kU8),
      fails("time_cut", hx("00 0102030405"), ErrorCode::InvalidData,
            "ObjectMutBody<B, O>::raw_decode/update_time error:" + kU64 + ", body=BodyContent"),
      ok("minimal_12", cat({hx("00"), kTime, hx("00 00 00"), hx("EE")}), {}, 1),
      ok("version_format_any", cat({hx("00"), kTime, hx("09 FE 00")})),
      ok("high_flag_bits_ignored", cat({hx("F8"), kTime, hx("00 00 00")})),
      ok("content_tail_warns", cat({hx("00"), kTime, hx("00 00 03 AABBCC DD")}),
         {"decode body content by remaining buf is not empty! obj_type=13, body_size=3, remaining=3"}, 1),
      ok("ext_len_0", cat({hx("04"), kTime, hx("0000 00 00 00")}),
         {"read unknown body ext content! len=0, body=BodyContent"}),
      ok("ext_skipped", cat({hx("04"), kTime, hx("0002 FFFF 00 00 00")}),
         {"read unknown body ext content! len=2, body=BodyContent"}),
      fails("ext_past_end", cat({hx("04"), kTime, hx("0005 AABBCC")}), ErrorCode::OutOfLimit,
            "read unknown body ext content but extend buffer limit, body=BodyContent, len=5, buf=3",
            {"read unknown body ext content! len=5, body=BodyContent"}),
      fails("ext_len_cut", cat({hx("04"), kTime, hx("00")}), ErrorCode::InvalidData,
            "ObjectMutBody<B, O>::raw_decode/ext error:" + err_text("OutOfLimit", "not enough buffer for u16") +
                ", body=BodyContent"),
      fails("no_version", cat({hx("00"), kTime}), ErrorCode::InvalidData,
            "ObjectMutBody<B, O>::raw_decode/version error:" + kU8),
      fails("no_format", cat({hx("00"), kTime, hx("00")}), ErrorCode::InvalidData,
            "ObjectMutBody<B, O>::raw_decode/format error:" + kU8),
      fails("no_content_size", cat({hx("00"), kTime, hx("00 00")}), ErrorCode::InvalidData,
            "ObjectMutBody<B, O>::raw_decode/content_usize error:" + kU8 + ", body=BodyContent"),
      fails("content_size_cut", cat({hx("00"), kTime, hx("00 00 C0 00")}), ErrorCode::InvalidData,
            "ObjectMutBody<B, O>::raw_decode/content_usize error:" +
                err_text("OutOfLimit", "not enough buffer for u32") + ", body=BodyContent"),
      fails("window_past_end", cat({hx("00"), kTime, hx("00 00 0A"), Bytes(9, 0)}), ErrorCode::OutOfLimit,
            "invalid body content buffer size: expect=10, buf=9, body=BodyContent"),
      ok("window_to_end", cat({hx("00"), kTime, hx("00 00 0A"), Bytes(10, 0)}),
         {"decode body content by remaining buf is not empty! obj_type=13, body_size=10, remaining=10"}),
      fails("prev_version_cut", cat({hx("01"), Bytes(31, 0)}), ErrorCode::InvalidData,
            "ObjectMutBody<B, O>::raw_decode/prev_version error:" +
                err_text("OutOfLimit", "not enough buffer for decode HashValue, except=32, got=31")),
      ok("user_data_empty", cat({hx("02"), kTime, hx("00 00 00 0000000000000000 77")}), {}, 1),
      fails("user_data_past_end", cat({hx("02"), kTime, hx("00 00 00 0000000000000004 AABBCC")}),
            ErrorCode::InvalidData,
            "ObjectMutBody<B, O>::raw_decode/user_data len overflow: body=BodyContent, len=4, left=3"),
      fails("user_data_len_cut", cat({hx("02"), kTime, hx("00 00 00 00000000000000")}), ErrorCode::InvalidData,
            "ObjectMutBody<B, O>::raw_decode/user_data len error:" + kU64 + ", body=BodyContent"),
      fails("huge_user_data_len", cat({hx("02"), kTime, hx("00 00 00 FFFFFFFFFFFFFFFF 00")}), ErrorCode::InvalidData,
            "ObjectMutBody<B, O>::raw_decode/user_data len overflow: body=BodyContent, len=18446744073709551615, "
            "left=1"),
      fails("huge_content_size", cat({hx("00"), kTime, hx("00 00 BFFFFFFFFFFFFFFF")}), ErrorCode::OutOfLimit,
            "invalid body content buffer size: expect=4611686018427387903, buf=0, body=BodyContent"),
  };
  // Lengths are compared with what is left before they are used. A window of 10 with 9 bytes left
  // fails and with 10 succeeds. The two huge cases matter because a check that added the length to
  // an offset could wrap: BFFFFFFFFFFFFFFF reads as 2^62 - 1, and the user data length is the
  // largest u64.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case, so that the comparison of records does not see those of the case
    // before.
    quil_base::log::ScopedCapture cap;
    auto r = impl::ActionBody::raw_decode(c.input);
    if (c.code == ErrorCode::Ok) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      // All the successful inputs carry kTime, so one check shows that the time was read from the
      // right place, also behind an extension.
      EXPECT_EQ(r->first.update_time, 0x0102030405060708ull);
      EXPECT_EQ(r->second.size(), c.rest);
    } else {
      ASSERT_FALSE(r.has_value());
      // An extension or content window that reaches past the end gives OutOfLimit. A failed read
      // of a single field is wrapped as InvalidData, and so is a user data length that is too
      // large.
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().msg(), c.message);
      // The cause is folded into the message text and not attached as an origin, so a caller
      // looking for the inner error has to read the text.
      EXPECT_FALSE(r.error().origin().has_value());
      // The message is the body codec's last record, under its own target.
      auto entries = cap.capture().entries();
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().message, c.message);
      EXPECT_EQ(entries.back().target, "quil_base::objects::object");
    }
    // Checked for failures too: an extension that is too long is warned about first and refused
    // afterwards.
    EXPECT_EQ(messages(cap.capture(), Level::Warn), c.warnings);
  }
}

TEST(NamedObjectBody, DecodedFieldsAndTypelessContent) {
  const crypto::HashValue prev = crypto::hash_data("p");
  // Flags 0x03 announce both the previous version and the user data. The first stands before the
  // time, the second behind the content.
  const Bytes with_all = cat({hx("03"), Bytes(prev.as_array().begin(), prev.as_array().end()), kTime,
                              hx("00 00 00 0000000000000002 ABCD")});
  auto a = impl::ActionBody::raw_decode(with_all);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->first.prev_version, prev);
  EXPECT_EQ(a->first.user_data, hx("ABCD"));

  // The typeless body keeps version, format and the window, and never warns.
  quil_base::log::ScopedCapture cap;
  // Version 3, format 7 and a window of 4 bytes; 99 lies outside the body.
  const Bytes typeless = cat({hx("00"), kTime, hx("03 07 04 DEADBEEF 99")});
  auto t = impl::TypelessBody::raw_decode(typeless);
  ASSERT_TRUE(t.has_value());
  // Version and format belong to the typeless content because this kind has no fixed values to
  // write back in their place.
  EXPECT_EQ(t->first.content, (impl::TypelessBodyContent{3, 7, hx("DEADBEEF")}));
  EXPECT_EQ(to_hex(t->second), "99");
  EXPECT_TRUE(cap.capture().entries().empty());
  // It is written back as read.
  NamedObjectContext ctx(400, 0);
  // Measure and encode share one context, in that order, as in the other encodes of this file that
  // take a context.
  Bytes out(t->first.raw_measure_with_context(ctx).value());
  ASSERT_TRUE(t->first.raw_encode_with_context(out, ctx).has_value());
  EXPECT_EQ(to_hex(out), to_hex(Bytes(typeless.begin(), typeless.end() - 1)));

  // A content that fails to decode is wrapped: InvalidData naming the step.
  auto bad = impl::DeviceBody::raw_decode(cat({hx("00"), kTime, hx("00 01 02 0A FF")}));
  // The window of 2 bytes holds 0A, a protobuf tag for a length-delimited field 1, and FF, a
  // varint byte that announces another one. The window ends there, so the content cannot be
  // parsed.
  ASSERT_FALSE(bad.has_value());
  // The content's own code, InvalidFormat, survives only in the text; callers see InvalidData.
  EXPECT_EQ(bad.error().code(), ErrorCode::InvalidData);
  EXPECT_TRUE(bad.error().msg().starts_with("ObjectMutBody<B, O>::raw_decode/content error:err: (InvalidFormat, "))
      << bad.error().msg();
  EXPECT_TRUE(bad.error().msg().ends_with(", body=BodyContent"));
}

// A buffer that ends early fails at the step that does not fit, logged with its name.
TEST(NamedObjectBody, EncodeStepFailures) {
  Kind300Body body(std::nullopt, 1, blob(repeat(0xC7, 5)), hx("AABB"));
  // len is the size of the buffer and step the first part that no longer fits. With 20 bytes the
  // content ends at 17 and just 3 of the 8 bytes for the user data length remain. With 26 the user
  // data itself is one byte short.
  struct Case {
    size_t len;
    std::string step;
  };
  // flags 1, time 8, version 1, format 1, size 1, content 5, user len 8, user 2 = 27
  for (const Case& c : std::vector<Case>{{0, "body_flags"},
                                          {5, "update_time"},
                                          {9, "version"},
                                          {10, "format"},
                                          {11, "content_usize"},
                                          {15, "content"},
                                          {20, "user_data len"},
                                          {26, "user_data"}}) {
    SCOPED_TRACE(c.step);
    NamedObjectContext ctx(300, 0);
    ASSERT_EQ(body.raw_measure_with_context(ctx).value(), 27u);
    Bytes buf(c.len);
    // Installed after the measure, so the single expected error record belongs to the encode.
    quil_base::log::ScopedCapture cap;
    auto r = body.raw_encode_with_context(buf, ctx);
    ASSERT_FALSE(r.has_value());
    // The encoder passes the code of the failed step on, whereas the decoder turns a failed field
    // read into InvalidData.
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
    auto errors = messages(cap.capture(), Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("ObjectMutBody<B, O>::raw_encode/" + c.step + " error:err: (OutOfLimit, "))
        << errors[0];
  }
}

// A content that writes less than it measured: warned, and the window's unwritten
// bytes are zeroed instead of keeping what the caller's buffer held.
TEST(NamedObjectBody, ShortContentWriteIsZeroFilled) {
  // The content measures 5 bytes but writes 2 fewer.
  Kind300Body body(std::nullopt, 0, blob(hx("0102030405"), 2));
  NamedObjectContext ctx(300, 0);
  // Without user data the size is 1 + 8 + 1 + 1 + 1 + 5 = 17. The size prefix already says 5
  // before the content is written, so the window cannot shrink afterwards.
  ASSERT_EQ(body.raw_measure_with_context(ctx).value(), 17u);
  Bytes buf(20, 0xEE);
  quil_base::log::ScopedCapture cap;
  auto rest = body.raw_encode_with_context(buf, ctx);
  ASSERT_TRUE(rest.has_value());
  // The rest begins behind the measured window, not behind the last byte written: 20 - 17 = 3.
  EXPECT_EQ(rest->size(), 3u);
  // After the flags, the time, 05 06 for version and format and the size 05 come the three written
  // bytes and two zeros. The EE bytes beyond the body must stay as they were.
  EXPECT_EQ(to_hex(buf), "00" "0000000000000000" "0506" "05" "0102030000" "eeeeee");
  EXPECT_EQ(messages(cap.capture(), Level::Warn),
            std::vector<std::string>{
                "encode body content by remaining buf is not empty! obj_type=300, body_size=5, remaining=2"});
}

// The hash a body signature covers: SHA-256 of the body's own encoding, checked by
// python's hashlib; it changes with the user data and the update time.
TEST(NamedObjectBody, BodyHash) {
  objects::DeviceBodyContent content;
  content.mut_endpoints().push_back(quil_base::base::Endpoint::from_str("L4tcp10.0.0.1:8080").value());
  content.set_name(std::string("node"));
  impl::DeviceBody body(std::nullopt, 1234, content);
  NamedObjectContext ctx(1, 0);
  // The body is encoded on its own, without the object's header or descriptor, because that is
  // what the hash covers.
  Bytes serialized(body.raw_measure_with_context(ctx).value());
  ASSERT_TRUE(body.raw_encode_with_context(serialized, ctx).has_value());
  auto h = body.body_hash();
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  // A separate implementation computes the digest, so an error shared by the hash and its test
  // helpers would not cancel out.
  const auto py = python_sha256(serialized);
  ASSERT_TRUE(py.has_value()) << "python3 sha256 failed";
  EXPECT_EQ(h->to_string(), *py);

  auto other_user = body;
  // User data that is present changes the flags byte as well as the end of the encoding, so even a
  // single zero byte gives another hash.
  other_user.user_data = hx("00");
  auto other_time = body;
  other_time.update_time += 1;
  EXPECT_NE(other_user.body_hash().value(), *h);
  EXPECT_NE(other_time.body_hash().value(), *h);

  // A decode-only content cannot be hashed: the measure's error, logged with the kind.
  quil_base::log::ScopedCapture cap;
  impl::DirBody dir(std::nullopt, 1, objects::DirBodyContent(chunk("x")));
  // The body has to be measured and encoded before it can be hashed, so the hash fails with
  // NotSupport at the measure.
  auto dh = dir.body_hash();
  ASSERT_FALSE(dh.has_value());
  EXPECT_EQ(dh.error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(cap.capture().count("ObjectMutBody<B, O>::rraw_measure_with_context error:" + dh.error().to_string() +
                                    ", obj_type:9, obj_type_code:Dir",
                                Level::Error),
            1u);
  if (!py) GTEST_SKIP() << "python3 not available for the independent SHA-256";
}

TEST(NamedObjectBody, TextForm) {
  impl::ActionBody with_user(std::nullopt, 7, {}, hx("0102030405"));
  impl::ActionBody without_user(std::nullopt, 7, {});
  // One text serves both bodies: the user data appears as dots whether it is there or not, so its
  // content does not reach a log this way.
  const std::string want =
      "ObjectMutBody:{ prev_version:None, update_time:7, version=0, format=0, content:ActionBodyContent, user_data: ... }";
  EXPECT_EQ(with_user.debug_string(), want);
  EXPECT_EQ(without_user.debug_string(), want);
  const crypto::HashValue prev = crypto::hash_data("p");
  // Covers the other arm of prev_version, and a kind whose format is 1 where Action has 0.
  impl::PeopleBody people(prev, 0, {});
  EXPECT_EQ(people.debug_string(), "ObjectMutBody:{ prev_version:Some(HashValue: " + prev.to_string() +
                                       "), update_time:0, version=0, format=1, content:" +
                                       objects::PeopleBodyContent{}.debug_string() + ", user_data: ... }");
}

TEST(NamedObjectBody, TouchUpdateTime) {
  quil_base::base::ScopedManualClock clock;
  // The manual clock holds time still, so touching the body must produce exactly this value.
  const uint64_t now = quil_base::base::time::node_time_now();
  impl::ActionBody body(std::nullopt, now - 100, {});
  body.touch_update_time();
  EXPECT_EQ(body.update_time, now);

  // A clock behind the body's time: one microsecond past the body's time, warned.
  body.update_time = now + 50;
  // Set up after the first touch, so the single warning expected below is from the touch with the
  // older clock.
  quil_base::log::ScopedCapture cap;
  body.touch_update_time();
  // The update time must grow with each touch even if the clock lags. The body stands at now + 50
  // and the clock at now, so the result is now + 50 + 1.
  EXPECT_EQ(body.update_time, now + 51);
  EXPECT_EQ(messages(cap.capture(), Level::Warn),
            std::vector<std::string>{"object body new time is older than current time! now=" + std::to_string(now) +
                                     ", cur=" + std::to_string(now + 50)});
}

}  // namespace

}  // namespace named_object_body_test
