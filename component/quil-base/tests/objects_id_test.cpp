/*
 * Pins the 32-byte object id: the meaning of its first bytes, its raw form and its text forms. The
 * builder takes a digest, replaces bytes 0 to 4 with a type byte and a packed area, and keeps
 * digest bytes 5 to 31; the kind is later read back from byte 0 alone. Text is written as base58
 * or base36, and from_str picks the form by length before it decodes. Python acts as an
 * independent reference for both encodings, and that test skips when the interpreter or its base58
 * package is missing.
 */
#include "quil_base/objects/object_id.h"
#include "quil_testing/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "quil_base/base/encoding.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"

namespace objects_id_test {

using namespace quil_base;
using namespace quil_base::objects;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

namespace {

// The returned span points into thread-local storage, so the next call on the same thread
// overwrites it. Use it within the same expression, or hold it only while no other digest_of call
// is made.
std::span<const uint8_t, 32> digest_of(std::string_view s) {
  static thread_local crypto::HashValue h;
  h = crypto::hash_data(s);
  return h.as_slice();
}

// Needs exactly 64 hex digits, since try_from_vec accepts nothing but 32 bytes.
ObjectId id_from_hex(std::string_view hex) {
  auto bytes = base::hex_decode(hex);
  EXPECT_TRUE(bytes.has_value());
  return *ObjectId::try_from_vec(*bytes);
}

// Runs a command and returns its standard output; empty optional when it failed.
constexpr auto& run = quil_testing::command_output;

}  // namespace

TEST(ObjectTypeCode, FromNumbersAndBack) {
  struct Case { uint16_t obj_type; ObjectTypeCode code; std::string_view name; };
  const Case cases[] = {
      {0, ObjectTypeCode::Custom, "Custom"},   {1, ObjectTypeCode::Device, "Device"},
      {7, ObjectTypeCode::Chunk, "Chunk"},     {8, ObjectTypeCode::File, "File"},
      {15, ObjectTypeCode::Contract, "Contract"}, {16, ObjectTypeCode::Custom, "Custom"},
      {300, ObjectTypeCode::Custom, "Custom"}, {32768, ObjectTypeCode::Custom, "Custom"},
      {65535, ObjectTypeCode::Custom, "Custom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ObjectTypeCode::from_u16(c.obj_type), c.code) << c.obj_type;
    EXPECT_EQ(ObjectTypeCode::from_u16(c.obj_type).name(), c.name);
  }
  // The u8 route must follow the same fallback: 255 is Custom, not an error.
  EXPECT_EQ(ObjectTypeCode::from_u8(255), ObjectTypeCode::Custom);
  EXPECT_EQ(ObjectTypeCode::from_u8(9), ObjectTypeCode::Dir);
  // Going back is lossy for Custom. 0, 300 and 65535 all become the one code 16, so the original
  // number cannot be recovered from it.
  EXPECT_EQ(ObjectTypeCode(ObjectTypeCode::Custom).to_u16(), 16);
  // to_string() gives the decimal code, unlike name(), which would give "File".
  EXPECT_EQ(ObjectTypeCode(ObjectTypeCode::File).to_string(), "8");
}

TEST(ObjectId, TypeCodeReadBackFromByteZero) {
  struct Case { uint8_t byte0; ObjectTypeCode code; };
  // In the standard form bits 7 and 6 are 01, bits 5 to 2 hold the code and bits 1 and 0 belong to
  // the country. For 0x5C, (0x5C >> 2) & 0xF = 7, which is Chunk. 0x3C and 0xC4 carry plausible
  // code bits too, but their top two bits make them Custom.
  const Case cases[] = {
      {0x44, ObjectTypeCode::Device}, {0x47, ObjectTypeCode::Device},  // country bits ignored
      {0x5C, ObjectTypeCode::Chunk},  {0x7C, ObjectTypeCode::Contract},
      {0x40, ObjectTypeCode::Custom},  // code 0 inside the standard form
      {0x00, ObjectTypeCode::Custom},  {0x3C, ObjectTypeCode::Custom},  // bits 7 and 6 clear
      {0x84, ObjectTypeCode::Custom},  {0xC4, ObjectTypeCode::Custom},  // bit 7 set
  };
  for (const auto& c : cases) {
    ObjectId::Bytes b{};
    b[0] = c.byte0;
    EXPECT_EQ(ObjectId(b).obj_type_code(), c.code) << int(c.byte0);
  }
  EXPECT_EQ(ObjectId().obj_type_code(), ObjectTypeCode::Custom);
}

TEST(ObjectIdBuilder, TypeByteFlagsAndArea) {
  const auto digest = digest_of("descriptor");
  // Each field is at the largest value its packed slot holds: 9 bits of country, 4 of carrier, 13
  // of city and 8 of inner. That is 34 bits, two in byte 0 and 32 in bytes 1 to 4, so they all
  // come out as ones.
  const Area area{0x1FF, 0xF, 0x1FFF, 0xFF};
  struct Case {
    const char* what;
    ObjectIdBuilder builder;
    uint8_t byte0;
    std::array<uint8_t, 4> area_bytes;
  };
  // Custom ids build byte 0 from flags: 0x80 for custom, 0x40 for the application range, 0x20 for
  // an area, 0x10 for a single key, 0x08 for a multi-key and 0x04 for an owner. The row for 32769
  // has all but the multi-key, which gives 0xF4, plus country bits 0x03. Standard kinds use 0x40 |
  // code << 2 instead and have no area flag, so People with an area is 0x48 plus the country bits.
  const Case cases[] = {
      {"device without area", ObjectIdBuilder(1).single_key(true).owner(true), 0x44, {0, 0, 0, 0}},
      // Owner and key flags are not recorded for standard kinds.
      {"standard kind ignores flags", ObjectIdBuilder(15).owner(true).mn_key(true), 0x7C, {0, 0, 0, 0}},
      {"app-range custom with area, owner, key", ObjectIdBuilder(32769).area(area).owner(true).single_key(true),
       0xF4 | 0x03, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"custom 400 owner only", ObjectIdBuilder(400).owner(true), 0x84, {0, 0, 0, 0}},
      {"obj_type 0 is custom", ObjectIdBuilder(0).mn_key(true), 0x88, {0, 0, 0, 0}},
      {"custom 16 nothing", ObjectIdBuilder(16), 0x80, {0, 0, 0, 0}},
      {"people with area", ObjectIdBuilder(2).area(area), 0x48 | 0x03, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    const ObjectId id = c.builder.build(digest);
    EXPECT_EQ(id.as_bytes()[0], c.byte0) << c.what;
    // Without an area these four bytes are zero; they do not fall back to digest bytes.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(id.as_bytes()[1 + i], c.area_bytes[i]) << c.what << " byte " << i + 1;
    // ASSERT stops at the first wrong digest byte, since a shifted copy would otherwise report up
    // to 27 failures.
    for (size_t i = 5; i < 32; ++i) ASSERT_EQ(id.as_bytes()[i], digest[i]) << c.what;
  }
  EXPECT_EQ(ObjectIdBuilder(1).build(digest).obj_type_code(), ObjectTypeCode::Device);
  EXPECT_EQ(ObjectIdBuilder(0).build(digest).obj_type_code(), ObjectTypeCode::Custom);
}

TEST(ObjectIdBuilder, AreaPackingDropsHighBitsAsLaidOut) {
  struct Case { Area area; std::array<uint8_t, 5> packed; };
  // The last row traced: country 86 is below 128, so byte 0 gets nothing; byte 1 is 86 << 1 =
  // 0xAC, with carrier bit 3 clear; byte 2 is 3 << 5 = 0x60 plus the high city bits, here zero;
  // bytes 3 and 4 are the low city byte 0x15 and inner 7.
  const Case cases[] = {
      {{0x1FF, 0xF, 0x1FFF, 0xFF}, {0x03, 0xFF, 0xFF, 0xFF, 0xFF}},
      // city bit 13 lands where carrier bit 0 would be
      {{0, 0, 0x2000, 0}, {0x00, 0x00, 0x20, 0x00, 0x00}},
      // country bits 8 and 7 go to byte 0; the rest shifted into byte 1 with carrier bit 3
      {{0x180, 0x08, 0x0102, 0x09}, {0x03, 0x01, 0x01, 0x02, 0x09}},
      {{0x100, 0x00, 0, 0}, {0x02, 0x00, 0x00, 0x00, 0x00}},
      {{86, 0x3, 0x15, 7}, {0x00, 0xAC, 0x60, 0x15, 0x07}},
  };
  for (const auto& c : cases) {
    uint8_t out[5];
    pack_area(c.area, out);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], c.packed[i]) << c.area.debug_string() << " byte " << i;
    const ObjectId id = ObjectIdBuilder(300).area(c.area).build(digest_of("x"));
    // Type 300 with an area starts as 0x80 | 0x20 = 0xA0, and the packed country bits are merged
    // into the same byte.
    EXPECT_EQ(id.as_bytes()[0], 0xA0 | c.packed[0]);
  }
}

TEST(ObjectId, RawFormAndByteConversions) {
  const ObjectId id = ObjectIdBuilder(8).build(digest_of("file"));
  // Eight bytes more than an id needs, so the returned rest can be told apart from an empty one.
  std::vector<uint8_t> buf(40, 0xEE);
  auto rest = id.raw_encode(buf);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 8u);
  EXPECT_TRUE(std::equal(id.as_bytes().begin(), id.as_bytes().end(), buf.begin()));

  // 32 bytes is the smallest input that decodes; the 31-byte view below covers the other side of
  // that edge.
  auto d = ObjectId::raw_decode(std::span<const uint8_t>(buf).first(32));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, id);
  EXPECT_TRUE(d->second.empty());

  ScopedCapture cap;
  auto short_dec = ObjectId::raw_decode(std::span<const uint8_t>(buf).first(31));
  ASSERT_FALSE(short_dec);
  EXPECT_EQ(short_dec.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(short_dec.error().msg(), "not enough buffer for decode ObjectId, except=32, got=31");
  auto short_enc = id.raw_encode(std::span<uint8_t>(buf).first(31));
  ASSERT_FALSE(short_enc);
  EXPECT_EQ(short_enc.error().msg(), "not enough buffer for encode ObjectId, except=32, got=31");
  // The shared prefix matches the decode line and the encode line, one for each failed call.
  EXPECT_EQ(cap.capture().count("not enough buffer for", Level::Error), 2u);

  EXPECT_EQ(id.to_vec(), std::vector<uint8_t>(buf.begin(), buf.begin() + 32));
  // The vector and slice conversions demand an exact length, so 33 bytes is an error here while
  // raw_decode would leave a rest. Their messages differ, and callers may see either.
  auto v = ObjectId::try_from_vec(std::vector<uint8_t>(33, 1));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(v.error().msg(), "ObjectId expected bytes of length 32 but it was 33");
  auto s = ObjectId::try_from_slice(std::span<const uint8_t>(buf).first(3));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(s.error().msg(), "invalid buf len for ObjectId: len=3");
  EXPECT_EQ(*ObjectId::try_from_slice(std::span<const uint8_t>(buf).first(32)), id);
}

TEST(ObjectId, TextFormsAgreeWithPython) {
  if (!std::filesystem::exists(QUIL_PYTHON)) GTEST_SKIP() << "no " << QUIL_PYTHON;
  // Chosen for the edges of the encodings: all zeros, three leading zero bytes, the largest value,
  // one standard id, one custom id with an area, and one fixed mixed pattern.
  std::vector<ObjectId> ids = {
      ObjectId(),  // every byte zero: 32 leading '1's / '0's
      id_from_hex("00000001ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
      id_from_hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
      ObjectIdBuilder(1).build(digest_of("a")),
      ObjectIdBuilder(32769).area(Area{1, 2, 3, 4}).build(digest_of("b")),
      id_from_hex("5ce8030000aabbccddeeff00112233445566778899aabbccddeeff0011223344"),
  };
  std::string args;
  // The leading space separates the arguments, so Python prints one line per id in this order and
  // lines can be matched by position.
  for (const auto& id : ids) args += " " + base::hex_encode(id.as_slice());
  // The script goes to the shell inside single quotes, so its own strings have to use double
  // quotes.
  const std::string script =
      "import sys, base58\n"
      "for h in sys.argv[1:]:\n"
      "    b = bytes.fromhex(h)\n"
      "    print(base58.b58encode(b).decode())\n";
  auto out = run(std::string(QUIL_PYTHON) + " -c '" + script + "'" + args);
  if (!out) GTEST_SKIP() << "python3-base58 is not installed";
  std::istringstream lines(*out);
  for (const auto& id : ids) {
    std::string expect;
    std::getline(lines, expect);
    EXPECT_EQ(id.to_string(), expect);
    auto back = ObjectId::from_str(expect);
    ASSERT_TRUE(back) << expect;
    EXPECT_EQ(*back, id);
  }

  // base36: python reads our digits as one number; leading zero bytes are leading '0's.
  std::string check;
  // Each argument is text:hex:zeros, which lets the script check the zero prefix and the number
  // separately. The bound of 32 stops the count for the all-zero id.
  for (const auto& id : ids) {
    const std::string t = id.to_base36();
    size_t zeros = 0;
    while (zeros < 32 && id.as_bytes()[zeros] == 0) ++zeros;
    check += " " + t + ":" + base::hex_encode(id.as_slice()) + ":" + std::to_string(zeros);
  }
  // A correct text has one '0' per leading zero byte, then either nothing or a number that starts
  // with a nonzero digit. Without that last condition an extra '0' would slip through, because
  // int() ignores it.
  const std::string script36 =
      "import sys\n"
      "for a in sys.argv[1:]:\n"
      "    t, h, z = a.split(\":\")\n"
      "    b = bytes.fromhex(h)\n"
      "    z = int(z)\n"
      "    rest = t[z:]\n"
      "    ok = t[:z] == \"0\" * z and (rest == \"\" or (rest[0] != \"0\" and int(rest, 36) == int.from_bytes(b, \"big\")))\n"
      "    print(\"ok\" if ok else \"bad \" + t)\n";
  auto out36 = run(std::string(QUIL_PYTHON) + " -c '" + script36 + "'" + check);
  // This is an ASSERT and not a skip: the interpreter has already run once by now, and this script
  // needs no extra package.
  ASSERT_TRUE(out36);
  std::istringstream l36(*out36);
  for (const auto& id : ids) {
    std::string line;
    std::getline(l36, line);
    EXPECT_EQ(line, "ok") << id.to_base36();
    // Only 49- and 50-character texts are read as base36; ids with several leading
    // zero bytes print shorter and are not parsed back from that form.
    const std::string t = id.to_base36();
    if (t.size() == 49 || t.size() == 50) {
      auto back = ObjectId::from_str(t);
      ASSERT_TRUE(back) << t;
      EXPECT_EQ(*back, id);
    }
  }
}

TEST(ObjectId, BuilderMadeIdsHaveFixedTextLengths) {
  // The builder sets bit 7 or bit 6 of byte 0, so the id read as a number is at least 2^254. That
  // is above both 58^43 and 36^49, and 2^256 is below 58^44 and 36^50, so the lengths are fixed at
  // 44 and 50. Ids made from arbitrary bytes have no such guarantee.
  for (uint16_t t : {1, 7, 15, 16, 400, 32769, 65535}) {
    const ObjectId id = ObjectIdBuilder(t).build(digest_of(std::to_string(t)));
    EXPECT_EQ(id.to_string().size(), 44u) << t;
    EXPECT_EQ(id.to_base36().size(), 50u) << t;
  }
}

TEST(ObjectId, ParsingChoosesTheFormByLength) {
  const ObjectId id = ObjectIdBuilder(1).build(digest_of("device"));
  // Upper-case base36 parses like its lower-case form.
  std::string upper = id.to_base36();
  // The cast to uint8_t matters because toupper is undefined for negative char values. Digits pass
  // through unchanged.
  for (char& c : upper) c = char(std::toupper(uint8_t(c)));
  EXPECT_EQ(*ObjectId::from_str(upper), id);

  // A 49- or 50-character text is base36 even when it is also valid base58: fifty 'z'
  // are 50 base58 digits too, but as base36 the value is too large for 32 bytes.
  const std::string zs(50, 'z');
  ASSERT_TRUE(base::base58_decode(zs).has_value());
  auto r = ObjectId::from_str(zs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat);
  EXPECT_EQ(r.error().msg(), "convert base36 str to object id failed, len unmatch: str=" + zs);

  struct Case { std::string text; std::string msg; bool logged; };
  const std::string short36(49, '0');  // 49 leading zero bytes
  // Only the last row logs, because its four characters are outside the base58 alphabet and
  // decoding itself fails. Wrong lengths and bad base36 return an error quietly. Appending '1' to
  // a 44-character id multiplies its value by 58, so it decodes to 33 bytes.
  const Case cases[] = {
      {short36, "convert base36 str to object id failed, len unmatch: str=" + short36, false},
      {std::string(49, '-'),
       "convert string to base36 error! " + std::string(49, '-') + ", Failed to decode the given data", false},
      {"abc", "convert base58 str to object id failed, len unmatch: str=abc", false},
      {"", "convert base58 str to object id failed, len unmatch: str=", false},
      {id.to_string() + "1", "convert base58 str to object id failed, len unmatch: str=" + id.to_string() + "1", false},
      {"0OIl", "convert base58 str to object id failed, str=0OIl, ", true},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto e = ObjectId::from_str(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().code(), ErrorCode::InvalidFormat) << c.text;
    // Compares a prefix, since the last row's message goes on with the decoder's own text.
    EXPECT_EQ(e.error().msg().substr(0, c.msg.size()), c.msg) << c.text;
    EXPECT_EQ(cap.capture().count("convert", Level::Error), c.logged ? 1u : 0u) << c.text;
  }
}

TEST(ObjectId, OrderingHashAndJson) {
  const ObjectId a = id_from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  // All the later bytes of b are larger than those of a, so this order holds only if byte 0 is
  // compared first.
  const ObjectId b = id_from_hex("00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  EXPECT_LT(b, a);  // byte-wise
  EXPECT_NE(std::hash<ObjectId>()(a), std::hash<ObjectId>()(b));

  const ObjectId id = ObjectIdBuilder(2).build(digest_of("people"));
  EXPECT_EQ(fmt::format("{}", id), id.to_string());
  nlohmann::json j = id;
  EXPECT_EQ(j, nlohmann::json(id.to_string()));
  // JSON has two ways back: object_id_from_json returns a Result, while get<ObjectId>() throws.
  EXPECT_EQ(*object_id_from_json(j), id);
  EXPECT_EQ(j.get<ObjectId>(), id);

  auto bad = object_id_from_json(nlohmann::json(5));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::JsonError);
  EXPECT_NE(bad.error().msg().find("expected an ObjectId"), std::string::npos);
  // A value that is not a string is a type_error; a string that does not parse as an id is an
  // other_error.
  EXPECT_THROW(nlohmann::json::array().get<ObjectId>(), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json("nope").get<ObjectId>(), nlohmann::json::other_error);
  EXPECT_FALSE(object_id_from_json(nlohmann::json("nope")));
}

}  // namespace objects_id_test
