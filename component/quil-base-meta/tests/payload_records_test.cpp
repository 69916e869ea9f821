// The payload records of the transaction kinds, the contract, NFT, extension and event
// records, and the receipts: their exact bytes and the failures of short or bad input.
#include <gtest/gtest.h>

#include "meta_test_util.h"

namespace payload_records_test {

using namespace meta_test;
using namespace quil_base_meta;

namespace {

const objects::ObjectId kId = oid("id");
const objects::ObjectId kOther = oid("other");
const crypto::HashValue kHash = hash_of("desc");

TEST(PayloadRecords, GoldenBytes) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  const Case cases[] = {
      {"CreateDescTx without ref_id (46 bytes)",
       enc(CreateDescTx{7, std::nullopt, 0x0102, kHash, 0x0A0B0C0D}),
       cat({hx("07 00 0000000000000102"), bytes_of(kHash), hx("0A0B0C0D")})},
      {"CreateDescTx with ref_id (78 bytes)", enc(CreateDescTx{7, kId, 0x0102, kHash, 9}),
       cat({hx("07 01"), bytes_of(kId), hx("0000000000000102"), bytes_of(kHash), hx("00000009")})},
      {"CreateDescTx as the registration builds it", enc(CreateDescTx{0, std::nullopt, 0, kHash, 0}),
       cat({hx("00 00"), rep(0, 8), bytes_of(kHash), rep(0, 4)})},
      {"UpdateDescTx without price (34 bytes)", enc(UpdateDescTx{3, std::nullopt, kHash}),
       cat({hx("03 00"), bytes_of(kHash)})},
      {"UpdateDescTx with price (39 bytes)", enc(UpdateDescTx{3, DescPrice{5, 0x01020304}, kHash}),
       cat({hx("03 01 05 01020304"), bytes_of(kHash)})},
      {"CoinTransferTx with an empty list", enc(CoinTransferTx{CoinOrTokenId::coin(4), {}}), hx("00 04 00")},
      {"UnionUpdateBody with a coin (50 bytes)",
       enc(UnionUpdateBody{CoinOrTokenId::coin(1), -1, 2, kId}),
       cat({hx("00 01 FFFFFFFFFFFFFFFF 0000000000000002"), bytes_of(kId)})},
      {"UnionUpdateBody with a token (81 bytes)",
       enc(UnionUpdateBody{CoinOrTokenId::token(kOther), 0, 0, kId}),
       cat({hx("01"), bytes_of(kOther), rep(0, 16), bytes_of(kId)})},
      {"ContractDeployTx empty (9 bytes)", enc(ContractDeployTx{0, {}}), cat({rep(0, 8), hx("00")})},
      {"ContractInvokeTx with abc (44 bytes)", enc(ContractInvokeTx{kId, 1, Bytes{'a', 'b', 'c'}}),
       cat({bytes_of(kId), hx("0000000000000001 03 616263")})},
      {"ContractDeployTx with 64 data bytes takes a 2-byte length", enc(ContractDeployTx{0, rep(9, 64)}),
       cat({rep(0, 8), hx("4040"), rep(9, 64)})},
      {"IdPairTx (64 bytes)", enc(IdPairTx{kId, kOther}), cat({bytes_of(kId), bytes_of(kOther)})},
      {"NftState Plain", enc(NftState::plain()), hx("00")},
      {"NftState TermsOne (19 bytes)", enc(NftState::terms_one(NftTerms{100, CoinOrTokenId::coin(5), 7})),
       hx("01 0000000000000064 0005 0000000000000007")},
      {"IdPairRefTx without ref (65 bytes)", enc(IdPairRefTx{kId, kOther, std::nullopt}),
       cat({bytes_of(kId), bytes_of(kOther), hx("00")})},
      {"IdPairRefTx with ref (97 bytes)", enc(IdPairRefTx{kId, kOther, kId}),
       cat({bytes_of(kId), bytes_of(kOther), hx("01"), bytes_of(kId)})},
      {"IdAmountListTx with no items ends in the count", enc(IdAmountListTx{kId, 2, CoinOrTokenId::coin(0), {}}),
       cat({bytes_of(kId), hx("0000000000000002 0000 00")})},
      {"ExtensionTx empty", enc(ExtensionTx{ExtensionPayload::data({})}), hx("00 00")},
      {"ExtensionTx with 64 bytes", enc(ExtensionTx{ExtensionPayload::data(rep(1, 64))}),
       cat({hx("00 4040"), rep(1, 64)})},
      {"Id7 event with code 1 and no data (35 bytes)",
       enc(MetaEventRecord{MetaEvent{MetaEvent::Variant(std::in_place_index<MetaEvent::Id7>, IdTx{kId})},
                           EventOutput{1, {}}}),
       cat({hx("07"), bytes_of(kId), hx("01 00")})},
      {"TxReceiptBase with no logs (9 bytes)", enc(TxReceiptBase{1, 2, {}}), hx("00000001 00000002 00")},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.got), to_hex(c.want)) << c.name;
}

TEST(PayloadRecords, RoundTripKeepsNegativeAmountsAndEveryField) {
  const CoinTransferTx transfer{CoinOrTokenId::token(kId), {{kId, -5}, {kOther, INT64_MIN}}};
  EXPECT_EQ(dec_all<CoinTransferTx>(enc(transfer)), transfer);
  const UnionCreateTx create{UnionCreateBody{union_account(), CoinOrTokenId::coin(2), -1, -2}, {sig(1), sig(2)}};
  EXPECT_EQ(dec_all<UnionCreateTx>(enc(create)), create);
  BatchEntry e{"a", -1, "b", "c", 1, -2, "d", -3, 4, 5, -6, 7, 8, 9};
  const EntryBatchTx batch{-9, {e, e}};
  EXPECT_EQ(dec_all<EntryBatchTx>(enc(batch)), batch);
  const NftRegisterWithItemsTx items{NftDesc::file_and_ref(file_desc(), kId), "nft",
                                     NftState::terms_two(NftTerms{1, CoinOrTokenId::token(kOther), 2}),
                                     {"x", "y"}, {NftState::plain()}};
  EXPECT_EQ(dec_all<NftRegisterWithItemsTx>(enc(items)), items);
  const TxReceipt receipt{1, 2, {TxLog{TxLog::Variant(std::in_place_index<TxLog::Data>, Bytes{1})},
                                 TxLog{TxLog::Variant(std::in_place_index<TxLog::Entry>,
                                                      TxLogEntry{kId, {Bytes32{}, Bytes32{}, Bytes32{}}, {5}})}},
                          kOther, Bytes{7, 8}};
  EXPECT_EQ(dec_all<TxReceipt>(enc(receipt)), receipt);
}

TEST(PayloadRecords, OptionByteOtherThanOneIsAbsentAndTheNextFieldFollowsIt) {
  // CreateDescTx with option byte 02: the value starts right after it.
  Bytes b = cat({hx("00 02 0000000000000005"), bytes_of(kHash), hx("00000000")});
  auto d = dec_all<CreateDescTx>(b);
  EXPECT_FALSE(d.ref_id.has_value());
  EXPECT_EQ(d.value, 5);
  // The same rule for the reference of a FileAndRef NFT descriptor.
  Bytes nft = enc(NftDesc::file_and_ref(file_desc(), std::nullopt));
  nft.back() = 0x02;
  auto n = dec_all<NftDesc>(nft);
  EXPECT_FALSE(std::get<NftDesc::FileAndRef>(n.value).ref_id.has_value());
}

TEST(PayloadRecords, ShortOrOversizedInputFailsWithOutOfLimit) {
  struct Case {
    const char* name;
    quil_base::Error error;
  };
  const Case cases[] = {
      {"IdDataTx count 100 with 10 bytes", dec_err<IdDataTx>(cat({bytes_of(kId), hx("4064"), rep(1, 10)}))},
      {"TextTx length beyond input", dec_err<TextTx>(hx("0010 6162"))},
      {"ContractDeployTx length 1000 with 10 bytes", dec_err<ContractDeployTx>(cat({rep(0, 8), hx("43E8"), rep(1, 10)}))},
      {"ContractDeployWithExtraTx with 31 extra bytes", dec_err<ContractDeployWithExtraTx>(cat({rep(0, 8), hx("00"), rep(1, 31)}))},
      {"TxLog data count beyond input", dec_err<TxLog>(hx("01 05 0102"))},
      {"EventOutput data beyond input", dec_err<EventOutput>(hx("01 09 00"))},
      {"U32Pair short", dec_err<U32Pair>(hx("00000001 0000"))},
      {"CreateDescTx short hash", dec_err<CreateDescTx>(cat({hx("00 00"), rep(0, 8), rep(1, 20)}))},
      {"list count due on empty input", dec_err<CoinTransferTx>(hx("00 01"))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.code(), ErrorCode::OutOfLimit) << c.name << ": " << c.error.to_string();
  // The payload bytes after a complete record are the caller's.
  Bytes b = cat({rep(0, 8), hx("00"), rep(1, 40)});
  auto r = ContractDeployWithExtraTx::raw_decode(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.size(), 8u);
}

TEST(PayloadRecords, UnknownTagsNameTheirDeclaration) {
  struct Case {
    const char* name;
    quil_base::Error error;
    std::string text;
  };
  const Case cases[] = {
      {"TxLog 2", dec_err<TxLog>(hx("02")), not_support_text("tx", 491)},
      {"NftState 3", dec_err<NftState>(hx("03")), not_support_text("nft", 5)},
      {"NftDesc 3", dec_err<NftDesc>(hx("03")), not_support_text("nft", 12)},
      {"ExtensionTx 1", dec_err<ExtensionTx>(hx("01 00")), not_support_text("extension", 10)},
      {"MetaEvent 10", dec_err<MetaEventRecord>(hx("0A")), not_support_text("event", 83)},
      {"Extension6 event with payload tag 1", dec_err<MetaEventRecord>(hx("06 01 00 00 00")),
       not_support_text("extension", 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), ErrorCode::NotSupport) << c.name;
    EXPECT_EQ(c.error.msg(), c.text) << c.name;
  }
}

TEST(PayloadRecords, EventFieldOrderOfNameIdFlag) {
  const NameIdFlagEvent e{"ab", -2, kId, 9, 3, 4};
  const Bytes b = enc(MetaEvent{MetaEvent::Variant(std::in_place_index<MetaEvent::NameIdFlag3>, e)});
  EXPECT_EQ(to_hex(b), to_hex(cat({hx("03 0002 6162 FFFFFFFFFFFFFFFE"), bytes_of(kId),
                                    hx("09 0000000000000003 0000000000000004")})));
  const auto back = dec_all<MetaEvent>(b);
  EXPECT_EQ(std::get<MetaEvent::NameIdFlag3>(back.value), e);
}

TEST(PayloadRecords, TxLogEntryHashesAreRaw32ByteElements) {
  const TxLogEntry e{kId, {Bytes32{}, Bytes32{}, Bytes32{}}, {}};
  const Bytes b = enc(e);
  ASSERT_EQ(b.size(), 32u + 1 + 96 + 1);
  EXPECT_EQ(b[32], 3);
  // A last hash cut short fails in the element decoder.
  Bytes cut(b.begin(), b.end() - 10);
  EXPECT_EQ(dec_err<TxLogEntry>(cut).code(), ErrorCode::OutOfLimit);
}

}  // namespace

}  // namespace payload_records_test
