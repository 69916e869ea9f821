/*
 * Checks the four-byte context that goes ahead of an object: a big-endian u16 object type, then a
 * big-endian u16 of presence flags. The tests set bits through the setters and read them through
 * the presence tests, then encode to bytes and decode raw bytes back. Two content-size caches live
 * beside the wire fields; they are empty after a decode and may be filled once, with a panic on a
 * second write. ScopedCapture collects the log, so the error lines are pinned as well as the
 * returned errors.
 */
#include "quil_base/objects/named_object_context.h"

#include <gtest/gtest.h>

#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"

namespace objects_context_test {

using namespace quil_base;
using namespace quil_base::objects;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

namespace {

// Every presence test with its bit, so a test can check "this one and no other".
struct Bit { uint16_t bit; bool (NamedObjectContext::*has)() const; };
// Bit 0x0001 has no row because no presence test reports it; tests that care about it compare
// obj_flags() instead.
const Bit kBits[] = {
    {0x0002, &NamedObjectContext::has_body},          {0x0004, &NamedObjectContext::has_desc_signs},
    {0x0008, &NamedObjectContext::has_body_signs},    {0x0010, &NamedObjectContext::has_nonce},
    {0x0020, &NamedObjectContext::has_dec_id},        {0x0040, &NamedObjectContext::has_ref_objects},
    {0x0080, &NamedObjectContext::has_prev},          {0x0100, &NamedObjectContext::has_create_timestamp},
    {0x0200, &NamedObjectContext::has_create_time},   {0x0400, &NamedObjectContext::has_expired_time},
    {0x0800, &NamedObjectContext::has_owner},         {0x1000, &NamedObjectContext::has_area},
    {0x2000, &NamedObjectContext::has_author},        {0x4000, &NamedObjectContext::has_public_key},
    {0x8000, &NamedObjectContext::has_ext},
};

// Walks the whole table, so a stray bit is caught as well as a missing one. With flags 0x6000,
// has_author and has_public_key must be true and the other thirteen false.
void expect_only(const NamedObjectContext& ctx, uint16_t flags) {
  for (const auto& b : kBits) EXPECT_EQ((ctx.*b.has)(), (flags & b.bit) != 0) << std::hex << b.bit;
}

}  // namespace

TEST(NamedObjectContext, SettersSetExactlyTheirBit) {
  using Setter = NamedObjectContext& (NamedObjectContext::*)();
  struct Case { Setter set; uint16_t bit; };
  // The rows stop at 0x4000. The extension bit 0x8000 is reached in this file through decoded
  // input.
  const Case cases[] = {
      {&NamedObjectContext::with_body, 0x0002},          {&NamedObjectContext::with_desc_signs, 0x0004},
      {&NamedObjectContext::with_body_signs, 0x0008},    {&NamedObjectContext::with_nonce, 0x0010},
      {&NamedObjectContext::with_dec_id, 0x0020},        {&NamedObjectContext::with_ref_objects, 0x0040},
      {&NamedObjectContext::with_prev, 0x0080},          {&NamedObjectContext::with_create_timestamp, 0x0100},
      {&NamedObjectContext::with_create_time, 0x0200},   {&NamedObjectContext::with_expired_time, 0x0400},
      {&NamedObjectContext::with_owner, 0x0800},         {&NamedObjectContext::with_area, 0x1000},
      {&NamedObjectContext::with_author, 0x2000},        {&NamedObjectContext::with_public_key, 0x4000},
  };
  for (const auto& c : cases) {
    // A fresh context per row keeps bits set by earlier rows from hiding a setter that does
    // nothing.
    NamedObjectContext ctx(8, 0);
    (ctx.*c.set)();
    (ctx.*c.set)();  // twice is harmless
    // Comparing the whole word also rules out bit 0x0001, which expect_only cannot see.
    EXPECT_EQ(ctx.obj_flags(), c.bit);
    expect_only(ctx, c.bit);
  }
  NamedObjectContext ctx(8, 0);
  expect_only(ctx, 0);
  // Each setter returns the context itself, so chained calls add up: 0x2000 | 0x4000 = 0x6000.
  ctx.with_author().with_public_key();
  EXPECT_EQ(ctx.obj_flags(), 0x6000);

  NamedObjectContext f(8, 0);
  f.with_body().with_nonce();
  std::vector<uint8_t> buf(4);
  ASSERT_TRUE(f.raw_encode(buf));
  // Type 8 gives 00 08, and body 0x0002 with nonce 0x0010 gives 00 12, high byte first.
  EXPECT_EQ(buf, (std::vector<uint8_t>{0x00, 0x08, 0x00, 0x12}));
}

TEST(NamedObjectContext, TypeCodeIsDerived) {
  struct Case { uint16_t obj_type; ObjectTypeCode code; };
  // Both edges of the named range 1 to 15 are covered; 0 and anything from 16 up fall back to
  // Custom.
  const Case cases[] = {{0, ObjectTypeCode::Custom}, {1, ObjectTypeCode::Device}, {15, ObjectTypeCode::Contract},
                        {16, ObjectTypeCode::Custom}, {300, ObjectTypeCode::Custom}, {65535, ObjectTypeCode::Custom}};
  for (const auto& c : cases) EXPECT_EQ(NamedObjectContext(c.obj_type, 0).obj_type_code(), c.code) << c.obj_type;
}

TEST(NamedObjectContext, DecodeKeepsWhatItReads) {
  struct Case { std::vector<uint8_t> in; uint16_t obj_type; uint16_t flags; ObjectTypeCode code; size_t rest; };
  const Case cases[] = {
      {{0x00, 0x01, 0x00, 0x02, 0xAA, 0xBB}, 1, 0x0002, ObjectTypeCode::Device, 2},
      {{0x00, 0x09, 0x80, 0x00}, 9, 0x8000, ObjectTypeCode::Dir, 0},
      {{0x00, 0x08, 0x00, 0x01}, 8, 0x0001, ObjectTypeCode::File, 0},  // bit 0x0001 is kept, not reported
      {{0x80, 0x01, 0xFF, 0xFF}, 32769, 0xFFFF, ObjectTypeCode::Custom, 0},
  };
  for (const auto& c : cases) {
    auto d = NamedObjectContext::raw_decode(c.in);
    ASSERT_TRUE(d);
    const auto& ctx = d->first;
    EXPECT_EQ(ctx.obj_type(), c.obj_type);
    EXPECT_EQ(ctx.obj_flags(), c.flags);
    EXPECT_EQ(ctx.obj_type_code(), c.code);
    // The cached sizes are not on the wire, so a decoded context must start without them.
    EXPECT_FALSE(ctx.has_desc_content_cached_size());
    EXPECT_FALSE(ctx.has_body_content_cached_size());
    EXPECT_EQ(d->second.size(), c.rest);
    // The rest must be a view into the input just past the four bytes, not a copy. For an empty
    // rest the size check is enough.
    if (c.rest) {
      EXPECT_EQ(d->second.data(), c.in.data() + 4);
    }
    expect_only(ctx, c.flags);
  }
}

TEST(NamedObjectContext, ShortBuffersFailAtTheRightStep) {
  const NamedObjectContext ctx(8, 0x0012);
  struct Case { size_t len; bool encode; const char* log; };
  // One byte is too short for the type. Three bytes hold the type but leave a single byte for the
  // flags, so the failure moves to the second step.
  const Case cases[] = {
      {3, true, "NamedObjectContext::raw_encode/obj_flags error:err: (OutOfLimit, not enough buffer for u16, None)"},
      {1, true, "NamedObjectContext::raw_encode/obj_type error:err: (OutOfLimit, not enough buffer for u16, None)"},
      {1, false, "NamedObjectContext::raw_decode/obj_type error:err: (OutOfLimit, not enough buffer for u16, None)"},
      {3, false, "NamedObjectContext::raw_decode/obj_flags error:err: (OutOfLimit, not enough buffer for u16, None)"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    std::vector<uint8_t> buf(c.len, 0);
    Error e = c.encode ? ctx.raw_encode(buf).error() : NamedObjectContext::raw_decode(buf).error();
    EXPECT_EQ(e.code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(e.msg(), "not enough buffer for u16");
    // Exactly one match, so a failure that is logged twice fails the test too.
    EXPECT_EQ(cap.capture().count(c.log, Level::Error), 1u) << c.log;
  }
  std::vector<uint8_t> exact(4);
  auto rest = ctx.raw_encode(exact);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(*ctx.raw_measure(codec::EncodePurpose::Hash), 4u);
}

TEST(NamedObjectContext, SizeCachesHoldOneValue) {
  NamedObjectContext ctx(1, 0);
  ctx.cache_desc_content_size(16);
  // 70000 does not fit in 16 bits; a size cut down to a u16 would read back as 4464.
  ctx.cache_body_content_size(70000);
  EXPECT_EQ(ctx.desc_content_cached_size(), 16);
  EXPECT_EQ(ctx.body_content_cached_size(), 70000u);
}

TEST(NamedObjectContextDeathTest, MisusingTheCachesPanics) {
  // The threadsafe style runs the test binary again for the dying statement instead of continuing
  // in a bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        NamedObjectContext ctx(1, 0);
        ctx.cache_desc_content_size(1);
        ctx.cache_desc_content_size(2);
      },
      "assertion failed: self.desc_content_cached_size.is_none\\(\\)");
  EXPECT_DEATH(
      {
        NamedObjectContext ctx(1, 0);
        ctx.cache_body_content_size(1);
        ctx.cache_body_content_size(2);
      },
      "assertion failed: self.body_content_cached_size.is_none\\(\\)");
  // Reading an unset cache panics as well, so callers have to ask has_body_content_cached_size()
  // first.
  EXPECT_DEATH({ (void)NamedObjectContext(1, 0).body_content_cached_size(); }, "called `Option::unwrap\\(\\)` on a `None` value");
}

}  // namespace objects_context_test
