// The proto3 wire codec: varints, zigzag, the checked writer and the field walk.
#include "quil_base/codec/protobuf/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace proto_wire_test {

using namespace quil_base::codec::protobuf;
using quil_base::codec::Input;
using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;

namespace {

// Gives fn a writer over a zero-filled buffer of room bytes, then cuts the buffer to what was
// written, so callers compare only real output. The default of 64 must cover everything fn writes.
// A writer that ran out is recorded as a test failure here, yet the partial bytes are still
// returned.
Bytes write(auto&& fn, size_t room = 64) {
  Bytes out(room);
  Writer w(out);
  fn(w);
  EXPECT_FALSE(w.failed()) << w.error()->description;
  out.resize(w.written());
  return out;
}

// All fields of an input, or the walk's failure.
WireResult<std::vector<Field>> walk(const Bytes& in) {
  FieldReader r(in);
  std::vector<Field> out;
  for (;;) {
    // next() has three outcomes: an error, an empty optional at the end of the input, or a field.
    // An error drops the fields gathered so far, so a caller gets the whole list or none of it.
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    if (!*f) return out;
    out.push_back(**f);
  }
}

TEST(ProtoWire, VarintFormsRoundTrip) {
  struct Case { uint64_t v; Bytes bytes; };
  // Seven bits go into each byte, lowest group first, with the top bit set on all but the last.
  // 300 is 2 * 128 + 44, so it becomes 44 | 0x80 = 0xAC and then 0x02. The largest value needs ten
  // bytes: nine carry 63 bits and the tenth carries the last one.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<uint64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(varint_size(c.v), c.bytes.size()) << c.v;
    EXPECT_EQ(write([&](Writer& w) { w.varint(c.v); }), c.bytes) << c.v;
    auto r = read_varint(c.bytes);
    ASSERT_TRUE(r) << c.v;
    EXPECT_EQ(r->first, c.v);
    EXPECT_TRUE(r->second.empty());
  }
  // A negative int32 travels sign-extended in ten bytes.
  EXPECT_EQ(varint_size(int32_wire_value(-1)), 10u);
}

TEST(ProtoWire, VarintReadStopsAtItsEndAndRefusesBadForms) {
  // 0x96 holds 22 and 0x01 adds 128, giving 150. 0x01 has no continuation bit, so 0x42 must be
  // left in the returned rest.
  const Bytes two = {0x96, 0x01, 0x42};
  auto r = read_varint(two);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 150u);
  EXPECT_EQ(r->second.size(), 1u);

  const Bytes truncated = {0x80, 0x80};
  EXPECT_THAT(read_varint(truncated).error().description, HasSubstr("truncated"));
  EXPECT_FALSE(read_varint(Bytes{}));
  // Every byte promises another, as in the truncated case, but here the ten-byte limit is passed
  // before the input runs out, so the message differs.
  const Bytes eleven(11, 0x80);
  EXPECT_THAT(read_varint(eleven).error().description, HasSubstr("longer than 10 bytes"));
}

TEST(ProtoWire, ZigzagMapsSignedValuesToSmallUnsignedOnes) {
  struct Case { int64_t v; uint64_t z; };
  // A value n >= 0 maps to 2n and a negative one to -2n - 1, so -2 gives 3. The 64-bit extremes
  // are included because a plain signed doubling would overflow on them.
  const Case cases[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2147483647, 4294967294ull},
                        {-2147483648ll, 4294967295ull},
                        {std::numeric_limits<int64_t>::max(), std::numeric_limits<uint64_t>::max() - 1},
                        {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()}};
  for (const auto& c : cases) {
    EXPECT_EQ(zigzag_encode64(c.v), c.z) << c.v;
    EXPECT_EQ(zigzag_decode64(c.z), c.v) << c.z;
  }
  // The 32-bit forms have their own range: the largest uint32 must decode to the smallest int32,
  // not to a 64-bit value.
  EXPECT_EQ(zigzag_encode32(-1), 1u);
  EXPECT_EQ(zigzag_decode32(0xFFFFFFFFu), std::numeric_limits<int32_t>::min());
}

TEST(ProtoWire, WriterWritesFieldsAsTheyAreTagged) {
  const Bytes hello = {'h', 'i'};
  auto out = write([&](Writer& w) {
    // A tag is the field number shifted left by three, plus the wire type: field 1 as a varint is
    // 0x08, and field 16 as length-delimited is 130, which takes two bytes, 0x82 0x01.
    w.varint_field(1, 150);
    w.bytes_field(2, hello);
    // An empty string is still written, as a tag and a zero length; the writer does not leave out
    // default values.
    w.string_field(16, "");
    // These two calls put out the bare little-endian value with no tag before it, unlike the calls
    // named for fields.
    w.fixed32(0x01020304);
    w.fixed64(1);
    w.sint64_field(3, -1);
  });
  const Bytes expected = {0x08, 0x96, 0x01, 0x12, 0x02, 'h', 'i', 0x82, 0x01, 0x00,
                          0x04, 0x03, 0x02, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0x18, 0x01};
  EXPECT_EQ(out, expected);
  // Field 15 is the last whose tag fits seven bits: 15 * 8 + 7 is 127, while 16 * 8 is already
  // 128.
  EXPECT_EQ(tag_size(15), 1u);
  EXPECT_EQ(tag_size(16), 2u);
  EXPECT_EQ(length_delimited_field_size(16, 0), 3u);
}

TEST(ProtoWire, WriterStopsAtTheFirstWriteThatDoesNotFit) {
  // The 0xEE fill makes an untouched byte visible. Field 1 takes two of the four bytes, and the
  // tag 0x12 and length 5 take the others.
  Bytes out(4, 0xEE);
  Writer w(out);
  w.varint_field(1, 1);          // 2 bytes
  w.bytes_field(2, Bytes(5, 7));  // tag and length fit, the payload does not
  w.varint(1);                    // ignored once failed
  ASSERT_TRUE(w.failed());
  EXPECT_THAT(w.error()->description, HasSubstr("output region too short"));
  // The count includes the tag and length of the field that failed, so the output of a failed
  // writer ends in an incomplete field.
  EXPECT_EQ(w.written(), 4u);
  // Nothing was written past the region, and the failed payload was not started.
  EXPECT_EQ(out, (Bytes{0x08, 0x01, 0x12, 0x05}));
}

TEST(ProtoWire, FieldWalkReadsEveryWireType) {
  const Bytes in = {0x08, 0x2A,                    // 1: varint 42
                    0x11, 1, 2, 3, 4, 5, 6, 7, 8,  // 2: fixed64
                    0x1A, 0x03, 'a', 'b', 'c',     // 3: length-delimited
                    0x25, 9, 0, 0, 0,              // 4: fixed32
                    0x2B, 0x08, 0x01, 0x2C,        // 5: group holding field 1
                    0x30, 0x00};                   // 6: varint 0
  auto fields = walk(in);
  ASSERT_TRUE(fields) << fields.error().description;
  // The field inside the group is not listed on its own; it stays within the bytes of field 5,
  // which keeps the count at six.
  ASSERT_EQ(fields->size(), 6u);
  const auto& f = *fields;
  EXPECT_EQ(f[0].number, 1u);
  EXPECT_EQ(f[0].value, 42u);
  EXPECT_EQ(f[1].wire_type, WireType::Fixed64);
  EXPECT_EQ(f[1].value, 0x0807060504030201ull);
  EXPECT_EQ(Bytes(f[2].bytes.begin(), f[2].bytes.end()), (Bytes{'a', 'b', 'c'}));
  // raw starts at the tag, while bytes holds the payload alone. For the group below, raw also
  // takes in the end tag: four bytes against two.
  EXPECT_EQ(Bytes(f[2].raw.begin(), f[2].raw.end()), (Bytes{0x1A, 0x03, 'a', 'b', 'c'}));
  EXPECT_EQ(f[3].value, 9u);
  EXPECT_EQ(f[4].wire_type, WireType::StartGroup);
  EXPECT_EQ(Bytes(f[4].bytes.begin(), f[4].bytes.end()), (Bytes{0x08, 0x01}));
  EXPECT_EQ(f[4].raw.size(), 4u);
  EXPECT_EQ(f[5].number, 6u);
}

TEST(ProtoWire, FieldWalkRefusesMalformedInput) {
  struct Case { const char* what; Bytes in; const char* text; };
  // The tag bytes decide most rows. 0x0E is field 1 with wire type 6; 0x0B opens group 1 and 0x14
  // is the end tag of group 2. In the last row the sixth byte adds 1 << 35, beyond a 32-bit tag.
  // The huge length is 2^32 - 1.
  const Case cases[] = {
      {"field number 0", {0x00, 0x01}, "field number 0"},
      {"wire type 6", {0x0E}, "invalid wire type 6"},
      {"wire type 7", {0x0F}, "invalid wire type 7"},
      {"truncated tag", {0x80}, "malformed tag"},
      {"truncated varint value", {0x08, 0xFF}, "truncated varint"},
      {"length past the end", {0x0A, 0x05, 'a'}, "length 5 runs past the end"},
      {"huge length", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "runs past the end"},
      {"truncated fixed32", {0x0D, 1, 2}, "truncated fixed32"},
      {"truncated fixed64", {0x09, 1, 2, 3, 4, 5, 6, 7}, "truncated fixed64"},
      {"stray end group", {0x0C}, "outside any group"},
      {"unterminated group", {0x0B, 0x08, 0x01}, "no end tag"},
      {"mismatched end group", {0x0B, 0x14}, "closes group 1"},
      {"tag above 32 bits", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "does not fit 32 bits"},
  };
  for (const auto& c : cases) {
    auto r = walk(c.in);
    // This has to stop the test, since reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().description, HasSubstr(c.text)) << c.what;
  }
}

TEST(ProtoWire, DeeplyNestedGroupsAreRefusedNotRecursedThrough) {
  Bytes in;
  // Starts and ends are balanced, so depth is the only reason left to refuse this input.
  for (int i = 0; i < kMaxGroupDepth + 1; ++i) in.push_back(0x0B);  // start group 1
  for (int i = 0; i < kMaxGroupDepth + 1; ++i) in.push_back(0x0C);
  auto r = walk(in);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().description, HasSubstr("nested deeper"));

  Bytes ok;
  for (int i = 0; i < kMaxGroupDepth; ++i) ok.push_back(0x0B);
  for (int i = 0; i < kMaxGroupDepth; ++i) ok.push_back(0x0C);
  auto fine = walk(ok);
  ASSERT_TRUE(fine) << fine.error().description;
  // Exactly kMaxGroupDepth levels pass, and the outermost group comes back as a single field.
  EXPECT_EQ(fine->size(), 1u);
}

TEST(ProtoWire, TypedReadsCheckTheWireTypeAndTheText) {
  // The low groups give 4 + 2 * 128 = 260 and the last byte gives 16 << 28 = 2^32. The 32-bit read
  // keeps the low half instead of failing.
  const Bytes varint_field = {0x08, 0x84, 0x82, 0x80, 0x80, 0x10};  // 2^32 + 260
  auto f = walk(varint_field).value().at(0);
  EXPECT_EQ(read_uint32(f, "M.a").value(), 260u);
  EXPECT_EQ(read_uint64(f, "M.a").value(), (1ull << 32) + 260);
  auto mismatch = read_bytes(f, "M.a");
  ASSERT_FALSE(mismatch);
  // The name passed in shows up in the message with the field number and the wire type found.
  EXPECT_THAT(mismatch.error().description, HasSubstr("M.a (field 1): wire type 0"));
  EXPECT_FALSE(read_string(f, "M.a"));

  // All 64 bits are set, the sign-extended form of a negative int32; keeping the low 32 bits gives
  // -1.
  const Bytes negative = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_EQ(read_int32(walk(negative).value().at(0), "M.e").value(), -1);

  // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 is not a continuation byte. 0xA9 below is one,
  // so that text passes.
  const Bytes bad_text = {0x12, 0x02, 0xC3, 0x28};
  auto s = read_string(walk(bad_text).value().at(0), "M.s");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().description, HasSubstr("not valid UTF-8"));
  const Bytes good_text = {0x12, 0x02, 0xC3, 0xA9};
  EXPECT_EQ(read_string(walk(good_text).value().at(0), "M.s").value(), "\xC3\xA9");
  EXPECT_FALSE(read_uint64(walk(good_text).value().at(0), "M.s"));
}

}  // namespace

}  // namespace proto_wire_test
