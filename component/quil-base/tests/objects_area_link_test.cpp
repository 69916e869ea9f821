/*
 * Pins the exact byte and text forms of areas, unique ids and object links, along with their
 * errors. Most cases encode into a buffer of known size, compare bytes or sizes, and decode back
 * to an equal value. The failing cases hand over buffers that are too short or values that don't
 * fit, then check the returned error and in many places the captured log records. A capture has to
 * be opened before the calls whose records it counts, so it often starts only after the successful
 * part of a test.
 */
#include <gtest/gtest.h>

#include "quil_base/base/encoding.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/area.h"
#include "quil_base/objects/object_link.h"
#include "quil_base/objects/unique_id.h"

namespace objects_area_link_test {

using namespace quil_base;
using namespace quil_base::objects;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

namespace {
std::string hex(std::span<const uint8_t> b) { return base::hex_encode(b); }
}  // namespace

// Country and city share bits: byte 0 is the low eight bits of the country, byte 1 the carrier,
// and the top bit of byte 2 is the country's ninth bit above a 15-bit city. For {300, 1, 0x1234,
// 2}, 300 is 0x12C, so byte 0 is 2c and byte 2 is 0x80 + 0x12 = 92, followed by 34 and 02.
TEST(Area, RawFormVectorsRoundTrip) {
  struct Case { Area area; const char* hex; };
  const Case cases[] = {
      {{511, 255, 32767, 255}, "ffffffffff"},
      {{256, 0, 0, 0}, "0000800000"},
      {{0, 7, 258, 9}, "0007010209"},
      {{0, 0, 0, 0}, "0000000000"},
      {{300, 1, 0x1234, 2}, "2c01923402"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(5);
    auto rest = c.area.raw_encode(buf);
    ASSERT_TRUE(rest) << c.hex;
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(hex(buf), c.hex);
    auto d = Area::raw_decode(buf);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, c.area) << c.hex;
  }
  // Six bytes give the area and a one-byte rest.
  std::vector<uint8_t> six = {0, 7, 1, 2, 9, 0xAA};
  auto d = Area::raw_decode(six);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, (Area{0, 7, 258, 9}));
  ASSERT_EQ(d->second.size(), 1u);
  EXPECT_EQ(d->second[0], 0xAA);
}

TEST(Area, ShortBuffersAndCodesThatDoNotFit) {
  ScopedCapture cap;
  std::vector<uint8_t> four(4);
  auto e = Area{}.raw_encode(four);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(e.error().msg(), "not enough buffer for encode Area, except=5, got=4");
  auto d = Area::raw_decode(four);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().msg(), "not enough buffer for decode Area, except=5, got=4");
  // One record for the failed encode and one for the failed decode.
  EXPECT_EQ(cap.capture().count("not enough buffer for", Level::Error), 2u);

  // A country above 511 or a city above 32767 would not decode back to itself.
  std::vector<uint8_t> buf(5);
  // 512 needs a tenth country bit and 32768 a sixteenth city bit. The buffer is large enough here,
  // so the error is about the value, and `try_new` must refuse the same two areas.
  for (const Area& a : {Area{512, 0, 0, 0}, Area{0, 0, 32768, 0}}) {
    auto r = a.raw_encode(buf);
    ASSERT_FALSE(r) << a.to_string();
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
    EXPECT_FALSE(Area::try_new(a.country, a.carrier, a.city, a.inner));
  }
  EXPECT_EQ(*Area::try_new(511, 255, 32767, 255), (Area{511, 255, 32767, 255}));
}

// A default area is a real value that prints as zeros, whereas `empty_area()` holds no area at
// all.
TEST(Area, TextForms) {
  EXPECT_EQ(Area{}.to_string(), "0:0:0:0");
  const Area a{86, 3, 21, 7};
  EXPECT_EQ(a.to_string(), "86:3:21:7");
  EXPECT_EQ(a.debug_string(), "Area { country: 86, carrier: 3, city: 21, inner: 7 }");
  EXPECT_FALSE(empty_area().has_value());
}

// Short input is filled with zeros on the right, and input beyond 16 bytes is cut, so twenty bytes
// keep 01 to 10 hex. Empty input gives the default id.
TEST(UniqueId, PaddingTextAndRawForm) {
  const uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(hex(UniqueId::from_bytes_padded(three).as_slice()), "01020300000000000000000000000000");
  std::vector<uint8_t> twenty(20);
  for (size_t i = 0; i < 20; ++i) twenty[i] = uint8_t(i + 1);
  EXPECT_EQ(hex(UniqueId::from_bytes_padded(twenty).as_slice()), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(UniqueId::from_bytes_padded({}), UniqueId());

  const UniqueId id = UniqueId::from_bytes_padded(twenty);
  EXPECT_EQ(id.to_string(), base::base58_encode(id.as_slice()));
  EXPECT_EQ(id.debug_string(), "UniqueId: " + id.to_string());
  // `rfind` with position 0 can match only at the start, so this checks that the plain text form
  // has no label in front.
  EXPECT_NE(id.to_string().rfind("UniqueId: ", 0), 0u);

  std::vector<uint8_t> buf(16);
  ASSERT_TRUE(id.raw_encode(buf));
  EXPECT_EQ(UniqueId::raw_decode(buf)->first, id);
  ScopedCapture cap;
  EXPECT_EQ(id.raw_encode(std::span<uint8_t>(buf).first(15)).error().msg(),
            "not enough buffer for encode UniqueId, except=16, got=15");
  EXPECT_EQ(UniqueId::raw_decode(std::span<const uint8_t>(buf).first(15)).error().msg(),
            "not enough buffer for decode UniqueId, except=16, got=15");
  EXPECT_EQ(cap.capture().count("UniqueId", Level::Error), 2u);
}

// Both ids come from digests of fixed words, so they are the same in each run, and gtest builds a
// new fixture for each test.
class ObjectLinkTest : public ::testing::Test {
 protected:
  ObjectId id = ObjectIdBuilder(8).build(crypto::hash_data("file").as_slice());
  ObjectId owner = ObjectIdBuilder(2).build(crypto::hash_data("people").as_slice());
};

// An id takes 32 bytes and the owner tag one, giving 33 without an owner and 32 + 1 + 32 = 65 with
// one.
TEST_F(ObjectLinkTest, RawFormWithAndWithoutOwner) {
  const ObjectLink plain{id, std::nullopt};
  const ObjectLink owned{id, owner};
  EXPECT_EQ(*plain.raw_measure(), 33u);
  EXPECT_EQ(*owned.raw_measure(), 65u);

  std::vector<uint8_t> a(33), b(65);
  ASSERT_TRUE(plain.raw_encode(a));
  ASSERT_TRUE(owned.raw_encode(b));
  EXPECT_EQ(a[32], 0);
  EXPECT_EQ(b[32], 1);
  EXPECT_TRUE(std::equal(owner.as_bytes().begin(), owner.as_bytes().end(), b.begin() + 33));
  EXPECT_EQ(ObjectLink::raw_decode(a)->first, plain);
  EXPECT_EQ(ObjectLink::raw_decode(b)->first, owned);

  // Any tag but 1 is an absent owner and consumes only the tag byte.
  for (uint8_t tag : {0x02, 0xFF}) {
    std::vector<uint8_t> in = b;
    in[32] = tag;
    auto d = ObjectLink::raw_decode(in);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, plain);
    // Of the 65 bytes, 33 are consumed, so the 32 owner bytes come back unread for the caller.
    EXPECT_EQ(d->second.size(), 32u);
  }
}

TEST_F(ObjectLinkTest, ShortInputsAndBuffers) {
  const ObjectLink owned{id, owner};
  std::vector<uint8_t> full(65);
  ASSERT_TRUE(owned.raw_encode(full));

  struct Case { size_t len; const char* msg; const char* log; };
  // The cuts fall inside the first id, just before the tag, and one byte short of the owner's end
  // (64 - 33 = 31). The log prefix tells which field failed, which the error message alone can't
  // for the two id cases.
  const Case cases[] = {
      {31, "not enough buffer for decode ObjectId, except=32, got=31", "ObjectId::raw_decode/obj_id error:"},
      {32, "not enough buffer for u8", "ObjectId::raw_decode/obj_owner error:"},
      {64, "not enough buffer for decode ObjectId, except=32, got=31", "ObjectId::raw_decode/obj_owner error:"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto d = ObjectLink::raw_decode(std::span<const uint8_t>(full).first(c.len));
    ASSERT_FALSE(d) << c.len;
    EXPECT_EQ(d.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(d.error().msg(), c.msg) << c.len;
    EXPECT_EQ(cap.capture().count(c.log, Level::Error), 1u) << c.len;
  }

  ScopedCapture cap;
  // The fill value makes any partial write visible; 64 is one byte less than needed.
  std::vector<uint8_t> out(64, 0xEE);
  auto e = owned.raw_encode(out);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg(), "not enough buffer for encode ObjectLink, except=65, got=64");
  // The size is checked before anything is written.
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
}

// An absent owner prints as None and a present one as Some(...), with both ids in their plain text
// form.
TEST_F(ObjectLinkTest, DebugForm) {
  EXPECT_EQ((ObjectLink{id, std::nullopt}).debug_string(),
            "ObjectLink { obj_id: " + id.to_string() + ", obj_owner: None }");
  EXPECT_EQ((ObjectLink{id, owner}).debug_string(),
            "ObjectLink { obj_id: " + id.to_string() + ", obj_owner: Some(" + owner.to_string() + ") }");
}

}  // namespace objects_area_link_test
