// The standard objects the daemon, the named-data client and the transport take from
// the generic codec (File, Dir, People, Device), typed device ids, length-prefixed
// byte strings and object link lists, checked against the byte layouts they must have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_test_util.h"
#include "quil_base/codec/collections.h"
#include "quil_base/codec/types.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/expect_body.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_base/objects/object_impl/party.h"

namespace standard_objects_test {

using namespace quil_base;
using namespace quil_base::objects;
using namespace core_test;
namespace impl = quil_base::objects::object_impl;
using ::testing::HasSubstr;

namespace {

// Pins the byte layout, hash input and id of file, directory, people and device objects, along
// with the smaller codecs around them. Expected bytes are joined from hex and known field bytes,
// then compared with raw_hash_encode_bytes or encode_to_vec. Decoding tests copy a valid encoding,
// change its type, flags or sizes, and check the error and the log lines. The file tests share
// this descriptor, whose length and data are fixed, while party keys are generated at run time and
// their expected bytes are built from the key.
FileDesc file_desc() {
  return FileDesc(FileDescContent{0x0102030405060708ull, crypto::hash_data("data")});
}
// The hash is taken from d, but the length is a literal that has to match the one in file_desc.
// Eight length bytes and 32 hash bytes make 40, the 0028 in the expected headers.
Bytes file_content_bytes(const FileDesc& d) {
  return cat({hx("0102030405060708"), Bytes(d.desc_content.hash.as_slice().begin(), d.desc_content.hash.as_slice().end())});
}
// n must not be larger than b.size(), or the end iterator would pass the end of the vector.
Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + ptrdiff_t(n)); }

// The static key is generated once, so callers in one run share it and the reference stays valid.
// Another run gets another key, so no test can hold its bytes as a literal.
const crypto::PrivateKey& secp_key() {
  static const crypto::PrivateKey k = crypto::PrivateKey::generate_secp256k1();
  return k;
}
Bytes key_bytes(const crypto::PublicKey& k) {
  Bytes out(*k.raw_measure());
  EXPECT_TRUE(k.raw_encode(out));
  return out;
}

TEST(FileHashing, InputsAndIds) {
  FileDesc d = file_desc();
  auto input = d.raw_hash_encode_bytes();
  ASSERT_TRUE(input);
  EXPECT_EQ(to_hex(*input), to_hex(cat({hx("0008 0000 00 00 0028"), file_content_bytes(d)})));
  // The 48 bytes are type 2, flags 2, version 1, format 1, content size 2 and content 40.
  EXPECT_EQ(input->size(), 48u);
  EXPECT_EQ(*d.encode_to_vec(), *input);  // the standalone form without optional fields

  d.create_time = 0x1122334455667788ull;
  input = d.raw_hash_encode_bytes();
  // Flag 0x0200 announces the create time, whose eight bytes come right after the flags and bring
  // the size to 56.
  EXPECT_EQ(to_hex(*input), to_hex(cat({hx("0008 0200 1122334455667788 00 00 0028"), file_content_bytes(d)})));
  EXPECT_EQ(input->size(), 56u);

  FileDesc plain = file_desc();
  const ObjectId id = *plain.calculate_id();
  // The first byte is 0x40 plus the type code shifted left by two bits. File is type 8, which
  // gives 0x60; people, type 2, gives 0x48 and device, type 1, gives 0x44.
  EXPECT_EQ(to_hex(head(bytes_of(id), 5)), "6000000000");
  auto digest = crypto::hash_data(std::span<const uint8_t>(*plain.raw_hash_encode_bytes()));
  EXPECT_TRUE(std::equal(id.data() + 5, id.data() + 32, digest.as_slice().begin() + 5));
  // The first pass sets the owner, the second the author. Either one changes the hash, but the
  // prefix stays, unlike that of the application objects, which goes from 0x80 to 0x84 with an
  // owner.
  for (int which = 0; which < 2; ++which) {
    FileDesc more = file_desc();
    (which == 0 ? more.owner : more.author) = id_of(0x48, 1);
    auto other = *more.calculate_id();
    EXPECT_NE(other, id);
    EXPECT_EQ(to_hex(head(bytes_of(other), 5)), "6000000000");
  }
}

TEST(FileDecoding, FlagsTypesAndContentSizes) {
  File f(file_desc());
  const Bytes good = *f.encode_to_vec();
  // The cases below cut the encoding at offsets 4 and 8, so the header is pinned first: type,
  // flags, version with format, content size.
  ASSERT_EQ(to_hex(head(good, 8)), "0008000000000028");
  struct Case {
    const char* name;
    Bytes input;
    std::optional<ErrorCode> code;
    std::string message;
  };
  Bytes area = good;
  area[2] = 0x10;
  Bytes key = good;
  key[2] = 0x40;
  Bytes dir_type = good;
  dir_type[1] = 9;
  // Flag 0x2000 announces the author, whose 32 bytes go between the flags and the version byte.
  Bytes author = cat({hx("0008 2000"), bytes_of(id_of(0x48, 2)), Bytes(good.begin() + 4, good.end())});
  // Both the declared size and the data grow by one byte. Decoding takes the 40 bytes it knows and
  // skips the last, which gives the remaining=1 line checked at the end.
  Bytes size41 = cat({hx("0008 0000 00 00 0029"), Bytes(good.begin() + 8, good.end()), hx("ee")});
  // Size and data shrink together, so the header agrees with the input and the shortage shows only
  // when the 32-byte hash is read.
  Bytes size39 = cat({hx("0008 0000 00 00 0027"), Bytes(good.begin() + 8, good.end() - 1)});
  const Case cases[] = {
      {"area bit", area, ErrorCode::InvalidData, "area field not support for object type=8"},
      {"public key bit", key, ErrorCode::InvalidData, "public key field not support for object type=8"},
      {"another type", dir_type, ErrorCode::Unmatch, "obj_type_code not match! required=8, got=9"},
      {"author", author, std::nullopt, ""},
      {"content size 41", size41, std::nullopt, ""},
      {"content size 39", size39, ErrorCode::OutOfLimit, ""},
  };
  for (const auto& c : cases) {
    // A capture of its own for each case keeps the line counts from adding up.
    log::ScopedCapture cap(log::Level::Warn);
    auto r = File::raw_decode(c.input);
    if (!c.code) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_TRUE(r->second.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), *c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().msg(), c.message) << c.name;
    }
    const size_t desc_lines = cap.capture().count("NamedObjectBase<O>::raw_decode/desc error:");
    // The type is compared before the descriptor is decoded, so a wrong type leaves no descriptor
    // error line and the other refusals leave one.
    EXPECT_EQ(desc_lines, *c.code == ErrorCode::Unmatch ? 0u : 1u) << c.name;
  }
  auto with_author = File::raw_decode(author);
  EXPECT_EQ(with_author->first.desc.author, id_of(0x48, 2));
  log::ScopedCapture cap(log::Level::Warn);
  auto r41 = File::raw_decode(size41);
  ASSERT_TRUE(r41);
  EXPECT_EQ(r41->first.desc.desc_content, f.desc.desc_content);
  EXPECT_EQ(cap.capture().count("remaining=1"), 1u);
}

TEST(DirDecoding, FlagsTypesAndBody) {
  Dir dir{DirDesc(DirDescContent{})};
  auto enc = dir.encode_to_vec();
  ASSERT_TRUE(enc) << enc.error().to_string();
  const Bytes good = *enc;
  Bytes area = good;
  area[2] = 0x10;
  Bytes key = good;
  key[2] = 0x40;
  Bytes file_type = good;
  file_type[1] = 8;
  // The header is complete but declares no content bytes. A directory's content cannot be read
  // from nothing, so the error rises through two levels and each logs a line of its own.
  Bytes empty_content = hx("0009 0000 00 00 0000");
  EXPECT_EQ(Dir::raw_decode(area).error().msg(), "area field not support for object type=9");
  EXPECT_EQ(Dir::raw_decode(key).error().msg(), "public key field not support for object type=9");
  EXPECT_EQ(Dir::raw_decode(file_type).error().msg(), "obj_type_code not match! required=9, got=8");
  {
    log::ScopedCapture cap(log::Level::Error);
    auto r = Dir::raw_decode(empty_content);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(cap.capture().count("NamedObjectDesc<T>::raw_decode/content error:"), 1u);
    EXPECT_EQ(cap.capture().count("NamedObjectBase<O>::raw_decode/desc error:"), 1u);
  }
  Bytes author = cat({hx("0009 2000"), bytes_of(id_of(0x48, 2)), Bytes(good.begin() + 4, good.end())});
  auto a = Dir::raw_decode(author);
  ASSERT_TRUE(a);
  auto body = impl::expect_body(a->first);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().msg(), "expect obj_type 9 body failed, msg:");
}

TEST(PartyHashing, PeopleAndDeviceInputsAndIds) {
  const crypto::PublicKey& key = secp_key().public_key();
  const Bytes kb = key_bytes(key);
  ASSERT_EQ(kb.size(), 34u);

  PeopleDesc people;
  people.public_key = key;
  auto pin = people.raw_hash_encode_bytes();
  ASSERT_TRUE(pin) << pin.error().to_string();
  // Flag 0x4000 announces the key. The 43 bytes are type 2, flags 2, the 01 before the key, the
  // key 34, version 1, format 1 and an empty content's size 2.
  EXPECT_EQ(to_hex(*pin), to_hex(cat({hx("0002 4000 01"), kb, hx("00 00 0000")})));
  EXPECT_EQ(pin->size(), 43u);
  const ObjectId pid = *people.calculate_id();
  EXPECT_EQ(to_hex(head(bytes_of(pid), 5)), "4800000000");
  auto digest = crypto::hash_data(std::span<const uint8_t>(*pin));
  EXPECT_TRUE(std::equal(pid.data() + 5, pid.data() + 32, digest.as_slice().begin() + 5));

  people.create_time = 0x0102030405060708ull;
  EXPECT_EQ(to_hex(*people.raw_hash_encode_bytes()),
            to_hex(cat({hx("0002 4200 0102030405060708 01"), kb, hx("00 00 0000")})));

  // Sixteen characters fill the unique id, so no padding shows in the expected content of 0x0010
  // bytes. They are also what makes the device input 59 bytes where the people input has 43.
  UniqueId uid = UniqueId::from_bytes_padded(text_bytes("0123456789abcdef"));
  DeviceDesc device{DeviceDescContent(uid)};
  device.public_key = key;
  auto din = device.raw_hash_encode_bytes();
  ASSERT_TRUE(din);
  EXPECT_EQ(to_hex(*din), to_hex(cat({hx("0001 4000 01"), kb, hx("00 00 0010"), text_bytes("0123456789abcdef")})));
  EXPECT_EQ(din->size(), 59u);
  EXPECT_EQ(to_hex(head(bytes_of(*device.calculate_id()), 5)), "4400000000");

  // Owner and area: obj_flags 0x5800, the 5 area bytes before the key, area bits in the id.
  DeviceDesc placed = device;
  placed.owner = pid;
  placed.area = Area::try_new(0x1C0, 2, 300, 0).value();
  auto plin = *placed.raw_hash_encode_bytes();
  EXPECT_EQ(to_hex(head(plin, 4)), "00015800");
  EXPECT_EQ(plin.size(), 59u + 32 + 5);
  // Index 41 lies past type and flags (4), owner (32) and area (5), so it is the 01 in front of
  // the key.
  EXPECT_EQ(plin[4 + 32 + 5], 0x01);
  const ObjectId placed_id = *placed.calculate_id();
  uint8_t packed[5];
  pack_area(*placed.area, packed);
  // The packed area takes the five bytes that are otherwise the type byte and four zeros. Its
  // first byte is merged with 0x44, so it may use only the low two bits; higher ones would change
  // the type.
  EXPECT_EQ(placed_id.data()[0], 0x44 | packed[0]);
  EXPECT_TRUE(std::equal(packed + 1, packed + 5, placed_id.data() + 1));
}

TEST(PartyHashing, RsaKeySizesAndBodiesStayOutOfTheId) {
  auto rsa = crypto::PrivateKey::generate_rsa(2048);
  ASSERT_TRUE(rsa);
  PeopleDesc people;
  people.public_key = rsa->public_key();
  DeviceDesc device{DeviceDescContent(UniqueId())};
  device.public_key = rsa->public_key();
  // Nine bytes surround the key, so this key encodes to 295. The device adds its 16-byte unique id
  // and reaches 320.
  EXPECT_EQ(people.raw_hash_encode_bytes()->size(), 304u);
  EXPECT_EQ(device.raw_hash_encode_bytes()->size(), 320u);

  People a(people);
  // This copy has a body and, in the next step, a nonce, neither of which is part of the hash
  // input. The owner set further down belongs to the descriptor and does change the id.
  People b(people, PeopleBody(std::nullopt, 99, PeopleBodyContent()));
  b.nonce = 5;
  EXPECT_EQ(*a.calculate_id(), *b.calculate_id());
  People owned = a;
  owned.desc.owner = id_of(0x48, 9);
  EXPECT_NE(*owned.calculate_id(), *a.calculate_id());

  // A key that cannot be measured gives no id, as an error.
  PeopleDesc keyless;
  EXPECT_FALSE(keyless.calculate_id());

  auto pb = impl::expect_body(a);
  ASSERT_FALSE(pb);
  EXPECT_EQ(pb.error().msg(), "expect obj_type 2 body failed, msg:");
  Device d(device);
  EXPECT_EQ(impl::expect_body(d).error().msg(), "expect obj_type 1 body failed, msg:");
  // The caller's text is added after "msg:", and the mutable accessor says body_mut so that the
  // two can be told apart.
  EXPECT_EQ(impl::expect_body_mut(d, "x").error().msg(), "expect obj_type 1 body_mut failed, msg:x");
  EXPECT_TRUE(impl::expect_body(b));
}

TEST(TypedDeviceId, ConversionDecodeAndText) {
  struct Case {
    uint8_t first;
    bool ok;
    std::string current;
  };
  // The low two bits of the first byte are not part of the type, so 0x45 and 0x47 are still
  // devices. 0x48 is the next type code, people.
  const Case cases[] = {{0x44, true, ""}, {0x45, true, ""}, {0x47, true, ""}, {0x48, false, "2"},
                        {0x43, false, "16"}, {0x80, false, "16"}, {0x00, false, "16"}};
  for (const auto& c : cases) {
    auto r = DeviceId::try_from(id_of(c.first, 3));
    EXPECT_EQ(r.has_value(), c.ok) << int(c.first);
    if (c.ok) continue;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
    EXPECT_EQ(r.error().msg(),
              "try convert from object id to named object id failed, mismatch obj_type_code, expect obj_type_code is: "
              "1, current obj_type_code is:" +
                  c.current);
  }
  const ObjectId dev = id_of(0x44, 3);
  Bytes forty = cat({bytes_of(dev), Bytes(8, 0xAB)});
  auto d = DeviceId::raw_decode(forty);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, dev);
  EXPECT_EQ(d->second.size(), 8u);
  log::ScopedCapture cap(log::Level::Error);
  // Twenty bytes fail on length before the type is looked at, so no try_from line is logged. The
  // people id below has its full length, fails on the type and logs one.
  auto short_in = DeviceId::raw_decode(Bytes(20, 0x44));
  ASSERT_FALSE(short_in);
  EXPECT_EQ(short_in.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(cap.capture().count("NamedObjectId::raw_decode/try_from error:"), 0u);
  EXPECT_FALSE(DeviceId::raw_decode(bytes_of(id_of(0x48, 3))));
  EXPECT_EQ(cap.capture().count("NamedObjectId::raw_decode/try_from error:"), 1u);

  // from_str takes both text forms of an id and gives the same result for each.
  EXPECT_EQ(*DeviceId::from_str(dev.to_string()), *DeviceId::from_str(dev.to_base36()));
  // Dropping the line logged above lets the last check show that a refused from_str logs nothing
  // itself.
  cap.capture().clear();
  auto people = DeviceId::from_str(id_of(0x48, 3).to_string());
  ASSERT_FALSE(people);
  EXPECT_EQ(people.error().code(), ErrorCode::InvalidParam);
  EXPECT_EQ(cap.capture().entries().size(), 0u);
}

TEST(SizedOwnedDataU16, Decoding) {
  using S = codec::SizedOwnedData<uint16_t>;
  auto empty = S::raw_decode(hx("0000"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.data.empty());
  EXPECT_TRUE(empty->second.empty());
  // 65535 is the largest length the two-byte prefix can state. Taking one byte away afterwards
  // leaves the data one short of it.
  Bytes full = cat({hx("ffff"), Bytes(65535, 7)});
  auto all = S::raw_decode(full);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->first.data.size(), 65535u);
  full.pop_back();
  EXPECT_EQ(S::raw_decode(full).error().code(), ErrorCode::OutOfLimit);
  // The input is kept in a variable because the bytes of the rest are read after the call.
  const Bytes tail_in = hx("0002 aabb ccdd");
  auto rest = S::raw_decode(tail_in);
  EXPECT_EQ(to_hex(Bytes(rest->second.begin(), rest->second.end())), "ccdd");
  auto one = S::raw_decode(hx("00"));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().msg(), "not enough buffer for u16");
}

TEST(ObjectLinkList, Codec) {
  using L = std::vector<ObjectLink>;
  auto none = codec::raw_decode<L>(Bytes{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg(), "not enough buffer for vec");
  auto empty = codec::raw_decode<L>(hx("00 ff"));
  // The count 00 is the whole list, so the ff after it is left over as the rest.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
  EXPECT_EQ(empty->second.size(), 1u);
  // VarSize 8-byte form holding 2^32.
  auto huge = codec::raw_decode<L>(hx("8000000100000000"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().msg(), "vec len overflow");
  // The count says three links, but the bytes end after the first.
  auto more = codec::raw_decode<L>(cat({hx("03"), bytes_of(id_of(0x60, 1)), hx("00")}));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().code(), ErrorCode::OutOfLimit);

  L two{ObjectLink{id_of(0x60, 1), std::nullopt}, ObjectLink{id_of(0x60, 2), id_of(0x48, 3)}};
  // The count takes 1 byte, the link without an owner 32 + 1, and the link with one 32 + 1 + 32: 1
  // + 33 + 65 = 99.
  EXPECT_EQ(*codec::raw_measure(two), 99u);
  Bytes out(99);
  ASSERT_TRUE(codec::raw_encode(two, out));
  EXPECT_EQ(*codec::raw_decode<L>(out)->first.data(), two[0]);
  // Even an empty list writes its count byte, so a buffer of no bytes is too small.
  Bytes nothing;
  EXPECT_EQ(codec::raw_encode(L{}, nothing).error().msg(), "not enough buffer for vec");
}

}  // namespace

}  // namespace standard_objects_test
