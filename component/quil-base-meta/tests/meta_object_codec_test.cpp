// The whole-object and own-context codecs of every kind the meta records carry, as
// tables: the defined bytes of the smallest object of each kind, the refusals and
// short inputs with the exact records they log, the tolerated input that is only
// warned about, and the buffer and size limits of the encoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "meta_test_util.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/standard_objects.h"

namespace meta_object_codec_test {

namespace {

using namespace meta_test;
using namespace quil_base_meta;
using quil_base::Error;
using quil_base::Result;
using quil_base::log::Level;

const objects::UniqueId kUid(objects::UniqueId::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
const objects::ObjectId kOwner = oid("owner", 2);
const objects::ObjectId kAuthor = oid("author", 2);

Bytes key_bytes() { return codec::encode_to_vec(secp_key()).value(); }
Bytes uid_bytes() { return Bytes(kUid.as_bytes().begin(), kUid.as_bytes().end()); }

// The display form of an error without origin, as the records print it.
std::string err_text(std::string_view code, std::string_view msg) {
  return "err: (" + std::string(code) + ", " + std::string(msg) + ", None)";
}
// A step record of the object codec.
std::string step(std::string_view label, const std::string& err, int obj_type, std::string_view code) {
  return std::string(label) + " error:" + err + ", obj_type:" + std::to_string(obj_type) +
         ", obj_type_code:" + std::string(code);
}

// The records of the object codec's own target at a level, in order.
std::vector<std::string> impl_records(const quil_base::log::CaptureSink& sink, Level level) {
  std::vector<std::string> out;
  for (const auto& e : sink.entries())
    if (e.level == level && e.target == impl::kImplLogTarget) out.push_back(e.message);
  return out;
}

// ---- the smallest objects of each kind ----

objects::People people() {
  objects::PeopleDesc d(objects::PeopleDescContent{});
  d.public_key = secp_key();
  return objects::People(std::move(d));
}
objects::Device bare_device() {
  objects::DeviceDesc d(objects::DeviceDescContent{kUid});
  d.public_key = secp_key();
  return objects::Device(std::move(d));
}
objects::FileDesc bare_file_desc() { return objects::FileDesc(objects::FileDescContent{0x0102030405060708, hash_of("f")}); }
objects::File file(bool with_owner) {
  auto d = bare_file_desc();
  if (with_owner) d.owner = kOwner;
  return objects::File(std::move(d));
}
Bytes file_content_bytes() { return cat({hx("0102030405060708"), bytes_of(hash_of("f"))}); }

// Encodes a whole object and checks that the measure agrees.
template <class O>
Result<Bytes> whole(const O& o) {
  QUIL_TRY(size_t m, o.raw_measure());
  QUIL_TRY(auto bytes, o.encode_to_vec());
  EXPECT_EQ(m, bytes.size());
  return bytes;
}
// Decodes a whole object, expects no rest, and encodes it again.
template <class O>
Result<Bytes> reencode(const Bytes& in) {
  QUIL_TRY(auto d, O::raw_decode(codec::Input(in)));
  EXPECT_TRUE(d.second.empty()) << d.second.size() << " bytes left";
  return d.first.encode_to_vec();
}

struct GoldenRow {
  std::string name;
  std::function<Result<Bytes>()> encode;
  std::function<Result<Bytes>(const Bytes&)> roundtrip;
  Bytes expected;
};

TEST(MetaObjectCodec, SmallestObjectOfEachKindHasItsDefinedBytes) {
  const auto ua = union_account();
  const std::vector<GoldenRow> rows = {
      {"Org", [] { return whole(objects::Org(objects::OrgDesc(objects::OrgDescContent{}))); },
       reencode<objects::Org>, hx("0004 0000 00 00 0000")},
      {"People", [] { return whole(people()); }, reencode<objects::People>,
       cat({hx("0002 4000 01"), key_bytes(), hx("00 00 0000")})},
      {"SimpleGroup", [] { return whole(objects::SimpleGroup(objects::SimpleGroupDesc(objects::SimpleGroupDescContent{}))); },
       reencode<objects::SimpleGroup>, hx("0003 4000 02 00 00 00 00 0000")},
      {"UnionAccount", [&] { return whole(ua); }, reencode<objects::UnionAccount>,
       cat({hx("0006 0000 00 00 0041"), bytes_of(oid("left")), bytes_of(oid("right")), hx("03")})},
      {"TaggedValue", [] { return whole(TaggedValue(TaggedValueDesc(TaggedValueDescContent{0xff, ~uint64_t(0)}))); },
       reencode<TaggedValue>, hx("0010 0000 00 00 0009 ff ffffffffffffffff")},
      {"DeviceGroup", [] { return whole(DeviceGroup(DeviceGroupDesc(DeviceGroupDescContent{}))); },
       reencode<DeviceGroup>, hx("012e 0000 00 00 0000")},
      {"File", [] { return whole(file(false)); }, reencode<objects::File>,
       cat({hx("0008 0000 00 00 0028"), file_content_bytes()})},
      {"File with owner", [] { return whole(file(true)); }, reencode<objects::File>,
       cat({hx("0008 0800"), bytes_of(kOwner), hx("00 00 0028"), file_content_bytes()})},
      {"Device", [] { return whole(bare_device()); }, reencode<objects::Device>,
       cat({hx("0001 4000 01"), key_bytes(), hx("00 00 0010"), uid_bytes()})},
      {"File descriptor alone", [] { return bare_file_desc().encode_to_vec(); },
       [](const Bytes& in) -> Result<Bytes> {
         QUIL_TRY(auto d, objects::FileDesc::raw_decode(codec::Input(in)));
         EXPECT_TRUE(d.second.empty());
         return d.first.encode_to_vec();
       },
       cat({hx("0008 0000 00 00 0028"), file_content_bytes()})},
      {"NftList descriptor alone", [] { return NftListDesc{}.encode_to_vec(); },
       [](const Bytes& in) -> Result<Bytes> {
         QUIL_TRY(auto d, NftListDesc::raw_decode(codec::Input(in)));
         EXPECT_TRUE(d.second.empty());
         EXPECT_EQ(d.first.raw_measure().value(), 8u);
         return d.first.encode_to_vec();
       },
       hx("01f4 0000 00 00 0000")},
  };
  const std::map<std::string, size_t> sizes = {{"People", 43}, {"SimpleGroup", 11}, {"UnionAccount", 73},
                                               {"TaggedValue", 17}, {"File", 48}, {"File with owner", 80},
                                               {"Device", 59}, {"File descriptor alone", 48}};
  for (const auto& row : rows) {
    auto bytes = row.encode();
    ASSERT_TRUE(bytes) << row.name << ": " << bytes.error().to_string();
    EXPECT_EQ(to_hex(*bytes), to_hex(row.expected)) << row.name;
    if (auto s = sizes.find(row.name); s != sizes.end()) { EXPECT_EQ(bytes->size(), s->second) << row.name; }
    auto again = row.roundtrip(row.expected);
    ASSERT_TRUE(again) << row.name << ": " << again.error().to_string();
    EXPECT_EQ(to_hex(*again), to_hex(row.expected)) << row.name;
  }
}

// ---- refusals and short input ----

using Decoder = std::function<Result<void>(const Bytes&)>;
template <class O>
Decoder whole_decoder() {
  return [](const Bytes& in) -> Result<void> {
    QUIL_TRY(auto d, O::raw_decode(codec::Input(in)));
    (void)d;
    return {};
  };
}
template <class D>
Decoder desc_decoder() {
  return [](const Bytes& in) -> Result<void> {
    QUIL_TRY(auto d, D::raw_decode(codec::Input(in)));
    (void)d;
    return {};
  };
}

struct FailRow {
  std::string name;
  Decoder decode;
  Bytes input;
  ErrorCode code;
  std::string message;
  // The error records under the object codec's target, in order.
  std::vector<std::string> records;
};

// The descriptor record that follows a failing descriptor read of a whole object.
std::string desc_rec(const std::string& err, int obj_type, std::string_view code) {
  return step("NamedObjectBase<O>::raw_decode/desc", err, obj_type, code);
}
// A refusal: its own message, then the record of the enclosing step.
FailRow refusal(std::string name, Decoder decode, Bytes input, std::string_view field, int ctx_type, int own_type,
                std::string_view code, std::string_view outer = "NamedObjectBase<O>::raw_decode/desc") {
  const std::string msg = std::string(field) + " field not support for object type=" + std::to_string(ctx_type);
  const std::string e = err_text("InvalidData", msg);
  return FailRow{std::move(name), std::move(decode), std::move(input), ErrorCode::InvalidData, msg,
                 {msg, step(outer, e, own_type, code)}};
}
FailRow unmatch(std::string name, Decoder decode, Bytes input, int required, int got) {
  const std::string msg =
      "obj_type_code not match! required=" + std::to_string(required) + ", got=" + std::to_string(got);
  return FailRow{std::move(name), std::move(decode), std::move(input), ErrorCode::Unmatch, msg, {msg}};
}

TEST(MetaObjectCodec, RefusedFieldsWrongTypesAndShortInputLogTheirSteps) {
  const std::string own = "NamedObjectDesc<T>::raw_decode/self.raw_decode_with_context";
  const Bytes area5 = hx("01 0002 03 04");
  const std::string u8_short = err_text("OutOfLimit", "not enough buffer for u8");
  const Bytes people_bytes = whole(people()).value();
  const Bytes contract_bytes = whole(objects::Contract(objects::ContractDesc(objects::ContractDescContent{}))).value();
  const Bytes file_bytes = whole(file(false)).value();

  std::vector<FailRow> rows = {
      refusal("Org area", whole_decoder<objects::Org>(), cat({hx("0004 1000"), area5}), "area", 4, 4, "Org"),
      refusal("Org area wins over author and key", whole_decoder<objects::Org>(), cat({hx("0004 7000"), area5}), "area", 4,
              4, "Org"),
      refusal("Org public key", whole_decoder<objects::Org>(), hx("0004 4000 01"), "public key", 4, 4, "Org"),
      refusal("People author", whole_decoder<objects::People>(), hx("0002 2000"), "author", 2, 2, "People"),
      refusal("SimpleGroup owner", whole_decoder<objects::SimpleGroup>(), hx("0003 0800"), "owner", 3, 3,
              "SimpleGroup"),
      refusal("SimpleGroup area read, then author refused", whole_decoder<objects::SimpleGroup>(),
              cat({hx("0003 3000"), area5}), "author", 3, 3, "SimpleGroup"),
      refusal("UnionAccount owner wins over key", whole_decoder<objects::UnionAccount>(), hx("0006 4800"), "owner", 6,
              6, "UnionAccount"),
      refusal("UnionAccount area", whole_decoder<objects::UnionAccount>(), hx("0006 1000"), "area", 6, 6,
              "UnionAccount"),
      refusal("Contract area", whole_decoder<objects::Contract>(), hx("000f 1000"), "area", 15, 15, "Contract"),
      refusal("Contract public key", whole_decoder<objects::Contract>(), hx("000f 4000"), "public key", 15, 15,
              "Contract"),
      refusal("DeviceGroup owner", whole_decoder<DeviceGroup>(), hx("012e 0800"), "owner", 302, 302, "Custom"),
      refusal("DeviceGroup area", whole_decoder<DeviceGroup>(), hx("012e 1000"), "area", 302, 302, "Custom"),
      refusal("DeviceGroup author", whole_decoder<DeviceGroup>(), hx("012e 2000"), "author", 302, 302, "Custom"),
      refusal("DeviceGroup public key", whole_decoder<DeviceGroup>(), hx("012e 4000"), "public key", 302, 302,
              "Custom"),
      refusal("TaggedValue owner read, then area refused", whole_decoder<TaggedValue>(),
              cat({hx("0010 1800"), bytes_of(kOwner)}), "area", 16, 16, "Custom"),
      refusal("TaggedValue author", whole_decoder<TaggedValue>(), hx("0010 2000"), "author", 16, 16, "Custom"),
      refusal("TaggedValue public key", whole_decoder<TaggedValue>(), hx("0010 4000"), "public key", 16, 16,
              "Custom"),
      refusal("VersionedBlock owner wins over area", whole_decoder<VersionedBlock>(), hx("012f 1800"), "owner", 303,
              303, "Custom"),
      refusal("Device author", whole_decoder<objects::Device>(), hx("0001 2000"), "author", 1, 1, "Device"),
      refusal("File area", whole_decoder<objects::File>(), hx("0008 1000"), "area", 8, 8, "File"),
      refusal("File public key", whole_decoder<objects::File>(), hx("0008 4000"), "public key", 8, 8, "File"),
      refusal("MetaTx owner", whole_decoder<MetaTx>(), hx("000c 0800"), "owner", 12, 12, "Tx"),
      refusal("Block owner", whole_decoder<Block>(), hx("012c 0800"), "owner", 300, 300, "Custom"),
      // Own-context descriptors name the context's obj_type in the message and their
      // own in the record.
      refusal("NftList area", desc_decoder<NftListDesc>(), hx("01f4 1000"), "area", 500, 500, "Custom", own),
      refusal("NftList public key", desc_decoder<NftListDesc>(), hx("01f4 4000"), "public key", 500, 500, "Custom",
              own),
      refusal("NftList author read, then key refused", desc_decoder<NftListDesc>(),
              cat({hx("01f4 6000"), bytes_of(kAuthor)}), "public key", 500, 500, "Custom", own),
      refusal("NftList under another context", desc_decoder<NftListDesc>(), hx("0008 1000"), "area", 8, 500, "Custom",
              own),
      refusal("File alone author read, then key refused", desc_decoder<objects::FileDesc>(),
              cat({hx("0008 6000"), bytes_of(kAuthor)}), "public key", 8, 8, "File", own),
      unmatch("People bytes to Org", whole_decoder<objects::Org>(), people_bytes, 4, 2),
      unmatch("Contract bytes to DeviceGroup", whole_decoder<DeviceGroup>(), contract_bytes, 302, 15),
      unmatch("File bytes to Device", whole_decoder<objects::Device>(), file_bytes, 1, 8),
      unmatch("VersionedBlock context to TaggedValue", whole_decoder<TaggedValue>(), hx("012f 0000"), 16, 303),
      unmatch("UnionAccount context to SimpleGroup", whole_decoder<objects::SimpleGroup>(), hx("0006 0000"), 3, 6),
  };

  // Short input: the failing field's record, then the enclosing step's.
  {
    const Bytes cut(people_bytes.begin(), people_bytes.begin() + 39);  // just before the version byte
    rows.push_back({"People cut before version", whole_decoder<objects::People>(), cut, ErrorCode::OutOfLimit,
                    "not enough buffer for u8",
                    {step("NamedObjectDesc<T>::raw_decode/version", u8_short, 2, "People"),
                     desc_rec(u8_short, 2, "People")}});
  }
  rows.push_back({"SimpleGroup without its key-type byte", whole_decoder<objects::SimpleGroup>(), hx("0003 4000"),
                  ErrorCode::OutOfLimit, "not enough buffer for u8",
                  {step("NamedObjectDesc<T>::raw_decode/_key_type", u8_short, 3, "SimpleGroup"),
                   desc_rec(u8_short, 3, "SimpleGroup")}});
  {
    const std::string e = err_text("OutOfLimit", "not enough buffer for vec");
    rows.push_back({"SimpleGroup multi-key without its count", whole_decoder<objects::SimpleGroup>(),
                    hx("0003 4000 02 01"), ErrorCode::OutOfLimit, "not enough buffer for vec",
                    {"MNPublicKey::inner_raw_decode/mn_public_key error:" + e,
                     step("NamedObjectDesc<T>::raw_decode_with_context/T::PublicKeyType", e, 3, "SimpleGroup"),
                     desc_rec(e, 3, "SimpleGroup")}});
  }
  {
    auto r = objects::Area::raw_decode(codec::Input(hx("01 00")));
    ASSERT_FALSE(r);
    const std::string e = r.error().to_string();
    rows.push_back({"SimpleGroup short area", whole_decoder<objects::SimpleGroup>(), hx("0003 1000 01 00"),
                    r.error().code(), std::string(r.error().msg()),
                    {"Option<Area>::inner_raw_decode/area error:" + e,
                     step("NamedObjectDesc<T>::raw_decode_with_context/area", e, 3, "SimpleGroup"),
                     desc_rec(e, 3, "SimpleGroup")}});
  }
  {
    const std::string e = err_text("OutOfLimit", "not enough buffer for u8");
    rows.push_back({"UnionAccount content of 64 bytes", whole_decoder<objects::UnionAccount>(),
                    cat({hx("0006 0000 00 00 0040"), rep(7, 64)}), ErrorCode::OutOfLimit, "not enough buffer for u8",
                    {step("NamedObjectDesc<T>::raw_decode/content", e, 6, "UnionAccount"),
                     desc_rec(e, 6, "UnionAccount")}});
  }
  for (const auto& [size, what] : {std::pair<int, std::string>{0, "u8"}, {5, "u64"}}) {
    const std::string e = err_text("OutOfLimit", "not enough buffer for " + what);
    Bytes in = cat({hx("0010 0000 00 00 00"), Bytes{uint8_t(size)}, rep(1, size_t(size))});
    rows.push_back({"TaggedValue content of " + std::to_string(size), whole_decoder<TaggedValue>(), in,
                    ErrorCode::OutOfLimit, "not enough buffer for " + what,
                    {step("NamedObjectDesc<T>::raw_decode/content", e, 16, "Custom"), desc_rec(e, 16, "Custom")}});
  }
  {
    const std::string msg = "invalid desc content buffer size: expect=40, buf=39";
    const std::string e = err_text("OutOfLimit", msg);
    rows.push_back({"File content beyond the input", whole_decoder<objects::File>(),
                    cat({hx("0008 0000 00 00 0028"), rep(0, 39)}), ErrorCode::OutOfLimit, msg,
                    {msg, desc_rec(e, 8, "File")}});
  }
  {
    // A versioned block whose descriptor content names no defined variant.
    const Bytes variant2 = hx("02");
    auto c = codec::raw_decode<VersionedBlockDescContent>(codec::Input(variant2));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code(), ErrorCode::NotSupport);
    const std::string e = c.error().to_string();
    rows.push_back({"VersionedBlock descriptor variant 2", whole_decoder<VersionedBlock>(),
                    hx("012f 0000 00 00 0001 02"), ErrorCode::NotSupport, c.error().msg(),
                    {step("NamedObjectDesc<T>::raw_decode/content", e, 303, "Custom"), desc_rec(e, 303, "Custom")}});
  }
  {
    // A content the message decoder rejects fails the content step with Failed.
    const Bytes bad = hx("08");
    auto c = NftListDescContent::raw_decode(codec::Input(bad));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code(), ErrorCode::Failed);
    const std::string e = c.error().to_string();
    rows.push_back({"NftList content that is no message", desc_decoder<NftListDesc>(), hx("01f4 0000 00 00 0001 08"),
                    ErrorCode::Failed, c.error().msg(),
                    {step("NamedObjectDesc<T>::raw_decode/content", e, 500, "Custom"), step(own, e, 500, "Custom")}});
  }
  {
    // A body whose user-data length is cut short: the body codec's own InvalidData.
    const std::string msg = "ObjectMutBody<B, O>::raw_decode/user_data len error:" +
                            err_text("OutOfLimit", "not enough buffer for u64") + ", body=BodyContent";
    rows.push_back({"TaggedValue body with a cut user-data length", whole_decoder<TaggedValue>(),
                    hx("0010 0002 00 00 0009 01 0000000000000002  02 0000000000000004 00 00 00 0000"),
                    ErrorCode::InvalidData, msg,
                    {step("NamedObjectBase<O>::raw_decode/body", err_text("InvalidData", msg), 16, "Custom")}});
  }
  {
    const std::string e = err_text("OutOfLimit", "not enough buffer for u16");
    rows.push_back({"NftList alone with 3 bytes", desc_decoder<NftListDesc>(), hx("01 f4 00"), ErrorCode::OutOfLimit,
                    "not enough buffer for u16", {step("NamedObjectDesc<T>::raw_decode/ctx", e, 500, "Custom")}});
    rows.push_back({"DeviceGroup with 3 bytes", whole_decoder<DeviceGroup>(), hx("01 2e 00"), ErrorCode::OutOfLimit,
                    "not enough buffer for u16", {step("NamedObjectBase<O>::raw_decode/ctx", e, 302, "Custom")}});
  }

  for (const auto& row : rows) {
    quil_base::log::ScopedCapture cap(Level::Trace);
    auto r = row.decode(row.input);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().code(), row.code) << row.name << ": " << r.error().to_string();
    EXPECT_EQ(r.error().msg(), row.message) << row.name;
    EXPECT_EQ(impl_records(cap.capture(), Level::Error), row.records) << row.name;
  }
}

// Every strict prefix of objects that use every field their kind admits fails
// cleanly, and the outermost record is the whole-object (or own-context) step.
TEST(MetaObjectCodec, EveryTruncationOfARichObjectFailsWithARecord) {
  auto common = [](auto& d) {
    d.dec_id = oid("dec");
    d.ref_objects = std::vector<objects::ObjectLink>{objects::ObjectLink{oid("l"), oid("lo")}};
    d.prev = oid("prev");
    d.create_timestamp = hash_of("ts");
    d.create_time = 5;
    d.expired_time = 6;
  };
  auto dev = device(secp_key(), "rich");
  common(dev.desc);
  dev.desc.owner = kOwner;
  dev.nonce = 99;
  auto f = file(true);
  common(f.desc);
  f.desc.author = kAuthor;
  auto tv = TaggedValue(TaggedValueDesc(TaggedValueDescContent{1, 2}),
                        TaggedValueBody(std::nullopt, 4, TaggedValueBodyContent{}));
  common(tv.desc);
  tv.desc.owner = kOwner;
  auto dg = device_group(2);
  common(dg.desc);
  auto sg = objects::SimpleGroup(objects::SimpleGroupDesc(objects::SimpleGroupDescContent{}));
  common(sg.desc);
  sg.desc.area = objects::Area{1, 2, 3, 4};
  sg.desc.public_key = crypto::MNPublicKey{1, {secp_key()}};
  NftListDesc nl(NftListDescContent{{file_desc(1, "a")}});
  common(nl);
  nl.owner = kOwner;

  struct Row {
    std::string name;
    Bytes bytes;
    Decoder decode;
    std::string outer;
  };
  const std::vector<Row> rows = {
      {"Device", dev.encode_to_vec().value(), whole_decoder<objects::Device>(), "NamedObjectBase<O>::raw_decode/"},
      {"File", f.encode_to_vec().value(), whole_decoder<objects::File>(), "NamedObjectBase<O>::raw_decode/"},
      {"TaggedValue", tv.encode_to_vec().value(), whole_decoder<TaggedValue>(), "NamedObjectBase<O>::raw_decode/"},
      {"DeviceGroup", dg.encode_to_vec().value(), whole_decoder<DeviceGroup>(), "NamedObjectBase<O>::raw_decode/"},
      {"SimpleGroup", sg.encode_to_vec().value(), whole_decoder<objects::SimpleGroup>(),
       "NamedObjectBase<O>::raw_decode/"},
      {"MetaTx", meta_tx().encode_to_vec().value(), whole_decoder<MetaTx>(), "NamedObjectBase<O>::raw_decode/"},
      {"NftList alone", nl.encode_to_vec().value(), desc_decoder<NftListDesc>(), "NamedObjectDesc<T>::raw_decode/"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(row.decode(row.bytes)) << row.name;
    for (size_t n = 0; n < row.bytes.size(); ++n) {
      quil_base::log::ScopedCapture cap(Level::Trace);
      const Bytes cut(row.bytes.begin(), row.bytes.begin() + ptrdiff_t(n));
      auto r = row.decode(cut);
      ASSERT_FALSE(r) << row.name << " cut at " << n;
      const auto recs = impl_records(cap.capture(), Level::Error);
      ASSERT_FALSE(recs.empty()) << row.name << " cut at " << n;
      EXPECT_EQ(recs.back().rfind(row.outer, 0), 0u) << row.name << " cut at " << n << ": " << recs.back();
      EXPECT_NE(recs.back().find(r.error().to_string()), std::string::npos) << row.name << " cut at " << n;
    }
  }
}

// ---- tolerated input ----

struct WarnRow {
  std::string name;
  std::function<Result<Bytes>(const Bytes&)> reencode;
  Bytes input;
  std::string warning;
  Bytes reencoded;
};

TEST(MetaObjectCodec, ToleratedInputIsWarnedAboutAndDropped) {
  const Bytes body_and_nonce = hx("00 0000000000000004 00 00 03 aabbcc");  // body with 3 content bytes
  const std::vector<WarnRow> rows = {
      {"DeviceGroup content of 3 bytes", reencode<DeviceGroup>, hx("012e 0000 00 00 0003 010203"),
       "decode desc content buffer but remaining buf is not empty: obj_type=302, desc_content_size=3, remaining=3",
       hx("012e 0000 00 00 0000")},
      {"Device content of 17 bytes", reencode<objects::Device>,
       cat({hx("0001 4000 07"), key_bytes(), hx("05 06 0011"), uid_bytes(), hx("ee")}),
       "decode desc content buffer but remaining buf is not empty: obj_type=1, desc_content_size=17, remaining=1",
       whole(bare_device()).value()},
      {"People content of 3 bytes", reencode<objects::People>,
       cat({hx("0002 4000 00"), key_bytes(), hx("00 00 0003 010203")}),
       "decode desc content buffer but remaining buf is not empty: obj_type=2, desc_content_size=3, remaining=3",
       whole(people()).value()},
      {"TaggedValue content of 10 bytes", reencode<TaggedValue>, hx("0010 0000 00 00 000a 01 0000000000000002 ff"),
       "decode desc content buffer but remaining buf is not empty: obj_type=16, desc_content_size=10, remaining=1",
       hx("0010 0000 00 00 0009 01 0000000000000002")},
      {"Org ext block of 3 bytes", reencode<objects::Org>, hx("0004 8000 0003 010203 00 00 0000"),
       "read unknown ext content! len=3, obj_type:4, obj_type_code:Org", hx("0004 0000 00 00 0000")},
  };
  for (const auto& row : rows) {
    quil_base::log::ScopedCapture cap(Level::Trace);
    auto r = row.reencode(row.input);
    ASSERT_TRUE(r) << row.name << ": " << r.error().to_string();
    EXPECT_EQ(to_hex(*r), to_hex(row.reencoded)) << row.name;
    EXPECT_EQ(impl_records(cap.capture(), Level::Warn), std::vector<std::string>{row.warning}) << row.name;
    EXPECT_TRUE(impl_records(cap.capture(), Level::Error).empty()) << row.name;
  }
  (void)body_and_nonce;
}

TEST(MetaObjectCodec, OwnContextDescriptorsKeepTheirContextsTypeAndTheRest) {
  // An NftList descriptor under a File context is read by the NftList layout.
  const Bytes under_file = hx("0008 0000 00 00 0000 77");
  auto nl = NftListDesc::raw_decode(codec::Input(under_file));
  ASSERT_TRUE(nl) << nl.error().to_string();
  EXPECT_EQ(nl->first.obj_type, 8);
  EXPECT_EQ(to_hex(nl->second), "77");
  // Bytes inside the window that the message decoder leaves: one warning; the bytes
  // after the window are the rest.
  {
    NftListDesc d(NftListDescContent{{file_desc(1, "a")}});
    d.owner = kOwner;
    Bytes b = d.encode_to_vec().value();
    const size_t size_at = 4 + 32 + 2;
    const uint16_t n = uint16_t(b[size_at] << 8 | b[size_at + 1]) + 2;
    b[size_at] = uint8_t(n >> 8);
    b[size_at + 1] = uint8_t(n);
    b.insert(b.end(), {0x10, 0x01, 0x99});
    quil_base::log::ScopedCapture cap(Level::Trace);
    auto r = NftListDesc::raw_decode(codec::Input(b));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->first, d);
    EXPECT_EQ(to_hex(r->second), "99");
    EXPECT_EQ(impl_records(cap.capture(), Level::Warn).size(), 1u);
  }
  // An NFT list with owner and author: both flags, the owner's bytes first; and back.
  {
    NftListDesc d(NftListDescContent{{file_desc(1, "a")}});
    d.owner = kOwner;
    d.author = kAuthor;
    Bytes b = d.encode_to_vec().value();
    EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 4)), "01f42800");
    EXPECT_EQ(to_hex(Bytes(b.begin() + 4, b.begin() + 36)), to_hex(bytes_of(kOwner)));
    EXPECT_EQ(to_hex(Bytes(b.begin() + 36, b.begin() + 68)), to_hex(bytes_of(kAuthor)));
    auto r = NftListDesc::raw_decode(codec::Input(b));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->first, d);
    EXPECT_TRUE(r->second.empty());
  }
  // A Block descriptor alone keeps whatever obj_type its context names; the same
  // bytes as a whole object fail.
  BlockDesc bd(BlockDescContent{-3, oid("a"), hash_of("b"), oid("c"), hash_of("d"), hash_of("e")});
  Bytes bb = bd.encode_to_vec().value();
  bb[0] = 0x00;
  bb[1] = 0x0c;
  auto got = BlockDesc::raw_decode(codec::Input(bb));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->first.obj_type, 12);
  EXPECT_EQ(got->first.desc_content, bd.desc_content);
  // DeviceGroup members travel in their own-context form, each starting with the
  // Device context (key, area and create_time present).
  const auto dg = device_group(1);
  const Bytes dgb = whole(dg).value();
  const Bytes member = dg.body->content.members[0].encode_to_vec().value();
  EXPECT_EQ(to_hex(Bytes(member.begin(), member.begin() + 4)), "00015200");
  EXPECT_NE(std::search(dgb.begin(), dgb.end(), member.begin(), member.end()), dgb.end());
}

// ---- encoder limits ----

TEST(MetaObjectCodec, EncodersFillAnExactBufferAndRefuseOneByteLessUntouched) {
  NftListDesc nl(NftListDescContent{{file_desc(1, "a")}});
  nl.owner = kOwner;
  auto fd = bare_file_desc();
  fd.author = kAuthor;
  struct Row {
    std::string name;
    std::function<Result<size_t>()> measure;
    std::function<Result<codec::Region>(codec::Region)> encode;
    std::string short_message;
  };
  const auto dg = device_group(2);
  const auto tv = TaggedValue(TaggedValueDesc(TaggedValueDescContent{1, 2}));
  const std::vector<Row> rows = {
      {"NftList alone", [&] { return nl.raw_measure(); }, [&](codec::Region b) { return nl.raw_encode(b); },
       "[raw_encode] not enough buffer for NamedObjectDesc, obj_type:500, obj_type_code:Custom"},
      {"File alone", [&] { return fd.raw_measure(); }, [&](codec::Region b) { return fd.raw_encode(b); },
       "[raw_encode] not enough buffer for NamedObjectDesc, obj_type:8, obj_type_code:File"},
      {"DeviceGroup", [&] { return dg.raw_measure(); }, [&](codec::Region b) { return dg.raw_encode(b); },
       "[raw_encode] not enough buffer for NamedObjectBase, obj_type:302, obj_type_code:Custom"},
      {"TaggedValue", [&] { return tv.raw_measure(); }, [&](codec::Region b) { return tv.raw_encode(b); },
       "[raw_encode] not enough buffer for NamedObjectBase, obj_type:16, obj_type_code:Custom"},
  };
  for (const auto& row : rows) {
    auto m = row.measure();
    ASSERT_TRUE(m) << row.name;
    Bytes exact(*m, 0xaa);
    auto ok = row.encode(codec::Region(exact));
    ASSERT_TRUE(ok) << row.name << ": " << ok.error().to_string();
    EXPECT_TRUE(ok->empty()) << row.name;
    Bytes small(*m - 1, 0xaa);
    auto bad = row.encode(codec::Region(small));
    ASSERT_FALSE(bad) << row.name;
    EXPECT_EQ(bad.error().code(), ErrorCode::OutOfLimit) << row.name;
    EXPECT_EQ(bad.error().msg(), row.short_message) << row.name;
    EXPECT_EQ(small, Bytes(*m - 1, 0xaa)) << row.name << ": a refused encode wrote into the buffer";
  }
}

TEST(MetaObjectCodec, DescriptorContentOver65535BytesIsRefusedWhenMeasured) {
  // Contract content: the type's VarSize (1), the data's VarSize length (4) and data.
  auto contract = [](size_t data_len) {
    objects::ContractDescContent c;
    c.data.data = Bytes(data_len, 0x5a);
    return objects::Contract(objects::ContractDesc(std::move(c)));
  };
  auto fits = contract(65530);
  auto bytes = fits.encode_to_vec();
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(to_hex(Bytes(bytes->begin(), bytes->begin() + 8)), "000f00000000ffff");
  auto back = objects::Contract::raw_decode(codec::Input(*bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first.desc.desc_content, fits.desc.desc_content);

  quil_base::log::ScopedCapture cap(Level::Trace);
  const std::string msg = "desc content encode length extend max limit! len=65536, max=65535";
  auto over = contract(65531);
  auto m = over.raw_measure();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(m.error().msg(), msg);
  auto e = over.encode_to_vec();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg(), msg);
  const auto recs = impl_records(cap.capture(), Level::Error);
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0], msg);
  EXPECT_EQ(recs[1], step("NamedObjectBase<O>::raw_measure_ex/desc", err_text("OutOfLimit", msg), 15, "Contract"));
  // The same limit guards a descriptor written alone.
  NftListDesc big;
  for (int i = 0; i < 1200; ++i) big.desc_content.nft_list.push_back(file_desc(uint64_t(i), "x"));
  auto bm = big.raw_measure();
  ASSERT_FALSE(bm);
  EXPECT_EQ(bm.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(bm.error().msg().rfind("desc content encode length extend max limit! len=", 0), 0u);
}

}  // namespace

}  // namespace meta_object_codec_test
