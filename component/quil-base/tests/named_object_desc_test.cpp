// The descriptor codec: which fields each kind accepts, the key holders, the ext block
// and content-size checks, the step reports and their order, the own-context encode
// guard, the content size limit and the hash purpose.
#include <gtest/gtest.h>

#include <functional>

#include "named_object_test_util.h"
#include "quil_base/objects/object_impl/standard_objects.h"

namespace named_object_desc_test {

namespace {

using namespace nobj_test;
using objects::NamedObjectContext;
using quil_base::Error;
using quil_base::Result;

const objects::UniqueId kUid(objects::UniqueId::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
const Bytes kUidBytes(kUid.as_bytes().begin(), kUid.as_bytes().end());

// The descriptor of a kind decoded behind the given 4-byte context; the error text
// (display form) when it fails.
template <class D>
Result<codec::Decoded<D>> decode_behind(uint16_t obj_type, uint16_t flags, const Bytes& rest) {
  return D::raw_decode_with_context(rest, NamedObjectContext(obj_type, flags));
}

struct RejectCase {
  std::string name;
  std::function<Result<void>(const Bytes&)> decode;
  Bytes input;
  ErrorCode code;
  std::string message;
};

template <class D>
std::function<Result<void>(const Bytes&)> with_ctx(uint16_t obj_type, uint16_t flags) {
  return [=](const Bytes& b) -> Result<void> {
    QUIL_TRY(auto d, decode_behind<D>(obj_type, flags, b));
    (void)d;
    return {};
  };
}

// A set bit of a field the kind lacks is refused at that field's place, with the
// context's obj_type in the text; only the rejection itself is logged; an earlier
// field that runs short fails first.
TEST(NamedObjectDesc, FieldsTheKindLacksAreRefused) {
  const Bytes id32 = bytes_of(oid(1, "x"));
  const std::vector<RejectCase> cases = {
      {"tx_owner", with_ctx<impl::TxDesc>(12, 0x0800), cat({id32, hx("00000000")}), ErrorCode::InvalidData,
       "owner field not support for object type=12"},
      {"union_area_before_key", with_ctx<impl::UnionAccountDesc>(6, 0x1000 | 0x4000), Bytes(40, 0),
       ErrorCode::InvalidData, "area field not support for object type=6"},
      {"union_type_from_context", with_ctx<impl::UnionAccountDesc>(300, 0x1000), Bytes(40, 0),
       ErrorCode::InvalidData, "area field not support for object type=300"},
      {"device_author_after_area", with_ctx<impl::DeviceDesc>(1, 0x1000 | 0x2000), Bytes(40, 0),
       ErrorCode::InvalidData, "author field not support for object type=1"},
      {"people_author", with_ctx<impl::PeopleDesc>(2, 0x2000), Bytes(40, 0), ErrorCode::InvalidData,
       "author field not support for object type=2"},
      {"file_area", with_ctx<impl::FileDesc>(8, 0x1000), Bytes(40, 0), ErrorCode::InvalidData,
       "area field not support for object type=8"},
      {"file_public_key", with_ctx<impl::FileDesc>(8, 0x4000), Bytes(40, 0), ErrorCode::InvalidData,
       "public key field not support for object type=8"},
      {"dir_public_key", with_ctx<impl::DirDesc>(9, 0x4000), Bytes(40, 0), ErrorCode::InvalidData,
       "public key field not support for object type=9"},
      {"simple_group_owner", with_ctx<impl::SimpleGroupDesc>(3, 0x0800), Bytes(40, 0), ErrorCode::InvalidData,
       "owner field not support for object type=3"},
      {"earlier_field_short_wins", with_ctx<impl::UnionAccountDesc>(6, 0x0200 | 0x0800), hx("000000"),
       ErrorCode::OutOfLimit, "not enough buffer for u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quil_base::log::ScopedCapture cap;
    auto r = c.decode(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().msg(), c.message);
    EXPECT_FALSE(r.error().origin().has_value());
    if (c.code == ErrorCode::InvalidData) {
      EXPECT_EQ(messages(cap.capture(), Level::Error), std::vector<std::string>{c.message});
    }
  }
}

// The same bits are read where the kind has the field.
TEST(NamedObjectDesc, FieldsTheKindHasAreRead) {
  const objects::ObjectId owner = oid(2, "owner");
  auto org = decode_behind<impl::OrgDesc>(4, 0x0800, cat({bytes_of(owner), hx("00000000")}));
  ASSERT_TRUE(org.has_value()) << org.error().to_string();
  EXPECT_EQ(org->first.owner, owner);
  auto file = decode_behind<impl::FileDesc>(8, 0x2000, cat({bytes_of(owner), hx("0000 0028"), Bytes(40, 0)}));
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  EXPECT_EQ(file->first.author, owner);
  auto contract = decode_behind<impl::ContractDesc>(15, 0x2000, cat({bytes_of(owner), hx("0000 0002 0000")}));
  ASSERT_TRUE(contract.has_value()) << contract.error().to_string();
  EXPECT_EQ(contract->first.author, owner);
  auto dir = decode_behind<impl::DirDesc>(9, 0x2000, cat({bytes_of(owner), hx("0000 0025 00000001 00"),
                                                           bytes_of(chunk("c").object_id())}));
  ASSERT_TRUE(dir.has_value()) << dir.error().to_string();
  EXPECT_EQ(dir->first.author, owner);
}

// The key-type byte is read and not examined: the kind decides the key's form. A kind
// with a key decoded without its bit gets the empty key.
TEST(NamedObjectDesc, KeyHolders) {
  const Bytes key = key_bytes(secp_key());
  const Bytes tail = cat({hx("0000 0010"), kUidBytes});
  for (uint8_t key_type : {0, 1, 2, 7}) {
    SCOPED_TRACE(int(key_type));
    auto d = decode_behind<impl::DeviceDesc>(1, 0x4000, cat({Bytes{key_type}, key, tail}));
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(d->first.public_key, secp_key());
    EXPECT_TRUE(d->second.empty());
  }

  // A multi-key read whatever the byte says, then written back with 2.
  crypto::MNPublicKey mn{2, {secp_key(0), secp_key(1)}};
  Bytes mn_bytes(mn.raw_measure().value());
  ASSERT_TRUE(mn.raw_encode(mn_bytes).has_value());
  auto g = decode_behind<impl::SimpleGroupDesc>(3, 0x4000, cat({hx("01"), mn_bytes, hx("0000 0000")}));
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  EXPECT_EQ(g->first.public_key, mn);
  EXPECT_EQ(to_hex(g->first.encode_to_vec().value()), to_hex(cat({hx("0003 4000 02"), mn_bytes, hx("0000 0000")})));

  // A group without the bit: threshold 0, no keys, and re-encoded with the bit set.
  auto empty_group = decode_behind<impl::SimpleGroupDesc>(3, 0, hx("0000 0000"));
  ASSERT_TRUE(empty_group.has_value());
  EXPECT_EQ(empty_group->first.public_key, crypto::MNPublicKey{});
  EXPECT_EQ(to_hex(empty_group->first.encode_to_vec().value()), "0003400002000000000000");

  // The key-type byte missing.
  quil_base::log::ScopedCapture cap;
  auto short_key = decode_behind<impl::DeviceDesc>(1, 0x4000, {});
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().msg(), "not enough buffer for u8");
  EXPECT_EQ(cap.capture().count("NamedObjectDesc<T>::raw_decode/_key_type error:err: (OutOfLimit, not enough buffer for "
                                "u8, None), obj_type:1, obj_type_code:Device",
                                Level::Error),
            1u);
}

// A device or people descriptor decoded without a key holds the Invalid key: it cannot
// be measured again and has no id, and both are errors for the caller.
TEST(NamedObjectDesc, DeviceWithoutKeyHasNoId) {
  auto d = decode_behind<impl::DeviceDesc>(1, 0, cat({hx("0000 0010"), kUidBytes}));
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_TRUE(d->first.public_key.is_invalid());

  quil_base::log::ScopedCapture cap;
  NamedObjectContext ctx(1, 0);
  auto m = d->first.raw_measure_with_context(ctx);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().code(), ErrorCode::InvalidFormat);
  EXPECT_EQ(m.error().msg(), "invalid publicKey!");
  EXPECT_EQ(cap.capture().count("NamedObjectDesc<T>::raw_measure_with_context/public_key error:err: (InvalidFormat, "
                                "invalid publicKey!, None), obj_type:1, obj_type_code:Device"),
            1u);

  auto id = d->first.calculate_id();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().code(), ErrorCode::InvalidFormat);
  EXPECT_FALSE(impl::device_id(d->first).has_value());
  auto people = decode_behind<impl::PeopleDesc>(2, 0, hx("0000 0000"));
  ASSERT_TRUE(people.has_value());
  EXPECT_FALSE(people->first.calculate_id().has_value());
}

// The ext block and the content size are checked against the bytes left; an unread
// content tail is passed over with a warning.
TEST(NamedObjectDesc, LengthsAreCheckedAgainstTheInput) {
  const Bytes ua(65, 0x11);
  struct Case {
    std::string name;
    std::function<Result<codec::Input>(const Bytes&)> decode;
    Bytes input;
    std::string error;  // empty: succeeds
    std::vector<std::string> warnings;
    std::vector<std::string> errors;  // records that must be among those logged
    size_t rest = 0;
  };
  auto ua_dec = [](const Bytes& b) -> Result<codec::Input> {
    QUIL_TRY(auto d, impl::UnionAccountDesc::raw_decode(b));
    return d.second;
  };
  auto dec = [](auto tag, uint16_t obj_type, uint16_t flags) {
    using D = typename decltype(tag)::type;
    return [=](const Bytes& b) -> Result<codec::Input> {
      QUIL_TRY(auto d, decode_behind<D>(obj_type, flags, b));
      return d.second;
    };
  };
  const std::vector<Case> cases = {
      {"ext_len_0", ua_dec, cat({hx("0006 8000 0000 0000 0041"), ua}), "",
       {"read unknown ext content! len=0, obj_type:6, obj_type_code:UnionAccount"}, {}},
      {"ext_len_equals_rest", ua_dec, hx("0006 8000 0003 AABBCC"), "not enough buffer for u8",
       {"read unknown ext content! len=3, obj_type:6, obj_type_code:UnionAccount"},
       {"NamedObjectDesc<T>::raw_decode/version error:err: (OutOfLimit, not enough buffer for u8, None), obj_type:6, "
        "obj_type_code:UnionAccount"}},
      {"ext_past_end", ua_dec, cat({hx("0006 8000 000A"), Bytes(9, 0)}),
       "read unknown body ext content but extend buffer limit, obj_type:6, len=10, buf=9",
       {"read unknown ext content! len=10, obj_type:6, obj_type_code:UnionAccount"},
       {"read unknown body ext content but extend buffer limit, obj_type:6, len=10, buf=9"}},
      {"ext_len_short", ua_dec, hx("0006 8000 00"), "not enough buffer for u16", {},
       {"NamedObjectDesc<T>::raw_decode/ext error:err: (OutOfLimit, not enough buffer for u16, None), obj_type:6, "
        "obj_type_code:UnionAccount"}},
      {"content_size_past_end", dec(std::type_identity<impl::OrgDesc>{}, 4, 0), hx("0000 0003 AABB"),
       "invalid desc content buffer size: expect=3, buf=2", {}, {"invalid desc content buffer size: expect=3, buf=2"}},
      {"content_size_equals_rest", dec(std::type_identity<impl::DeviceDesc>{}, 1, 0), cat({hx("0000 0010"), kUidBytes}),
       "", {}, {}},
      {"device_content_size_0", dec(std::type_identity<impl::DeviceDesc>{}, 1, 0), cat({hx("0000 0000"), kUidBytes}),
       "not enough buffer for decode UniqueId, except=16, got=0", {}, {}},
      {"people_tail_skipped", dec(std::type_identity<impl::PeopleDesc>{}, 2, 0), hx("0000 0005 0102030405 EE"), "",
       {"decode desc content buffer but remaining buf is not empty: obj_type=2, desc_content_size=5, remaining=5"}, {},
       1},
      {"org_tail_skipped", dec(std::type_identity<impl::OrgDesc>{}, 4, 0), hx("0000 0003 010203"), "",
       {"decode desc content buffer but remaining buf is not empty: obj_type=4, desc_content_size=3, remaining=3"}, {}},
      {"device_tail_skipped", dec(std::type_identity<impl::DeviceDesc>{}, 1, 0),
       cat({hx("0000 0014"), kUidBytes, hx("01020304 FFFF")}), "",
       {"decode desc content buffer but remaining buf is not empty: obj_type=1, desc_content_size=20, remaining=4"}, {},
       2},
      {"version_and_format_any_value", dec(std::type_identity<impl::ActionDesc>{}, 13, 0), hx("FF 07 0000"), "", {},
       {}},
      {"dir_cut_before_format", dec(std::type_identity<impl::DirDesc>{}, 9, 0), hx("00"), "not enough buffer for u8",
       {},
       {"NamedObjectDesc<T>::raw_decode/format error:err: (OutOfLimit, not enough buffer for u8, None), obj_type:9, "
        "obj_type_code:Dir"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quil_base::log::ScopedCapture cap;
    auto r = c.decode(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->size(), c.rest);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
      EXPECT_EQ(r.error().msg(), c.error);
    }
    EXPECT_EQ(messages(cap.capture(), Level::Warn), c.warnings);
    const auto errors = messages(cap.capture(), Level::Error);
    for (const auto& e : c.errors) EXPECT_NE(std::find(errors.begin(), errors.end(), e), errors.end()) << e;
  }
}

// A failing field leaves a trail of records, innermost first, each with the same error
// text; with the logger off nothing is written and the error is the same.
TEST(NamedObjectDesc, StepReportsNestInnermostFirst) {
  const Bytes input = cat({hx("0002 0800"), Bytes(10, 0xAB)});
  const std::string e = err_text("OutOfLimit", "not enough buffer for decode ObjectId, except=32, got=10");
  {
    quil_base::log::ScopedCapture cap;
    auto r = impl::People::raw_decode(input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), e);
    const std::vector<std::string> want = {
        "not enough buffer for decode ObjectId, except=32, got=10",
        "Option<ObjectId>::inner_raw_decode/id error:" + e,
        "NamedObjectDesc<T>::raw_decode_with_context/owner error:" + e + ", obj_type:2, obj_type_code:People",
        "NamedObjectBase<O>::raw_decode/desc error:" + e + ", obj_type:2, obj_type_code:People",
    };
    EXPECT_EQ(messages(cap.capture(), Level::Error), want);
    for (const auto& entry : cap.capture().entries()) {
      if (entry.message.starts_with("NamedObject") || entry.message.starts_with("Option")) {
        EXPECT_EQ(entry.target, "quil_base::objects::object_impl");
      }
    }
  }
  {
    quil_base::log::ScopedCapture cap(Level::Off);
    auto r = impl::People::raw_decode(input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), e);
    EXPECT_TRUE(cap.capture().entries().empty());
  }
}

// The own-context encode needs room for the context too: a short buffer is refused
// with OutOfLimit before anything is written (instead of aborting or writing part).
TEST(NamedObjectDesc, OwnContextEncodeChecksTheWholeSize) {
  impl::UnionAccountDesc d(objects::UnionAccountDescContent{oid(1, "l"), oid(1, "r"), 1});
  for (size_t len : {0u, 4u, 68u, 69u, 72u}) {
    SCOPED_TRACE(len);
    Bytes buf(len, 0xEE);
    auto r = d.raw_encode(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(),
              "[raw_encode] not enough buffer for NamedObjectDesc, obj_type:6, obj_type_code:UnionAccount");
    EXPECT_EQ(buf, Bytes(len, 0xEE));
  }
  Bytes exact(73);
  ASSERT_TRUE(d.raw_encode(exact).has_value());
  EXPECT_TRUE(d.raw_encode(exact)->empty());
  Bytes longer(80, 0xEE);
  auto rest = d.raw_encode(longer);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), 7u);
  EXPECT_EQ(Bytes(longer.begin(), longer.begin() + 73), exact);
  EXPECT_EQ(Bytes(longer.begin() + 73, longer.end()), Bytes(7, 0xEE));

  // Behind a caller's context the steps fail where they stop fitting.
  impl::AppGroupDesc g;
  NamedObjectContext ctx(5, 0);
  ASSERT_EQ(g.raw_measure_with_context(ctx).value(), 4u);
  Bytes three(3, 0xEE);
  auto r = g.raw_encode_with_context(three, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "not enough buffer for u16");
  EXPECT_EQ(to_hex(three), "0000ee");
}

// 65535 content bytes are accepted; 65536 fail in the measure, leaving the bits set
// so far and no cached size.
TEST(NamedObjectDesc, ContentSizeLimit) {
  Kind300Desc ok(blob_desc(repeat(1, 65535)));
  NamedObjectContext ctx_ok(300, 0);
  EXPECT_EQ(ok.raw_measure_with_context(ctx_ok).value(), 4u + 65535u);

  Kind300Desc big(blob_desc(repeat(1, 65536)));
  big.dec_id = oid(1, "d");
  NamedObjectContext ctx(300, 0);
  quil_base::log::ScopedCapture cap;
  auto m = big.raw_measure_with_context(ctx);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(m.error().msg(), "desc content encode length extend max limit! len=65536, max=65535");
  EXPECT_EQ(messages(cap.capture(), Level::Error),
            std::vector<std::string>{"desc content encode length extend max limit! len=65536, max=65535"});
  EXPECT_EQ(ctx.obj_flags(), 0x0020);
  EXPECT_FALSE(ctx.has_desc_content_cached_size());
  auto h = big.raw_hash_encode();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().code(), ErrorCode::OutOfLimit);
}

// A content that writes less than it measured still yields a descriptor of the
// measured size, the unwritten bytes zeroed rather than left from the buffer.
TEST(NamedObjectDesc, UnwrittenContentBytesAreZeroed) {
  BlobDesc content = blob_desc(hx("0102030405"));
  content.short_write = 2;
  Kind300Desc d(content);
  NamedObjectContext ctx(300, 0);
  ASSERT_EQ(d.raw_measure_with_context(ctx).value(), 9u);
  Bytes buf(12, 0xEE);
  auto rest = d.raw_encode_with_context(buf, ctx);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), 3u);
  EXPECT_EQ(to_hex(buf), "0304" "0005" "010203" "0000" "eeeeee");
}

// Every field of every holder, present and absent, comes back as it went in; a present
// empty ref_objects list is kept apart from an absent one.
TEST(NamedObjectDesc, OptionalFieldsRoundTrip) {
  Kind300Desc full(blob_desc(hx("CAFE")));
  full.dec_id = oid(1, "dec");
  full.ref_objects = std::vector<objects::ObjectLink>{{oid(8, "a"), std::nullopt}, {oid(8, "b"), oid(2, "o")}};
  full.prev = oid(300, "prev");
  full.create_timestamp = crypto::hash_data("ts");
  full.create_time = 1;
  full.expired_time = 2;
  full.owner = oid(2, "owner");
  full.area = objects::Area{511, 255, 32767, 255};
  full.author = oid(2, "author");
  auto bytes = full.encode_to_vec();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(to_hex(Bytes(bytes->begin(), bytes->begin() + 4)), "012c3fe0");
  auto back = Kind300Desc::raw_decode(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->first, full);

  Kind300Desc empty_refs(blob_desc({}));
  empty_refs.ref_objects = std::vector<objects::ObjectLink>{};
  Kind300Desc no_refs(blob_desc({}));
  EXPECT_EQ(to_hex(empty_refs.encode_to_vec().value()), "012c0040" "00" "0304" "0000");
  EXPECT_EQ(to_hex(no_refs.encode_to_vec().value()), "012c0000" "0304" "0000");
  auto er = Kind300Desc::raw_decode(empty_refs.encode_to_vec().value());
  ASSERT_TRUE(er.has_value());
  ASSERT_TRUE(er->first.ref_objects.has_value());
  EXPECT_TRUE(er->first.ref_objects->empty());
  EXPECT_NE(er->first, no_refs);
}

// The standalone decode takes the obj_type its context carries; the hash encoding then
// starts with that number while the reports keep the kind's.
TEST(NamedObjectDesc, StandaloneDecodeKeepsTheContextType) {
  const Bytes input = cat({hx("0002 4000 01"), key_bytes(secp_key()), hx("0000 0010"), kUidBytes});
  auto d = impl::DeviceDesc::raw_decode(input);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(d->first.obj_type, 2);
  auto h = d->first.raw_hash_encode_bytes();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(to_hex(*h), to_hex(input));
  // Its id is not a device id: an error, not an invariant.
  EXPECT_FALSE(impl::device_id(d->first).has_value());

  quil_base::log::ScopedCapture cap;
  ASSERT_FALSE(impl::DeviceDesc::raw_decode(hx("000100")).has_value());
  EXPECT_EQ(cap.capture().count("NamedObjectDesc<T>::raw_decode/ctx error:err: (OutOfLimit, not enough buffer for u16, "
                                "None), obj_type:1, obj_type_code:Device"),
            1u);
}

// Only the dir content writes another form for the Hash purpose; an inline object list
// and a reference to the chunk of its bytes hash alike.
TEST(NamedObjectDesc, HashPurpose) {
  impl::FileDesc f(objects::FileDescContent{7, crypto::hash_data("f")});
  f.owner = oid(2, "o");
  NamedObjectContext c1(8, 0), c2(8, 0);
  ASSERT_TRUE(f.raw_measure_with_context(c1, codec::EncodePurpose::Hash).has_value());
  ASSERT_TRUE(f.raw_measure_with_context(c2, codec::EncodePurpose::Serialize).has_value());
  Bytes a(f.raw_measure().value() - 4), b(a.size());
  ASSERT_TRUE(f.raw_encode_with_context(a, c1, codec::EncodePurpose::Hash).has_value());
  ASSERT_TRUE(f.raw_encode_with_context(b, c2, codec::EncodePurpose::Serialize).has_value());
  EXPECT_EQ(a, b);

  objects::NDNObjectList list;
  list.object_map.emplace(objects::UncheckedInnerPath("a/b"),
                          objects::InnerNodeInfo{objects::Attributes{1}, objects::InnerNode(oid(8, "x"))});
  list.object_map.emplace(objects::UncheckedInnerPath("c"),
                          objects::InnerNodeInfo{objects::Attributes{2}, objects::InnerNode(chunk("y"))});
  Bytes list_bytes(list.raw_measure().value());
  ASSERT_TRUE(list.raw_encode(list_bytes).has_value());
  objects::DirDescContent inline_content{objects::Attributes{5}, objects::NDNObjectInfo(list)};
  objects::DirDescContent chunk_content{objects::Attributes{5},
                                        objects::NDNObjectInfo(objects::ChunkId::calculate(list_bytes).value())};
  impl::DirDesc inline_dir(inline_content), chunk_dir(chunk_content);
  EXPECT_NE(inline_dir.encode_to_vec().value(), chunk_dir.encode_to_vec().value());
  EXPECT_EQ(inline_dir.raw_hash_encode_bytes().value(), chunk_dir.raw_hash_encode_bytes().value());
  EXPECT_EQ(inline_dir.calculate_id().value(), chunk_dir.calculate_id().value());
  EXPECT_EQ(inline_dir.raw_hash_encode_bytes()->size(), 44u);

  auto changed = inline_content;
  std::get<objects::NDNObjectList>(changed.obj_list.mut_value())
      .object_map.insert_or_assign(objects::UncheckedInnerPath("c"),
                                   objects::InnerNodeInfo{objects::Attributes{3}, objects::InnerNode(chunk("y"))});
  EXPECT_NE(impl::DirDesc(changed).raw_hash_encode().value(), inline_dir.raw_hash_encode().value());
}

// A transaction's caller carries a whole standalone descriptor behind its tag.
TEST(NamedObjectDesc, TxCallerCarriesAStandaloneDescriptor) {
  impl::DeviceDesc dev(objects::DeviceDescContent{kUid});
  dev.public_key = secp_key();
  impl::TxDescContent tx{5, impl::TxCaller::device(dev), 0, 0, 0, std::nullopt, objects::TxBody{hx("0A0B")}};
  impl::TxDesc d(tx);
  auto bytes = d.encode_to_vec();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  const Bytes dev_bytes = dev.encode_to_vec().value();
  // context, version, format, size; then nonce i64, tag 1, the device descriptor.
  const Bytes head = cat({hx("000C 0000 00 00"), hx("0000000000000005 01"), dev_bytes});
  ASSERT_GE(bytes->size(), head.size() + 2);
  EXPECT_EQ(to_hex(Bytes(bytes->begin(), bytes->begin() + 6)), to_hex(Bytes(head.begin(), head.begin() + 6)));
  EXPECT_EQ(to_hex(Bytes(bytes->begin() + 8, bytes->begin() + 8 + 9 + dev_bytes.size())),
            to_hex(Bytes(head.begin() + 6, head.end())));
  auto back = impl::TxDesc::raw_decode(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->first, d);
  EXPECT_EQ(tx.caller.id().value(), dev.calculate_id().value());

  impl::TxDescContent by_id = tx;
  by_id.caller = impl::TxCaller::miner(oid(1, "m"));
  auto id_bytes = impl::TxDesc(by_id).encode_to_vec().value();
  EXPECT_EQ(to_hex(Bytes(id_bytes.begin() + 16, id_bytes.begin() + 17 + 32)), to_hex(cat({hx("04"), bytes_of(oid(1, "m"))})));
}

TEST(NamedObjectDesc, DebugText) {
  impl::OrgBuilder b(objects::OrgDescContent{}, objects::OrgBodyContent{});
  b.create_time(42);
  EXPECT_EQ(b.desc().debug_string(),
            "NamedObjectDesc { obj_type: 4, dec_id: None, ref_objects: None, prev: None, create_timestamp: None, "
            "create_time: Some(42), expired_time: None, owner: None, area: SubDescNone, author: SubDescNone, "
            "public_key: SubDescNone, desc_content: OrgDescContent }");
  crypto::MNPublicKey mn{1, {}};
  impl::SimpleGroupDesc g;
  g.public_key = mn;
  EXPECT_NE(g.debug_string().find("public_key: (1, [])"), std::string::npos);
}

}  // namespace

}  // namespace named_object_desc_test
