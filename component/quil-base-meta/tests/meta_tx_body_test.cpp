// The 43 kinds of transaction body: dispatch by tag, shared payloads kept apart by
// their tag, and the failures of unknown tags and short payloads.
#include <gtest/gtest.h>

#include "meta_test_util.h"

namespace meta_tx_body_test {

using namespace meta_test;
using namespace quil_base_meta;

namespace {

using K = MetaTxBody::Kind;
const objects::ObjectId kId = oid("id");

// One body of every kind, each with a payload that is not all defaults.
std::vector<MetaTxBody> every_kind() {
  const auto coin = CoinOrTokenId::coin(3);
  const auto token = CoinOrTokenId::token(kId);
  quil_base::base::NameInfo info;
  info.own_binding = quil_base::base::NameBinding{quil_base::base::NameLink::object(kId), "own"};
  info.bindings.emplace("sub", quil_base::base::NameBinding{quil_base::base::NameLink::text("t"), "r"});
  const BatchRecord record{"a", "b", 1, 2, 3, "c", 4, 5, 6, 7, "d"};
  const BatchEntry entry{"a", -1, "b", "c", 1, -2, "d", -3, 4, 5, -6, 7, 8, 9};
  const auto nft = NftDesc::file(file_desc());
  NftListDesc list_desc(NftListDescContent{{file_desc(1), file_desc(2, "b")}});
  std::vector<MetaTxBody> v = {
      MetaTxBody::make<K::CoinTransfer>(CoinTransferTx{token, {{kId, -7}}}),
      MetaTxBody::make<K::UnionCreate>(UnionCreateTx{UnionCreateBody{union_account(), coin, 1, -1}, {sig(1)}}),
      MetaTxBody::make<K::UnionUpdate>(UnionUpdateTx{UnionUpdateBody{coin, 2, -2, kId}, {sig(2), sig(3)}}),
      MetaTxBody::make<K::CoinIdAmount3>(CoinIdAmountTx{coin, kId, -3}),
      MetaTxBody::create_desc(CreateDescTx{1, kId, -4, hash_of("h"), 5}),
      MetaTxBody::make<K::UpdateDesc>(UpdateDescTx{1, DescPrice{2, 3}, hash_of("u")}),
      MetaTxBody::make<K::Id6>(IdTx{kId}),
      MetaTxBody::make<K::TextIdValues>(TextIdValuesTx{"t", kId, 8, 9}),
      MetaTxBody::make<K::NameAndInfo>(NameInfoTx{"name", info, 1}),
      MetaTxBody::make<K::OptionalTextId>(OptionalTextIdTx{"x", kId}),
      MetaTxBody::make<K::IdTextData>(IdTextDataTx{kId, "t", {1, 2}}),
      MetaTxBody::make<K::TextPair>(TextPairTx{"a", "b"}),
      MetaTxBody::make<K::TextValue>(TextValueTx{"v", 10}),
      MetaTxBody::make<K::Text13>(TextTx{"13"}),
      MetaTxBody::make<K::Text14>(TextTx{"14"}),
      MetaTxBody::make<K::RecordBatch>(RecordBatchTx{11, {record, record}}),
      MetaTxBody::make<K::CoinIdAmount16>(CoinIdAmountTx{token, kId, 16}),
      MetaTxBody::make<K::DeviceList17>(device_group(1)),
      MetaTxBody::make<K::DeviceList18>(device_group(2)),
      MetaTxBody::make<K::DeviceList19>(device_group(0)),
      MetaTxBody::make<K::DeviceList20>(device_group(1)),
      MetaTxBody::make<K::IdData>(IdDataTx{kId, rep(4, 70)}),
      MetaTxBody::make<K::CoinValue>(CoinValueTx{coin, -22}),
      MetaTxBody::make<K::EntryBatch>(EntryBatchTx{-23, {entry}}),
      MetaTxBody::make<K::Extension>(ExtensionTx{ExtensionPayload::data({2, 4})}),
      MetaTxBody::make<K::ContractDeploy>(ContractDeployTx{25, {1}}),
      MetaTxBody::make<K::ContractDeployWithExtra>(ContractDeployWithExtraTx{26, {2}, Bytes32{9}}),
      MetaTxBody::make<K::ContractInvoke>(ContractInvokeTx{kId, 27, {3}}),
      MetaTxBody::make<K::IdPair28>(IdPairTx{kId, oid("o")}),
      MetaTxBody::make<K::NftRegister>(NftRegisterTx{NftDesc::list(list_desc), "n", NftState::plain()}),
      MetaTxBody::make<K::IdTerms30>(IdTermsTx{kId, 30, coin, 1}),
      MetaTxBody::make<K::IdAmount31>(IdAmountTx{kId, 31, coin}),
      MetaTxBody::make<K::IdAmount32>(IdAmountTx{kId, 32, token}),
      MetaTxBody::make<K::IdTerms33>(IdTermsTx{kId, 33, token, 2}),
      MetaTxBody::make<K::IdAmount34>(IdAmountTx{kId, 34, coin}),
      MetaTxBody::make<K::Id35>(IdTx{oid("35")}),
      MetaTxBody::make<K::IdPair36>(IdPairTx{oid("o"), kId}),
      MetaTxBody::make<K::Id37>(IdTx{oid("37")}),
      MetaTxBody::make<K::Id38>(IdTx{oid("38")}),
      MetaTxBody::make<K::IdName>(IdNameTx{kId, "name"}),
      MetaTxBody::make<K::NftRegisterWithItems>(NftRegisterWithItemsTx{
          nft, "n", NftState::terms_one(NftTerms{1, coin, 2}), {"i1", "i2"}, {NftState::plain()}}),
      MetaTxBody::make<K::IdAmountList>(IdAmountListTx{kId, 41, coin, {{1, coin}, {2, token}}}),
      MetaTxBody::make<K::IdPairRef>(IdPairRefTx{kId, oid("o"), kId}),
  };
  return v;
}

TEST(MetaTxBody, EveryTagRoundTripsAndWritesItsTagFirst) {
  const auto bodies = every_kind();
  ASSERT_EQ(bodies.size(), MetaTxBody::kKinds);
  for (size_t tag = 0; tag < bodies.size(); ++tag) {
    const auto& body = bodies[tag];
    ASSERT_EQ(body.tag(), tag);
    const Bytes b = enc(body);
    ASSERT_FALSE(b.empty()) << tag;
    EXPECT_EQ(b[0], tag) << "one-byte tag";
    auto back = MetaTxBody::raw_decode(b);
    ASSERT_TRUE(back) << tag << ": " << back.error().to_string();
    EXPECT_TRUE(back->second.empty()) << tag;
    EXPECT_EQ(back->first.kind(), K(tag));
    EXPECT_EQ(back->first, body) << tag;
  }
}

TEST(MetaTxBody, KindsSharingAPayloadStayApartByTag) {
  const std::vector<std::vector<K>> groups = {{K::CoinIdAmount3, K::CoinIdAmount16},
                                              {K::Id6, K::Id35, K::Id37, K::Id38},
                                              {K::Text13, K::Text14},
                                              {K::DeviceList17, K::DeviceList18, K::DeviceList19, K::DeviceList20},
                                              {K::IdPair28, K::IdPair36},
                                              {K::IdTerms30, K::IdTerms33},
                                              {K::IdAmount31, K::IdAmount32, K::IdAmount34}};
  const auto bodies = every_kind();
  for (const auto& group : groups) {
    // The payload of the first kind of the group, under every tag of the group.
    const Bytes payload = [&] {
      Bytes b = enc(bodies[group[0]]);
      return Bytes(b.begin() + 1, b.end());
    }();
    for (K k : group) {
      const auto back = dec_all<MetaTxBody>(cat({Bytes{uint8_t(k)}, payload}));
      EXPECT_EQ(back.kind(), k);
      EXPECT_EQ(to_hex(enc(back)), to_hex(cat({Bytes{uint8_t(k)}, payload})));
    }
  }
}

TEST(MetaTxBody, LongTagFormDecodesToTheSameKind) {
  const Bytes payload = cat({Bytes{3, 0}, hash_of("u").to_vec().value()});
  const auto back = dec_all<MetaTxBody>(cat({hx("4005"), payload}));
  EXPECT_EQ(back.kind(), K::UpdateDesc);
  EXPECT_EQ(enc(back)[0], 0x05);
  EXPECT_EQ(enc(back).size(), 1 + payload.size());
}

TEST(MetaTxBody, UnknownTagShortInputAndCutPayload) {
  const auto unknown = dec_err<MetaTxBody>(hx("2B"));
  EXPECT_EQ(unknown.code(), ErrorCode::NotSupport);
  EXPECT_EQ(unknown.msg(), "file:component\\quil-base-meta\\src\\tx line:12 NotSupport");
  EXPECT_EQ(dec_err<MetaTxBody>(hx("7FFF")).code(), ErrorCode::NotSupport);
  EXPECT_EQ(dec_err<MetaTxBody>({}).code(), ErrorCode::OutOfLimit);
  // Every body cut one byte short fails in its payload, not with NotSupport.
  for (const auto& body : every_kind()) {
    Bytes b = enc(body);
    b.pop_back();
    const auto e = dec_err<MetaTxBody>(b);
    EXPECT_NE(e.code(), ErrorCode::NotSupport) << int(body.tag()) << ": " << e.to_string();
  }
}

TEST(MetaTxBody, EncodeIntoTooSmallBufferFails) {
  const auto body = MetaTxBody::create_desc(CreateDescTx{});
  Bytes none;
  EXPECT_FALSE(body.raw_encode(codec::Region(none)));
  Bytes short_buf(40);
  auto r = body.raw_encode(codec::Region(short_buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
}

}  // namespace

}  // namespace meta_tx_body_test
