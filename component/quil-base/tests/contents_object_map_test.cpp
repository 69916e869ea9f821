// The object map descriptor content: its reproducible wire form, decoding and the hash
// cache that travels beside it.
#include "quil_base/objects/object_map_content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contents_test_util.h"
#include "quil_base/log/log.h"

namespace contents_object_map_test {

using namespace quil_base;
using namespace quil_base::objects;
using namespace contents_test;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using ::testing::HasSubstr;

namespace {

// The log target under which the object map decoder reports; the failure test counts entries by
// it.
constexpr std::string_view kTarget = "quil_base::objects::object_map::object_map";

// Fills in the content type and the collection and leaves the other fields at their defaults. The
// caller passes the type and the collection separately and must keep them matched, since each is
// written to the wire on its own.
ObjectMapDescContent simple(ObjectMapContentType type, ObjectMapSimpleCollection c) {
  ObjectMapDescContent d;
  d.content_type = type;
  d.content = ObjectMapContent(ObjectMapSimpleContent{0, std::move(c)});
  return d;
}

TEST(ObjectMapDescContent, EmptyRootMapIsTwentyThreeZeroBytes) {
  // Class 1, total 8, size 8 and depth 1 make 18 bytes. Content type, content tag, the simple
  // content's leading number, collection tag and entry count add one each, giving 23.
  const auto d = simple(ObjectMapContentType::Map, MapContentT<ObjectId>{});
  EXPECT_EQ(d.raw_measure().value(), 23u);
  const Bytes bytes = codec_test::encode_exact(d);
  EXPECT_EQ(bytes, Bytes(23, 0));
  auto back = ObjectMapDescContent::raw_decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, d);
  // The hash cache is not part of the wire form, so a decoded map starts out dirty and without an
  // id.
  EXPECT_TRUE(back->first.hash_cache.dirty());
  EXPECT_FALSE(back->first.hash_cache.object_id().has_value());
  EXPECT_EQ(codec_test::encode_exact(d, codec::EncodePurpose::Hash), bytes);
}

TEST(ObjectMapDescContent, FieldsAndCollectionsInOrder) {
  const ObjectId a = oid(8, "a");
  const ObjectId b = oid(8, "b");
  MapContentT<ObjectId> map;
  // The longer key goes in first, while the expected bytes have "a" before "ab".
  map.values["ab"] = b;
  map.values["a"] = a;
  auto d = simple(ObjectMapContentType::Map, map);
  d.object_map_class = ObjectMapClass::GlobalRoot;
  // The total of 258 does not match the two entries and still survives the round trip: the encoder
  // writes the stored number and does not count the collection.
  d.total = 0x0102;
  d.size = 2;
  d.depth = 5;
  const Bytes bytes = codec_test::encode_exact(d);
  // Class 03, then total and size as big-endian u64, depth 05, and zeros for content type, content
  // tag, leading number and collection tag, followed by the count 02.
  EXPECT_EQ(bytes, cat({hx("03 00 00 00 00 00 00 01 02 00 00 00 00 00 00 00 02 05 00 00 00 00 02"),
                        hx("00 01 61"), bytes_of(a), hx("00 02 61 62"), bytes_of(b)}));
  EXPECT_EQ(ObjectMapDescContent::raw_decode(bytes)->first, d);
}

TEST(ObjectMapDescContent, DecodingPutsEntriesInOrderAndKeepsTheLastValue) {
  const ObjectId v1 = oid(8, "1");
  const ObjectId v2 = oid(8, "2");
  const ObjectId v3 = oid(8, "3");
  // Keys b, a, b: a first once re-encoded, and b holds the later value.
  const Bytes in = cat({Bytes(18, 0), hx("00 00 00 00 03"), hx("00 01 62"), bytes_of(v1), hx("00 01 61"), bytes_of(v2),
                        hx("00 01 62"), bytes_of(v3)});
  auto d = ObjectMapDescContent::raw_decode(in);
  ASSERT_TRUE(d) << d.error().to_string();
  const auto& values = std::get<0>(std::get<ObjectMapSimpleContent>(d->first.content.value()).content).values;
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(values.at("b"), v3);
  // The count drops to two, so input with repeats does not encode back to its own bytes. The size
  // field stays zero as received; decoding does not recompute it.
  EXPECT_EQ(codec_test::encode_exact(d->first),
            cat({Bytes(18, 0), hx("00 00 00 00 02"), hx("00 01 61"), bytes_of(v2), hx("00 01 62"), bytes_of(v3)}));
}

TEST(ObjectMapDescContent, SetsDiffSetsDiffMapsAndHubs) {
  const ObjectId x = oid(8, "x");
  const ObjectId y = oid(8, "y");

  SetContentT<ObjectMapDiffSetItem> diff_set;
  // The item with an id is inserted first but encoded second, because an absent id sorts before a
  // present one. Each optional id is a presence byte, followed by the id when that byte is 01.
  diff_set.values.insert(ObjectMapDiffSetItem{std::nullopt, x});
  diff_set.values.insert(ObjectMapDiffSetItem{std::nullopt, std::nullopt});
  EXPECT_EQ(codec_test::encode_exact(simple(ObjectMapContentType::DiffSet, diff_set)),
            cat({Bytes(18, 0), hx("03 00 00 03 02"), hx("00 00"), hx("00 01"), bytes_of(x)}));

  SetContentT<ObjectId> set;
  set.values = {y, x, y};
  const auto set_desc = simple(ObjectMapContentType::Set, set);
  const Bytes set_bytes = codec_test::encode_exact(set_desc);
  // Which of the two ids is smaller cannot be read from their labels, so the expected order is
  // computed.
  const auto [lo, hi] = std::minmax(x, y);
  EXPECT_EQ(set_bytes, cat({Bytes(18, 0), hx("02 00 00 02 02"), bytes_of(lo), bytes_of(hi)}));
  // A repeated member read back is stored once.
  auto dup = ObjectMapDescContent::raw_decode(cat({Bytes(18, 0), hx("02 00 00 02 02"), bytes_of(x), bytes_of(x)}));
  ASSERT_TRUE(dup);
  EXPECT_EQ(std::get<2>(std::get<ObjectMapSimpleContent>(dup->first.content.value()).content).values.size(), 1u);

  MapContentT<ObjectMapDiffMapItem> diff_map;
  // The middle id is absent and shrinks to a single 00 between the two present ones, so positions
  // in the item are not lost.
  diff_map.values["k"] = ObjectMapDiffMapItem{x, std::nullopt, y};
  const auto dm = simple(ObjectMapContentType::DiffMap, diff_map);
  const Bytes dm_bytes = codec_test::encode_exact(dm);
  EXPECT_EQ(dm_bytes, cat({Bytes(18, 0), hx("01 00 00 01 01 00 01 6B 01"), bytes_of(x), hx("00 01"), bytes_of(y)}));
  EXPECT_EQ(ObjectMapDescContent::raw_decode(dm_bytes)->first, dm);

  ObjectMapDescContent hub;
  hub.object_map_class = ObjectMapClass::Sub;
  ObjectMapHubContent h;
  h.depth = 1;
  // Slots are u16 keys written in ascending order: 2 as 00 02, then 300 as 01 2C, despite the
  // order of insertion here.
  h.subs[300] = ObjectMapHubItem{x};
  h.subs[2] = ObjectMapHubItem{y};
  hub.content = ObjectMapContent(h);
  const Bytes hub_bytes = codec_test::encode_exact(hub);
  EXPECT_EQ(hub_bytes, cat({hx("01"), Bytes(17, 0), hx("00 01 01 02 00 02"), bytes_of(y), hx("01 2C"), bytes_of(x)}));
  auto back = ObjectMapDescContent::raw_decode(hub_bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, hub);
  // The hub's dirty flag is not among the bytes either, but it reads back false, unlike the
  // descriptor's hash cache.
  EXPECT_FALSE(std::get<ObjectMapHubContent>(back->first.content.value()).dirty);
}

TEST(ObjectMapDescContent, DecodeFailuresAreLoggedOnceWithTheirStep) {
  const Bytes base = Bytes(23, 0);
  struct Case { const char* what; Bytes in; ErrorCode code; std::string msg; std::string log; };
  // Changes one byte of a valid empty map, so the rest of the input cannot cause the failure.
  // Offset 0 is the class, 18 the content type, 19 the content tag and 21 the collection tag.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = base;
    b[at] = v;
    return b;
  };
  // The short inputs end inside or just before a field: 5 bytes leave four for total, 12 leave
  // three for size, and 17 end where depth should start. The hub case has one byte of its two-byte
  // slot.
  const Case cases[] = {
      {"empty", {}, ErrorCode::OutOfLimit, "not enough buffer for u8", "ObjectMapDescContent::raw_decode/class error:"},
      {"class 4", with(0, 4), ErrorCode::InvalidData, "unknown objectmap class: 4", "unknown objectmap class: 4"},
      {"short total", Bytes(5, 0), ErrorCode::OutOfLimit, "not enough buffer for u64",
       "ObjectMapDescContent::raw_decode/total error:"},
      {"short size", Bytes(12, 0), ErrorCode::OutOfLimit, "not enough buffer for u64",
       "ObjectMapDescContent::raw_decode/size error:"},
      {"ends after size", Bytes(17, 0), ErrorCode::OutOfLimit, "not enough buffer for u8",
       "ObjectMapDescContent::raw_decode/depth error:"},
      {"content type 4", with(18, 4), ErrorCode::NotSupport, "", "ObjectMapDescContent::raw_decode/content_type error:"},
      {"content tag 2", with(19, 2), ErrorCode::NotSupport, "", "ObjectMapDescContent::raw_decode/content error:"},
      {"collection tag 4", with(21, 4), ErrorCode::NotSupport, "", "ObjectMapDescContent::raw_decode/content error:"},
      {"short hub slot", cat({Bytes(19, 0), hx("01 00 01 00")}), ErrorCode::OutOfLimit, "not enough buffer for u16",
       "ObjectMapDescContent::raw_decode/content error:"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto r = ObjectMapDescContent::raw_decode(c.in);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    // An empty msg means the text is not fixed; those cases are matched on their NotSupport ending
    // instead.
    if (!c.msg.empty()) {
      EXPECT_EQ(r.error().msg(), c.msg) << c.what;
    }
    if (c.code == ErrorCode::NotSupport) {
      EXPECT_THAT(r.error().msg(), HasSubstr(" NotSupport")) << c.what;
    }
    size_t mine = 0;
    for (const auto& e : cap.capture().entries()) {
      // Entries logged under other targets are passed over. Exactly one must remain, so a failure
      // is neither silent nor reported again on its way up.
      if (e.target != kTarget) continue;
      ++mine;
      EXPECT_EQ(e.level, Level::Error);
      EXPECT_THAT(e.message, ::testing::StartsWith(c.log)) << c.what;
    }
    EXPECT_EQ(mine, 1u) << c.what;
  }
}

TEST(ObjectMapDescContent, ShortRegionsOnEncode) {
  const auto d = simple(ObjectMapContentType::Map, MapContentT<ObjectId>{});
  struct Case { size_t room; const char* msg; };
  // The rooms run out at class, total, size, depth and, at 20 bytes, just after the content tag.
  // Unlike the file descriptor, the error here names the field's width and not the type.
  const Case cases[] = {{0, "not enough buffer for u8"}, {5, "not enough buffer for u64"},
                        {12, "not enough buffer for u64"}, {17, "not enough buffer for u8"},
                        {20, "not enough buffer for u8"}};
  for (const auto& c : cases) {
    Bytes buf(c.room);
    auto r = d.raw_encode(buf);
    ASSERT_FALSE(r) << c.room;
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), c.msg) << c.room;
  }
}

TEST(ObjectMapContentHashCacheImpl, CopiesAndShowsTheCache) {
  auto decoded = ObjectMapDescContent::raw_decode(Bytes(23, 0)).value().first;
  const ObjectMapDescContent copy = decoded;
  EXPECT_TRUE(copy.hash_cache.dirty());
  // The debug text shows the cache even though encoding leaves it out.
  EXPECT_THAT(copy.debug_string(), HasSubstr("hash_cache: ObjectMapContentHashCacheImpl { dirty: true, object_id: None }"));

  decoded.hash_cache.set(false, oid(14, "map"));
  // Assigning over an existing object goes through a different operation from the copy
  // construction above, so it is checked with a cache that is no longer in its initial state.
  ObjectMapDescContent assigned;
  assigned = decoded;
  EXPECT_FALSE(assigned.hash_cache.dirty());
  EXPECT_EQ(assigned.hash_cache.object_id(), oid(14, "map"));
  // The copy owns its cache: changing one leaves the other.
  decoded.hash_cache.set(true, std::nullopt);
  EXPECT_FALSE(assigned.hash_cache.dirty());
}

}  // namespace

}  // namespace contents_object_map_test
