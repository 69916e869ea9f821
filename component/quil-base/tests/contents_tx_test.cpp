// Transaction contents: the descriptor content with its caller, the coin-or-token
// reference and the body content.
#include "quil_base/objects/tx_content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contents_test_util.h"
#include "quil_base/objects/named_object_context.h"
#include "quil_base/objects/typeless_desc.h"

namespace contents_tx_test {

using namespace quil_base;
using namespace quil_base::objects;
using namespace contents_test;
using codec::EncodePurpose;
using ::testing::MatchesRegex;

namespace {

// A descriptor in the stand-alone form the caller embeds (its own 4-byte context,
// then the descriptor), over the typeless descriptor; the named-object layer supplies
// the typed ones. It records the purpose it was last measured with.
template <uint16_t ObjType>
struct StandaloneDesc {
  TypelessObjectDesc desc;
  // Mutable because raw_measure is const yet has to leave a trace for the tests. Encoding does not
  // set it.
  mutable codec::Purpose last_purpose;

  // The size is that of the fixed context plus the descriptor measured under that context, the
  // same sum raw_encode checks its room against.
  Result<size_t> raw_measure(const codec::Purpose& p) const {
    last_purpose = p;
    NamedObjectContext ctx(ObjType, 0);
    QUIL_TRY(auto n, desc.raw_measure_with_context(ctx, p));
    return NamedObjectContext::kRawSize + n;
  }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p) const {
    NamedObjectContext ctx(ObjType, 0);
    QUIL_TRY(auto n, desc.raw_measure_with_context(ctx, p));
    // Room for both parts is checked before the context goes out, so a short buffer fails with
    // nothing written.
    if (buf.size() < NamedObjectContext::kRawSize + n) return err(Error(ErrorVariant::OutOfLimit, "short"));
    // This moves buf past the context, so the descriptor lands directly behind it. The same ctx
    // object serves the measuring, its own encoding and the descriptor's.
    QUIL_TRY(buf, ctx.raw_encode(buf));
    return desc.raw_encode_with_context(buf, ctx, p);
  }
  static Result<codec::Decoded<StandaloneDesc>> raw_decode(codec::Input buf) {
    QUIL_TRY(auto ctx, NamedObjectContext::raw_decode(buf));
    QUIL_TRY(auto d, TypelessObjectDesc::raw_decode_with_context(ctx.second, ctx.first));
    // The typeless descriptor does not know its kind by itself; it is taken from the context read
    // just before, so that the result compares equal to the descriptor that was encoded.
    d.first.obj_type = ctx.first.obj_type();
    return codec::Decoded<StandaloneDesc>{StandaloneDesc{std::move(d.first), std::nullopt}, d.second};
  }
  Result<ObjectId> calculate_id() const { return desc.calculate_id(); }
  // The recorded purpose is left out on purpose: a decoded descriptor holds none, and must still
  // equal an original that was measured with one.
  friend bool operator==(const StandaloneDesc& a, const StandaloneDesc& b) { return a.desc == b.desc; }
};

using Caller = TxCallerOf<StandaloneDesc<2>, StandaloneDesc<1>, StandaloneDesc<3>, StandaloneDesc<6>>;
using TxDesc = TxDescContentOf<Caller>;

// The seed goes into both the creation time and the content, so seed 7 gives time 1007 and sixteen
// bytes of 7, and different seeds give different ids.
StandaloneDesc<1> device_desc(uint8_t seed) {
  StandaloneDesc<1> d;
  d.desc.obj_type = 1;
  d.desc.owner = oid(2, "owner");
  d.desc.create_time = 1000 + seed;
  d.desc.desc_content = Bytes(16, seed);
  return d;
}

// The numbers have distinct bytes, so a swapped field or byte order would show in the encoded
// form.
TxDesc miner_tx() {
  return TxDesc{-2, Caller::miner(oid(1, "miner")), 3, 0x0102, 0x0A0B0C0D, std::nullopt, TxBody{}};
}

TEST(TxDescContent, MinerCallerWithEmptyBodyIsFiftyBytes) {
  const TxDesc tx = miner_tx();
  // The sum is 8 for the signed number, 1 for the caller tag, 32 for the id, 1 for the gas coin, 2
  // and 4 for the next two numbers, 1 for the condition marker and 1 for the body length.
  EXPECT_EQ(tx.raw_measure().value(), 50u);
  const Bytes bytes = codec_test::encode_exact(tx);
  // Numbers are big-endian: -2 becomes seven FF and an FE, and 0x0102 becomes 01 02. The 04 is the
  // miner tag, and the two closing zeros are the absent condition and the empty body.
  EXPECT_EQ(bytes, cat({hx("FF FF FF FF FF FF FF FE 04"), bytes_of(oid(1, "miner")), hx("03 01 02 0A 0B 0C 0D 00 00")}));
  auto d = TxDesc::raw_decode(cat({bytes, hx("77")}));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->first, tx);
  EXPECT_EQ(d->second.size(), 1u);
}

TEST(TxDescContent, ConditionMarker) {
  Bytes bytes = codec_test::encode_exact(miner_tx());
  // The last byte is the body length, so the marker is the one before it, at offset 48 of 50.
  const size_t marker = bytes.size() - 2;
  for (uint8_t m : {uint8_t(2), uint8_t(0xFF)}) {
    bytes[marker] = m;
    auto d = TxDesc::raw_decode(bytes);
    ASSERT_TRUE(d) << int(m);
    EXPECT_FALSE(d->first.condition.has_value());
    EXPECT_EQ(d->first, miner_tx());
  }
  // Marker 1 announces a condition, which decoding refuses, while 0, 2 and 0xFF are read as no
  // condition.
  bytes[marker] = 1;
  auto present = TxDesc::raw_decode(bytes);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().code(), ErrorCode::NotSupport);
}

TEST(TxDescContent, ShortInputsAndBodies) {
  const Bytes bytes = codec_test::encode_exact(miner_tx());
  struct Case { size_t len; const char* msg; };
  // The cuts follow the layout: the tag sits at 8, the gas coin at 8 + 1 + 32 = 41, the four-byte
  // number at 44 and the marker at 48.
  const Case cases[] = {
      {7, "not enough buffer for i64"},
      {8, "not enough buffer for u8"},         // caller tag
      {41, "not enough buffer for u8"},        // gas_coin_id
      {44, "not enough buffer for u32"},       // cut after gas_price
      {48, "not enough buffer for u8"},        // condition marker
  };
  for (const auto& c : cases) {
    auto r = TxDesc::raw_decode(codec::Input(bytes).first(c.len));
    ASSERT_FALSE(r) << c.len;
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit) << c.len;
    EXPECT_EQ(r.error().msg(), c.msg) << c.len;
  }
  // A body length past the end of the input fails without reading beyond it.
  Bytes long_body(bytes.begin(), bytes.end() - 1);
  // The old zero length was dropped above; the new one promises 10 bytes where only two follow.
  long_body.insert(long_body.end(), {0x0A, 'a', 'b'});
  auto r = TxDesc::raw_decode(long_body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);

  // The rooms run out in the first number, inside the caller's id, inside the four-byte number at
  // 44 to 47, and at the body length.
  for (size_t room : {size_t(7), size_t(20), size_t(45), size_t(49)}) {
    Bytes buf(room);
    EXPECT_EQ(miner_tx().raw_encode(buf).error().code(), ErrorCode::OutOfLimit) << room;
  }
}

TEST(TxCaller, TagsAndTheirForms) {
  // Tag 6 is unknown; tag 5 in the two-byte VarSize form is still Id.
  auto bad = Caller::raw_decode(cat({hx("06"), bytes_of(oid(1, "x"))}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::NotSupport);
  // The message carries a source line number, so a pattern is matched to let the source move.
  EXPECT_THAT(bad.error().msg(), MatchesRegex("file:.*tx_content line:[0-9]+ NotSupport"));
  auto id = Caller::raw_decode(cat({hx("40 05"), bytes_of(oid(1, "x"))}));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->first, Caller::id_of(oid(1, "x")));
  EXPECT_EQ(id->first.tag(), 5);
  // The tag is a valid miner, but two bytes follow where an id needs 32.
  EXPECT_EQ(Caller::raw_decode(hx("04 01 02")).error().code(), ErrorCode::OutOfLimit);
}

TEST(TxCaller, DescriptorCallersEmbedTheStandaloneForm) {
  const auto desc = device_desc(7);
  const Caller c = Caller::device(desc);
  Bytes standalone(desc.raw_measure(std::nullopt).value());
  ASSERT_TRUE(desc.raw_encode(standalone, std::nullopt));
  // The caller adds just its one-byte tag in front of the descriptor's standalone form.
  EXPECT_EQ(c.raw_measure().value(), 1 + standalone.size());
  const Bytes bytes = codec_test::encode_exact(c);
  EXPECT_EQ(bytes, cat({hx("01"), standalone}));
  auto d = Caller::raw_decode(bytes);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->first, c);

  // The purpose reaches the embedded descriptor.
  const TxDesc tx{1, c, 0, 0, 0, std::nullopt, TxBody{bytes_of("b")}};
  ASSERT_TRUE(tx.raw_measure(EncodePurpose::Hash));
  // The caller was copied into tx, so the record is read from that copy, and before the encoding
  // below, which may measure it again.
  EXPECT_EQ(std::get<Caller::kDevice>(tx.caller.value()).last_purpose, codec::Purpose(EncodePurpose::Hash));
  auto round = TxDesc::raw_decode(codec_test::encode_exact(tx));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->first, tx);
}

TEST(TxCaller, IdComesFromTheDescriptorOrTheHeldId) {
  const auto desc = device_desc(1);
  EXPECT_EQ(Caller::device(desc).id().value(), desc.desc.calculate_id().value());
  // Guards against an id that ignores the descriptor's contents.
  EXPECT_NE(Caller::device(device_desc(2)).id().value(), Caller::device(desc).id().value());
  EXPECT_EQ(Caller::id_of(oid(2, "p")).id().value(), oid(2, "p"));
  EXPECT_EQ(Caller::miner(oid(1, "m")).id().value(), oid(1, "m"));

  // A descriptor that has no id (its content cannot be measured) gives an error.
  auto broken = device_desc(3);
  broken.desc.desc_content.assign(70000, 1);
  // id() has to compute the id here, so the descriptor's error comes back through the caller
  // instead of a made-up id.
  auto r = Caller::device(broken).id();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
}

TEST(CoinOrTokenId, Forms) {
  // A coin is tag 0 and one byte; a token is tag 1 and a 32-byte id, 33 bytes in all.
  EXPECT_EQ(codec_test::encode_exact(CoinOrTokenId::coin(7)), hx("00 07"));
  const ObjectId token = oid(400, "token");
  EXPECT_EQ(codec_test::encode_exact(CoinOrTokenId::token(token)), cat({hx("01"), bytes_of(token)}));
  EXPECT_EQ(CoinOrTokenId::token(token).raw_measure().value(), 33u);
  EXPECT_EQ(CoinOrTokenId::raw_decode(hx("00 07 09"))->first, CoinOrTokenId::coin(7));
  EXPECT_EQ(CoinOrTokenId::raw_decode(cat({hx("01"), bytes_of(token)}))->first, CoinOrTokenId::token(token));

  EXPECT_EQ(CoinOrTokenId::raw_decode(hx("02 00")).error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(CoinOrTokenId::raw_decode(hx("00")).error().msg(), "not enough buffer for u8");
  // One byte takes the tag but not the coin number. With no room at all, a token fails on its tag
  // already, hence the same u8 message.
  Bytes one(1);
  EXPECT_EQ(CoinOrTokenId::coin(7).raw_encode(one).error().msg(), "not enough buffer for u8");
  Bytes none;
  EXPECT_EQ(CoinOrTokenId::token(token).raw_encode(none).error().msg(), "not enough buffer for u8");

  // The kind decides the order before the value: even a high coin number sorts below a token with
  // a default id.
  EXPECT_LT(CoinOrTokenId::coin(200), CoinOrTokenId::token(ObjectId{}));
  EXPECT_EQ(CoinOrTokenId::coin(7).debug_string(), "Coin(7)");
}

TEST(TxBodyContent, EmptyDataIsNoBytes) {
  // Unlike the body inside the descriptor content, which spends a length byte on being empty, this
  // content writes nothing, and empty input decodes to it.
  EXPECT_TRUE(codec_test::encode_exact(TxBodyContent{}).empty());
  EXPECT_EQ(TxBodyContent::raw_decode(Bytes{})->first, TxBodyContent{});
}

}  // namespace

}  // namespace contents_tx_test
