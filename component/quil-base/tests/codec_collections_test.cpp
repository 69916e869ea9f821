#include "quil_base/codec/collections.h"

#include <gtest/gtest.h>

#include <random>

#include "codec_test_util.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"

namespace codec_collections_test {

using namespace quil_base;
using namespace quil_base::codec;
using codec_test::Bytes;
using codec_test::encode_exact;
using codec_test::hx;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

namespace {

// A one-byte value that writes 0xAA when encoded for hashing, so a container that
// drops the purpose on the way to its elements shows in the output.
struct Probe {
  uint8_t v = 0;
  Result<size_t> raw_measure(const Purpose&) const { return size_t(1); }
  Result<Region> raw_encode(Region buf, const Purpose& p) const {
    if (buf.empty()) return std::unexpected(not_enough_buffer("u8"));
    buf[0] = is_hash(p) ? 0xAA : v;
    return buf.subspan(1);
  }
  static Result<Decoded<Probe>> raw_decode(Input buf) {
    if (buf.empty()) return std::unexpected(not_enough_buffer("u8"));
    return Decoded<Probe>{Probe{buf[0]}, buf.subspan(1)};
  }
  friend auto operator<=>(const Probe&, const Probe&) = default;
};

template <class T>
Result<Decoded<T>> dec(const Bytes& b) {
  return raw_decode<T>(Input(b));
}

template <class T>
void expect_round_trip(const T& v, const Bytes& expected) {
  Bytes got = encode_exact(v);
  EXPECT_EQ(codec_test::to_hex(got), codec_test::to_hex(expected));
  Bytes with_tail = got;
  with_tail.push_back(0xEE);
  auto back = dec<T>(with_tail);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(back->first == v);
  ASSERT_EQ(back->second.size(), 1u);
  EXPECT_EQ(back->second[0], 0xEE);
}

}  // namespace

// ---- String ----

TEST(CodecString, Forms) {
  expect_round_trip(std::string(), hx("0000"));
  expect_round_trip(std::string("abc"), hx("0003 616263"));
  expect_round_trip(std::string("\xE2\x82\xAC"), hx("0003 e282ac"));
  std::string max(65535, 'x');
  Bytes enc = encode_exact(max);
  ASSERT_EQ(enc.size(), 65537u);
  EXPECT_EQ(enc[0], 0xFF);
  EXPECT_EQ(enc[1], 0xFF);
}

TEST(CodecString, EncodeFailuresCheckSizeBeforeLimitAndAreLogged) {
  struct Case {
    size_t len;
    size_t region;
    std::string msg;
  };
  const Case cases[] = {
      {3, 4, "not enough buffer for String: bytes=5, buf=4"},
      {3, 0, "not enough buffer for String: bytes=5, buf=0"},
      {70000, 100, "not enough buffer for String: bytes=70002, buf=100"},
      {70000, 80000, "String extend length max limit: bytes=70000, limit=65535"},
      {65536, 70000, "String extend length max limit: bytes=65536, limit=65535"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    std::string s(c.len, 'a');
    Bytes buf(c.region);
    auto r = raw_encode(s, Region(buf));
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), c.msg);
    EXPECT_EQ(cap.capture().count(c.msg, Level::Error), 1u) << c.msg;
  }
  // Measuring does not check the limit.
  EXPECT_EQ(*raw_measure(std::string(65536, 'a')), 65538u);
}

TEST(CodecString, DecodeFailures) {
  struct Case {
    const char* in;
    ErrorCode code;
    const char* msg;  // nullptr: only the code is fixed
    bool logged;
  };
  const Case cases[] = {
      {"", ErrorCode::OutOfLimit, "not enough buffer for String: bytes=2, buf=0", true},
      {"00", ErrorCode::OutOfLimit, "not enough buffer for String: bytes=2, buf=1", true},
      {"0005 6162", ErrorCode::OutOfLimit, nullptr, true},
      {"0001 ff", ErrorCode::CryptoError, "ParseUtf8Error", false},
      {"0002 c080", ErrorCode::CryptoError, "ParseUtf8Error", false},      // overlong
      {"0003 eda080", ErrorCode::CryptoError, "ParseUtf8Error", false},    // surrogate
      {"0004 f4908080", ErrorCode::CryptoError, "ParseUtf8Error", false},  // above U+10FFFF
      {"0002 e282", ErrorCode::CryptoError, "ParseUtf8Error", false},      // cut short
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto r = dec<std::string>(hx(c.in));
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().code(), c.code) << c.in;
    if (c.msg) {
      EXPECT_EQ(r.error().msg(), c.msg) << c.in;
    }
    EXPECT_EQ(cap.capture().count("", Level::Error) > 0, c.logged) << c.in;
  }
}

// The UTF-8 check agrees with python's decoder on random short byte strings biased
// towards the tricky lead and continuation bytes, and on longer ones that are mostly
// ASCII with a few such bytes anywhere (the word-wide ASCII steps and the tail).
TEST(CodecString, Utf8CheckAgreesWithPython) {
  if (!codec_test::have_python()) GTEST_SKIP() << "no " << QUIL_PYTHON;
  std::mt19937 rng(12345);
  const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                                 0xF0, 0xF4, 0xF5, 0xFF, 0x9F, 0xA0, 0x8F, 0x90};
  codec_test::TempDir dir;
  std::string lines;
  std::vector<bool> ours;
  for (int i = 0; i < 3000; ++i) {
    Bytes b(rng() % 7);
    for (auto& x : b) x = (rng() % 3) ? interesting[rng() % std::size(interesting)] : uint8_t(rng());
    lines += codec_test::to_hex(b) + "\n";
    ours.push_back(is_utf8(b));
  }
  for (int i = 0; i < 3000; ++i) {
    Bytes b(8 + rng() % 17, 'a');
    for (size_t k = 0, odd = 1 + rng() % 3; k < odd; ++k) b[rng() % b.size()] = interesting[rng() % std::size(interesting)];
    lines += codec_test::to_hex(b) + "\n";
    ours.push_back(is_utf8(b));
  }
  codec_test::write_file(dir / "in.txt", Bytes(lines.begin(), lines.end()));
  const std::string script =
      "import sys\n"
      "for l in open(sys.argv[1]):\n"
      "    b = bytes.fromhex(l.strip())\n"
      "    try:\n"
      "        b.decode('utf-8'); print(1)\n"
      "    except UnicodeDecodeError:\n"
      "        print(0)\n";
  codec_test::write_file(dir / "check.py", Bytes(script.begin(), script.end()));
  int st = 0;
  std::string out = codec_test::run_capture(std::string(QUIL_PYTHON) + " " + (dir / "check.py").string() + " " +
                                                (dir / "in.txt").string(),
                                            &st);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(out.size(), ours.size() * 2);
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(out[2 * i] == '1', bool(ours[i])) << "line " << i;
}

// ---- vectors ----

TEST(CodecVec, Forms) {
  expect_round_trip(std::vector<uint8_t>{}, hx("00"));
  expect_round_trip(std::vector<uint8_t>{1, 2, 3}, hx("03 010203"));
  expect_round_trip(std::vector<uint16_t>{1, 0x0203}, hx("02 0001 0203"));
  expect_round_trip(std::vector<std::string>{"a", ""}, hx("02 000161 0000"));
  expect_round_trip(std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}}, hx("01 00000001 00000002"));
  std::vector<uint8_t> big(300, 7);
  Bytes enc = encode_exact(big);
  ASSERT_EQ(enc.size(), 302u);
  EXPECT_EQ(enc[0], 0x41);
  EXPECT_EQ(enc[1], 0x2C);
}

// The byte-vector fast path must behave as the element-by-element path does: the same
// bytes, the same errors. A one-member tuple of u8 has the same form and takes the
// generic path.
TEST(CodecVec, BytePathMatchesGenericPath) {
  using Generic = std::vector<std::tuple<uint8_t>>;
  const Bytes inputs[] = {hx(""), hx("00"), hx("03 0102"), hx("03 010203"), hx("03 01020304"),
                          hx("41"), hx("402c"), hx("80 00 00 00 ff ff ff ff 01")};
  for (const Bytes& in : inputs) {
    auto a = dec<std::vector<uint8_t>>(in);
    auto b = dec<Generic>(in);
    ASSERT_EQ(a.has_value(), b.has_value()) << codec_test::to_hex(in);
    if (a) {
      ASSERT_EQ(a->first.size(), b->first.size());
      for (size_t i = 0; i < a->first.size(); ++i) EXPECT_EQ(a->first[i], std::get<0>(b->first[i]));
      EXPECT_EQ(a->second.size(), b->second.size());
    } else {
      EXPECT_EQ(a.error().msg(), b.error().msg());
    }
  }
  for (size_t region : {0, 1, 3, 4}) {
    std::vector<uint8_t> v{1, 2, 3};
    Generic g{{1}, {2}, {3}};
    Bytes b1(region), b2(region);
    auto a = raw_encode(v, Region(b1));
    auto b = raw_encode(g, Region(b2));
    ASSERT_EQ(a.has_value(), b.has_value()) << region;
    // After a failed encode the region's content is unspecified.
    if (a) {
      EXPECT_EQ(b1, b2);
    } else {
      EXPECT_EQ(a.error().msg(), b.error().msg());
    }
  }
}

// A byte vector's encoding is assembled apart from the region encoder: both give the
// same bytes at every count-width boundary.
TEST(CodecVec, ByteVectorToVecMatchesTheRegionEncoder) {
  for (size_t n : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(16383), size_t(16384), size_t(70000)}) {
    SCOPED_TRACE(n);
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 1);
    auto fast = encode_to_vec(v);
    ASSERT_TRUE(fast);
    Bytes region(*raw_measure(v));
    auto r = raw_encode(v, Region(region));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(*fast, region);
    EXPECT_EQ(fast->size(), VarSize::size_of(n) + n);
  }
}

TEST(CodecVec, ShortRegionsAndCountLimits) {
  struct Case {
    const char* name;
    Result<size_t> (*run)(const Bytes&);
    const char* in;
    const char* msg;
  };
  auto as_u8 = [](const Bytes& b) -> Result<size_t> {
    auto r = dec<std::vector<uint8_t>>(b);
    if (!r) return std::unexpected(r.error());
    return r->first.size();
  };
  auto as_str = [](const Bytes& b) -> Result<size_t> {
    auto r = dec<std::vector<std::string>>(b);
    if (!r) return std::unexpected(r.error());
    return r->first.size();
  };
  auto as_u32 = [](const Bytes& b) -> Result<size_t> {
    auto r = dec<std::vector<uint32_t>>(b);
    if (!r) return std::unexpected(r.error());
    return r->first.size();
  };
  const Case cases[] = {
      {"empty region", as_u8, "", "not enough buffer for vec"},
      {"empty region (strings)", as_str, "", "not enough buffer for vec"},
      {"count form cut short", as_u8, "41", "not enough buffer for u16"},
      {"count 2^32", as_u8, "80 00 00 01 00 00 00 00", "vec len overflow"},
      {"count 2^32 (strings)", as_str, "80 00 00 01 00 00 00 00", "vec len overflow"},
      // 2^32-1 passes the count check and fails on the missing elements, without
      // reserving room for four billion of them.
      {"count 2^32-1 (bytes)", as_u8, "80 00 00 00 ff ff ff ff", "not enough buffer for u8"},
      {"count 2^32-1 (u32)", as_u32, "80 00 00 00 ff ff ff ff 0000", "not enough buffer for u32"},
      {"count 2^32-1 (strings)", as_str, "80 00 00 00 ff ff ff ff 00", "not enough buffer for String: bytes=2, buf=1"},
      {"element error", as_str, "02 000161 0001ff", "ParseUtf8Error"},
  };
  for (const auto& c : cases) {
    auto r = c.run(hx(c.in));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().msg(), c.msg) << c.name;
  }
  EXPECT_EQ(*as_u8(hx("00")), 0u);

  Bytes none;
  auto e = raw_encode(std::vector<uint8_t>{}, Region(none));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(e.error().msg(), "not enough buffer for vec");
}

// ---- optional ----

TEST(CodecOptional, FormsAndTags) {
  expect_round_trip(std::optional<uint16_t>{}, hx("00"));
  expect_round_trip(std::optional<uint16_t>{0x0102}, hx("01 0102"));
  crypto::HashValue::Bytes id{};
  id[0] = 0x5C;
  id[31] = 0x01;
  Bytes enc = encode_exact(std::optional<crypto::HashValue>(crypto::HashValue(id)));
  ASSERT_EQ(enc.size(), 33u);
  EXPECT_EQ(enc[0], 1);
  EXPECT_EQ(enc[1], 0x5C);
  EXPECT_EQ(enc[32], 0x01);

  // Any tag but 1 is absent and consumes only the tag.
  for (const char* in : {"00 0102", "02 0102", "ff 0102"}) {
    auto r = dec<std::optional<uint16_t>>(hx(in));
    ASSERT_TRUE(r.has_value()) << in;
    EXPECT_FALSE(r->first.has_value()) << in;
    EXPECT_EQ(r->second.size(), 2u) << in;
  }
  for (const auto& v : {std::optional<uint16_t>{}, std::optional<uint16_t>{5}}) {
    Bytes none;
    auto r = raw_encode(v, Region(none));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg(), "not enough buffer for u8");
  }
  auto r = dec<std::optional<uint16_t>>(hx(""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "not enough buffer for u8");
  auto cut = dec<std::optional<uint16_t>>(hx("01 01"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().msg(), "not enough buffer for u16");
}

// ---- tuples ----

TEST(CodecTuple, MembersInOrder) {
  expect_round_trip(std::tuple<uint8_t, std::vector<uint16_t>, std::string>{7, {1}, "x"},
                    hx("07 01 0001 0001 78"));
  expect_round_trip(std::pair<std::string, uint32_t>{"ab", 9}, hx("0002 6162 00000009"));
  // The first failing member ends the decode with its error.
  auto r = dec<std::tuple<uint8_t, uint32_t, std::string>>(hx("07 000000"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "not enough buffer for u32");
  EXPECT_EQ(*raw_measure(std::tuple<uint8_t, std::string>{1, "abc"}), 6u);
}

// ---- maps and sets ----

TEST(CodecMap, HashMapEntriesInAscendingByteOrder) {
  using Map = std::unordered_map<std::string, uint8_t>;
  // "B" (0x42) < "a" < "ab" < "b" < "\xC3\xA9" (bytes compared unsigned).
  const Bytes expected = hx("05 0001 42 01  0001 61 02  0002 6162 03  0001 62 04  0002 c3a9 05");
  Map m1{{"b", 4}, {"a", 2}, {"ab", 3}, {"\xC3\xA9", 5}, {"B", 1}};
  Map m2;
  m2.reserve(64);  // a different bucket layout, hence a different iteration order
  for (const char* k : {"\xC3\xA9", "ab", "B", "b", "a"}) m2[k] = m1[k];
  EXPECT_EQ(encode_exact(m1), expected);
  EXPECT_EQ(encode_exact(m2), expected);
  auto back = dec<Map>(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, m1);
}

TEST(CodecMap, RepeatedKeysLastValueWins) {
  auto h = dec<std::unordered_map<std::string, uint8_t>>(hx("02 00016b 01 00016b 02"));
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->first.size(), 1u);
  EXPECT_EQ(h->first.at("k"), 2);

  auto m = dec<std::map<uint16_t, std::string>>(hx("03 0002 000178 0001 000161 0002 000179"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first, (std::map<uint16_t, std::string>{{1, "a"}, {2, "y"}}));

  auto s = dec<std::set<uint32_t>>(hx("03 00000005 00000001 00000005"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->first, (std::set<uint32_t>{1, 5}));
}

TEST(CodecMap, OrderedFormsSortNumerically) {
  expect_round_trip(std::map<uint16_t, uint8_t>{{256, 1}, {2, 9}}, hx("02 0002 09 0100 01"));
  expect_round_trip(std::map<std::string, uint8_t>{{"b", 1}, {"B", 2}}, hx("02 000142 02 000162 01"));
  expect_round_trip(std::set<uint16_t>{300, 1}, hx("02 0001 012c"));
  expect_round_trip(std::set<std::string>{}, hx("00"));
  auto k = dec<std::map<uint16_t, uint8_t>>(hx("01 00"));
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().msg(), "not enough buffer for u16");
}

TEST(CodecMap, HugeCountsFailFastAndErrorsPassUp) {
  struct Case {
    const char* name;
    bool (*fails_with)(const Bytes&, const char*);
    const char* in;
    const char* msg;
  };
  auto hash_map = [](const Bytes& b, const char* msg) {
    auto r = dec<std::unordered_map<std::string, std::string>>(b);
    return !r && r.error().msg() == msg;
  };
  auto tree_map = [](const Bytes& b, const char* msg) {
    auto r = dec<std::map<std::string, uint64_t>>(b);
    return !r && r.error().msg() == msg;
  };
  auto tree_set = [](const Bytes& b, const char* msg) {
    auto r = dec<std::set<uint64_t>>(b);
    return !r && r.error().msg() == msg;
  };
  const Case cases[] = {
      {"hash map, empty", hash_map, "", "not enough buffer for u8"},
      {"hash map, huge count", hash_map, "bf ff ff ff ff ff ff ff 00", "not enough buffer for String: bytes=2, buf=1"},
      {"hash map, bad value", hash_map, "01 000161 0001ff", "ParseUtf8Error"},
      {"tree map, huge count", tree_map, "80 00 00 00 ff ff ff ff 000161 0000", "not enough buffer for u64"},
      {"tree set, huge count", tree_set, "ff ff ff ff", "not enough buffer for u64"},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.fails_with(hx(c.in), c.msg)) << c.name;

  Bytes none;
  auto e = raw_encode(std::map<uint16_t, uint8_t>{}, Region(none));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().msg(), "not enough buffer for u8");
}

// The purpose reaches every element, key and value through every container.
TEST(CodecContainers, PurposeReachesEveryElement) {
  const Probe p{1};
  struct Case {
    const char* name;
    Bytes serialize, hash;
  };
  auto both = [](const auto& v) { return std::pair{encode_exact(v), encode_exact(v, EncodePurpose::Hash)}; };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto pr) { cases.push_back({name, pr.first, pr.second}); };
  add("vector", both(std::vector<Probe>{p, p}));
  add("optional", both(std::optional<Probe>{p}));
  add("pair", both(std::pair<Probe, Probe>{p, p}));
  add("tuple", both(std::tuple<uint8_t, Probe>{0, p}));
  add("hash map", both(std::unordered_map<std::string, Probe>{{"k", p}}));
  add("tree map", both(std::map<uint16_t, Probe>{{1, p}}));
  add("set", both(std::set<Probe>{p}));
  add("nested", both(std::vector<std::optional<Probe>>{p}));
  for (const auto& c : cases) {
    ASSERT_EQ(c.serialize.size(), c.hash.size()) << c.name;
    EXPECT_EQ(c.serialize.back(), 0x01) << c.name;
    EXPECT_EQ(c.hash.back(), 0xAA) << c.name;
    EXPECT_FALSE(std::find(c.serialize.begin(), c.serialize.end(), 0xAA) != c.serialize.end()) << c.name;
  }
}

}  // namespace codec_collections_test
