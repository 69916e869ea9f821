// The list and optional forms other modules' records hold: what each element type
// adds to the generic codec (fixed arrays, optional hashes, typed ids, endpoints,
// descriptors, tuples of meta records), the hash of a stored record and the u64 vector.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "named_object_test_util.h"
#include "quil_base/codec/collection_instances.h"
#include "quil_base/objects/dir_content.h"

namespace dispatch_collections_test {

namespace {

using namespace nobj_test;
using codec::Bytes32;
using codec::H256;
using codec::Region;
using objects::CoinOrTokenId;
using objects::DeviceId;
using objects::ObjectId;
using quil_base::Result;

// Filling the hash with one value lets a test write its expected bytes as Bytes(32, fill).
H256 h256(uint8_t fill) {
  H256 h;
  h.bytes.fill(fill);
  return h;
}

// Measures, encodes into a region of exactly that size, compares with the expected
// bytes, decodes them back (with a trailing byte left as the rest) and checks that
// every shorter region fails.
template <class T>
void check_form(const T& value, const Bytes& expected) {
  // The measured size is used twice: it is compared with the expected length, and it sets the size
  // of the buffer the encoder gets.
  auto m = codec::raw_measure(value);
  // An ASSERT in a void helper returns from this helper alone, so a failing form does not stop the
  // rows that follow it in the calling test.
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(*m, expected.size());
  Bytes out(*m);
  // raw_encode returns the unwritten part of the region. As the region has exactly the measured
  // size, an empty remainder proves that measure and encode agree.
  auto left = codec::raw_encode(value, Region(out));
  ASSERT_TRUE(left.has_value()) << left.error().to_string();
  EXPECT_TRUE(left->empty());
  // Both sides are turned into hex so that a mismatch prints as readable text.
  EXPECT_EQ(to_hex(out), to_hex(expected));
  // The extra byte 5A belongs to no form. A decoder that reads too far consumes it, and one that
  // stops early leaves more than this byte in the rest.
  const Bytes in = cat({expected, hx("5A")});
  auto d = codec::raw_decode<T>(in);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_TRUE(d->first == value);
  EXPECT_EQ(Bytes(d->second.begin(), d->second.end()), hx("5A"));
  // Runs from the empty region up to one byte short of the full size. For the form 00 of an absent
  // optional that is a single try with n = 0.
  for (size_t n = 0; n < expected.size(); ++n) {
    Bytes shortbuf(n);
    EXPECT_FALSE(codec::raw_encode(value, Region(shortbuf)).has_value()) << "region of " << n;
  }
}

// In these rows a list is a one-byte count followed by its elements, and an optional is a flag
// byte, 00 for absent or 01 for present, followed by the value. Each row adds one element type to
// that frame.
TEST(CollectionForms, ElementTypesOnTheWire) {
  const ObjectId a = oid(8, "a");
  const ObjectId p = oid(2, "p");
  const DeviceId dev = DeviceId::try_from(oid(1, "dev")).value();
  const auto ep4 = quil_base::base::Endpoint::from_str("W4tcp1.2.3.4:80").value();
  const auto ep6 = quil_base::base::Endpoint::from_str("L6udp[2001:db8::1]:8050").value();
  Bytes32 arr;
  // The bytes run from 0 to 31, all different, so a reversed or shifted array would show up in the
  // comparison.
  for (size_t i = 0; i < arr.size(); ++i) arr[i] = uint8_t(i);
  const Bytes arr_bytes(arr.begin(), arr.end());

  // Each row calls check_form with a different T, so the call is wrapped in a function object;
  // this lets rows of unrelated types share one table.
  struct Row {
    std::string name;
    std::function<void()> check;
  };
  const std::vector<Row> rows = {
      {"32-byte arrays", [&] { check_form(std::vector<Bytes32>{arr, arr}, cat({hx("02"), arr_bytes, arr_bytes})); }},
      {"optional H256 list",
       [&] {
         // 02 is the count, 00 the absent first element, 01 the flag of the second, whose 32 bytes
         // of AB follow. The absent element takes up no more than its flag.
         check_form(std::vector<std::optional<H256>>{std::nullopt, h256(0xAB)}, cat({hx("02 00 01"), Bytes(32, 0xAB)}));
       }},
      {"object links",
       [&] {
         // A link is an id followed by an optional id, so the first link ends with the flag 00 and
         // the second carries 01 and the id of p.
         check_form(std::vector<objects::ObjectLink>{{a, std::nullopt}, {a, p}},
                    cat({hx("02"), bytes_of(a), hx("00"), bytes_of(a), hx("01"), bytes_of(p)}));
       }},
      {"texts", [&] { check_form(std::vector<std::string>{"", "ab"}, hx("02 0000 0002 6162")); }},
      {"(ObjectId, i64)",
       [&] {
         // The signed number is written as big-endian two's complement, which makes -2
         // FFFFFFFFFFFFFFFE.
         check_form(std::vector<codec::IdI64>{{a, -2}}, cat({hx("01"), bytes_of(a), hx("FFFFFFFFFFFFFFFE")}));
       }},
      {"(CoinOrTokenId, u64)",
       [&] {
         // CoinOrTokenId has two shapes: 00 and a one-byte coin number, or 01 and a full object
         // id. Having both in one list shows that the u64 behind them is found at either length.
         check_form(std::vector<codec::CoinU64>{{CoinOrTokenId::coin(3), 1}, {CoinOrTokenId::token(a), 2}},
                    cat({hx("02"), hx("00 03"), hx("0000000000000001"), hx("01"), bytes_of(a),
                         hx("0000000000000002")}));
       }},
      {"coins", [&] { check_form(std::vector<CoinOrTokenId>{CoinOrTokenId::coin(0)}, hx("01 00 00")); }},
      {"{list of H256, byte list}",
       [&] {
         // Lists nest by repeating the count: 01 for the outer list, 01 for the hashes, the 32
         // hash bytes, then 02 for the byte list 09 08.
         check_form(std::vector<codec::HashesAndBytes>{{{h256(1)}, {9, 8}}},
                    cat({hx("01"), hx("01"), Bytes(32, 1), hx("02 09 08")}));
       }},
      {"u32 pairs", [&] { check_form(std::vector<codec::U32Pair>{{1, 2}}, hx("01 00000001 00000002")); }},
      {"device ids", [&] { check_form(std::vector<DeviceId>{dev}, cat({hx("01"), bytes_of(dev.object_id())})); }},
      {"endpoints",
       [&] {
         // An encoded IPv4 endpoint takes 7 bytes and an IPv6 one 19; the 12 bytes between them
         // are the difference between a 4-byte and a 16-byte address.
         Bytes e4(7), e6(19);
         // The expected bytes come from the endpoint's own encoder, so this row checks how
         // endpoints are framed in a list, not how a single endpoint is laid out.
         ASSERT_TRUE(ep4.raw_encode(e4).has_value());
         ASSERT_TRUE(ep6.raw_encode(e6).has_value());
         check_form(std::vector<quil_base::base::Endpoint>{ep4, ep6}, cat({hx("02"), e4, e6}));
         // The first 01 marks the list as present and the second is its count.
         check_form(std::optional<std::vector<quil_base::base::Endpoint>>{{ep4}}, cat({hx("01 01"), e4}));
       }},
      {"optional {u8, u32}", [&] { check_form(std::optional<codec::U8U32>{{7, 0x01020304}}, hx("01 07 01020304")); }},
      {"optional (ObjectId, CoinOrTokenId, u64)",
       [&] {
         // 01 marks the tuple as present, then its fields follow without separators: the id, 00 01
         // for coin 1, and 5 as eight bytes.
         check_form(std::optional<codec::IdCoinU64>{{a, CoinOrTokenId::coin(1), 5}},
                    cat({hx("01"), bytes_of(a), hx("00 01"), hx("0000000000000005")}));
         check_form(std::optional<codec::IdCoinU64>{}, hx("00"));
       }},
      {"optional list of device ids",
       [&] { check_form(std::optional<std::vector<DeviceId>>{{dev}}, cat({hx("01 01"), bytes_of(dev.object_id())})); }},
  };
  for (const auto& r : rows) {
    // The trace adds the row's name to failures reported inside check_form, which is shared by the
    // rows and could not tell them apart.
    SCOPED_TRACE(r.name);
    r.check();
  }
}

// Every input here is broken inside an element or its optional, and the error must come from that
// element's decoder with its own code and wording.
TEST(CollectionForms, ElementSpecificFailures) {
  const ObjectId people = oid(2, "people");
  struct Case {
    std::string name;
    std::function<Result<bool>()> decode;  // the form's decode, value dropped
    ErrorCode code;
    // Compared as a prefix, so a message may go on with details such as the id that was refused.
    std::string msg_prefix;
  };
  // The decoded types differ from case to case; reducing each result to a bool or its error lets
  // one table hold them.
  auto as_bool = [](auto r) -> Result<bool> {
    if (!r) return std::unexpected(r.error());
    return true;
  };
  // The count promises one array of 32 bytes, but 31 follow.
  const Bytes arr_cut = cat({hx("01"), Bytes(31, 1)});
  // The count says 3 while two bytes are left, so reading the third one fails.
  const Bytes bytes_cut = hx("03 01 02");
  // The first id is a valid device id and the second has the type code of people, so the type
  // check must also run on elements after the first.
  const Bytes dev_list = cat({hx("02"), bytes_of(oid(1, "ok")), bytes_of(people)});
  const Bytes opt_dev_list = cat({hx("01 01"), bytes_of(people)});
  // Count 01, flag 01 for a present hash, then 31 of its 32 bytes.
  const Bytes hashes_cut = cat({hx("01 01"), Bytes(31, 0)});
  // The name info itself is well formed; it is the state byte 06 behind it that is refused. The
  // test below decodes the same bytes with the state 05.
  const Bytes name_state = cat({hx("01"), hx("00 01 0001 78 0000 00"), hx("06")});
  const std::vector<Case> cases = {
      {"32-byte array cut short", [&] { return as_bool(codec::raw_decode<std::vector<Bytes32>>(arr_cut)); },
       ErrorCode::OutOfLimit, "not enough buffer for GenericArray"},
      {"byte list longer than its input", [&] { return as_bool(codec::raw_decode<std::vector<uint8_t>>(bytes_cut)); },
       ErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"people id in a device id list", [&] { return as_bool(codec::raw_decode<std::vector<DeviceId>>(dev_list)); },
       ErrorCode::InvalidParam, "try convert from object id to named object id failed, mismatch obj_type_code"},
      {"people id in an optional device id list",
       [&] { return as_bool(codec::raw_decode<std::optional<std::vector<DeviceId>>>(opt_dev_list)); },
       ErrorCode::InvalidParam, "try convert from object id to named object id failed"},
      {"optional H256 cut short",
       [&] { return as_bool(codec::raw_decode<std::vector<std::optional<H256>>>(hashes_cut)); }, ErrorCode::OutOfLimit,
       "not enough buffer for H256"},
      {"name state out of range",
       [&] { return as_bool(codec::raw_decode<std::optional<codec::NameInfoState>>(name_state)); },
       ErrorCode::NotSupport, "file:component\\quil-base\\src\\base\\name line:12 NotSupport"},
      {"empty input for an optional", [&] { return as_bool(codec::raw_decode<std::optional<ObjectId>>(Bytes{})); },
       ErrorCode::OutOfLimit, "not enough buffer for u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.decode();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // the message begins with the prefix.
    EXPECT_EQ(r.error().msg().rfind(c.msg_prefix, 0), 0u) << r.error().msg();
  }

  // Writing a present hash into a region one byte short fails in the hash.
  const std::vector<std::optional<H256>> hashes{std::nullopt, h256(1)};
  // The full form takes 35 bytes: 1 for the count, 1 for the absent element, 1 for the flag and 32
  // for the hash. With 34 the first three fit and the hash is the part that fails.
  Bytes buf(34);
  auto w = codec::raw_encode(hashes, Region(buf));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().msg(), "not enough buffer for H256");
}

TEST(CollectionForms, NameInfoAndStateTogether) {
  // The flag 01, the encoded name info, then the state 05. The two halves of the pair follow each
  // other without a length between them.
  const Bytes in = cat({hx("01"), hx("00 01 0001 78 0000 00"), hx("05")});
  auto d = codec::raw_decode<std::optional<codec::NameInfoState>>(in);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  ASSERT_TRUE(d->first.has_value());
  EXPECT_EQ(d->first->first.own_binding.link, quil_base::base::NameLink::text("x"));
  EXPECT_EQ(d->first->second.value(), 5);
  // An empty rest shows that the state byte was consumed as part of the pair.
  EXPECT_TRUE(d->second.empty());
}

// Two descriptors with different optional parts stand side by side, so decoding the second with
// the flags of the first would give a wrong object.
TEST(CollectionForms, DeviceDescriptorsEachWithTheirOwnContext) {
  objects::DeviceDesc one(objects::DeviceDescContent{objects::UniqueId::from_bytes_padded(Bytes{1})});
  one.public_key = secp_key(0);
  objects::DeviceDesc two(objects::DeviceDescContent{objects::UniqueId::from_bytes_padded(Bytes{2})});
  two.public_key = secp_key(1);
  // The owner is set on the second descriptor alone, which makes the two differ in their flags and
  // in their length.
  two.owner = oid(2, "owner");
  const std::vector<objects::DeviceDesc> list{one, two};
  // In a list a descriptor has the same bytes as when it is encoded by itself, so the expected
  // form is the count followed by both stand-alone encodings.
  const Bytes expected = cat({hx("02"), one.encode_to_vec().value(), two.encode_to_vec().value()});
  check_form(list, expected);

  // The second descriptor cut short ends the whole list with its error.
  const Bytes cut(expected.begin(), expected.end() - 1);
  EXPECT_FALSE(codec::raw_decode<std::vector<objects::DeviceDesc>>(cut).has_value());
}

TEST(CollectionForms, SmallRecordMeasures) {
  const ObjectId a = oid(8, "a");
  // 32 bytes of id, 4 of u32 and 1 of u8 give 37.
  EXPECT_EQ(codec::raw_measure(std::tuple<ObjectId, uint32_t, uint8_t>{a, 1, 2}).value(), 37u);
  using NftPayload = std::tuple<uint64_t, CoinOrTokenId, uint64_t>;
  // A coin takes 2 bytes, so the sum is 8 + 2 + 8 = 18.
  EXPECT_EQ(codec::raw_measure(NftPayload{1, CoinOrTokenId::coin(1), 2}).value(), 18u);
  // A token takes a tag byte and a 32-byte id, so the sum is 8 + 33 + 8 = 49.
  EXPECT_EQ(codec::raw_measure(NftPayload{1, CoinOrTokenId::token(a), 2}).value(), 49u);
  using SetSeq = std::tuple<ObjectId, objects::ChunkId, codec::SizedOwnedData<uint32_t>>;
  // 32 for the object id, 32 for the chunk id, 4 for the u32 length and 10 for the data give 78.
  EXPECT_EQ(codec::raw_measure(SetSeq{a, chunk("c"), {Bytes(10, 1)}}).value(), 78u);
}

// A record whose encode writes one byte less than its measure says.
struct ShortWriter {
  // Promises two bytes, while raw_encode below writes one and hands the other back as unused.
  quil_base::Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return size_t(2); }
  quil_base::Result<Region> raw_encode(Region buf, const codec::Purpose& = std::nullopt) const {
    buf[0] = 1;
    return buf.subspan(1);
  }
};
// Its measure fails although its encode would succeed, so the error text seen by the test can come
// from measuring and from nowhere else.
struct Unmeasurable {
  quil_base::Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const {
    return quil_base::err(ErrorCode::NotSupport, "cannot measure");
  }
  quil_base::Result<Region> raw_encode(Region buf, const codec::Purpose& = std::nullopt) const { return buf; }
};

TEST(SavedObjectHash, IsTheDigestOfThePlainEncoding) {
  // A record whose encoding differs under the Hash purpose is hashed in its plain form.
  objects::DirDescContent dir{objects::Attributes{3}, objects::NDNObjectInfo(objects::NDNObjectList{})};
  const Bytes plain = codec::encode_to_vec(dir).value();
  // Guards the test itself: if the plain encoding had the size of the hash form, the two forms
  // could no longer be told apart by size.
  ASSERT_NE(plain.size(), objects::DirDescContent::kHashFormSize);
  const auto h = codec::saved_object_hash(dir);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  // The expected digest is computed by python, independently of the hash code under test.
  auto expected = python_sha256(plain);
  if (!expected) GTEST_SKIP() << "python3 with hashlib is not available";
  EXPECT_EQ(to_hex(Bytes(h->as_slice().begin(), h->as_slice().end())), *expected);

  auto e = codec::saved_object_hash(Unmeasurable{});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().msg(), "cannot measure");
}

TEST(SavedObjectHashDeathTest, MeasureAndEncodeDisagreeing) {
  // The threadsafe style runs the test binary again for the dying child instead of carrying on
  // from a plain fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last argument is a regular expression matched against the child's error output, so the
  // parentheses of the assertion text are escaped.
  EXPECT_DEATH((void)codec::saved_object_hash(ShortWriter{}), "assertion failed: left_buf.len\\(\\) == 0");
}

TEST(U64ToVec, BigEndianEightBytes) {
  // Eight different bytes make the order visible: the most significant one, 01, comes first.
  EXPECT_EQ(codec::u64_to_vec(0x0102030405060708ull), hx("0102030405060708"));
  // Zero keeps the full width and is not shortened.
  EXPECT_EQ(codec::u64_to_vec(0), Bytes(8, 0));
}

}  // namespace

}  // namespace dispatch_collections_test
