// Whole named objects: a round trip over every kind with and without body, signature
// lists and nonce; the presence bits; buffer checks; the type check; the typeless
// kind; file loading; body accessors; the copy; the builder and Device::new.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "named_object_test_util.h"
#include "quil_base/base/clock.h"
#include "quil_base/codec/protobuf/wire.h"
#include "quil_base/objects/object_impl/standard_objects.h"

namespace named_object_base_test {

namespace {

using namespace nobj_test;
using objects::NamedObjectContext;

// The first argument of oid is the object type code, so 1 and 8 must stay the codes that DeviceId
// and FileId accept; value() turns a refused id into a failure right here instead of a strange
// result later.
objects::DeviceId dev_id(std::string_view seed) { return objects::DeviceId::try_from(oid(1, seed)).value(); }
objects::FileId file_id(std::string_view seed) { return objects::FileId::try_from(oid(8, seed)).value(); }

// Sets every common optional field and every kind-dependent one the kind has.
template <class D>
void fill_fields(D& d) {
  d.dec_id = oid(500, "dec");
  // One link has no second id and the other has one, so a single list takes both states of that
  // optional through the codec.
  d.ref_objects = std::vector<objects::ObjectLink>{{oid(8, "r1"), std::nullopt}, {oid(9, "r2"), oid(2, "o")}};
  // The previous id carries the object's own type code, which differs from one instantiation to
  // the next.
  d.prev = oid(D::kObjType, "prev");
  d.create_timestamp = crypto::hash_data("stamp");
  d.create_time = 131000000000000000ull;
  d.expired_time = 132000000000000000ull;
  // A kind without the field uses the SubDescNone type for it. The test is a constexpr one because
  // the assignment would not compile for such a kind; the discarded branch is not instantiated.
  if constexpr (!impl::kIsSubDescNone<typename D::OwnerType>) d.owner = oid(2, "owner");
  if constexpr (!impl::kIsSubDescNone<typename D::AreaType>) d.area = objects::Area{86, 1, 2100, 3};
  if constexpr (!impl::kIsSubDescNone<typename D::AuthorType>) d.author = oid(2, "author");
  // The key member has one of several types. A single key is set here, a key list below, and a
  // kind with neither type keeps its member untouched.
  if constexpr (std::is_same_v<typename D::PublicKeyType, crypto::PublicKey>) d.public_key = secp_key();
  if constexpr (std::is_same_v<typename D::PublicKeyType, crypto::MNPublicKey>) {
    // Mixing elliptic curve and RSA keys gives the list elements of different encoded lengths, so
    // a decoder that assumed one size for all of them would lose its place.
    d.public_key = crypto::MNPublicKey{2, {secp_key(0), secp_key(1), rsa1024_key()}};
  }
}

// One content pair per kind, with fields set wherever the content has any.
template <class O>
struct Sample;

// The primary template is declared but not defined, so a kind listed in Kinds without a
// specialization stops the build. Each one gives desc() for the descriptor content and body() for
// the body content; body() is optional so that a kind can opt out of body variants.
template <>
struct Sample<objects::DeviceType> {
  static objects::DeviceDescContent desc() {
    return objects::DeviceDescContent(objects::UniqueId::from_bytes_padded(hx("00112233445566778899AABBCCDDEEFF")));
  }
  static std::optional<objects::DeviceBodyContent> body() {
    objects::DeviceBodyContent c;
    // One IPv4 endpoint over UDP and one IPv6 endpoint over TCP, so both address lengths and both
    // protocols pass through the body.
    c.mut_endpoints().push_back(quil_base::base::Endpoint::from_str("W4udp1.2.3.4:8050").value());
    c.mut_endpoints().push_back(quil_base::base::Endpoint::from_str("L6tcp[::1]:443").value());
    c.mut_sn_list().push_back(dev_id("sn"));
    c.mut_passive_pn_list().push_back(dev_id("pn"));
    c.set_name(std::string("hox"));
    c.set_zav_version(uint8_t(3));
    return c;
  }
};
template <>
struct Sample<objects::PeopleType> {
  static objects::PeopleDescContent desc() { return {}; }
  static std::optional<objects::PeopleBodyContent> body() {
    // Every field has a value that differs from an empty content, the two optional ones at the end
    // included, so a field dropped by the codec breaks the equality after decoding.
    return objects::PeopleBodyContent{objects::HOXWorkMode::ActiveStandby, {dev_id("h1"), dev_id("h2")},
                                      std::string("owner name"), file_id("icon")};
  }
};
template <>
struct Sample<objects::SimpleGroupType> {
  static objects::SimpleGroupDescContent desc() { return {}; }
  static std::optional<objects::SimpleGroupBodyContent> body() {
    return objects::SimpleGroupBodyContent{{oid(2, "m1"), oid(1, "m2")}, {dev_id("h")}, objects::HOXWorkMode::Standalone};
  }
};
template <>
struct Sample<objects::OrgType> {
  static objects::OrgDescContent desc() { return {}; }
  static std::optional<objects::OrgBodyContent> body() {
    return objects::OrgBodyContent{{objects::OrgMember{oid(2, "m"), 1, 100}}, {objects::Director{oid(2, "d"), 2}}, 1000};
  }
};
template <>
struct Sample<objects::AppGroupType> {
  static objects::AppGroupDescContent desc() { return {}; }
  // The content is empty but the optional is engaged. variants() therefore still builds objects
  // with a body, which is a different case from the nullopt that the dir sample returns.
  static std::optional<objects::AppGroupBodyContent> body() { return objects::AppGroupBodyContent{}; }
};
template <>
struct Sample<objects::UnionAccountType> {
  static objects::UnionAccountDescContent desc() { return {oid(2, "left"), oid(2, "right"), 9}; }
  static std::optional<objects::UnionAccountBodyContent> body() { return objects::UnionAccountBodyContent{}; }
};
template <>
struct Sample<objects::FileType> {
  static objects::FileDescContent desc() { return {12345, crypto::hash_data("content")}; }
  static std::optional<objects::FileBodyContent> body() {
    return objects::FileBodyContent{objects::ChunkList(objects::ChunkInList{{chunk("a"), chunk("b")}})};
  }
};
template <>
struct Sample<objects::DirType> {
  static objects::DirDescContent desc() {
    // The list is embedded in the descriptor itself, with a parent chunk and one map entry, so the
    // nested codec runs as part of the descriptor content.
    objects::NDNObjectList list;
    list.parent_chunk = chunk("parent");
    list.object_map.emplace(objects::UncheckedInnerPath("dir/file"),
                            objects::InnerNodeInfo{objects::Attributes{1}, objects::InnerNode(oid(8, "f"))});
    return {objects::Attributes{0x10}, objects::NDNObjectInfo(list)};
  }
  // The dir body has no encoder; it is covered by DirBodyIsReadOnly.
  static std::optional<objects::DirBodyContent> body() { return std::nullopt; }
};
template <>
struct Sample<objects::DiffType> {
  static objects::DiffDescContent desc() { return {file_id("f"), {chunk("d1"), chunk("d2")}}; }
  static std::optional<objects::DiffBodyContent> body() { return objects::DiffBodyContent{}; }
};
template <>
struct Sample<objects::ProofOfServiceType> {
  static objects::ProofOfServiceDescContent desc() {
    return {objects::ProofType::DSGMerkleProof, objects::ProofData{hx("0102")}};
  }
  static std::optional<objects::ProofOfServiceBodyContent> body() {
    return objects::ProofOfServiceBodyContent{objects::ProofData{hx("AABBCCDD")}};
  }
};
template <>
struct Sample<objects::TxType> {
  static impl::TxDescContent desc() {
    // The caller is itself built from a descriptor, here a people one with a key and an owner, so
    // this content nests one descriptor inside another.
    impl::PeopleDesc caller;
    caller.public_key = secp_key(2);
    caller.owner = oid(2, "p");
    // The first value is negative, so a codec that lost the sign would fail the round trip.
    return impl::TxDescContent{-3, impl::TxCaller::people(caller), 1, 2, 3, std::nullopt, objects::TxBody{hx("0F")}};
  }
  static std::optional<objects::TxBodyContent> body() { return objects::TxBodyContent{hx("0A0B0C")}; }
};
template <>
struct Sample<objects::ActionType> {
  static objects::ActionDescContent desc() { return {}; }
  static std::optional<objects::ActionBodyContent> body() { return objects::ActionBodyContent{}; }
};
template <>
struct Sample<objects::ObjectMapType> {
  static objects::ObjectMapDescContent desc() {
    objects::ObjectMapDescContent c;
    c.total = 1;
    c.size = 2;
    c.depth = 1;
    // The single entry keeps the content in its simple, inline form and agrees with the total of 1
    // set above.
    objects::MapContentT<objects::ObjectId> map;
    map.values.emplace("k", oid(8, "v"));
    c.content = objects::ObjectMapContent(objects::ObjectMapSimpleContent{1, map});
    return c;
  }
  static std::optional<objects::ObjectMapBodyContent> body() { return objects::ObjectMapBodyContent{}; }
};
template <>
struct Sample<objects::ContractType> {
  static objects::ContractDescContent desc() {
    return {objects::contract::ContractType::Solidity, objects::ContractData{hx("60806040")}};
  }
  static std::optional<objects::ContractBodyContent> body() { return objects::ContractBodyContent{{hx("01")}}; }
};

// The fixture holds no state. It exists so that the typed tests can be instantiated once for each
// of the 14 kinds in the list below.
template <class O>
class NamedObjectKinds : public ::testing::Test {};
using Kinds = ::testing::Types<objects::DeviceType, objects::PeopleType, objects::SimpleGroupType, objects::OrgType,
                               objects::AppGroupType, objects::UnionAccountType, objects::FileType, objects::DirType,
                               objects::DiffType, objects::ProofOfServiceType, objects::TxType, objects::ActionType,
                               objects::ObjectMapType, objects::ContractType>;
TYPED_TEST_SUITE(NamedObjectKinds, Kinds);

// Builds the cross product of bodies, signature lists and nonces over one shared descriptor: 3 x 4
// x 2 = 24 objects for a kind with a body sample, 1 x 4 x 2 = 8 for the dir. The first object is
// the bare one, with no body, signatures or nonce.
template <class O>
std::vector<impl::NamedObjectBase<O>> variants() {
  using Obj = impl::NamedObjectBase<O>;
  typename Obj::Desc desc(Sample<O>::desc());
  // The descriptor is completed once and then copied into every variant; the test relies on this
  // when it expects one id for all of them.
  fill_fields(desc);
  // Sized first and each body built in its place: g++ 12 -O2 took an emplace_back that
  // grows the vector for a write past the old allocation (-Wstringop-overflow).
  std::vector<std::optional<typename Obj::Body>> bodies(1);
  // Without a sample the vector keeps its one disengaged element, so the loops below still produce
  // the bodiless variants.
  if (auto content = Sample<O>::body()) {
    bodies.resize(3);
    // The two bodies cover the optional body fields in both states: the first has neither a
    // previous version nor user data, the second has both. The times 5 and 6 keep them distinct as
    // well.
    bodies[1].emplace(std::nullopt, 5, *content);
    bodies[2].emplace(crypto::hash_data("prev"), 6, *content, hx("75736572"));
  }
  // The second entry is a list that is present but empty. It must stay distinct from an absent
  // list, since the presence bit follows has_value() and not the number of signatures.
  const std::vector<objects::ObjectSigns> signs = {
      objects::ObjectSigns{},
      objects::ObjectSigns(std::vector<crypto::Signature>{}, std::nullopt),
      objects::ObjectSigns(std::nullopt, std::vector<crypto::Signature>{sig(1)}),
      objects::ObjectSigns(std::vector<crypto::Signature>{sig(2), sig(3)}, std::vector<crypto::Signature>{sig(4)}),
  };
  std::vector<Obj> out;
  // The innermost loop runs over no nonce and a nonce of 2^100. That value has its one set bit in
  // the upper 64 bits, so a nonce cut to 64 bits would come back as 0 and be noticed.
  for (const auto& b : bodies)
    for (const auto& s : signs)
      for (std::optional<codec::u128> n : {std::optional<codec::u128>{}, std::optional<codec::u128>{codec::u128(1) << 100}}) {
        // Each variant starts again from the plain descriptor, so nothing set for the one before
        // carries over.
        Obj o(desc);
        o.body = b;
        o.signs = s;
        o.nonce = n;
        out.push_back(std::move(o));
      }
  return out;
}

TYPED_TEST(NamedObjectKinds, RoundTripEveryVariant) {
  using Obj = impl::NamedObjectBase<TypeParam>;
  const auto objs = variants<TypeParam>();
  // Taken from the bare first variant and used as the reference for all the others in the loop.
  const auto id = objs.front().calculate_id();
  // An ASSERT, because the id is dereferenced from here on.
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  EXPECT_EQ(id->obj_type_code(), objects::ObjectTypeCode::from_u16(TypeParam::obj_type()));
  for (size_t i = 0; i < objs.size(); ++i) {
    // Names the index in a failure. For a kind with 24 variants, index / 8 gives the body, index %
    // 8 / 2 the signature lists and index % 2 the nonce; index 23 is the one with everything set.
    SCOPED_TRACE(i);
    const Obj& o = objs[i];
    auto bytes = o.encode_to_vec();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    // The measured size has to equal the written size, as callers allocate the buffer from it.
    EXPECT_EQ(o.raw_measure().value(), bytes->size());

    // The bits written are the ones a fresh context holds after the measure.
    NamedObjectContext ctx(TypeParam::obj_type(), 0);
    // Measuring into a context of our own makes the presence bits visible, which raw_measure()
    // does not hand out.
    EXPECT_EQ(o.raw_measure_ex(ctx).value(), bytes->size());
    // The object starts with the type as a big-endian u16 in bytes 0 and 1, followed by the flags
    // in bytes 2 and 3. For index 23 the low five flag bits are 0x02 + 0x04 + 0x08 + 0x10 = 0x1E.
    const uint16_t flags = uint16_t((*bytes)[2] << 8 | (*bytes)[3]);
    EXPECT_EQ(flags, ctx.obj_flags());
    EXPECT_EQ(bool(flags & 0x0002), o.body.has_value());
    EXPECT_EQ(bool(flags & 0x0004), o.signs.desc_signs().has_value());
    EXPECT_EQ(bool(flags & 0x0008), o.signs.body_signs().has_value());
    EXPECT_EQ(bool(flags & 0x0010), o.nonce.has_value());
    // The lowest and the highest bit must stay clear in what is written, although the decoder
    // tolerates a set 0x0001, as DecodeEdgeCases shows.
    EXPECT_EQ(flags & 0x8001, 0);

    // Exactly the measured buffer; one byte short fails before writing; more is left alone.
    Bytes exact(bytes->size());
    auto rest = o.raw_encode(exact);
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(exact, *bytes);
    // The 0xEE fill makes a stray write visible: any byte the failed call had touched would differ
    // from the pattern afterwards.
    Bytes short_buf(bytes->size() - 1, 0xEE);
    {
      // The capture lives in its own block, so it sees the short encode and nothing of the calls
      // after it.
      quil_base::log::ScopedCapture cap;
      auto r = o.raw_encode(short_buf);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
      EXPECT_EQ(r.error().msg(), "[raw_encode] not enough buffer for NamedObjectBase, obj_type:" +
                                     std::to_string(TypeParam::obj_type()) + ", obj_type_code:" +
                                     std::string(objects::ObjectTypeCode::from_u16(TypeParam::obj_type()).name()));
      // This failure is reported through the returned error alone. The failures in EncodeFailures
      // differ, as they leave records at each level.
      EXPECT_TRUE(cap.capture().entries().empty());
      EXPECT_EQ(short_buf, Bytes(bytes->size() - 1, 0xEE));
    }
    Bytes longer(bytes->size() + 3, 0xEE);
    auto tail = o.raw_encode(longer);
    ASSERT_TRUE(tail.has_value());
    // The returned span is the unused end of the buffer, so its size is the 3 bytes added to the
    // exact length.
    EXPECT_EQ(tail->size(), 3u);
    EXPECT_EQ(Bytes(longer.end() - 3, longer.end()), Bytes(3, 0xEE));

    // Back again, with bytes after the object returned untouched.
    Bytes with_tail = cat({*bytes, hx("C0FFEE")});
    // An object carries no total length of its own, so the decoder has to find its end by reading
    // the parts the flags announce and hand back the remainder.
    auto back = Obj::raw_decode(with_tail);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->first, o);
    EXPECT_EQ(to_hex(back->second), "c0ffee");
    // Comparing the bytes as well as the objects also catches a difference that the equality
    // operator might not look at.
    EXPECT_EQ(back->first.encode_to_vec().value(), *bytes);

    // The id comes from the descriptor alone.
    EXPECT_EQ(o.calculate_id().value(), *id);

    // The typeless decoder takes it too, and writes it back unchanged.
    auto typeless = impl::TypelessObject::raw_decode(*bytes);
    ASSERT_TRUE(typeless.has_value()) << typeless.error().to_string();
    // The type read from the input is kept in the descriptor; the bytes could not be reproduced
    // without it.
    EXPECT_EQ(typeless->first.desc.obj_type, TypeParam::obj_type());
    EXPECT_EQ(typeless->first.encode_to_vec().value(), *bytes);
    // Only the dir content hashes in another form than it is stored, which the
    // typeless kind (holding the content as bytes) cannot know.
    if constexpr (TypeParam::obj_type() != 9) {
      EXPECT_EQ(typeless->first.calculate_id().value(), *id);
    } else {
      EXPECT_NE(typeless->first.calculate_id().value(), *id);
    }
  }
}

// A decoder of one kind refuses another kind's object with only the mismatch record.
TYPED_TEST(NamedObjectKinds, OtherKindsAreRefused) {
  using Obj = impl::NamedObjectBase<TypeParam>;
  // Needs to be a code that is not the kind's own: 1 for all kinds except the device, which gets
  // 2.
  const uint16_t other = TypeParam::obj_type() == 1 ? 2 : 1;
  // Four header bytes, the type and clear flags, then a minimal descriptor of four zero bytes. The
  // input is long enough that the refusal cannot come from a short buffer.
  const Bytes input = cat({Bytes{0, uint8_t(other), 0, 0}, hx("00 00 0000")});
  quil_base::log::ScopedCapture cap;
  auto r = Obj::raw_decode(input);
  ASSERT_FALSE(r.has_value());
  const std::string msg = "obj_type_code not match! required=" + std::to_string(TypeParam::obj_type()) +
                          ", got=" + std::to_string(other);
  EXPECT_EQ(r.error().code(), ErrorCode::Unmatch);
  EXPECT_EQ(r.error().msg(), msg);
  // Comparing the whole list, not a count, also proves that no outer level adds a second error
  // record for a mismatch.
  EXPECT_EQ(messages(cap.capture(), Level::Error), std::vector<std::string>{msg});
  // None of these codes belongs to a kind in the list, so every decoder must refuse them all. The
  // type is split high byte first: 300 becomes 01 2C, and 32768 becomes 80 00, which also sets the
  // top bit of the u16.
  for (uint16_t t : {0, 7, 16, 300, 32768}) {
    auto chunk_like = Obj::raw_decode(cat({Bytes{uint8_t(t >> 8), uint8_t(t), 0, 0}, hx("00 00 0000")}));
    ASSERT_FALSE(chunk_like.has_value());
    EXPECT_EQ(chunk_like.error().code(), ErrorCode::Unmatch);
  }
}

TEST(NamedObjectBase, DecodeEdgeCases) {
  // 0 to 3 bytes fail at the context.
  for (size_t n = 0; n < 4; ++n) {
    // A new capture for each length keeps the expected count at exactly one. With 2 or 3 bytes the
    // type 0 is already complete, yet the result is OutOfLimit and not Unmatch, so the flags are
    // read before the type is compared.
    quil_base::log::ScopedCapture cap;
    auto r = impl::Action::raw_decode(Bytes(n, 0));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(cap.capture().count("NamedObjectBase<O>::raw_decode/ctx error:err: (OutOfLimit, not enough buffer for u16, "
                                  "None), obj_type:13, obj_type_code:Action"),
              1u);
  }
  // The body signature list without a body: read and kept; bytes after it are the rest.
  const Bytes sig_bytes = [] {
    // The signature is measured first because its encoder writes into a buffer the caller has
    // sized.
    Bytes b(sig(9).raw_measure().value());
    EXPECT_TRUE(sig(9).raw_encode(b).has_value());
    return b;
  }();
  // Type 13, flags 0x0008, the empty Action descriptor in four zero bytes, then a list of one
  // signature. AB lies behind the object and must come back as the rest.
  const Bytes body_signs_only = cat({hx("000D 0008 00 00 0000 01"), sig_bytes, hx("AB")});
  auto r = impl::Action::raw_decode(body_signs_only);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->first.body.has_value());
  EXPECT_FALSE(r->first.signs.desc_signs().has_value());
  ASSERT_TRUE(r->first.signs.body_signs().has_value());
  EXPECT_EQ(r->first.signs.body_signs()->at(0), sig(9));
  EXPECT_EQ(to_hex(r->second), "ab");
  // The flag has to survive re-encoding even though there is no body, so everything but the
  // trailing AB is reproduced.
  EXPECT_EQ(r->first.encode_to_vec().value(), Bytes(body_signs_only.begin(), body_signs_only.end() - 1));

  // Bit 0x0001 changes nothing; without 0x0002 trailing bytes are not a body.
  auto odd = impl::Action::raw_decode(hx("000D 0001 00 00 0000 00FFFF"));
  // The four zero bytes after the flags complete the descriptor, so all three bytes 00FFFF remain
  // and none of them is taken for body flags.
  ASSERT_TRUE(odd.has_value());
  EXPECT_FALSE(odd->first.body.has_value());
  EXPECT_EQ(odd->second.size(), 3u);

  // A nonce cut short.
  quil_base::log::ScopedCapture cap;
  // With just flag 0x0010 set, the nonce follows the descriptor directly. It takes 16 bytes and
  // gets 15.
  auto n = impl::Action::raw_decode(cat({hx("000D 0010 00 00 0000"), Bytes(15, 1)}));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().msg(), "not enough buffer for u128");
  EXPECT_EQ(cap.capture().count("NamedObjectBase<O>::raw_decode/nonce error:err: (OutOfLimit, not enough buffer for u128, "
                                "None), obj_type:13, obj_type_code:Action"),
            1u);

  // The typeless kind reports as obj_type 0, Custom, whatever it reads.
  cap.capture().clear();
  // The type is 0x0190 = 400 and flag 0x0002 announces a body, but the body ends after its flags
  // byte, so reading the update time fails. The records must still say 0 and Custom, not 400.
  auto t = impl::TypelessObject::raw_decode(hx("0190 0002 00 00 0000 00"));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(cap.capture().count("NamedObjectBase<O>::raw_decode/body error:", Level::Error), 1u);
  EXPECT_EQ(cap.capture().count(", obj_type:0, obj_type_code:Custom", Level::Error), 1u);
}

// Encoding failures: a device whose key cannot be measured, a dir body that has no
// encoder; both are errors with their records, and nothing is written.
TEST(NamedObjectBase, EncodeFailures) {
  // Nothing but the content is set, so the public key is left without a usable value and the
  // descriptor cannot be measured.
  impl::Device dev(impl::DeviceDesc(Sample<objects::DeviceType>::desc()));
  quil_base::log::ScopedCapture cap;
  Bytes buf(100, 0xEE);
  auto r = dev.raw_encode(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat);
  const auto errors = messages(cap.capture(), Level::Error);
  // The innermost level logs first and each caller adds a record around it: the key, the
  // descriptor, then the object. The returned error keeps the code of the innermost failure.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "invalid publicKey!");
  EXPECT_TRUE(errors[1].starts_with("NamedObjectDesc<T>::raw_measure_with_context/public_key error:"));
  EXPECT_EQ(errors[2], "NamedObjectBase<O>::raw_measure_ex/desc error:" + r.error().to_string() +
                           ", obj_type:1, obj_type_code:Device");
  // Measuring comes before writing, so the buffer still has its fill pattern although it was
  // handed in.
  EXPECT_EQ(buf, Bytes(100, 0xEE));
  // The id is computed from the descriptor, so a key that cannot be measured makes it fail as
  // well.
  EXPECT_FALSE(dev.calculate_id().has_value());

  cap.capture().clear();
  impl::Dir dir(impl::DirDesc(Sample<objects::DirType>::desc()));
  // The same object encodes without a body, which pins the failure below on the body.
  ASSERT_TRUE(dir.encode_to_vec().has_value());
  dir.body = impl::DirBody(std::nullopt, 1, objects::DirBodyContent(chunk("c")));
  auto d = dir.encode_to_vec();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(cap.capture().count("NamedObjectBase<O>::raw_measure_ex/body error:" + d.error().to_string() +
                                    ", obj_type:9, obj_type_code:Dir",
                                Level::Error),
            1u);
}

// Dir bodies are read (the system never writes one).
TEST(NamedObjectBase, DirBodyIsReadOnly) {
  // With no encoder for this content, its bytes are built from the protobuf message and the body
  // around them is put together by hand.
  objects::proto::DirBodyContentMessage m;
  m.type = objects::proto::DirBodyContentType::Chunk;
  const objects::ChunkId c = chunk("listing");
  m.chunk_id = Bytes(c.as_bytes().begin(), c.as_bytes().end());
  Bytes content(m.byte_size());
  ASSERT_TRUE(codec::protobuf::serialize(m, content).has_value());
  impl::Dir dir(impl::DirDesc(Sample<objects::DirType>::desc()));
  // With no signatures and no nonce, the encoding ends exactly where a body would begin, so one
  // can be appended.
  Bytes head = dir.encode_to_vec().value();
  // Byte 3 is the low byte of the flags. Without this bit the appended body would be returned as
  // the rest instead of being decoded.
  head[3] |= 0x02;
  // The body is laid out as flags 00, an eight-byte update time of 7, version 00, format 01, the
  // content size and the content. One byte is enough for the size as long as the message stays
  // short; longer sizes use a longer prefix.
  const Bytes input = cat({head, hx("00 0000000000000007 00 01"), Bytes{uint8_t(content.size())}, content});
  auto r = impl::Dir::raw_decode(input);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->first.body.has_value());
  EXPECT_EQ(r->first.body->content, objects::DirBodyContent(c));
  EXPECT_EQ(r->first.body->update_time, 7u);
}

TEST(NamedObjectBase, DecodeFromFileReadsOnlyTheFile) {
  impl::Device dev = impl::device_new(oid(2, "owner"), objects::UniqueId::from_bytes_padded(hx("01")), {}, {}, {},
                                      secp_key(), objects::Area{1, 2, 3, 4}, 0)
                         .build();
  const Bytes bytes = dev.encode_to_vec().value();
  const auto made = quil_platform::temp_dir::make_unique_dir(std::filesystem::temp_directory_path(), "nobj_file");
  ASSERT_TRUE(made.has_value());
  const auto dir = *made;
  {
    // Each stream is a temporary that is destroyed at the end of its statement, which flushes and
    // closes the file before any decode opens it.
    std::ofstream(dir / "device.desc", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                std::streamsize(bytes.size()));
    const Bytes junk = cat({bytes, hx("0102")});
    std::ofstream(dir / "with_tail.desc", std::ios::binary)
        .write(reinterpret_cast<const char*>(junk.data()), std::streamsize(junk.size()));
    // Keeps the first 10 bytes, so the header is complete and the decode runs out of input further
    // on.
    std::ofstream(dir / "broken.desc", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 10);
  }
  // What the vector held before is neither decoded nor changed: here, a whole other
  // object that would decode if it were read.
  Bytes held = cat({hx("0001 4000 01"), key_bytes(secp_key(1)), hx("0000 0010"), Bytes(16, 7)});
  const Bytes before = held;
  auto r = impl::Device::decode_from_file(dir / "device.desc", held);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->first, dev);
  // The second value counts the bytes decoded from the file, not the size of the vector, which
  // also holds the older content in front.
  EXPECT_EQ(r->second, bytes.size());
  // The file is appended to the vector, so callers must not expect it to start at index 0 when
  // they pass a vector that is not empty.
  EXPECT_EQ(held, cat({before, bytes}));

  Bytes fresh;
  auto t = impl::Device::decode_from_file(dir / "with_tail.desc", fresh);
  ASSERT_TRUE(t.has_value());
  // The two junk bytes are loaded into the vector but not counted, which lets a caller notice data
  // behind the object.
  EXPECT_EQ(t->second, bytes.size());
  EXPECT_EQ(fresh.size(), bytes.size() + 2);

  Bytes none;
  auto missing = impl::Device::decode_from_file(dir / "missing.desc", none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  // A file that cannot be found must leave the vector as it was, and the next call uses it again.
  EXPECT_TRUE(none.empty());
  auto broken = impl::Device::decode_from_file(dir / "broken.desc", none);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code(), ErrorCode::OutOfLimit);
  std::filesystem::remove_all(dir);
}

// Asking a bodiless object for its body is an error for the caller.
TEST(NamedObjectBase, BodyAccessorsWithoutBody) {
  // An object built from a descriptor alone has no body until one is assigned, as happens further
  // down.
  impl::People people(impl::PeopleDesc{});
  auto c = people.body_content();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code(), ErrorCode::NotFound);
  EXPECT_FALSE(people.expect_body().has_value());
  EXPECT_FALSE(people.body_content_mut().has_value());
  people.body = impl::PeopleBody(std::nullopt, 1, *Sample<objects::PeopleType>::body());
  ASSERT_TRUE(people.body_content().has_value());
  // The result wraps a pointer to the content, hence the dereference followed by an arrow. The
  // size of 2 comes from the sample's h1 and h2.
  EXPECT_EQ((*people.body_content())->hox_list.size(), 2u);
  // Here a missing body is not an error: the name is simply absent, unlike with the accessors
  // above.
  EXPECT_EQ(impl::device_name(impl::Device{}), std::nullopt);
}

// The copy shares nothing that either side could change.
TEST(NamedObjectBase, CopyIsIndependent) {
  impl::Device src(impl::DeviceDesc(Sample<objects::DeviceType>::desc()));
  fill_fields(src.desc);
  src.desc.public_key = rsa1024_key();
  src.body = impl::DeviceBody(crypto::hash_data("p"), 10, *Sample<objects::DeviceType>::body(), hx("01"));
  src.signs = objects::ObjectSigns(std::vector<crypto::Signature>{}, std::vector<crypto::Signature>{sig(1)});
  src.nonce = 77;
  // The encoding is the reference for both directions, as it covers the descriptor, body,
  // signatures and nonce at once.
  const Bytes src_bytes = src.encode_to_vec().value();

  impl::Device copy = src.clone();
  EXPECT_EQ(copy.encode_to_vec().value(), src_bytes);
  EXPECT_EQ(copy.calculate_id().value(), src.calculate_id().value());
  // The changes from here on hit each part that owns storage: the content's list, the user data,
  // the signatures and the reference list, with the update time as a plain value beside them. Any
  // storage shared with the source would alter its encoding.
  copy.body->content.mut_endpoints().clear();
  copy.body->update_time = 11;
  copy.body->user_data->push_back(2);
  copy.signs.set_body_sign(sig(5));
  copy.desc.ref_objects->clear();
  EXPECT_EQ(src.encode_to_vec().value(), src_bytes);

  // The opposite direction: the source is overwritten as a whole, which releases what it owned,
  // and the copy must still encode to the old bytes.
  impl::Device copy2 = src.clone();
  src = impl::Device{};
  EXPECT_EQ(copy2.encode_to_vec().value(), src_bytes);
}

TEST(NamedObjectBase, BuilderAndDeviceNew) {
  {
    // Without a manual clock the two times are read separately, creation first.
    auto live = impl::DeviceBuilder(objects::DeviceDescContent{}, objects::DeviceBodyContent{}).build();
    EXPECT_LE(*live.desc.create_time, live.body->update_time);
  }
  quil_base::base::ScopedManualClock clock;
  // Has to be read after the manual clock is in place. Time then stands still, so the creation and
  // update times can be compared for equality.
  const uint64_t now = quil_base::base::time::node_time_now();
  auto obj = impl::OrgBuilder(objects::OrgDescContent{}, objects::OrgBodyContent{}).build();
  EXPECT_EQ(obj.desc.create_time, now);
  // The builder fills in the creation time and leaves these other optional fields absent, so a
  // caller has to set what it needs.
  EXPECT_FALSE(obj.desc.dec_id || obj.desc.ref_objects || obj.desc.prev || obj.desc.create_timestamp ||
               obj.desc.expired_time || obj.desc.owner);
  ASSERT_TRUE(obj.body.has_value());
  EXPECT_EQ(obj.body->update_time, now);
  EXPECT_FALSE(obj.body->prev_version || obj.body->user_data);
  EXPECT_EQ(obj.signs, objects::ObjectSigns{});
  EXPECT_FALSE(obj.nonce);
  EXPECT_TRUE(obj.debug_string().ends_with("signs: ObjectSigns { desc_signs: None, body_signs: None }, nonce: None }"))
      << obj.debug_string();

  const auto endpoints = Sample<objects::DeviceType>::body()->endpoints();
  auto dev = impl::device_new(std::nullopt, objects::UniqueId::from_bytes_padded(hx("AA")), endpoints, {dev_id("sn")},
                              {}, secp_key(), objects::Area{10, 20, 30, 40}, 2)
                 .build();
  // The last argument of device_new replaces the final component of the area: {10, 20, 30, 40}
  // with category 2 becomes {10, 20, 30, 2}. The 40 that was passed in is lost.
  EXPECT_EQ(dev.desc.area, (objects::Area{10, 20, 30, 2}));
  EXPECT_FALSE(dev.desc.owner);
  EXPECT_EQ(dev.desc.create_time, now);
  EXPECT_EQ(dev.body->content.endpoints(), endpoints);
  EXPECT_FALSE(dev.body->content.name() || dev.body->content.zav_version());
  EXPECT_FALSE(dev.signs.desc_signs() || dev.signs.body_signs());

  auto id = impl::device_id(dev.desc);
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  // The typed device id wraps the same id that the object computes; the two paths must not drift
  // apart.
  EXPECT_EQ(id->object_id(), dev.calculate_id().value());
  EXPECT_EQ(impl::same_device_id(dev.desc, dev.desc).value(), true);
  // The device category shows in the id (the area is packed into it).
  auto dev0 = impl::device_new(std::nullopt, objects::UniqueId::from_bytes_padded(hx("AA")), endpoints, {}, {},
                               secp_key(), objects::Area{10, 20, 30, 40}, 0)
                  .build();
  // Both devices use the same key, unique id and passed-in area, so the category is what separates
  // their descriptors. The different sn lists do not matter because they sit in the body.
  EXPECT_NE(impl::device_id(dev0.desc)->object_id().as_bytes()[4], id->object_id().as_bytes()[4]);
  auto other = dev;
  // Changes the descriptor content by a single byte, AA to AB, which is enough to make it another
  // device.
  other.desc.desc_content = objects::DeviceDescContent(objects::UniqueId::from_bytes_padded(hx("AB")));
  EXPECT_FALSE(impl::same_device_id(dev.desc, other.desc).value());
  auto renamed = dev;
  // The name is part of the body, so a device can be renamed without changing its id.
  renamed.body->content.set_name(std::string("n"));
  EXPECT_EQ(renamed.calculate_id().value(), dev.calculate_id().value());
  EXPECT_EQ(impl::device_name(renamed), "n");
}

TEST(NamedObjectBase, DebugText) {
  impl::Action a(impl::ActionDesc{});
  // 2^64 + 5 does not fit in 64 bits, so the decimal text below comes out right only if all 128
  // bits are printed.
  a.nonce = (codec::u128(1) << 64) + 5;
  // The text tells two cases apart: None for a field the kind has but that is not set, such as
  // owner, and SubDescNone for one the kind does not have, such as area.
  EXPECT_EQ(a.debug_string(),
            "NamedObjectBase { desc: NamedObjectDesc { obj_type: 13, dec_id: None, ref_objects: None, prev: None, "
            "create_timestamp: None, create_time: None, expired_time: None, owner: None, area: SubDescNone, author: "
            "SubDescNone, public_key: SubDescNone, desc_content: ActionDescContent }, body: None, signs: ObjectSigns { "
            "desc_signs: None, body_signs: None }, nonce: Some(18446744073709551621) }");
  a.body = impl::ActionBody(std::nullopt, 3, {});
  EXPECT_NE(a.debug_string().find("body: Some(ObjectMutBody:{ prev_version:None, update_time:3, version=0, format=0, "
                                  "content:ActionBodyContent, user_data: ... })"),
            std::string::npos);
}

}  // namespace

}  // namespace named_object_base_test
