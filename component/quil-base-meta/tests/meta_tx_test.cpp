// The meta transaction: its constructor, the descriptor content with the
// length-prefixed body list, and the whole object on the generic named-object codec.
#include <gtest/gtest.h>

#include "meta_test_util.h"

namespace meta_tx_test {

using namespace meta_test;
using namespace quil_base_meta;

namespace {

const crypto::HashValue kHash = hash_of("saved");

TxDescContent content(MetaTxBody body, int64_t nonce = 1) {
  TxBody list;
  list.body.push_back(std::move(body));
  return TxDescContent{nonce, TxCaller::id_of(oid("caller")), 0, 10, 10, std::nullopt, std::move(list)};
}

TEST(MetaTx, NewBuildsOneBodyNoConditionNoSignaturesNoNonce) {
  auto builder = meta_tx_new(5, TxCaller::id_of(oid("c")), 0, 10, 10, MetaTxBody::create_desc(CreateDescTx{}), {9});
  const MetaTx tx = std::move(builder).build();
  const auto& c = tx.desc.desc_content;
  EXPECT_EQ(c.nonce, 5);
  ASSERT_EQ(c.body.body.size(), 1u);
  EXPECT_EQ(c.body.body[0].kind(), MetaTxBody::CreateDesc);
  EXPECT_FALSE(c.condition.has_value());
  EXPECT_FALSE(tx.nonce.has_value());
  EXPECT_FALSE(tx.signs.desc_signs().has_value());
  EXPECT_FALSE(tx.signs.body_signs().has_value());
  ASSERT_TRUE(tx.desc.create_time.has_value());
  ASSERT_TRUE(tx.body.has_value());
  EXPECT_GE(tx.body->update_time, *tx.desc.create_time);
  EXPECT_EQ(tx.body->content.data, Bytes{9});
  EXPECT_FALSE(tx.desc.dec_id || tx.desc.ref_objects || tx.desc.prev || tx.desc.expired_time);
}

TEST(MetaTx, DescContentLayoutAndTheRegistrationBodyField) {
  const Bytes caller = enc(TxCaller::id_of(oid("caller")));
  ASSERT_EQ(caller.size(), 33u);
  const Bytes b = enc(content(MetaTxBody::create_desc(CreateDescTx{0, std::nullopt, 0, kHash, 0})));
  const Bytes body_field = cat({hx("30 01 04 00 00"), rep(0, 8), bytes_of(kHash), rep(0, 4)});
  ASSERT_EQ(body_field.size(), 49u);
  EXPECT_EQ(to_hex(b), to_hex(cat({hx("0000000000000001"), caller, hx("00 000A 0000000A 00"), body_field})));
  EXPECT_EQ(dec_all<TxDescContent>(b), content(MetaTxBody::create_desc(CreateDescTx{0, std::nullopt, 0, kHash, 0})));
}

TEST(MetaTx, BodyPrefixThatDisagreesWithTheListIsRefused) {
  const Bytes good = enc(content(MetaTxBody::create_desc(CreateDescTx{})));
  const size_t at = good.size() - 49;  // the prefix byte 0x30
  ASSERT_EQ(good[at], 0x30);
  struct Case {
    const char* name;
    uint8_t prefix;
    size_t extra;
    ErrorCode code;
  };
  const Case cases[] = {
      {"prefix one larger than the list, one stray byte behind it", 0x31, 1, ErrorCode::InvalidData},
      {"prefix beyond the input", 0x3F, 0, ErrorCode::OutOfLimit},
      {"prefix shorter than the list", 0x2F, 0, ErrorCode::OutOfLimit},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    b[at] = c.prefix;
    b.insert(b.end(), c.extra, 0);
    const auto e = dec_err<TxDescContent>(b);
    EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.to_string();
  }
}

TEST(MetaTx, ConditionMarker) {
  Bytes b = enc(content(MetaTxBody::create_desc(CreateDescTx{})));
  const size_t at = 8 + 33 + 7;
  ASSERT_EQ(b[at], 0);
  b[at] = 2;
  EXPECT_FALSE(dec_all<TxDescContent>(b).condition.has_value());
  b[at] = 1;
  EXPECT_FALSE(codec::raw_decode<TxDescContent>(codec::Input(b)).has_value());
}

TEST(MetaTx, WholeObjectRoundTripsAndItsIdFollowsTheDescriptor) {
  MetaTx tx = meta_tx(3);
  tx.signs.set_desc_sign(sig(4));
  const Bytes b = tx.encode_to_vec().value();
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x0C);
  const MetaTx back = dec_all<MetaTx>(b);
  EXPECT_EQ(back, tx);
  EXPECT_EQ(back.calculate_id().value(), tx.desc.calculate_id().value());
  EXPECT_EQ(tx.calculate_id().value().obj_type_code(), objects::ObjectTypeCode::Tx);
  MetaTx later = tx;
  later.desc.create_time = *tx.desc.create_time + 1;
  EXPECT_NE(later.calculate_id().value(), tx.calculate_id().value());
  // A standard Tx object of another obj_type is refused by the type check.
  Bytes other = b;
  other[1] = 0x0D;
  EXPECT_EQ(dec_err<MetaTx>(other).code(), ErrorCode::Unmatch);
}

TEST(MetaTx, BodyContentIsReadByProtoc) {
  const Bytes data = {0xDE, 0xAD, 0xBE, 0xEF};
  const Bytes pb = enc(TxBodyContent{data});
  Scratch s;
  const auto path = s.write("body.bin", pb);
  const auto out = quil_testing::command_output("protoc --decode_raw < " + path);
  ASSERT_TRUE(out) << "protoc";
  EXPECT_EQ(*out, "1: \"\\336\\255\\276\\357\"\n");
  // And it is exactly the content inside the encoded object's body.
  const Bytes whole = meta_tx(1, MetaTxBody::create_desc(CreateDescTx{}), data).encode_to_vec().value();
  EXPECT_NE(std::search(whole.begin(), whole.end(), pb.begin(), pb.end()), whole.end());
}

}  // namespace

}  // namespace meta_tx_test
