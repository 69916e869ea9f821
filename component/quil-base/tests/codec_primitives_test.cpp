/*
 * Pins the byte layouts, limits and error texts of the codec's basic types: variable-length sizes,
 * big-endian integers, IP addresses, fixed hashes and raw data with or without a length. Values
 * are encoded into a buffer of exactly the measured size, compared with literal hex, and decoded
 * again, so measure, encode and decode are held to one layout. Tables of cases walk the
 * boundaries, and inputs or regions one byte short check the failures. The text form of IPv6
 * addresses is also compared with Python's on generated addresses.
 */
#include <gtest/gtest.h>

#include <random>

#include "codec_test_util.h"
#include "quil_base/codec/collections.h"
#include "quil_base/codec/types.h"
#include "quil_base/log/log.h"

namespace codec_primitives_test {

using namespace quil_base;
using namespace quil_base::codec;
using codec_test::Bytes;
using codec_test::encode_exact;
using codec_test::hx;
using codec_test::to_hex;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

// ---- VarSize ----

TEST(VarSize, ShortestFormsAndTheirBoundaries) {
  struct Case {
    uint64_t v;
    const char* bytes;
  };
  // The top two bits of the first byte give the width: 00 one byte, 01 two, 11 four, 10 eight; the
  // other bits hold the value. So 300 = 0x012c becomes 0x4000 + 0x012c = 412c. The rows sit on
  // both sides of each change of width: 63 and 64, 16383 and 16384, 1073741823 and 1073741824.
  const Case cases[] = {
      {0, "00"},
      {63, "3f"},
      {64, "4040"},
      {300, "412c"},
      {16383, "7fff"},
      {16384, "c0004000"},
      {70000, "c0011170"},
      {1073741823, "ffffffff"},
      {1073741824, "8000000040000000"},
      {VarSize::kMax, "bfffffffffffffff"},
  };
  for (const auto& c : cases) {
    // Two hex digits stand for one byte, so half the text length is the expected size.
    EXPECT_EQ(*VarSize::measure(c.v), std::string_view(c.bytes).size() / 2) << c.v;
    EXPECT_EQ(to_hex(encode_exact(VarSize{c.v})), c.bytes) << c.v;
    auto d = VarSize::decode(Input(hx(c.bytes)));
    ASSERT_TRUE(d.has_value()) << c.v;
    EXPECT_EQ(d->first, c.v);
    EXPECT_TRUE(d->second.empty());
  }
}

TEST(VarSize, TooLargeIsRefusedByMeasureAndEncode) {
  ScopedCapture cap;
  // kMax is 2^62 - 1, all that fits beside the two width bits, so this is the first value with no
  // form.
  const uint64_t v = VarSize::kMax + 1;
  auto m = VarSize::measure(v);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(m.error().msg(), "not enough buffer for size larger then 4611686018427387903, value=4611686018427387904");
  // Counted before encode is called, so the single error line belongs to measure alone.
  EXPECT_EQ(cap.capture().count("not enough buffer for size larger then", Level::Error), 1u);
  Bytes buf(16);
  auto e = VarSize::encode(v, Region(buf));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(e.error().msg(), "not enough buffer for size large then u64");
}

TEST(VarSize, DecodeAcceptsLongFormsAndRefusesShortInput) {
  // The value 5 in all four widths. Encoding picks the shortest form, but decoding must take the
  // longer ones too.
  for (const char* in : {"05", "4005", "c0000005", "8000000000000005"}) {
    auto d = VarSize::decode(Input(hx(in)));
    ASSERT_TRUE(d.has_value()) << in;
    EXPECT_EQ(d->first, 5u) << in;
  }
  struct Case {
    const char* in;
    const char* msg;
  };
  // The first byte fixes the width, so the error names the integer that was being read: 41
  // announces two bytes and only one is there.
  const Case cases[] = {
      {"", "not enough buffer for u8"},
      {"41", "not enough buffer for u16"},
      {"c00000", "not enough buffer for u32"},
      {"80 000000000000", "not enough buffer for u64"},
  };
  for (const auto& c : cases) {
    auto d = VarSize::decode(Input(hx(c.in)));
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(d.error().msg(), c.msg);
  }
  // Encoding into a region too short for the form chosen.
  Bytes one(1);
  // 300 takes the two-byte form, and the region holds one byte.
  auto e = VarSize::encode(300, Region(one));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().msg(), "not enough buffer for u16");
}

// ---- fixed-width integers ----

TEST(CodecInt, BigEndianFormsAndShortRegions) {
  EXPECT_EQ(to_hex(encode_exact(uint16_t(0x0102))), "0102");
  EXPECT_EQ(to_hex(encode_exact(uint32_t(0x01020304))), "01020304");
  EXPECT_EQ(to_hex(encode_exact(uint64_t(0x0102030405060708))), "0102030405060708");
  // Negative numbers are written in two's complement: -2 is all ones except the lowest bit.
  EXPECT_EQ(to_hex(encode_exact(int64_t(-2))), "fffffffffffffffe");
  EXPECT_EQ(to_hex(encode_exact(u128(1))), "00000000000000000000000000000001");
  // Put together from two 64-bit halves because C++ has no 128-bit integer literal. All 16 bytes
  // differ, so a swap of halves or bytes would show.
  const u128 big = (u128(0x0102030405060708) << 64) | 0x090a0b0c0d0e0f10;
  EXPECT_EQ(to_hex(encode_exact(big)), "0102030405060708090a0b0c0d0e0f10");
  auto back = raw_decode<u128>(Input(hx("0102030405060708090a0b0c0d0e0f10")));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->first == big);
  auto neg = raw_decode<int64_t>(Input(hx("8000000000000000")));
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(neg->first, INT64_MIN);

  // A short region fails with the type's text and writes nothing.
  Bytes three{0xEE, 0xEE, 0xEE};
  auto r = raw_encode(uint32_t(1), Region(three));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "not enough buffer for u32");
  // The 0xEE filler is intact, so the size is checked before the first byte is stored.
  EXPECT_EQ(three, (Bytes{0xEE, 0xEE, 0xEE}));

  struct Case {
    const char* type;
    // A plain function pointer lets one table hold decoders of different types; the lambdas
    // convert to it because they capture nothing.
    bool (*fails)(const Bytes&);
    size_t size;
  };
  const Case cases[] = {
      {"u8", [](const Bytes& b) { return !raw_decode<uint8_t>(Input(b)); }, 1},
      {"u16", [](const Bytes& b) { return !raw_decode<uint16_t>(Input(b)); }, 2},
      {"u64", [](const Bytes& b) { return !raw_decode<uint64_t>(Input(b)); }, 8},
      {"i64", [](const Bytes& b) { return !raw_decode<int64_t>(Input(b)); }, 8},
      {"u128", [](const Bytes& b) { return !raw_decode<u128>(Input(b)); }, 16},
  };
  for (const auto& c : cases) {
    // One byte less than the width must fail and the exact width must pass, which pins the limit
    // from both sides.
    EXPECT_TRUE(c.fails(Bytes(c.size - 1))) << c.type;
    EXPECT_FALSE(c.fails(Bytes(c.size))) << c.type;
  }
  auto msg = raw_decode<u128>(Input(Bytes(15)));
  EXPECT_EQ(msg.error().msg(), "not enough buffer for u128");
  auto msg64 = raw_decode<int64_t>(Input(Bytes(7)));
  EXPECT_EQ(msg64.error().msg(), "not enough buffer for i64");
}

// ---- IpAddr ----

TEST(IpAddr, BinaryForms) {
  const IpAddr v4 = IpAddr::v4(192, 168, 1, 2);
  // A family byte, 00 for IPv4 and 01 for IPv6, comes before the 4 or 16 address bytes in network
  // order.
  EXPECT_EQ(to_hex(encode_exact(v4)), "00c0a80102");
  IpAddr::V6Bytes b6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const IpAddr v6 = IpAddr::v6(b6);
  EXPECT_EQ(to_hex(encode_exact(v6)), "0120010db8000000000000000000000001");
  for (const IpAddr& a : {v4, v6}) {
    Bytes enc = encode_exact(a);
    // A foreign byte at the end shows that decoding stops at the address and hands back the
    // remainder.
    enc.push_back(0x99);
    auto d = raw_decode<IpAddr>(Input(enc));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->first, a);
    EXPECT_EQ(d->second.size(), 1u);
  }

  struct Case {
    const char* in;
    ErrorCode code;
    const char* msg;
  };
  // An unknown family is NotSupport even though bytes follow it, while a known family with too few
  // bytes is OutOfLimit: 3 of 4 for IPv4, 15 of 16 for IPv6.
  const Case cases[] = {
      {"", ErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"02 01020304", ErrorCode::NotSupport, "NotSupport"},
      {"00 010203", ErrorCode::OutOfLimit, "not enough buffer for IpAddr"},
      {"01 000102030405060708090a0b0c0d0e", ErrorCode::OutOfLimit, "not enough buffer for IpAddr"},
  };
  for (const auto& c : cases) {
    auto d = raw_decode<IpAddr>(Input(hx(c.in)));
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().code(), c.code) << c.in;
    EXPECT_EQ(d.error().msg(), c.msg) << c.in;
  }
  // Four bytes hold the family byte and 3 of 4 address bytes; sixteen hold it and 15 of 16. Only
  // the empty region fails on the family byte itself.
  Bytes none, four(4), sixteen(16);
  EXPECT_EQ(raw_encode(v4, Region(none)).error().msg(), "not enough buffer for u8");
  EXPECT_EQ(raw_encode(v4, Region(four)).error().msg(), "not enough buffer for IpAddr");
  EXPECT_EQ(raw_encode(v6, Region(sixteen)).error().msg(), "not enough buffer for IpAddr");
}

TEST(IpAddr, OrderPutsV4FirstThenBytes) {
  // The all-zero IPv6 address has the smallest possible bytes, so it can sort last only if the
  // family is compared before the bytes.
  IpAddr::V6Bytes zero6{};
  std::vector<IpAddr> v{IpAddr::v6(zero6), IpAddr::v4(10, 0, 0, 2), IpAddr::v4(9, 255, 255, 255),
                        IpAddr::v4(10, 0, 0, 1)};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v[0], IpAddr::v4(9, 255, 255, 255));
  EXPECT_EQ(v[1], IpAddr::v4(10, 0, 0, 1));
  EXPECT_EQ(v[2], IpAddr::v4(10, 0, 0, 2));
  EXPECT_TRUE(v[3].is_v6());
  // Equal zero bytes do not make two addresses equal when the families differ.
  EXPECT_NE(IpAddr::v4(0, 0, 0, 0), IpAddr::v6(zero6));
}

TEST(IpAddr, TextForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"192.168.1.2", "192.168.1.2"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.", nullptr},
      {"1.2.3.4.5", nullptr},
      {"", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:102:304", "::ffff:1.2.3.4"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1::2::3", nullptr},
      {":1::", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"12345::", nullptr},
      {"::g", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
  };
  for (const auto& c : cases) {
    auto a = IpAddr::from_str(c.in);
    if (!c.out) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->to_string(), c.out) << c.in;
    // The input may be written differently, but the normalised text must parse back to the same
    // address.
    EXPECT_EQ(IpAddr::from_str(a->to_string()), a) << c.in;
  }
}

// IPv6 texts agree with python's ipaddress module (which follows RFC 5952 as well) on
// random addresses rich in zero groups. IPv4-mapped addresses are left out: that
// module writes them in hex groups.
TEST(IpAddr, V6TextAgreesWithPython) {
  if (!codec_test::have_python()) GTEST_SKIP() << "no " << QUIL_PYTHON;
  // The fixed seed gives the same addresses on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string hexes;
  std::vector<IpAddr> addrs;
  for (int i = 0; i < 400; ++i) {
    IpAddr::V6Bytes b{};
    for (size_t g = 0; g < 8; ++g) {
      // About half the groups are zero, which makes runs for "::" frequent. About a third of the
      // others stay below 16, giving one-digit groups that test the dropping of leading zeros.
      const uint16_t v = (rng() % 2) ? 0 : uint16_t(rng() % 3 == 0 ? rng() % 16 : rng());
      b[2 * g] = uint8_t(v >> 8);
      b[2 * g + 1] = uint8_t(v);
    }
    IpAddr a = IpAddr::v6(b);
    // Both tests are needed: an address can begin with "::ffff:" and still be written in hex
    // groups, and such ones stay in the comparison.
    if (a.to_string().rfind("::ffff:", 0) == 0 && a.to_string().find('.') != std::string::npos) continue;
    addrs.push_back(a);
    // The space separates command-line arguments, so one Python process handles the whole batch.
    hexes += to_hex(Bytes(b.begin(), b.end())) + " ";
  }
  int st = 0;
  const std::string out = codec_test::run_capture(
      std::string(QUIL_PYTHON) +
          " -c 'import sys, ipaddress\nfor h in sys.argv[1:]: print(ipaddress.IPv6Address(bytes.fromhex(h)))' " + hexes,
      &st);
  ASSERT_EQ(st, 0);
  std::vector<std::string> lines;
  size_t pos = 0;
  // Relies on each line ending in a newline, which Python's print writes.
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // The two lists are compared by index below, so a differing count has to stop the test here.
  ASSERT_EQ(lines.size(), addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    EXPECT_EQ(addrs[i].to_string(), lines[i]);
    EXPECT_EQ(IpAddr::from_str(lines[i]), addrs[i]) << lines[i];
  }
}

// ---- H256, TailedOwnedData, SizedOwnedData ----

TEST(CodecOwnedData, H256AndTailedData) {
  H256 h;
  // Each byte holds its own index, so a reordered or shifted copy would not compare equal.
  for (size_t i = 0; i < 32; ++i) h.bytes[i] = uint8_t(i);
  Bytes enc = encode_exact(h);
  EXPECT_EQ(enc, Bytes(h.bytes.begin(), h.bytes.end()));
  EXPECT_EQ(raw_decode<H256>(Input(Bytes(31))).error().msg(), "not enough buffer for H256");
  Bytes short_buf(31);
  EXPECT_EQ(raw_encode(h, Region(short_buf)).error().msg(), "not enough buffer for H256");

  auto t = raw_decode<TailedOwnedData>(Input(hx("0102030405")));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->first.data, hx("0102030405"));
  EXPECT_TRUE(t->second.empty());
  // With no length of its own, this type takes whatever is left, and nothing left is a valid empty
  // value.
  auto e = raw_decode<TailedOwnedData>(Input());
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->first.data.empty());
  // As the last member of a tuple it takes the rest.
  auto tup = raw_decode<std::tuple<uint8_t, TailedOwnedData>>(Input(hx("07 aabb")));
  ASSERT_TRUE(tup.has_value());
  EXPECT_EQ(std::get<1>(tup->first).data, hx("aabb"));
  // Three data bytes do not fit in two, and the error names the data type since there is no prefix
  // to fail on.
  Bytes two(2);
  EXPECT_EQ(raw_encode(TailedOwnedData{hx("010203")}, Region(two)).error().msg(),
            "not enough buffer for TailedOwnedData");
}

TEST(CodecOwnedData, SizedData) {
  // The template argument is the type of the length prefix: the same three bytes take 2 + 3 with
  // uint16_t and 4 + 3 with uint32_t.
  SizedOwnedData<uint16_t> s16{hx("aabbcc")};
  SizedOwnedData<uint32_t> s32{hx("aabbcc")};
  EXPECT_EQ(to_hex(encode_exact(s16)), "0003aabbcc");
  EXPECT_EQ(to_hex(encode_exact(s32)), "00000003aabbcc");
  EXPECT_EQ(s16.to_string(), "SizedOwnedData: aabbcc");
  // The prefix asks for two bytes, so cc is returned as the rest.
  auto d = raw_decode<SizedOwnedData<uint16_t>>(Input(hx("0002 aabb cc")));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first.data, hx("aabb"));
  EXPECT_EQ(d->second.size(), 1u);
  auto d32 = raw_decode<SizedOwnedData<uint32_t>>(Input(hx("00000001 ff")));
  ASSERT_TRUE(d32.has_value());
  EXPECT_EQ(d32->first.data, hx("ff"));

  struct Case {
    const char* in;
    const char* msg;
  };
  // The first input ends inside the prefix; the second promises three bytes and holds two.
  const Case cases[] = {
      {"00", "not enough buffer for u16"},
      {"0003 aabb", "[raw_encode] buf not enough for SizedOwnedData"},
  };
  for (const auto& c : cases) {
    auto r = raw_decode<SizedOwnedData<uint16_t>>(Input(hx(c.in)));
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), c.msg);
  }
  // One byte cannot take the two-byte prefix. Four take it and leave room for 2 of the 3 data
  // bytes, so the error then names the data.
  Bytes one(1), four(4);
  EXPECT_EQ(raw_encode(s16, Region(one)).error().msg(), "not enough buffer for u16");
  EXPECT_EQ(raw_encode(s16, Region(four)).error().msg(), "not enough buffer for SizedOwnedData");

  // A length that does not fit the prefix is refused instead of written cut short.
  SizedOwnedData<uint16_t> too_long{Bytes(65536, 1)};
  // More than the 65538 bytes the value would need, so the refusal can only come from the length
  // and not from a lack of room.
  Bytes room(70000);
  auto r = raw_encode(too_long, Region(room));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
  SizedOwnedData<uint16_t> max_len{Bytes(65535, 1)};
  // 65535 is the largest length a uint16_t holds: 2 + 65535 = 65537 bytes.
  EXPECT_EQ(encode_exact(max_len).size(), 65537u);
}

}  // namespace codec_primitives_test
