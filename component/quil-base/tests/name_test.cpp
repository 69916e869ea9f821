// Name links, bindings, descriptions and states: their byte forms, the refusal of
// unknown tags and states, and what short or malformed input gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_test_util.h"
#include "quil_base/base/name.h"
#include "quil_base/codec/collections.h"
#include "quil_base/crypto/hash.h"

namespace name_test {

namespace {

using codec_test::Bytes;
using codec_test::encode_exact;
using codec_test::hx;
using codec_test::to_hex;
using quil_base::ErrorCode;
using quil_base::base::NameBinding;
using quil_base::base::NameInfo;
using quil_base::base::NameLink;
using quil_base::base::NameState;
using quil_base::codec::Input;
using quil_base::codec::IpAddr;
using quil_base::codec::Region;
using quil_base::objects::ObjectId;
using quil_base::objects::ObjectIdBuilder;

const char kLinkTagError[] = "file:component\\quil-base\\src\\base\\name line:39 NotSupport";
const char kStateError[] = "file:component\\quil-base\\src\\base\\name line:12 NotSupport";

ObjectId some_id(std::string_view seed) {
  return ObjectIdBuilder(8).build(quil_base::crypto::hash_data(seed).as_slice());
}
Bytes id_bytes(const ObjectId& id) { return id.to_vec(); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Encoding into every region shorter than the value fails (and, under the
// sanitizers, writes nothing past the region).
template <class T>
void expect_every_short_region_fails(const T& v) {
  const Bytes full = encode_exact(v);
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes buf(n);
    EXPECT_FALSE(v.raw_encode(Region(buf)).has_value()) << "region of " << n << " of " << full.size();
  }
}

TEST(NameLink, FormsOfTheThreeKinds) {
  const ObjectId id = some_id("linked");
  IpAddr::V6Bytes v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 0x09;
  struct Case {
    std::string name;
    NameLink link;
    Bytes expected;
    NameLink::Kind kind;
  };
  const std::vector<Case> cases = {
      {"object", NameLink::object(id), cat({hx("00"), id_bytes(id)}), NameLink::Kind::Object},
      {"text a", NameLink::text("a"), hx("01 0001 61"), NameLink::Kind::Text},
      {"empty text", NameLink::text(""), hx("01 0000"), NameLink::Kind::Text},
      {"ipv4", NameLink::address(IpAddr::v4(10, 0, 0, 1)), hx("02 00 0A000001"), NameLink::Kind::Address},
      {"ipv6", NameLink::address(IpAddr::v6(v6)), cat({hx("02 01"), Bytes(v6.begin(), v6.end())}),
       NameLink::Kind::Address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.link.kind(), c.kind);
    EXPECT_EQ(c.link.raw_measure().value(), c.expected.size());
    EXPECT_EQ(to_hex(encode_exact(c.link)), to_hex(c.expected));
    // The value comes back, and bytes after it are the rest.
    Bytes in = cat({c.expected, hx("AB CD")});
    auto d = NameLink::raw_decode(in);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(d->first, c.link);
    EXPECT_EQ(to_hex(Bytes(d->second.begin(), d->second.end())), "abcd");
    expect_every_short_region_fails(c.link);
  }
}

TEST(NameLink, DecodeFailures) {
  struct Case {
    std::string name;
    Bytes in;
    ErrorCode code;
    std::string msg;  // empty: only the code is checked
  };
  const std::vector<Case> cases = {
      {"empty", {}, ErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"tag 3", hx("03 00"), ErrorCode::NotSupport, kLinkTagError},
      {"tag 63", hx("3F"), ErrorCode::NotSupport, kLinkTagError},
      {"two-byte tag 64", hx("4040 00"), ErrorCode::NotSupport, kLinkTagError},
      {"tag in a cut two-byte form", hx("40"), ErrorCode::OutOfLimit, "not enough buffer for u16"},
      {"object id cut short", cat({hx("00"), Bytes(31, 7)}), ErrorCode::OutOfLimit, ""},
      {"text longer than the input", hx("01 0005 6162"), ErrorCode::OutOfLimit, ""},
      {"text not utf-8", hx("01 0001 FF"), ErrorCode::CryptoError, "ParseUtf8Error"},
      {"address tag 2", hx("02 02 01020304"), ErrorCode::NotSupport, "NotSupport"},
      {"ipv4 cut short", hx("02 00 010203"), ErrorCode::OutOfLimit, "not enough buffer for IpAddr"},
      {"address without its tag", hx("02"), ErrorCode::OutOfLimit, "not enough buffer for u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NameLink::raw_decode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
    if (!c.msg.empty()) {
      EXPECT_EQ(r.error().msg(), c.msg);
    }
  }
}

TEST(NameLink, LongerTagFormsAreAccepted) {
  auto d = NameLink::raw_decode(hx("4001 0001 61"));
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(d->first, NameLink::text("a"));
  EXPECT_TRUE(d->second.empty());
}

TEST(NameBinding, LinkThenRemark) {
  const NameBinding b{NameLink::text("x"), "hi"};
  EXPECT_EQ(b.raw_measure().value(), 4u + 4u);
  EXPECT_EQ(to_hex(encode_exact(b)), "0100017800026869");
  auto d = NameBinding::raw_decode(hx("0100017800026869"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first, b);
  expect_every_short_region_fails(b);

  // A remark the input cannot hold fails in the remark.
  auto cut = NameBinding::raw_decode(hx("010001780002 68"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().code(), ErrorCode::OutOfLimit);

  // A remark over the String limit can be measured but not written.
  const NameBinding huge{NameLink::text("x"), std::string(65536, 'r')};
  ASSERT_TRUE(huge.raw_measure().has_value());
  Bytes buf(huge.raw_measure().value());
  auto r = huge.raw_encode(Region(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "String extend length max limit: bytes=65536, limit=65535");
}

TEST(NameInfo, SmallestDescriptionIsEightBytes) {
  NameInfo info;
  info.own_binding = NameBinding{NameLink::text("x"), ""};
  EXPECT_EQ(info.raw_measure().value(), 8u);
  EXPECT_EQ(to_hex(encode_exact(info)), "0001000178000000");
  auto d = NameInfo::raw_decode(hx("0001000178000000"));
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(d->first, info);
  EXPECT_TRUE(d->second.empty());
}

TEST(NameInfo, BindingsInAscendingKeyOrderAndIdPresent) {
  const ObjectId id = some_id("name id");
  NameInfo a;
  a.bindings.emplace("b", NameBinding{NameLink::text("y"), "r"});
  a.bindings.emplace("a", NameBinding{NameLink::address(IpAddr::v4(1, 2, 3, 4)), ""});
  a.own_binding = NameBinding{NameLink::object(id), "own"};
  a.id = id;
  NameInfo b = a;
  b.bindings.clear();
  b.bindings.emplace("a", a.bindings.at("a"));
  b.bindings.emplace("b", a.bindings.at("b"));

  const Bytes expected = cat({hx("02"),                                   // two bindings
                              hx("0001 61"), hx("02 00 01020304"), hx("0000"),  // "a"
                              hx("0001 62"), hx("01 0001 79"), hx("0001 72"),   // "b"
                              hx("00"), id_bytes(id), hx("0003 6F776E"),        // own binding
                              hx("01"), id_bytes(id)});                         // id
  EXPECT_EQ(a.raw_measure().value(), expected.size());
  EXPECT_EQ(to_hex(encode_exact(a)), to_hex(expected));
  EXPECT_EQ(to_hex(encode_exact(b)), to_hex(expected));
  auto d = NameInfo::raw_decode(cat({expected, hx("EE")}));
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(d->first, a);
  EXPECT_EQ(d->second.size(), 1u);
  expect_every_short_region_fails(a);
}

TEST(NameInfo, DecodeOfUnusualAndBrokenInput) {
  const Bytes own = hx("01 0001 78 0000");  // own binding: text "x", empty remark
  // A repeated key keeps its last binding.
  {
    auto d = NameInfo::raw_decode(cat({hx("02"), hx("0001 6B 01000131 0000"), hx("0001 6B 01000132 0000"), own,
                                       hx("00")}));
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    ASSERT_EQ(d->first.bindings.size(), 1u);
    EXPECT_EQ(d->first.bindings.at("k").link, NameLink::text("2"));
  }
  // An id tag other than 1 means no id and consumes only the tag.
  {
    auto d = NameInfo::raw_decode(cat({hx("00"), own, hx("02 FF")}));
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->first.id.has_value());
    EXPECT_EQ(d->second.size(), 1u);
  }
  struct Case {
    std::string name;
    Bytes in;
    ErrorCode code;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"no id tag", cat({hx("00"), own}), ErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"id cut short", cat({hx("00"), own, hx("01"), Bytes(20, 1)}), ErrorCode::OutOfLimit, ""},
      {"count beyond the entries", cat({hx("05"), hx("0001 6B 01000131 0000"), own, hx("00")}), ErrorCode::OutOfLimit,
       ""},
      {"bad binding tag", cat({hx("01"), hx("0001 6B 07"), own, hx("00")}), ErrorCode::NotSupport, kLinkTagError},
      {"bad own binding tag", hx("00 09 0000 00"), ErrorCode::NotSupport, kLinkTagError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NameInfo::raw_decode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
    if (!c.msg.empty()) {
      EXPECT_EQ(r.error().msg(), c.msg);
    }
  }
}

TEST(NameState, ZeroToFiveOnly) {
  for (uint8_t v = 0; v <= 5; ++v) {
    const Bytes in{v, 0xAA};
    auto d = NameState::raw_decode(in);
    ASSERT_TRUE(d.has_value()) << int(v);
    EXPECT_EQ(d->first.value(), v);
    EXPECT_EQ(d->second.size(), 1u);
    EXPECT_EQ(encode_exact(d->first), Bytes{v});
  }
  // Longer forms of a valid number are accepted.
  for (const Bytes& in : {hx("4005"), hx("C0000005")}) {
    auto d = NameState::raw_decode(in);
    ASSERT_TRUE(d.has_value()) << to_hex(in);
    EXPECT_EQ(d->first.value(), 5);
  }
  for (const Bytes& in : {hx("06"), hx("3F"), hx("4100")}) {
    SCOPED_TRACE(to_hex(in));
    auto r = NameState::raw_decode(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::NotSupport);
    EXPECT_EQ(r.error().msg(), kStateError);
  }
  auto empty = NameState::raw_decode(Input{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().msg(), "not enough buffer for u8");
  EXPECT_FALSE(NameState::from_u8(6).has_value());
  EXPECT_EQ(NameState::from_u8(3).value().value(), 3);
}

}  // namespace

}  // namespace name_test
