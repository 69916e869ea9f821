/*
 * Covers a descriptor that is read without knowing its concrete type: the flags in a
 * NamedObjectContext say which optional fields come first, and version, format and a
 * length-prefixed content follow. Measuring sets those flags in the context and encoding then
 * relies on them, so both calls need the same context, in that order. The id is built from a
 * SHA-256 over the context and the descriptor bytes, with type, key, owner and area facts laid
 * over its first five bytes. Expected bytes are written out as hex, so a change of field order or
 * byte order shows up directly.
 */
#include "quil_base/objects/typeless_desc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "quil_base/base/encoding.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/log/log.h"

namespace objects_typeless_desc_test {

using namespace quil_base;
using namespace quil_base::objects;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

namespace {

// A malformed literal is reported here and yields an empty vector, so the test can go on to its
// own checks.
std::vector<uint8_t> unhex(std::string_view h) {
  auto r = base::hex_decode(h);
  EXPECT_TRUE(r) << h;
  return r ? *r : std::vector<uint8_t>{};
}

// secp256k1 generator G and 2G, compressed.
constexpr std::string_view kG = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr std::string_view k2G = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";

// The key decoder wants a tag byte before the point; 0x0a selects secp256k1 and is followed by 33
// compressed bytes.
crypto::PublicKey secp_key(std::string_view point_hex) {
  auto bytes = unhex("0a" + std::string(point_hex));
  auto d = crypto::PublicKey::raw_decode(bytes);
  EXPECT_TRUE(d);
  return d->first;
}

// A different fill per field makes two swapped ids visible in the encoded bytes.
ObjectId id_of(uint8_t fill) {
  ObjectId::Bytes b;
  b.fill(fill);
  return ObjectId(b);
}

// The type and flags stand in for the four context bytes that come before a descriptor on the
// wire, so the input here starts at the first optional field.
Result<codec::Decoded<TypelessObjectDesc>> decode(uint16_t obj_type, uint16_t flags, std::span<const uint8_t> in) {
  return TypelessObjectDesc::raw_decode_with_context(in, NamedObjectContext(obj_type, flags));
}

// Measure with a fresh context, then encode: the descriptor bytes and the flags set.
std::pair<std::vector<uint8_t>, uint16_t> encode(const TypelessObjectDesc& d) {
  // Starting from zero flags shows which ones the measuring pass sets. The buffer is exactly the
  // measured size and the rest must be empty, so a count that is too high or too low fails here.
  NamedObjectContext ctx(d.obj_type, 0);
  auto m = d.raw_measure_with_context(ctx);
  EXPECT_TRUE(m);
  std::vector<uint8_t> buf(m ? *m : 0);
  auto rest = d.raw_encode_with_context(buf, ctx);
  EXPECT_TRUE(rest && rest->empty());
  return {buf, ctx.obj_flags()};
}

// Gives nullopt if the interpreter is absent, cannot be started, prints nothing or exits with an
// error; the caller then skips instead of failing.
std::optional<std::string> python_sha256(const std::vector<uint8_t>& bytes) {
  if (!std::filesystem::exists(QUIL_PYTHON)) return std::nullopt;
  const std::string cmd = std::string(QUIL_PYTHON) +
                          " -c 'import sys, hashlib; print(hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest())' " +
                          base::hex_encode(bytes);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char line[128] = {};
  const bool got = fgets(line, sizeof line, p) != nullptr;
  // pclose stands first in the condition so that the pipe is closed even when no line was read.
  if (::pclose(p) != 0 || !got) return std::nullopt;
  // Keeps the 64 hex digits and drops the newline that fgets leaves in the buffer.
  return std::string(line, 64);
}

}  // namespace

TEST(TypelessObjectDesc, MinimalDescriptor) {
  // Version 01, format 02 and content length 0000, then one byte that does not belong to the
  // descriptor.
  const auto in = unhex("01020000ff");
  auto d = decode(400, 0, in);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first.obj_type, 400);
  EXPECT_EQ(d->first.version, 1);
  EXPECT_EQ(d->first.format, 2);
  EXPECT_TRUE(d->first.desc_content.empty());
  EXPECT_EQ(d->second.size(), 1u);  // nothing after the content is examined
  NamedObjectContext ctx(400, 0);
  // One byte each for version and format and two for the length; no optional field is present, so
  // no flag may be set.
  EXPECT_EQ(*d->first.raw_measure_with_context(ctx), 4u);
  EXPECT_EQ(ctx.obj_flags(), 0);
}

TEST(TypelessObjectDesc, OwnerAndAreaFieldsAndTheirId) {
  // owner (32 bytes of 0x11), area {country 300, carrier 1, city 0x1234, inner 2}, then
  // version 0, format 0, a 3-byte content.
  const auto in = unhex(std::string(64, '1') + "2c01923402" + "0000" + "0003" + "aabbcc");
  // 0x1800 is owner 0x0800 plus area 0x1000. Owner comes before area on the wire.
  auto d = decode(1000, 0x1800, in);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->first.owner && d->first.area);
  EXPECT_EQ(*d->first.owner, id_of(0x11));
  EXPECT_EQ(*d->first.area, (Area{300, 1, 0x1234, 2}));
  EXPECT_EQ(d->first.desc_content, unhex("aabbcc"));
  EXPECT_TRUE(d->second.empty());

  auto id = d->first.calculate_id();
  ASSERT_TRUE(id);
  // Custom: 0x80, area 0x20, owner 0x04, country bits (300 >> 7) & 3 = 2.
  EXPECT_EQ(id->as_bytes()[0], 0x80 | 0x20 | 0x04 | 0x02);
  uint8_t packed[5];
  pack_area(Area{300, 1, 0x1234, 2}, packed);
  // Starts at byte 1 because the country bits in packed[0] are merged into the type byte checked
  // above. The packed form differs from the five area bytes on the wire.
  EXPECT_TRUE(std::equal(packed + 1, packed + 5, id->as_bytes().begin() + 1));

  // The hash encoding is the context (obj_type 1000 = 03e8, flags 1800) and the same bytes.
  auto h = d->first.raw_hash_encode();
  ASSERT_TRUE(h);
  std::vector<uint8_t> expect = unhex("03e81800");
  expect.insert(expect.end(), in.begin(), in.end());
  EXPECT_EQ(*h, expect);
}

TEST(TypelessObjectDesc, EveryFieldRoundTripsInWireOrder) {
  TypelessObjectDesc d;
  d.obj_type = 32769;
  d.dec_id = id_of(0x01);
  // One link without its optional second id and one with it, so both values of the presence byte
  // appear in the output.
  d.ref_objects = std::vector<ObjectLink>{{id_of(0x02), std::nullopt}, {id_of(0x03), id_of(0x04)}};
  d.prev = id_of(0x05);
  d.create_timestamp = crypto::HashValue(crypto::HashValue::Bytes{0x06});
  // Eight different bytes, so a reversed or half-swapped integer cannot pass.
  d.create_time = 0x0102030405060708ull;
  d.expired_time = 9;
  d.owner = id_of(0x0A);
  // These values fill 9 + 8 + 15 + 8 = 40 bits, so the wire form is five 0xff bytes. The id has
  // room for fewer carrier and city bits.
  d.area = Area{511, 255, 32767, 255};
  d.author = id_of(0x0B);
  d.single_public_key = secp_key(kG);
  d.version = 7;
  d.format = 8;
  d.desc_content = {0xDE, 0xAD};

  auto [bytes, flags] = encode(d);
  // 0x7FE0 is bits 5 to 14, one for each of the ten optional fields filled in above.
  EXPECT_EQ(flags, 0x7FE0);
  std::string want;
  auto rep = [](uint8_t b) { return base::hex_encode(std::vector<uint8_t>(32, b)); };
  want += rep(0x01);
  // A count of 02, then each link as an id and a presence byte: 00 ends the link, 01 is followed
  // by the second id.
  want += "02" + rep(0x02) + "00" + rep(0x03) + "01" + rep(0x04);
  want += rep(0x05);
  want += "06" + std::string(62, '0');
  want += "0102030405060708" "0000000000000009";
  want += rep(0x0A);
  want += "ffffffffff";
  want += rep(0x0B);
  want += "01" "0a" + std::string(kG);
  want += "07" "08" "0002" "dead";
  EXPECT_EQ(base::hex_encode(bytes), want);

  // The flags come from the encoder. Without them the decoder could not tell which field the first
  // 32 bytes belong to.
  auto back = decode(32769, flags, bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, d);
  EXPECT_TRUE(back->second.empty());

  // The id: custom app range 0xC0, area 0x20, single key 0x10, owner 0x04, country bits 3,
  // and digest bytes 5..31 of SHA-256(context || descriptor), checked with python's hashlib.
  auto id = d.calculate_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(base::hex_encode(std::span<const uint8_t>(id->as_bytes()).first(5)), "f7ffffffff");
  // 0x8001 is type 32769 and 0x7fe0 the flags. Both are hashed, so the same descriptor bytes under
  // another type number give another id.
  std::vector<uint8_t> hash_input = unhex("80017fe0");
  hash_input.insert(hash_input.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(*d.raw_hash_encode(), hash_input);
  auto digest = python_sha256(hash_input);
  if (!digest) GTEST_SKIP() << "python3 hashlib not available";
  // The first five digest bytes are overwritten in the id, so ten hex digits are skipped before
  // comparing.
  EXPECT_EQ(base::hex_encode(std::span<const uint8_t>(id->as_bytes()).subspan(5)), digest->substr(10));
}

TEST(TypelessObjectDesc, PublicKeyForms) {
  // Key type 1 and a secp256k1 key read 35 bytes for the key field.
  const auto single = unhex("01" "0a" + std::string(kG) + "0000" "0000");
  auto d = decode(500, 0x4000, single);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->first.single_public_key);
  EXPECT_FALSE(d->first.mn_public_key);
  // Type byte, tag and 33 point bytes make 35; the four taken off are version, format and the
  // empty content's length.
  EXPECT_EQ(single.size() - 4, 35u);

  // Key type 2: threshold, VarSize count, keys.
  const auto mn = unhex("02" "01" "02" "0a" + std::string(kG) + "0a" + std::string(k2G) + "0000" "0000");
  auto m = decode(500, 0x4000, mn);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->first.mn_public_key);
  EXPECT_EQ(m->first.mn_public_key->threshold, 1);
  EXPECT_EQ(m->first.mn_public_key->keys.size(), 2u);
  // Byte-for-byte equality also checks that the keys keep their order.
  EXPECT_EQ(encode(m->first).first, mn);
  // 0x80 for custom plus 0x08 for a multi-key; a single key would give 0x90.
  EXPECT_EQ(m->first.calculate_id()->as_bytes()[0], 0x88);

  // Any other key type ends the decode with an error.
  for (std::string_view t : {"00", "03", "ff"}) {
    ScopedCapture cap;
    auto bad = decode(500, 0x4000, unhex(std::string(t) + "0a" + std::string(kG) + "00000000"));
    ASSERT_FALSE(bad) << t;
    EXPECT_EQ(bad.error().code(), ErrorCode::InvalidData);
    EXPECT_EQ(cap.capture().count("TypelessObjectDesc::raw_decode_with_context/key_type error:", Level::Error), 1u);
  }
}

TEST(TypelessObjectDesc, BothKeysHeldCountsOnlyTheWrittenOne) {
  TypelessObjectDesc d;
  d.obj_type = 600;
  d.single_public_key = secp_key(kG);
  // Only one key fits on the wire and the single key wins, so this one is lost in encoding.
  d.mn_public_key = crypto::MNPublicKey{1, {secp_key(k2G)}};
  auto [bytes, flags] = encode(d);
  auto back = decode(600, flags, bytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->first.mn_public_key);
  // Two parties holding the encoded form compute the same id as the sender.
  EXPECT_EQ(*back->first.calculate_id(), *d.calculate_id());
  // 0x80 | 0x10. Counting the multi-key as well would give 0x98, an id that nobody could derive
  // from the encoded bytes.
  EXPECT_EQ(d.calculate_id()->as_bytes()[0], 0x90);
}

TEST(TypelessObjectDesc, ExtensionIsSkippedAndNotKept) {
  ScopedCapture cap;
  const auto in = unhex("0003" "aabbcc" "0102" "0001" "ee");
  // The extension is a u16 length and that many bytes, 0003 and aabbcc here, placed before version
  // and format.
  auto d = decode(401, 0x8000, in);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first.version, 1);
  EXPECT_EQ(d->first.format, 2);
  EXPECT_EQ(d->first.desc_content, unhex("ee"));
  EXPECT_EQ(cap.capture().count("read unknown ext content! len=3,  obj_type:401", Level::Warn), 1u);
  // The context is hashed as 0191 0000: 0x0191 is type 401, and the extension flag is gone because
  // the skipped bytes were not kept. Encoding again therefore does not reproduce the input.
  EXPECT_EQ(*d->first.raw_hash_encode(), unhex("01910000" "0102" "0001" "ee"));

  // The length claims five bytes and two are left, so the decode stops before skipping past the
  // end.
  auto over = decode(401, 0x8000, unhex("0005aabb"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(over.error().msg(), "read unknown ext content but extend buffer limit, obj_type:401, len=5, buf=2");
  auto short_len = decode(401, 0x8000, unhex("00"));
  ASSERT_FALSE(short_len);
  EXPECT_EQ(cap.capture().count("NamedObjectDesc<T>::raw_decode/ext error:", Level::Error), 1u);
}

TEST(TypelessObjectDesc, TruncatedInputsFailAtTheirField) {
  struct Case { uint16_t flags; std::string hex; ErrorCode code; std::string msg; std::string log; };
  // Some rows need counting. 000a promises ten content bytes and nine follow. The ref_objects row
  // with count 05 has 33 bytes of 0x11: 32 make the first id, and the last is taken as a presence
  // byte meaning present, so the next id finds nothing left. In 010a02 the key has its tag and
  // only the first byte of the point.
  const Case cases[] = {
      {0x0000, "0102000a" + std::string(18, 'e'), ErrorCode::InvalidData, "",
       "TypelessObjectDesc::raw_decode_with_context/desc_content_len overflow"},
      {0x0000, "", ErrorCode::OutOfLimit, "not enough buffer for u8", "TypelessObjectDesc::raw_decode/version error:"},
      {0x0000, "01", ErrorCode::OutOfLimit, "not enough buffer for u8", "TypelessObjectDesc::raw_decode/format error:"},
      {0x0000, "010200", ErrorCode::OutOfLimit, "not enough buffer for u16",
       "TypelessObjectDesc::raw_decode_with_context/desc_content_len error:"},
      {0x0020, std::string(62, '0'), ErrorCode::OutOfLimit, "not enough buffer for decode ObjectId, except=32, got=31",
       "TypelessObjectDesc::raw_decode_with_context/dec_id error:"},
      {0x0040, "05" + std::string(66, '1'), ErrorCode::OutOfLimit,
       "not enough buffer for decode ObjectId, except=32, got=0",
       "TypelessObjectDesc::raw_decode_with_context/ref_objects error:"},
      {0x0040, "", ErrorCode::OutOfLimit, "not enough buffer for vec",
       "TypelessObjectDesc::raw_decode_with_context/ref_objects error:"},
      {0x0200, "0102", ErrorCode::OutOfLimit, "not enough buffer for u64",
       "TypelessObjectDesc::raw_decode_with_context/create_time error:"},
      {0x1000, "0102", ErrorCode::OutOfLimit, "not enough buffer for decode Area, except=5, got=2",
       "TypelessObjectDesc::raw_decode_with_context/area error:"},
      {0x4000, "", ErrorCode::OutOfLimit, "not enough buffer for u8",
       "TypelessObjectDesc::raw_decode_with_context/key_type error:"},
      {0x4000, "010a02", ErrorCode::OutOfLimit, "",
       "TypelessObjectDesc::raw_decode_with_context/single_public_key error:"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    const auto in = unhex(c.hex);
    auto d = decode(400, c.flags, in);
    ASSERT_FALSE(d) << c.hex;
    EXPECT_EQ(d.error().code(), c.code) << c.hex;
    // An empty expected message means "do not compare", except for InvalidData, where the error
    // really carries no text.
    if (!c.msg.empty() || c.code == ErrorCode::InvalidData) {
      EXPECT_EQ(d.error().msg(), c.msg) << c.hex;
    }
    EXPECT_EQ(cap.capture().count(c.log, Level::Error), 1u) << c.log;
  }
}

TEST(TypelessObjectDesc, UnencodableDescriptorsHaveNoIdAndDoNotPanic) {
  ScopedCapture cap;
  TypelessObjectDesc invalid_key;
  invalid_key.obj_type = 700;
  invalid_key.single_public_key.emplace();  // Invalid: cannot be measured
  auto a = invalid_key.calculate_id();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code(), ErrorCode::InvalidFormat);
  EXPECT_EQ(cap.capture().count("NamedObjectDesc<T>::raw_hash_encode/raw_measure_with_context error:", Level::Error), 1u);

  TypelessObjectDesc big;
  big.obj_type = 700;
  // One byte more than a u16 length can express.
  big.desc_content.assign(65536, 0);
  auto b = big.calculate_id();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(b.error().msg(), "desc content encode length extend max limit! len=65536, max=65535");
  // A buffer big enough for the bytes does not let the content past its u16 length.
  std::vector<uint8_t> buf(70000);
  EXPECT_FALSE(big.raw_encode_with_context(buf, NamedObjectContext(700, 0)));

  big.desc_content.resize(65535);
  auto [bytes, flags] = encode(big);
  // Four bytes of version, format and length plus 65535 of content, the largest that fits.
  EXPECT_EQ(bytes.size(), 65539u);
  // Bytes 2 and 3 are the content length, right after version and format.
  EXPECT_EQ(bytes[2], 0xFF);
  EXPECT_EQ(bytes[3], 0xFF);
  EXPECT_TRUE(big.calculate_id());
}

TEST(TypelessObjectDesc, EncodeIntoShortBuffersFails) {
  TypelessObjectDesc d;
  d.obj_type = 400;
  d.owner = id_of(0x22);
  d.desc_content = {1, 2, 3};
  NamedObjectContext ctx(400, 0);
  // 32 bytes of owner, four of fixed fields and three of content make 39. Measuring here also sets
  // the owner flag that the encode calls in the loop depend on.
  const size_t size = *d.raw_measure_with_context(ctx);
  for (size_t len = 0; len < size; ++len) {
    ScopedCapture cap;
    std::vector<uint8_t> buf(len);
    EXPECT_FALSE(d.raw_encode_with_context(buf, ctx)) << len;
    // The search text ends at the slash, so it matches whichever field the buffer runs out in as
    // len grows.
    EXPECT_GE(cap.capture().count("TypelessObjectDesc::raw_encode_with_context/", Level::Error), 1u) << len;
  }
}

TEST(TypelessObjectDesc, StandardTypeNumbersUseTheStandardTypeByte) {
  TypelessObjectDesc d;
  d.obj_type = 8;
  d.owner = id_of(1);
  d.area = Area{0x180, 0, 0, 0};
  auto id = d.calculate_id();
  ASSERT_TRUE(id);
  // 0x40 | 0x20 | 0x03 = 0x63. The country bits are 0x180 >> 7 = 3, and the owner leaves no mark
  // in the type byte of a standard kind; it affects the id through the hash alone.
  EXPECT_EQ(id->as_bytes()[0], 0x40 | (8 << 2) | 0x03);
  EXPECT_EQ(id->obj_type_code(), ObjectTypeCode::File);
}

}  // namespace objects_typeless_desc_test
