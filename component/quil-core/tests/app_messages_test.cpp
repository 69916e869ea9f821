// The proto3 messages of the application contents: what we write, what we accept and
// the exact failure texts of what we refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_test_util.h"
#include "quil_base/log/log.h"
#include "quil_core/app/app_list.h"
#include "quil_core/app/app_status.h"
#include "quil_core/app/dec_app.h"
#include "quil_core/codec/protos/core_objects.h"
#include "quil_core/nft/nft_list.h"

namespace app_messages_test {

using namespace quil_core;
using namespace core_test;
namespace pr = quil_core::codec::protos;
using quil_base::ErrorCode;

namespace {

TEST(AppMessagesWrite, ProtoThreeFormAndOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string hex;
  };
  // The ids go in as 02, 0100, 01 and must come out as 01, 0100, 02: bytes compare from the left,
  // and a prefix sorts before the longer id. The middle item is 7 bytes long, 4 for its id field
  // and 3 for its status field.
  pr::AppListContent two;
  two.source.push_back({Bytes{0x02}, Bytes{}});
  two.source.push_back({Bytes{0x01, 0x00}, Bytes{0x09}});
  two.source.push_back({Bytes{0x01}, Bytes{}});
  // A repeated item is written even when it has no content, as key 0a and length 00; leaving it
  // out would change the number of items.
  pr::AppListContent empty_item;
  empty_item.source.emplace_back();
  // A key byte is the field number times 8 plus the wire type. 0x12 is field 2 with a length (2 *
  // 8 + 2) and 0x10 is field 2 as a varint (2 * 8 + 0).
  const Case cases[] = {
      {"empty desc content", pr::encode_to_vec(pr::AppListDescContent{}), ""},
      {"category only", pr::encode_to_vec(pr::AppListDescContent{"", "app"}), "1203617070"},
      {"status 0", pr::encode_to_vec(pr::AppStatusContent{"1.0.0", 0}), "0a05312e302e30"},
      {"status 1", pr::encode_to_vec(pr::AppStatusContent{"1.0.0", 1}), "0a05312e302e301001"},
      {"empty status content", pr::encode_to_vec(pr::AppStatusContent{}), ""},
      {"empty item", pr::encode_to_vec(empty_item), "0a00"},
      {"items by app_id bytes, prefix first", pr::encode_to_vec(two), "0a030a01010a070a020100120109" "0a030a0102"},
      {"empty list", pr::encode_to_vec(pr::AppListContent{}), ""},
      {"empty nft list", pr::encode_to_vec(pr::NftListDescContent{}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.hex) << c.name;
}

// Every failure is the whole text the record codec carries as its message.
TEST(AppMessagesRead, RefusalTexts) {
  const std::string p = "failed to decode Protobuf message: ";
  struct Case {
    const char* name;
    Bytes input;
    // A plain function pointer lets one table cover several message types. The lambdas below
    // convert to it only as long as they capture nothing.
    std::string (*decode)(const Bytes&);
    std::string text;
  };
  auto app_list_desc = [](const Bytes& b) -> std::string {
    auto r = pr::AppListDescContent::decode(b);
    return r ? "ok" : r.error().to_string();
  };
  auto status = [](const Bytes& b) -> std::string {
    auto r = pr::AppStatusContent::decode(b);
    return r ? "ok" : r.error().to_string();
  };
  auto dec_app = [](const Bytes& b) -> std::string {
    auto r = pr::DecAppContent::decode(b);
    return r ? "ok" : r.error().to_string();
  };
  auto dec_app_desc = [](const Bytes& b) -> std::string {
    auto r = pr::DecAppDescContent::decode(b);
    return r ? "ok" : r.error().to_string();
  };
  auto status_desc = [](const Bytes& b) -> std::string {
    auto r = pr::AppStatusDescContent::decode(b);
    return r ? "ok" : r.error().to_string();
  };
  // The two overlong item fields fail at different points. In 0a02 0a03 616263 the inner field
  // runs past its 2-byte item but its bytes exist, so it is read and the item's end check fails,
  // naming only the outer field. In 0a02 0a09 61 the 9 bytes are not there, so the inner read
  // itself fails and both fields are named.
  auto list = [](const Bytes& b) -> std::string {
    auto r = pr::AppListContent::decode(b);
    return r ? "ok" : r.error().to_string();
  };
  // Ten varint bytes carry 70 bits, so the tenth may only add bit 63 and must be 0 or 1. The key
  // 8080808010 is 16 * 2^28 = 2^32, one above the largest key. The byte 07 has both a bad wire
  // type and field number 0, which pins that the wire type is checked first. 1b opens group 3 and
  // 24 closes group 4, so the numbers must match.
  const Case cases[] = {
      {"length varint cut", hx("0aff"), app_list_desc, p + "AppListDescContent.id: invalid varint"},
      {"key cut", hx("80"), app_list_desc, p + "invalid varint"},
      {"11-byte varint", hx("10 ffffffffffffffffff80 01"), status, p + "AppStatusContent.status: invalid varint"},
      {"10th byte above 1", hx("10 ffffffffffffffffff02"), status, p + "AppStatusContent.status: invalid varint"},
      {"key of 2^32", hx("8080808010"), status, p + "invalid key value: 4294967296"},
      {"wire type 7 before field 0", hx("07"), status, p + "invalid wire type value: 7"},
      {"field number 0", hx("00"), status, p + "invalid tag value: 0"},
      {"status as bytes", hx("120101"), status,
       p + "AppStatusContent.status: invalid wire type: LengthDelimited (expected Varint)"},
      {"version as varint", hx("0801"), status,
       p + "AppStatusContent.version: invalid wire type: Varint (expected LengthDelimited)"},
      {"length past the end", hx("0a0561"), app_list_desc, p + "AppListDescContent.id: buffer underflow"},
      {"item field past the item", hx("0a02 0a03 616263"), list,
       p + "AppListContent.source: delimited length exceeded"},
      {"item field past everything", hx("0a02 0a09 61"), list,
       p + "AppListSourceItem.app_id: AppListContent.source: buffer underflow"},
      {"item key bad", hx("0a01 00"), list, p + "AppListContent.source: invalid tag value: 0"},
      {"not UTF-8 string", hx("0a01ff"), dec_app_desc, p + "DecAppDescContent.id: invalid string value: data is not UTF-8 encoded"},
      {"not UTF-8 in item key", hx("0a03 0a01ff"), dec_app,
       p + "StringBytesMapItem.key: DecAppContent.source: invalid string value: data is not UTF-8 encoded"},
      {"stray end group", hx("4c"), status, p + "unexpected end group tag"},
      {"group closed by another field", hx("1b 24"), status, p + "unexpected end group tag"},
      {"unknown length past the end", hx("4a05"), status, p + "buffer underflow"},
      {"bytes field takes anything", hx("0a01ff"), status_desc, "ok"},
      {"unknown varint field 9", hx("4801 0a0131"), status, "ok"},
      {"unknown fixed fields", hx("4d01020304 49 0102030405060708"), app_list_desc, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.text) << c.name;
}

TEST(AppMessagesRead, NestedGroupsUseTheBudget) {
  // Builds n nested groups, with a varint field in the innermost one if asked. That field has
  // number 1, yet inside an unknown group it is only skipped and not held against the string type
  // of version.
  auto groups = [](int n, bool field_inside) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(0x4B);  // field 9, start group
    if (field_inside) b.insert(b.end(), {0x08, 0x01});
    for (int i = 0; i < n; ++i) b.push_back(0x4C);  // field 9, end group
    return b;
  };
  const std::string limit = "failed to decode Protobuf message: recursion limit reached";
  // Each group costs one level and so does a field skipped inside the innermost one, while an end
  // tag costs none. So 100 empty groups or 99 with a field just fit, and 101 or 100 with a field
  // are one too deep.
  EXPECT_TRUE(pr::AppStatusContent::decode(groups(100, false)));
  EXPECT_EQ(pr::AppStatusContent::decode(groups(101, false)).error().to_string(), limit);
  EXPECT_EQ(pr::AppStatusContent::decode(groups(100, true)).error().to_string(), limit);
  EXPECT_TRUE(pr::AppStatusContent::decode(groups(99, true)));
}

TEST(AppMessagesRead, LastPlainFieldWinsAndValuesAreCut) {
  auto d = pr::DecAppDescContent::decode(hx("0a0161 0a0162"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "b");
  // The value is read with 64 bits and cut to the low 32 without an error, unlike a key, which is
  // refused above 32 bits.
  auto s = pr::AppStatusContent::decode(hx("10 8580808010"));  // 2^32 + 5
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 5u);
  // Field 3 with length 0 makes the icon present but empty, which must stay distinct from the
  // absent desc.
  auto c = pr::DecAppContent::decode(hx("1a00"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->icon);
  EXPECT_TRUE(c->icon->empty());
  EXPECT_FALSE(c->desc);
  // Equal app_ids are both kept: the message layer appends items and does not merge them.
  auto l = pr::AppListContent::decode(hx("0a030a0101 0a030a0101"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->source.size(), 2u);
}

TEST(AppContentCodec, FrameErrorsAndRest) {
  // Always 34 bytes; a buffer one short is refused untouched.
  app::AppStatusDescContent d{id_of(0x44, 7)};
  // 32 id bytes behind one key byte and one length byte.
  EXPECT_EQ(*d.raw_measure(), 34u);
  Bytes small(33, 0xEE);
  // Installed before the first failing call and alive to the end of the test, so back() below is
  // the newest captured entry at each check.
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Error);
  auto r = d.raw_encode(small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "raw_encode failed.err 33 except 34");
  EXPECT_EQ(small, Bytes(33, 0xEE));
  EXPECT_EQ(cap.capture().entries().back().target, "quil_core::app::app_status");

  // One below and one above the 32 bytes of an id. The message itself is well formed, so the
  // refusal comes from the id conversion and carries InvalidParam, not the Failed of a broken
  // message.
  for (size_t n : {size_t(31), size_t(33)}) {
    Bytes m = cat({Bytes{0x0A, uint8_t(n)}, Bytes(n, 1)});
    auto e = app::AppStatusDescContent::raw_decode(m);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code(), ErrorCode::InvalidParam);
    EXPECT_EQ(e.error().msg(), "try convert from vec<u8> to named object id failed, invalid len " + std::to_string(n));
  }

  auto bad = app::AppListDescContent::raw_decode(hx("0aff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::Failed);
  EXPECT_EQ(bad.error().msg(), "failed to decode Protobuf message: AppListDescContent.id: invalid varint");
  EXPECT_EQ(cap.capture().entries().back().target, "quil_core::app::app_list");

  // ac02 is 44 + 2 * 128 = 300. It fits the message's 32-bit field and is cut only when it becomes
  // the content's status, of which the low 8 bits remain.
  auto st = app::AppStatusContent::raw_decode(hx("0a0131 10ac02"));  // 300
  ASSERT_TRUE(st);
  EXPECT_EQ(st->first.status, 44);
  EXPECT_EQ(encode_exact(app::AppStatusContent{}).size(), 0u);

  // Content beyond its canonical form leaves a rest: here the field written twice.
  Bytes twice = hx("0a0161 0a0162");
  auto t = app::DecAppDescContent::raw_decode(twice);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first.id, "b");
  // The kept value "b" takes 3 bytes in canonical form, so 3 of the 6 input bytes are handed back
  // as the rest.
  EXPECT_EQ(t->second.size(), 3u);

  // The item length 0x24 is 36: 3 bytes for the key field, 2 for the value's key and length, and
  // 31 for the value. Only the id is too short, and here that gives InvalidData, unlike the status
  // descriptor above.
  auto v = app::DecAppContent::raw_decode(cat({hx("0a24 0a0131 121f"), Bytes(31, 2)}));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(v.error().msg(), "invalid buf len for ObjectId: len=31");
}

TEST(NftListContent, FileDescriptorsKeepTheirOrder) {
  quil_base::objects::FileDesc a(quil_base::objects::FileDescContent{7, quil_base::crypto::hash_data("a")});
  quil_base::objects::FileDesc b(quil_base::objects::FileDescContent{9, quil_base::crypto::hash_data("b")});
  // The owner gives b an optional field that a lacks, so the round trip covers both shapes.
  b.owner = id_of(0x48, 3);
  nft::NftListDescContent c{{a, b}};
  auto bytes = encode_exact(c);
  auto back = nft::NftListDescContent::raw_decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, c);
  EXPECT_TRUE(back->second.empty());
  auto m = pr::NftListDescContent::decode(bytes);
  ASSERT_EQ(m->nft_list.size(), 2u);
  EXPECT_EQ(m->nft_list[0].desc.size(), 48u);
  // The item's bytes are exactly what the descriptor encodes to on its own.
  EXPECT_EQ(m->nft_list[0].desc, *a.encode_to_vec());

  // An item that is no File descriptor ends the decoding with its error.
  pr::NftListDescContent broken{{pr::NftFileDesc{*a.encode_to_vec()}, pr::NftFileDesc{Bytes{0x00, 0x08, 0x10, 0x00}}}};
  // The first item is valid and the second fails, so the good item must not come back as a partial
  // list. The second one starts with 00 08, the object type 8 that the error names.
  auto r = nft::NftListDescContent::raw_decode(pr::encode_to_vec(broken));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(r.error().msg(), "area field not support for object type=8");

  // The whole NftList object carries only its descriptor.
  nft::NftList obj{nft::NftListDesc(c)};
  auto whole = obj.encode_to_vec();
  ASSERT_TRUE(whole);
  // The object starts with its type in big-endian order: 0x01f4 is 500.
  EXPECT_EQ(to_hex(Bytes(whole->begin(), whole->begin() + 6)), "01f400000000");
  auto again = nft::NftList::raw_decode(*whole);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, obj);
}

}  // namespace

}  // namespace app_messages_test
