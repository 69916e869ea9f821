// The application objects in the generic named-object encoding: golden bytes, ids,
// body measures, the application list's order, update time and repeated entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core_test_util.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/expect_body.h"
#include "quil_core/app/app_list.h"
#include "quil_core/app/app_status.h"
#include "quil_core/app/dec_app.h"

namespace app_objects_test {

using namespace quil_core::app;
using namespace core_test;
using quil_base::ErrorCode;
using quil_base::log::Level;
using quil_base::objects::ObjectId;
namespace impl = quil_base::objects::object_impl;
using ::testing::HasSubstr;

namespace {

// Encodes the application objects, compares the bytes with hand-written hex, then changes single
// bytes and checks how decoding answers. The tests build objects with bare_status, make or create
// and pass them through encode_to_vec, raw_decode and calculate_id. The id tests rest on one
// split: the descriptor feeds the id, the body does not. Tests under FixedClock read and move one
// manual clock, so times stored by the objects can be compared exactly. Log captures count the
// lines that decoding and time updates write.
const ObjectId kOwner = id_of(0x11, 0x22);
// The ordering test needs kApp1 to sort before kApp2, and the first bytes 0x80 and 0x84 give that.
// Both carry the type code that try_from demands of an application id.
const DecAppId kApp1 = DecAppId::try_from(id_of(0x80, 0x01)).value();
const DecAppId kApp2 = DecAppId::try_from(id_of(0x84, 0x02)).value();

// Holds an app id and no owner, body or create time. Its encoding is 42 bytes: type 2, flags 2,
// version 1, format 1, content size 2, content 34. Tests that patch bytes by index count on this,
// because an owner would sit between the flags and the version byte and move what follows.
AppStatus bare_status(const ObjectId& app) {
  return AppStatus(AppStatus::Base(AppStatus::Desc(AppStatusDescContent{app})));
}

// Fixes the wall clock at a known node time for the life of the fixture.
class FixedClock : public ::testing::Test {
 protected:
  // The value is in seconds since the Unix epoch. Tests compare stored times with now() and not
  // with this number, so they do not depend on how node time is counted.
  void SetUp() override { clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))); }
  uint64_t now() const { return quil_base::base::time::node_time_now(); }
  void advance(std::chrono::microseconds d) { clock_->advance(d); }
  // As a member, the clock is in place before SetUp runs and goes away with the fixture.
  // GoogleTest builds a new fixture for each test, so an advance in one test does not reach the
  // next.
  quil_base::base::ScopedManualClock clock_;
};

TEST(AppStatusEncoding, BareObjectIsHeaderDescriptorAndContent) {
  const ObjectId app = id_of(0x80, 0x05);
  auto bytes = bare_status(app).encode_to_vec();
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // The content size 0x0022 is 34: tag 0x0a, length 0x20 and the 32 id bytes. With flags of zero,
  // the version and format bytes 00 01 follow the flags directly.
  EXPECT_EQ(to_hex(*bytes), to_hex(cat({hx("0191 0000 00 01 0022 0a20"), bytes_of(app)})));

  auto back = AppStatus::raw_decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->second.empty());
  EXPECT_EQ(back->first.app_id(), app);
  EXPECT_FALSE(back->first.body);
  // Accessors on an object without a body are errors, never a stop.
  auto v = back->first.version();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code(), ErrorCode::NotFound);
  // Type 401 is the 0x0191 of the header. Nothing follows "msg:" because version() adds no text of
  // its own.
  EXPECT_EQ(v.error().msg(), "expect obj_type 401 body failed, msg:");
  EXPECT_FALSE(back->first.status());
}

TEST(AppStatusEncoding, WithBodyOwnerAndTrailingBytes) {
  AppStatus s = bare_status(id_of(0x80, 0x05));
  s.desc.owner = kOwner;
  s.body = AppStatus::Body(std::nullopt, 0x0102030405060708ull, AppStatusContent{"1.0.0", 1});
  auto bytes = s.encode_to_vec();
  ASSERT_TRUE(bytes);
  // Flags 0x0802 join the owner, 0x0800, and the body, 0x0002. The body has its own flag byte,
  // eight bytes of update time, 00 01 and a content size of 9: two bytes plus five characters for
  // the version text, two bytes for the status.
  const Bytes expect = cat({hx("0191 0802"), bytes_of(kOwner), hx("00 01 0022 0a20"), bytes_of(id_of(0x80, 0x05)),
                            hx("00 0102030405060708 00 01 09 0a05"), text_bytes("1.0.0"), hx("1001")});
  EXPECT_EQ(to_hex(*bytes), to_hex(expect));

  // Bytes after the object come back as the rest; the object re-encodes unchanged.
  Bytes more = *bytes;
  more.insert(more.end(), {0xAA, 0xBB});
  auto back = AppStatus::raw_decode(more);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_hex(Bytes(back->second.begin(), back->second.end())), "aabb");
  EXPECT_EQ(*back->first.version(), "1.0.0");
  EXPECT_TRUE(*back->first.status());
  EXPECT_EQ(*back->first.encode_to_vec(), *bytes);
}

TEST(AppStatusEncoding, DecodeRefusals) {
  const Bytes good = *bare_status(id_of(0x80, 0x05)).encode_to_vec();
  struct Case {
    const char* name;
    Bytes input;
    ErrorCode code;
    std::string message;
  };
  Bytes other_type = good;
  // The type 0x0191 becomes 0x0192, which is 402.
  other_type[1] = 0x92;
  Bytes area = good;
  // Byte 2 is the high byte of the flags, so this sets 0x1000. The flag alone is enough for the
  // refusal; no area bytes are added.
  area[2] = 0x10;
  Bytes author_key = good;
  // 0x60 sets the author flag 0x2000 and the key flag 0x4000 together. The expected message names
  // the author, so that check comes first.
  author_key[2] = 0x60;
  Bytes short_update = good;
  // The flag announces a body, but the body stops after its flag byte and two of the eight update
  // time bytes.
  short_update[3] |= 0x02;
  short_update.insert(short_update.end(), {0x00, 0x01, 0x02});
  const Case cases[] = {
      {"another type", other_type, ErrorCode::Unmatch, "obj_type_code not match! required=401, got=402"},
      {"area bit", area, ErrorCode::InvalidData, "area field not support for object type=401"},
      {"author and key bits", author_key, ErrorCode::InvalidData, "author field not support for object type=401"},
      {"body cut in update_time", short_update, ErrorCode::InvalidData,
       "ObjectMutBody<B, O>::raw_decode/update_time error:"},
      {"short header", hx("0191 00"), ErrorCode::OutOfLimit, "not enough buffer for u16"},
  };
  for (const auto& c : cases) {
    auto r = AppStatus::raw_decode(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_THAT(r.error().msg(), HasSubstr(c.message)) << c.name;
  }
  // The same input is decoded again because the table holds one expected substring per case, and
  // the error must also name the body type.
  auto r = AppStatus::raw_decode(short_update);
  EXPECT_THAT(r.error().msg(), HasSubstr("body=BodyContent"));
}

TEST(AppStatusEncoding, VersionAndFormatBytesAreReadAndForgotten) {
  Bytes in = *bare_status(id_of(0x80, 0x05)).encode_to_vec();
  // Bytes 4 and 5 are the version and the format. Decoding takes 7 and 9 without an error, and
  // encoding writes 0 and 1 again, so such input does not come back byte for byte.
  in[4] = 7;
  in[5] = 9;
  auto back = AppStatus::raw_decode(in);
  ASSERT_TRUE(back);
  auto again = back->first.encode_to_vec();
  EXPECT_EQ((*again)[4], 0);
  EXPECT_EQ((*again)[5], 1);
}

TEST(AppStatusId, PrefixFollowsOwnerAndTailIsTheDigest) {
  AppStatus s = bare_status(id_of(0x80, 0x05));
  for (bool owner : {false, true}) {
    s.desc.owner = owner ? std::optional<ObjectId>(kOwner) : std::nullopt;
    auto input = s.desc.raw_hash_encode_bytes();
    ASSERT_TRUE(input);
    auto id = s.calculate_id();
    ASSERT_TRUE(id);
    const Bytes got = bytes_of(*id);
    // The first byte is 0x80 without an owner and 0x84 with one. The next four bytes are zero in
    // both cases.
    EXPECT_EQ(to_hex(Bytes(got.begin(), got.begin() + 5)), owner ? "8400000000" : "8000000000");
    auto digest = quil_base::crypto::hash_data(std::span<const uint8_t>(*input));
    // The id keeps digest bytes 5 to 31 at their own offsets. The first five digest bytes give way
    // to the prefix.
    EXPECT_TRUE(std::equal(got.begin() + 5, got.end(), digest.as_slice().begin() + 5));
  }
  // Body, signatures and nonce take no part in the id.
  const ObjectId before = *s.calculate_id();
  s.body = AppStatus::Body(std::nullopt, 5, AppStatusContent{"2.0.0", 1});
  s.nonce = 77;
  EXPECT_EQ(*s.calculate_id(), before);
}

TEST(AppStatusId, HashInputDiffersFromEncodingOnlyInTheBodyFlag) {
  AppStatus s = bare_status(id_of(0x80, 0x05));
  s.body = AppStatus::Body(std::nullopt, 5, AppStatusContent{"2.0.0", 1});
  auto input = *s.desc.raw_hash_encode_bytes();
  auto whole = *s.encode_to_vec();
  ASSERT_GT(whole.size(), input.size());
  // The whole encoding starts with the descriptor, so cutting it to the length of the hash input
  // leaves the comparable part and drops the body.
  Bytes head(whole.begin(), whole.begin() + ptrdiff_t(input.size()));
  // The body flag is in the low flags byte, at index 3. Hashing without it is what lets an object
  // keep its id when a body is added or removed.
  head[3] &= uint8_t(~0x02);
  EXPECT_EQ(head, input);
}

TEST(ObjectBodyMeasure, SizesOfThePartsTable) {
  // 1 + 8 + 2 + 1 + 10 and 1 + 32 + 8 + 2 + 2 + 100 + 8 + 3.
  struct Case {
    std::string version;
    bool prev;
    std::optional<Bytes> user;
    size_t content;
    size_t body;
  };
  // The sums above run in wire order. The first is flags, update time, version with format,
  // content size, content. The second also has a 32-byte previous hash, an eight-byte user data
  // length and three data bytes, and its content size of 100 takes two bytes where 10 takes one.
  const Case cases[] = {{"1.0.00", false, std::nullopt, 10, 22}, {std::string(98, 'v'), true, Bytes{1, 2, 3}, 100, 156}};
  for (const auto& c : cases) {
    // The six-character text gets status 1, which costs two bytes: 2 + 6 + 2 = 10. The long text
    // gets status 0, which is left out of the message: 2 + 98 = 100.
    AppStatusContent content{c.version, uint8_t(c.version.size() == 6 ? 1 : 0)};
    ASSERT_EQ(*content.raw_measure(), c.content);
    AppStatus::Body b(c.prev ? std::optional(quil_base::crypto::hash_data("p")) : std::nullopt, 9, content);
    b.user_data = c.user;
    quil_base::objects::NamedObjectContext ctx(401, 0);
    auto n = b.raw_measure_with_context(ctx);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.body);
    // The buffer has exactly the measured size, so an empty rest shows that encoding writes as
    // many bytes as measuring promised.
    Bytes out(*n);
    auto rest = b.raw_encode_with_context(out, ctx);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->empty());
    auto back = AppStatus::Body::raw_decode(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, b);
  }
}

TEST(ObjectBodyDecode, UserDataLengths) {
  AppStatus::Body b(std::nullopt, 9, AppStatusContent{"1", 1}, Bytes{});
  quil_base::objects::NamedObjectContext ctx(401, 0);
  Bytes out(*b.raw_measure_with_context(ctx));
  ASSERT_TRUE(b.raw_encode_with_context(out, ctx));
  // Present and empty differs from absent: flag 0x02 and an eight-byte 0.
  EXPECT_EQ(out[0], 0x02);
  // User data comes last in the body, so with no data the closing eight bytes are its length.
  EXPECT_EQ(to_hex(Bytes(out.end() - 8, out.end())), "0000000000000000");
  auto back = AppStatus::Body::raw_decode(out);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->first.user_data);
  EXPECT_TRUE(back->first.user_data->empty());

  // The length is big-endian, so changing its last byte from 0 to 4 makes it read as 4.
  out.back() = 4;  // announces four bytes where three follow
  out.insert(out.end(), {1, 2, 3});
  // The length has to be compared with the bytes left before any data is taken, and the error
  // reports both numbers.
  auto over = AppStatus::Body::raw_decode(out);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(over.error().msg(),
            "ObjectMutBody<B, O>::raw_decode/user_data len overflow: body=BodyContent, len=4, left=3");
}

TEST(DecAppIdentity, HashInputOfOwnerOnlyDescriptorIs40Bytes) {
  DecApp app = DecApp::make(kOwner, "");
  auto input = app.desc.raw_hash_encode_bytes();
  ASSERT_TRUE(input);
  // The 40 bytes are type 2, flags 2, owner 32, version 1, format 1 and content size 2. An empty
  // text is left out of the message, so the content size is 0.
  EXPECT_EQ(to_hex(*input), to_hex(cat({hx("0190 0800"), bytes_of(kOwner), hx("00 01 0000")})));
  // The all-zero owner is still an owner.
  auto zero = DecApp::generate_id(ObjectId(), "quil-system-service");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->data()[0], 0x84);
  EXPECT_EQ(to_hex(encode_exact(DecAppDescContent{"x"})), "0a0178");
}

TEST_F(FixedClock, DecAppMakeAtDifferentTimesKeepsTheId) {
  DecApp a = DecApp::make(kOwner, "app");
  // The manual clock stands still between calls. Without this step both apps would get the same
  // update time and the first check below would fail.
  advance(std::chrono::seconds(5));
  DecApp b = DecApp::make(kOwner, "app");
  EXPECT_NE(a.body->update_time, b.body->update_time);
  EXPECT_EQ(*a.calculate_id(), *b.calculate_id());
  // generate_id needs just the owner and the text, which works because make stores its time in the
  // body, outside the hash input.
  EXPECT_EQ(*DecApp::generate_id(kOwner, "app"), *a.calculate_id());
  EXPECT_NE(*DecApp::generate_id(kOwner, "app2"), *a.calculate_id());
  // Setting a create time changes it.
  a.desc.create_time = now();
  EXPECT_NE(*a.calculate_id(), *b.calculate_id());
}

TEST(DecAppDecoding, FieldsFlagsAndBody) {
  DecApp app = DecApp::make(kOwner, "svc");
  // encode_to_vec refuses a DecApp that has a body, so the body has to go before this round trip.
  app.body.reset();
  app.desc.dec_id = id_of(0x80, 3);
  // A list that is present but empty still has its own flag, so it is a different descriptor from
  // one with no list.
  app.desc.ref_objects = std::vector<quil_base::objects::ObjectLink>{};
  app.desc.prev = id_of(0x80, 4);
  app.desc.create_timestamp = quil_base::crypto::hash_data("t");
  app.desc.create_time = 10;
  app.desc.expired_time = 20;
  auto bytes = app.encode_to_vec();
  ASSERT_TRUE(bytes);
  auto back = DecApp::raw_decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, app);
  auto b = impl::expect_body(back->first);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().msg(), "expect obj_type 400 body failed, msg:");
  // A missing body gives NotFound, the same code as an unknown version, so the code alone does not
  // tell the two apart.
  EXPECT_EQ(back->first.source_of_version("1.0.0").error().code(), ErrorCode::NotFound);

  Bytes other = *bytes;
  other[1] = 0x92;
  EXPECT_EQ(DecApp::raw_decode(other).error().msg(), "obj_type_code not match! required=400, got=402");
  // A DecApp holding a body is read, never written.
  EXPECT_FALSE(DecApp::make(kOwner, "svc").encode_to_vec());
}

TEST(DecAppDecoding, BodyFromTheWire) {
  quil_core::codec::protos::DecAppContent m;
  m.source.push_back({"1.0.0", bytes_of(id_of(0x64, 9))});
  m.tags.push_back({"latest", "1.0.0"});
  // icon is set to an empty text while desc stays unset. The checks at the end need decoding to
  // keep these two states apart.
  m.icon = "";
  const Bytes content = quil_core::codec::protos::encode_to_vec(m);
  DecApp app = DecApp::make(kOwner, "svc");
  app.body.reset();
  Bytes bytes = *app.encode_to_vec();
  // DecApp bodies cannot be produced by encoding, so the test builds one by hand: it encodes
  // without a body, sets flag 0x0002 and appends the body bytes.
  bytes[3] |= 0x02;
  // The body is a flag byte, an update time of 0x2A in eight bytes, 00 01 and the content size.
  // Writing the size as one byte works for short content only; in the measure test above a size of
  // 100 already takes two.
  bytes.insert(bytes.end(), {0x00, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0x00, 0x01, uint8_t(content.size())});
  bytes.insert(bytes.end(), content.begin(), content.end());
  auto back = DecApp::raw_decode(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->first.body->update_time, 0x2Au);
  EXPECT_EQ(*back->first.source_of_version("1.0.0"), id_of(0x64, 9));
  EXPECT_EQ(*back->first.version_of_tag("latest"), "1.0.0");
  // Tags are compared with case, so "Latest" does not find "latest".
  EXPECT_EQ(back->first.version_of_tag("Latest").error().code(), ErrorCode::NotFound);
  ASSERT_TRUE(back->first.body->content.icon);
  EXPECT_TRUE(back->first.body->content.icon->empty());
  EXPECT_FALSE(back->first.body->content.desc);
}

TEST(AppListIdentity, IdsDependOnOwnerAndTexts) {
  auto a = AppList::generate_id(kOwner, "", "app");
  ASSERT_TRUE(a);
  EXPECT_EQ(to_hex(Bytes(a->data(), a->data() + 5)), "8400000000");
  EXPECT_EQ(*a, *AppList::generate_id(kOwner, "", "app"));
  EXPECT_NE(*a, *AppList::generate_id(kOwner, "", "service"));
  EXPECT_NE(*a, *AppList::generate_id(kOwner, "nightly", "app"));
  AppList l = AppList::create(kOwner, "", "app");
  // The bytes are a tag, the length 3 and "app". The empty text adds nothing to the message.
  EXPECT_EQ(to_hex(encode_exact(l.desc.desc_content)), "1203617070");
  // create gives the list a body at once. With no entries its content measures zero bytes, yet the
  // body is present.
  EXPECT_EQ(*l.list_body().value()->content.raw_measure(), 0u);
  l.desc.owner.reset();
  EXPECT_EQ(l.calculate_id()->data()[0], 0x80);
  // A present empty ref list sets 0x0040 and adds the count byte.
  l.desc.ref_objects = std::vector<quil_base::objects::ObjectLink>{};
  auto input = *l.desc.raw_hash_encode_bytes();
  EXPECT_EQ(to_hex(Bytes(input.begin(), input.begin() + 5)), "0192004000");
}

TEST(AppListIdentity, DescriptorContentLimit) {
  // A message of 1 + 3 + n bytes: n = 65531 fills the limit exactly.
  for (size_t n : {size_t(65531), size_t(65532)}) {
    // The content size is a u16, so 65535 is the most it can hold. Text lengths above 16383 need
    // three varint bytes, which is the 3 in the sum, and the empty last argument adds nothing.
    AppList l = AppList::create(kOwner, std::string(n, 'a'), "");
    auto bytes = l.encode_to_vec();
    auto id = l.calculate_id();
    if (n == 65531) {
      EXPECT_TRUE(bytes);
      EXPECT_TRUE(id);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().code(), ErrorCode::OutOfLimit);
      EXPECT_EQ(bytes.error().msg(), "desc content encode length extend max limit! len=65536, max=65535");
      // An id that cannot be computed is an error, not a stop.
      EXPECT_FALSE(id);
    }
  }
}

TEST_F(FixedClock, EqualListsFilledInDifferentOrderEncodeAlike) {
  // s1 is for kApp2 and s2 for kApp1, so list a is filled in descending order and list b in
  // ascending order.
  AppStatus s1 = AppStatus::make(kOwner, kApp2, "1.0.0", true);
  AppStatus s2 = AppStatus::make(kOwner, kApp1, "2.0.0", false);
  AppList a = AppList::create(kOwner, "", "app");
  AppList b = AppList::create(kOwner, "", "app");
  ASSERT_TRUE(a.set_app_status(s1));
  ASSERT_TRUE(a.set_app_status(s2));
  ASSERT_TRUE(b.set_app_status(s2));
  ASSERT_TRUE(b.set_app_status(s1));
  auto ea = a.encode_to_vec();
  ASSERT_TRUE(ea);
  // Equal bytes also need equal update times. Both lists are changed while the clock stands still,
  // so only the insertion order could make them differ.
  EXPECT_EQ(*ea, *b.encode_to_vec());
  // These are the owner flag 0x0800 and the body flag 0x0002. The create time flag 0x0200 is not
  // set, so the id of a list does not depend on when it was created.
  EXPECT_EQ(((*ea)[2] << 8 | (*ea)[3]), 0x0802);

  // Items in ascending app_id order, whatever the insertion order.
  auto content = encode_exact(b.list_body().value()->content);
  auto m = quil_core::codec::protos::AppListContent::decode(content);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->source.size(), 2u);
  EXPECT_EQ(m->source[0].app_id, bytes_of(kApp1.object_id()));
  EXPECT_EQ(m->source[1].app_id, bytes_of(kApp2.object_id()));
  // An entry holds the full encoding of the status object, header included, and not just its
  // content.
  EXPECT_EQ(m->source[0].app_status, *s2.encode_to_vec());

  auto back = AppList::raw_decode(*ea);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, a);
}

TEST_F(FixedClock, StatusMakeReadsTheClockTwice) {
  AppStatus s = AppStatus::make(kOwner, kApp1, "1.2.3", true);
  // The create time is part of the descriptor and so of the id. Unlike two DecApps from make,
  // statuses made at different times get different ids.
  EXPECT_EQ(s.desc.create_time, now());
  EXPECT_EQ(s.body->update_time, now());
  EXPECT_EQ(s.desc.owner, kOwner);
  EXPECT_FALSE(s.signs.desc_signs());
  EXPECT_FALSE(s.nonce);
  EXPECT_EQ(s.body->content.status, 1);
}

TEST_F(FixedClock, SetAppStatusReplacesAndTouchesTheUpdateTime) {
  AppList l = AppList::create(kOwner, "", "app");
  ASSERT_TRUE(l.set_app_status(AppStatus::make(kOwner, kApp1, "1.0.0", true)));
  // Entries are keyed by app id and not by the id of the status object, so the second status takes
  // the place of the first.
  ASSERT_TRUE(l.set_app_status(AppStatus::make(kOwner, kApp1, "1.1.0", true)));
  const auto& source = l.list_body().value()->content.source;
  ASSERT_EQ(source.size(), 1u);
  EXPECT_EQ(*source.at(kApp1.object_id()).version(), "1.1.0");

  // touch: now when the clock is ahead, unchanged when equal, stored + 1 (warned) when behind.
  quil_base::log::ScopedCapture cap(Level::Warn);
  // This pointer leads into l, so the set_app_status call below changes the same update_time.
  // Neither it nor source may be used once l.body is reset.
  auto* body = *impl::expect_body_mut(l);
  body->update_time = now() - 10;
  body->touch_update_time();
  EXPECT_EQ(body->update_time, now());
  body->touch_update_time();
  EXPECT_EQ(body->update_time, now());
  EXPECT_EQ(cap.capture().count("object body new time is older"), 0u);
  // A stored time 1000 ahead of the clock stands for an object last written by a node whose clock
  // ran faster.
  const uint64_t ahead = now() + 1000;
  body->update_time = ahead;
  ASSERT_TRUE(l.set_app_status(AppStatus::make(kOwner, kApp2, "1.0.0", true)));
  // The time has to rise on a change even when the clock is behind: from now + 1000 to now + 1001,
  // not back to now.
  EXPECT_EQ(body->update_time, ahead + 1);
  // cur is the stored time before the step, so the expected text uses ahead and not ahead + 1.
  EXPECT_EQ(cap.capture().count(fmt::format("object body new time is older than current time! now={}, cur={}", now(), ahead),
                                Level::Warn),
            1u);
  {
    quil_base::log::ScopedCapture quiet(Level::Error);
    body->touch_update_time();
  }
  // The clock is still behind, so the second touch adds one more and gives now + 1002.
  EXPECT_EQ(body->update_time, ahead + 2);

  // A list without a body is an error and stays unchanged.
  l.body.reset();
  auto r = l.set_app_status(AppStatus::make(kOwner, kApp1, "9", true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "expect obj_type 402 body_mut failed, msg:");
  // The failed call does not create a body to hold the status.
  EXPECT_FALSE(l.list_body());
}

TEST(AppListDecoding, RepeatedAppIdKeepsTheLaterStatusAndLogs) {
  AppStatus first = bare_status(kApp1.object_id());
  first.body = AppStatus::Body(std::nullopt, 1, AppStatusContent{"1.0.0", 1});
  // The copy shares the descriptor, so both statuses have the same object id and differ only in
  // the body. That is why the id of first is enough to match the log line.
  AppStatus second = first;
  second.body->content.version = "2.0.0";
  quil_core::codec::protos::AppListContent m;
  // The decoded list keeps one entry per app id and cannot hold a repeat. The wire message has a
  // plain sequence, so the repeated entry is built there.
  m.source.push_back({bytes_of(kApp1.object_id()), *first.encode_to_vec()});
  m.source.push_back({bytes_of(kApp1.object_id()), *second.encode_to_vec()});
  const Bytes content = quil_core::codec::protos::encode_to_vec(m);
  quil_base::log::ScopedCapture cap(Level::Error);
  auto r = AppListContent::raw_decode(content);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->first.source.size(), 1u);
  EXPECT_EQ(*r->first.source.at(kApp1.object_id()).version(), "2.0.0");
  EXPECT_EQ(cap.capture().count("decode AppListContent source but got repeated item: " +
                                first.calculate_id()->to_string()),
            1u);
}

TEST(AppListDecoding, AppIdChecks) {
  const Bytes status = *bare_status(kApp1.object_id()).encode_to_vec();
  struct Case {
    const char* name;
    Bytes app_id;
    std::optional<ErrorCode> code;
    std::string message;
  };
  Bytes longer = bytes_of(kApp1.object_id());
  longer.push_back(0xEE);
  // The first 32 bytes are used, so 33 bytes pass and 31 do not. The device id fails on its type:
  // first byte 0x44 carries code 1, while an application id needs 16.
  const Case cases[] = {
      {"31 bytes", Bytes(31, 0x80), ErrorCode::OutOfLimit, "not enough buffer for decode ObjectId, except=32, got=31"},
      {"33 bytes", longer, std::nullopt, ""},
      {"a device id", bytes_of(id_of(0x44, 1)), ErrorCode::InvalidParam,
       "try convert from object id to named object id failed, mismatch obj_type_code, expect obj_type_code is: 16, "
       "current obj_type_code is:1"},
      {"all zero", Bytes(32, 0), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    quil_core::codec::protos::AppListContent m;
    m.source.push_back({c.app_id, status});
    auto r = AppListContent::raw_decode(quil_core::codec::protos::encode_to_vec(m));
    // A row without a code is one that decoding must accept.
    if (!c.code) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), *c.code) << c.name;
    EXPECT_EQ(r.error().msg(), c.message) << c.name;
  }
  // A status that does not decode ends the list's decoding with its error.
  quil_core::codec::protos::AppListContent bad;
  // These four bytes are a header of type 402 with no flags and nothing after it. The type is
  // compared first, so the answer is Unmatch and not a shortage of bytes.
  bad.source.push_back({bytes_of(kApp1.object_id()), Bytes{0x01, 0x92, 0, 0}});
  auto r = AppListContent::raw_decode(quil_core::codec::protos::encode_to_vec(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Unmatch);
}

TEST(AppListDecoding, HeaderAndBodyExtensions) {
  AppList l = AppList::create(kOwner, "n", "service");
  l.body->update_time = 3;
  Bytes bytes = *l.encode_to_vec();
  Bytes wrong = bytes;
  wrong[1] = 0x91;
  EXPECT_EQ(AppList::raw_decode(wrong).error().msg(), "obj_type_code not match! required=402, got=401");
  Bytes flags = bytes;
  flags[2] |= 0x60;
  EXPECT_EQ(AppList::raw_decode(flags).error().msg(), "author field not support for object type=402");

  // A body ext block is skipped and not written again.
  const size_t body_at = bytes.size() - (1 + 8 + 2 + 1);
  // An empty list ends with a 12-byte body: flags 1, update time 8, version with format 2, content
  // size 1. The offset is right only while the list has no entries, so the flag byte is checked
  // before it is patched.
  ASSERT_EQ(bytes[body_at], 0x00);
  Bytes ext = bytes;
  ext[body_at] = 0x04;
  // The block goes after the flag byte and the update time, nine bytes in. It is a two-byte length
  // of 2 followed by the two bytes DE AD.
  ext.insert(ext.begin() + ptrdiff_t(body_at + 9), {0x00, 0x02, 0xDE, 0xAD});
  quil_base::log::ScopedCapture cap(Level::Warn);
  auto back = AppList::raw_decode(ext);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(cap.capture().count("read unknown body ext content! len=2, body=BodyContent"), 1u);
  // Flag 0x04 has to disappear together with the block, or a reader would take the version and
  // format bytes for an ext length.
  EXPECT_EQ(*back->first.encode_to_vec(), bytes);
}

}  // namespace

}  // namespace app_objects_test
