// The messages of the standard object bodies: their exact bytes, the decoding rules
// (presence, last occurrence, unknown fields and enum values), and the conversions of
// the contents that travel through them.
#include "quil_base/objects/proto/standard_objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "contents_test_util.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/archive_file_meta.h"
#include "quil_base/objects/device_content.h"
#include "quil_base/objects/dir_content.h"
#include "quil_base/objects/file_content.h"
#include "quil_base/objects/people_content.h"

namespace proto_messages_test {

using namespace quil_base;
using namespace quil_base::objects;
using namespace contents_test;
using codec::protobuf::serialize_to_vec;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Both stages report InvalidFormat, so the prefix is what tells a refused conversion from bytes
// that would not parse.
constexpr std::string_view kConvertPrefix = "convert protobuf message to type error! ";
constexpr std::string_view kParsePrefix = "decode protobuf::Message from stream error! ";

// The arguments go in the order wanted, then found. In the cases below 1 is a device, 2 a people
// id and 8 a file, so mismatch(1, 2) is a people id where a device belongs.
std::string mismatch(int expect, int current) {
  return "try convert from object id to named object id failed, mismatch obj_type_code, expect obj_type_code is: " +
         std::to_string(expect) + ", current obj_type_code is:" + std::to_string(current);
}

// One length-delimited field: tag, one-byte length, payload.
Bytes ld(uint8_t tag, const Bytes& payload) {
  // Sized once: g++ 12 -O2 took an insert after a two-byte list initialiser for a
  // write past that first allocation (-Warray-bounds).
  Bytes out(2 + payload.size());
  out[0] = tag;
  // One byte holds the length only up to 127; a longer payload would need a two-byte varint and
  // this helper would produce a wrong field.
  out[1] = uint8_t(payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 2);
  return out;
}

TEST(ProtoDevice, EmptyAndPresentButEmptyFields) {
  const DeviceBodyContent empty;
  EXPECT_TRUE(codec_test::encode_exact(empty).empty());
  auto back = DeviceBodyContent::raw_decode(Bytes{});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, empty);
  EXPECT_FALSE(back->first.name().has_value());
  EXPECT_FALSE(back->first.zav_version().has_value());

  // Name and version are set, but to the empty string and zero, which has to stay different from
  // not set.
  const DeviceBodyContent present({}, {}, {}, std::string(), uint8_t(0));
  const Bytes bytes = codec_test::encode_exact(present);
  // 22 00 is field 4 with length zero and 28 00 is field 5 as varint zero. Optional fields are
  // written whenever they are set, whatever their value.
  EXPECT_EQ(bytes, hx("22 00 28 00"));
  auto d = DeviceBodyContent::raw_decode(bytes);
  ASSERT_TRUE(d);
  // An optional holding an empty string is compared here, so a decode that gave nullopt would
  // fail.
  EXPECT_EQ(d->first.name(), std::string());
  EXPECT_EQ(d->first.zav_version(), uint8_t(0));
}

TEST(ProtoDevice, FullContentRoundTripsInFieldOrder) {
  const auto e4 = ep("L4udp192.168.1.2:8050");
  const auto e6 = ep("W6tcp[2001:db8::1]:443");
  const auto sn = device_id("sn");
  const auto pn = device_id("pn");
  const DeviceBodyContent c({e4, e6}, {sn}, {pn}, "hox", 2);
  // An encoded IPv4 endpoint takes 7 bytes and an IPv6 one 19; the 12 between them is the longer
  // address.
  Bytes e4b(7), e6b(19);
  ASSERT_TRUE(e4.raw_encode(e4b));
  ASSERT_TRUE(e6.raw_encode(e6b));
  // Fields come in ascending number, tags 0A, 12, 1A, 22 and 28 for fields 1 to 5, and the two
  // endpoints keep the order of their list.
  const Bytes expected = cat({ld(0x0A, e4b), ld(0x0A, e6b), ld(0x12, bytes_of(sn)), ld(0x1A, bytes_of(pn)),
                              ld(0x22, bytes_of("hox")), hx("28 02")});
  EXPECT_EQ(codec_test::encode_exact(c), expected);
  // The input is the hand-built sequence, so the decoder is held to the format itself and not just
  // to what the encoder produced.
  auto d = DeviceBodyContent::raw_decode(expected);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, c);
  // Endpoint equality leaves the area out; the text form shows it.
  EXPECT_EQ(d->first.endpoints()[1].to_string(), "W6tcp[2001:db8::1]:443");
}

TEST(ProtoDevice, NarrowsTheTransportVersionAndSkipsUnknownFields) {
  // The varint 84 02 is 4 + 2 * 128 = 260, and only its low eight bits are kept, which leaves 4.
  auto d = DeviceBodyContent::raw_decode(hx("28 84 02"));  // 260
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first.zav_version(), uint8_t(4));

  // Field 9 of every wire type decodes as if it were not there.
  for (const Bytes& extra : {hx("48 05"), hx("4A 02 01 02"), hx("4D 01 02 03 04"), hx("4B 08 01 4C")}) {
    // The unknown field stands in front, so the name is found only if the skip consumes exactly
    // its bytes. In the group case that means everything from 4B up to the closing 4C.
    auto r = DeviceBodyContent::raw_decode(cat({extra, hx("22 01 61")}));
    ASSERT_TRUE(r) << to_hex(extra) << ": " << r.error().to_string();
    EXPECT_EQ(r->first, DeviceBodyContent({}, {}, {}, "a"));
  }
}

TEST(ProtoDevice, IdElementsDecodeFromTheirFirst32Bytes) {
  const auto sn = device_id("sn");
  Bytes long_entry = bytes_of(sn);
  // Eight surplus bytes follow the 32 of the id. They are dropped without an error, so two entries
  // of different length can decode to the same id.
  long_entry.resize(40, 0xAB);
  auto d = DeviceBodyContent::raw_decode(ld(0x12, long_entry));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->first.sn_list(), std::vector<DeviceId>{sn});

  // The last member is a piece of the inner error's text, looked for inside the bridge's message.
  struct Case { const char* what; Bytes field; std::string inner; };
  Bytes short_entry = bytes_of(sn);
  // One byte below the 32 an id needs: surplus bytes are tolerated, missing ones are not.
  short_entry.resize(31);
  // The two people ids are well formed and fail on their kind alone. The endpoint has 4 bytes
  // where a full IPv4 one takes 7.
  const Case cases[] = {
      {"31-byte sn", ld(0x12, short_entry), "not enough buffer for decode ObjectId, except=32, got=31"},
      {"people id in sn_list", ld(0x12, bytes_of(oid(2, "p"))), mismatch(1, 2)},
      {"people id in passive_pn_list", ld(0x1A, bytes_of(oid(2, "p"))), mismatch(1, 2)},
      {"short endpoint", ld(0x0A, hx("0C 01 00 7F")), "Endpoint"},
  };
  ScopedCapture cap;
  for (const auto& c : cases) {
    // A good element first: the failing one still ends the whole conversion.
    auto r = DeviceBodyContent::raw_decode(cat({ld(0x12, bytes_of(sn)), c.field}));
    ASSERT_FALSE(r) << c.what;
    // The inner error's own code is replaced by InvalidFormat whatever the cause was.
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat) << c.what;
    EXPECT_THAT(r.error().msg(), StartsWith(kConvertPrefix)) << c.what;
    EXPECT_THAT(r.error().msg(), HasSubstr(c.inner)) << c.what;
  }
}

TEST(ProtoDevice, WrongWireTypesAndBadTextFailTheParse) {
  // In the third case C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. In the last
  // the length says five and one byte is left.
  const Bytes cases[] = {
      hx("08 01"),        // endpoints as a varint
      hx("2A 01 05"),     // zav_version length-delimited
      hx("22 02 C3 28"),  // name not UTF-8
      hx("22 05 61"),     // name runs past the end
  };
  for (const auto& in : cases) {
    auto r = DeviceBodyContent::raw_decode(in);
    ASSERT_FALSE(r) << to_hex(in);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat);
    // The parse prefix shows that these inputs are stopped before any conversion to the content
    // type begins.
    EXPECT_THAT(r.error().msg(), StartsWith(kParsePrefix)) << to_hex(in);
  }
}

TEST(ProtoPeople, ConversionInBothDirections) {
  const auto hox = device_id("hox");
  const auto icon = file_id("icon");
  const PeopleBodyContent full{HOXWorkMode::ActiveStandby, {hox}, "alice", icon};
  const Bytes bytes = codec_test::encode_exact(full);
  // The work mode is the first member of the content but the last field on the wire, tag 22 for
  // field 4, and it travels as text.
  EXPECT_EQ(bytes, cat({ld(0x0A, bytes_of(hox)), ld(0x12, bytes_of("alice")), ld(0x1A, bytes_of(icon)),
                        ld(0x22, bytes_of("active-standby"))}));
  EXPECT_EQ(PeopleBodyContent::raw_decode(bytes)->first, full);

  // Without a work mode the field stays absent both ways.
  const PeopleBodyContent bare{std::nullopt, {hox}, std::nullopt, std::nullopt};
  // Looking at the message itself shows that an absent mode is left unset there, not written as
  // some default text.
  auto msg = bare.try_to_proto().value();
  EXPECT_FALSE(msg.hox_work_mode.has_value());
  EXPECT_EQ(codec_test::encode_exact(bare), ld(0x0A, bytes_of(hox)));
  EXPECT_FALSE(PeopleBodyContent::raw_decode(ld(0x0A, bytes_of(hox)))->first.hox_work_mode.has_value());

  // The last of two work modes wins.
  auto twice = PeopleBodyContent::raw_decode(cat({ld(0x22, bytes_of("standalone")), ld(0x22, bytes_of("active-standby"))}));
  ASSERT_TRUE(twice);
  // The field is single, so the later text replaces the earlier one before the conversion to the
  // enum sees it.
  EXPECT_EQ(twice->first.hox_work_mode, HOXWorkMode::ActiveStandby);
}

TEST(ProtoPeople, ConversionFailures) {
  // The 32-byte rule of the device lists holds for hox_list too: eight added bytes do not change
  // the id.
  Bytes long_hox = bytes_of(device_id("hox"));
  long_hox.resize(40, 1);
  EXPECT_EQ(PeopleBodyContent::raw_decode(ld(0x0A, long_hox))->first.hox_list,
            std::vector<DeviceId>{device_id("hox")});

  struct Case { const char* what; Bytes in; std::string inner; };
  // The last text differs from the accepted "active-standby" in its capitals alone, so the match
  // is case-sensitive.
  const Case cases[] = {
      {"icon holding a device id", ld(0x1A, bytes_of(device_id("d"))), mismatch(8, 1)},
      {"hox entry of another kind", ld(0x0A, bytes_of(oid(3, "g"))), mismatch(1, 3)},
      {"unknown work mode", ld(0x22, bytes_of("Active-Standby")), "unknown HOXWorkMode: Active-Standby"},
  };
  for (const auto& c : cases) {
    auto r = PeopleBodyContent::raw_decode(c.in);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat) << c.what;
    EXPECT_THAT(r.error().msg(), StartsWith(kConvertPrefix)) << c.what;
    EXPECT_THAT(r.error().msg(), HasSubstr(c.inner)) << c.what;
  }
}

TEST(ProtoSimpleGroup, MembersOfAnyKindAndTypedHoxList) {
  // Members are plain object ids, so kinds 2 and 400 may stand side by side, while hox_list takes
  // device ids.
  const SimpleGroupBodyContent g{{oid(2, "p"), oid(400, "custom")}, {device_id("hox")}, HOXWorkMode::Standalone};
  const Bytes bytes = codec_test::encode_exact(g);
  EXPECT_EQ(bytes, cat({ld(0x0A, bytes_of(oid(2, "p"))), ld(0x0A, bytes_of(oid(400, "custom"))),
                        ld(0x12, bytes_of(device_id("hox"))), ld(0x1A, bytes_of("standalone"))}));
  EXPECT_EQ(SimpleGroupBodyContent::raw_decode(bytes)->first, g);
  // The same people id that is valid as a member is refused under tag 12, field 2, where a device
  // is expected.
  auto bad = SimpleGroupBodyContent::raw_decode(ld(0x12, bytes_of(oid(2, "p"))));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().msg(), HasSubstr(mismatch(1, 2)));
}

TEST(ProtoOrg, PlainFieldsAreLeftOutAtTheirDefaults) {
  const ObjectId id = oid(2, "member");
  const OrgBodyContent zero{{OrgMember{id, 0, 0}}, {}, 0};
  // The member message has 0x22 = 34 bytes, two for the id's tag and length and 32 for the id.
  // Right, shares and total equity are zero and add nothing, unlike the optional fields of the
  // device body.
  EXPECT_EQ(codec_test::encode_exact(zero), cat({hx("0A 22 0A 20"), bytes_of(id)}));

  const OrgBodyContent full{{OrgMember{id, 3, 1000}}, {Director{id, 1}}, 5000};
  const Bytes bytes = codec_test::encode_exact(full);
  // The member grows to 0x27 = 39 bytes: 34 for the id, 2 for right and 3 for shares, where E8 07
  // is 104 + 7 * 128 = 1000. The director has 34 + 2 = 0x24, and 88 27 is 8 + 39 * 128 = 5000.
  EXPECT_EQ(bytes, cat({hx("0A 27 0A 20"), bytes_of(id), hx("10 03 18 E8 07"), hx("12 24 0A 20"), bytes_of(id),
                        hx("10 01"), hx("18 88 27")}));
  EXPECT_EQ(OrgBodyContent::raw_decode(bytes)->first, full);
}

TEST(ProtoOrg, RightsNarrowAndAnAbsentIdFails) {
  const ObjectId id = oid(2, "member");
  auto d = OrgBodyContent::raw_decode(cat({hx("0A 25 0A 20"), bytes_of(id), hx("10 82 02")}));  // right 258
  ASSERT_TRUE(d) << d.error().to_string();
  // 82 02 is 2 + 2 * 128 = 258, which narrows to 2 without an error, so a large right can turn
  // into a small one.
  EXPECT_EQ(d->first.members.at(0).right, 2);

  // An id left out reads as empty bytes. The parse accepts that, and the conversion then finds 0
  // bytes where 32 are needed.
  for (const Bytes& in : {hx("0A 02 10 01"), hx("12 02 10 01")}) {  // a member, a director without id
    auto r = OrgBodyContent::raw_decode(in);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().msg(), StartsWith(kConvertPrefix));
    EXPECT_THAT(r.error().msg(), HasSubstr("not enough buffer for decode ObjectId, except=32, got=0"));
  }
}

TEST(ProtoFile, ChunkListVariantsHaveTheirExactBytes) {
  const ChunkId c = chunk("chunk data");
  const FileId f = file_id("other");
  struct Case { const char* what; FileBodyContent content; Bytes bytes; };
  // The plain list leaves its type out, while the bundle writes 08 02 and the file variant 08 01.
  // Only the bundle carries a hash method, written as 20 00 although it is zero. The empty list
  // still writes 0A 00, so the body is not empty.
  const Case cases[] = {
      {"empty list", FileBodyContent{ChunkList(ChunkInList{})}, hx("0A 00")},
      {"list", FileBodyContent{ChunkList(ChunkInList{{c}})}, cat({hx("0A 22 12 20"), bytes_of(c)})},
      {"bundle", FileBodyContent{ChunkList(ChunkInBundle{ChunkBundle{{c}}})},
       cat({hx("0A 26 08 02 12 20"), bytes_of(c), hx("20 00")})},
      {"in file", FileBodyContent{ChunkList(ChunkInFile{f})}, cat({hx("0A 24 08 01 1A 20"), bytes_of(f)})},
  };
  for (const auto& cs : cases) {
    const Bytes bytes = codec_test::encode_exact(cs.content);
    EXPECT_EQ(bytes, cs.bytes) << cs.what;
    auto d = FileBodyContent::raw_decode(bytes);
    ASSERT_TRUE(d) << cs.what;
    EXPECT_EQ(d->first, cs.content) << cs.what;
  }
  // Two bytes of outer tag and length plus 0x26 = 38 for the list: 2 for the type, 34 for the
  // chunk id and 2 for the hash method.
  EXPECT_EQ(cases[2].bytes.size(), 40u);
}

TEST(ProtoFile, DecodingDefaultsAndOddEnumValues) {
  const ChunkId c1 = chunk("one");
  const ChunkId c2 = chunk("two");
  // No chunk list: an empty ChunkInList.
  EXPECT_EQ(FileBodyContent::raw_decode(Bytes{})->first, FileBodyContent{});

  // Type 2 gives a Serial bundle, even with no hash method given.
  proto::ChunkListMessage bundle;
  // The hash method stays unset on this message, which our own encoder would not do for a bundle.
  bundle.type = proto::ChunkListType::ChunkInBundle;
  bundle.chunk_id_list = {bytes_of(c1), bytes_of(c2)};
  proto::FileBodyContentMessage m;
  m.chunk_list = bundle;
  auto d = FileBodyContent::raw_decode(serialize_to_vec(m));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, (FileBodyContent{ChunkList(ChunkInBundle{ChunkBundle{{c1, c2}}})}));

  // Type 3 is set aside: the list stays ChunkInList.
  auto odd = FileBodyContent::raw_decode(cat({hx("0A 24 08 03 12 20"), bytes_of(c1)}));
  // An enum value outside the known ones does not fail the parse; the type is treated as not
  // given.
  ASSERT_TRUE(odd) << odd.error().to_string();
  EXPECT_EQ(odd->first, (FileBodyContent{ChunkList(ChunkInList{{c1}})}));
  // The inner message is parsed by itself because the content has no place for what was set aside.
  auto parsed = codec::protobuf::parse<proto::ChunkListMessage>(cat({hx("08 03 12 20"), bytes_of(c1)}));
  ASSERT_TRUE(parsed);
  // Tag and value are both kept as raw bytes, so the odd type can still be seen at message level.
  EXPECT_EQ(parsed->unknown_fields.bytes, hx("08 03"));

  // A hash method other than Serial fails the parse.
  auto bad = FileBodyContent::raw_decode(hx("0A 04 08 02 20 01"));
  // The list holds type 2 and then field 4 with the value 1. Unlike an unknown type, an unknown
  // hash method is an error that names its field.
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().msg(), StartsWith(kParsePrefix));
  EXPECT_THAT(bad.error().msg(), HasSubstr("hash_method"));

  // The last chunk list replaces the whole earlier one.
  auto replaced = FileBodyContent::raw_decode(cat({hx("0A 24 08 01 1A 20"), bytes_of(file_id("x")), hx("0A 00")}));
  // The second list is empty. Had the two been merged, type 1 and the file id would have survived
  // and given a ChunkInFile.
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->first, FileBodyContent{});
}

TEST(ProtoFile, FileIdMustBeAFileAndChunkIdsMustDecode) {
  Bytes short_chunk = bytes_of(chunk("x"));
  // Twenty bytes match the length 14 used below, and the list around them has 20 + 2 = 22 = 0x16.
  // The framing is therefore right and only the chunk id is too short.
  short_chunk.resize(20);
  const Bytes cases[] = {
      cat({hx("0A 24 08 01 1A 20"), bytes_of(device_id("d"))}),
      cat({hx("0A 16 12 14"), short_chunk}),
      hx("0A 02 08 01"),  // ChunkInFile with no file id
  };
  for (const auto& in : cases) {
    auto r = FileBodyContent::raw_decode(in);
    ASSERT_FALSE(r) << to_hex(in);
    EXPECT_THAT(r.error().msg(), StartsWith(kConvertPrefix));
  }
  // Of the three inputs this one has a complete id, so it gets as far as the kind check: file
  // wanted, device found.
  EXPECT_THAT(FileBodyContent::raw_decode(cases[0]).error().msg(), HasSubstr(mismatch(8, 1)));
}

TEST(ProtoDir, ObjListKeepsTheLastValueOfARepeatedKeyAndLogsIt) {
  const ObjectId a = oid(8, "a");
  const ObjectId b = oid(9, "b");
  proto::DirBodyContentMessage m;
  m.type = proto::DirBodyContentType::ObjList;
  // With type ObjList the chunk id is not looked at, so these seven letters cause no failure
  // although they are no valid id.
  m.chunk_id = bytes_of("ignored");
  // The repetition is made in the message, as the decoded list is keyed by id and holds one value
  // for each. The key comes back after another entry, so the repeat is found even when not
  // adjacent.
  m.obj_list = {{bytes_of(a), bytes_of("first"), {}}, {bytes_of(b), {}, {}}, {bytes_of(a), bytes_of("second"), {}}};
  ScopedCapture cap;
  auto d = DirBodyContent::raw_decode(serialize_to_vec(m));
  ASSERT_TRUE(d) << d.error().to_string();
  const auto& list = std::get<DirBodyObjList>(d->first.value());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(a), bytes_of("second"));
  // The entry without a value is kept, with empty bytes, and not dropped.
  EXPECT_TRUE(list.at(b).empty());
  auto entries = cap.capture().entries();
  // The repeat is logged at error level although the decode succeeds, so an error entry here does
  // not mean a failed result.
  ASSERT_EQ(cap.capture().count("decode dir obj_list from protobuf got repeated key! ", Level::Error), 1u);
  for (const auto& e : entries) {
    if (e.message.find("repeated key") == std::string::npos) continue;
    EXPECT_EQ(e.message, "decode dir obj_list from protobuf got repeated key! " + a.to_string());
    // The entry carries the directory's own target, not that of the bridge, because it comes from
    // the conversion.
    EXPECT_EQ(e.target, "quil_base::objects::dir");
  }
}

TEST(ProtoDir, ChunkVariantNeedsItsChunkId) {
  const ChunkId c = chunk("listing");
  Bytes long_chunk = bytes_of(c);
  long_chunk.resize(36, 9);
  // No type is given, so the body reads as Chunk, and the chunk id is taken from the first 32 of
  // the 36 bytes.
  auto d = DirBodyContent::raw_decode(ld(0x12, long_chunk));
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<ChunkId>(d->first.value()), c);

  // Type 7 is set aside and reads as Chunk, which then needs its id.
  auto seven = DirBodyContent::raw_decode(cat({hx("08 07"), ld(0x12, bytes_of(c))}));
  ASSERT_TRUE(seven);
  EXPECT_EQ(std::get<ChunkId>(seven->first.value()), c);
  // Neither input has a chunk id, so even empty bytes are refused here, while an empty device or
  // file body decodes.
  for (const Bytes& in : {Bytes{}, hx("08 07")}) {
    auto r = DirBodyContent::raw_decode(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat);
    EXPECT_THAT(r.error().msg(), StartsWith(kConvertPrefix));
    EXPECT_THAT(r.error().msg(), HasSubstr("ChunkId"));
  }
  // An object-list entry whose id is short ends the conversion.
  auto bad = DirBodyContent::raw_decode(cat({hx("08 01 1A 04 0A 02 01 02")}));
  // 08 01 selects the object list; its one entry holds an id of two bytes.
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().msg(), HasSubstr("not enough buffer for decode ObjectId"));
}

TEST(ProtoArchiveMeta, DecodesThePackEntryRecord) {
  const ObjectId id = oid(8, "packed");
  // The id alone is enough: absent numbers read as 0, the kind as Kind0 and the text as not set.
  auto only_id = ObjectArchiveFileMeta::raw_decode(ld(0x22, bytes_of(id)));
  ASSERT_TRUE(only_id);
  EXPECT_EQ(only_id->first, (ObjectArchiveFileMeta{0, 0, 0, id, ArchiveFileMetaKind::Kind0, std::nullopt}));

  // 80 01 is 128, and nine FF bytes followed by 01 form the ten-byte varint of the largest 64-bit
  // value, so no high bits may be lost.
  const Bytes full = cat({hx("08 07 10 80 01 18 FF FF FF FF FF FF FF FF FF 01"), ld(0x22, bytes_of(id)), hx("28 01"),
                          ld(0x32, bytes_of("x"))});
  auto f = ObjectArchiveFileMeta::raw_decode(full);
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->first, (ObjectArchiveFileMeta{7, 128, UINT64_MAX, id, ArchiveFileMetaKind::Kind1, "x"}));

  // Present empty text; a field-5 value outside the enum keeps the earlier value;
  // a 40-byte id gives its first 32; field 9 is skipped.
  Bytes long_id = bytes_of(id);
  long_id.resize(40, 3);
  auto odd = ObjectArchiveFileMeta::raw_decode(cat({hx("28 01 28 07"), ld(0x22, long_id), hx("32 00 48 01")}));
  ASSERT_TRUE(odd) << odd.error().to_string();
  // 28 07 does not reset the kind to Kind0, so Kind1 from the field before it stands. 32 00 gives
  // a text that is set and empty, where an absent one would give nullopt.
  EXPECT_EQ(odd->first, (ObjectArchiveFileMeta{0, 0, 0, id, ArchiveFileMetaKind::Kind1, std::string()}));
}

TEST(ProtoArchiveMeta, Failures) {
  Bytes short_id = bytes_of(oid(8, "x"));
  short_id.resize(31);
  struct Case { const char* what; Bytes in; std::string_view prefix; };
  // An empty blob is a valid message, so it passes the parse and fails on its missing id. The last
  // three are refused by the parse itself, two of them although their id is good.
  const Case cases[] = {
      {"empty blob", {}, kConvertPrefix},
      {"31-byte id", ld(0x22, short_id), kConvertPrefix},
      {"field 2 length-delimited", cat({ld(0x22, bytes_of(oid(8, "x"))), hx("12 01 00")}), kParsePrefix},
      {"text not UTF-8", cat({ld(0x22, bytes_of(oid(8, "x"))), hx("32 01 FF")}), kParsePrefix},
      {"truncated", hx("22 20 01"), kParsePrefix},
  };
  ScopedCapture cap;
  for (const auto& c : cases) {
    auto r = ObjectArchiveFileMeta::raw_decode(c.in);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat) << c.what;
    EXPECT_THAT(r.error().msg(), StartsWith(std::string(c.prefix))) << c.what;
  }
  // The same text as for an organisation member without an id: a missing field counts as zero
  // bytes.
  EXPECT_THAT(ObjectArchiveFileMeta::raw_decode(Bytes{}).error().msg(),
              HasSubstr("not enough buffer for decode ObjectId, except=32, got=0"));
}

}  // namespace

}  // namespace proto_messages_test
