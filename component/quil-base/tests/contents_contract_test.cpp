// Contract and proof-of-service contents.
#include "quil_base/objects/contract_content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contents_test_util.h"

namespace contents_contract_test {

using namespace quil_base;
using namespace quil_base::objects;
using namespace contents_test;
// objects::ContractType names the Contract kind; the enum lives in objects::contract.
using ContractKind = contract::ContractType;
using ::testing::MatchesRegex;

namespace {

TEST(ContractDescContent, Forms) {
  const ContractDescContent solidity{ContractKind::Solidity, ContractData{hx("AA BB CC")}};
  // One byte of type, one of length and three of data.
  EXPECT_EQ(solidity.raw_measure().value(), 5u);
  EXPECT_EQ(codec_test::encode_exact(solidity), hx("01 03 AA BB CC"));
  // A default value still writes its type and a zero length.
  EXPECT_EQ(codec_test::encode_exact(ContractDescContent{}), hx("00 00"));
  auto d = ContractDescContent::raw_decode(hx("01 03 AA BB CC 01"));
  ASSERT_TRUE(d);
  // The input has one byte more than the content, which must be returned and not taken as data.
  EXPECT_EQ(d->first, solidity);
  EXPECT_EQ(d->second.size(), 1u);
  // The two-byte VarSize form of 1 is still Solidity.
  EXPECT_EQ(ContractDescContent::raw_decode(hx("40 01 00"))->first.contract_type, ContractKind::Solidity);
}

TEST(ContractDescContent, Failures) {
  // Only 0 and 1 are known contract types, so 2 is refused although its empty data is well formed.
  auto two = ContractDescContent::raw_decode(hx("02 00"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code(), ErrorCode::NotSupport);
  // The message carries a source position, so the line number is matched as any digits.
  EXPECT_THAT(two.error().msg(), MatchesRegex("file:.*contract_type line:[0-9]+ NotSupport"));

  // A length of 10 with 4 bytes behind it.
  auto cut = ContractDescContent::raw_decode(hx("00 0A 01 02 03 04"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code(), ErrorCode::OutOfLimit);

  // The full form takes 1 + 1 + 5 = 7 bytes. The rooms stop it before the type, before the length,
  // and one byte short of the data.
  const ContractDescContent c{ContractKind::DSG, ContractData{Bytes(5, 1)}};
  for (size_t room : {size_t(0), size_t(1), size_t(6)}) {
    Bytes buf(room);
    auto r = c.raw_encode(buf);
    ASSERT_FALSE(r) << room;
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit) << room;
  }
}

TEST(ProofOfService, DescAndBodyForms) {
  auto merkle = ProofOfServiceDescContent::raw_decode(hx("02 01 09"));
  ASSERT_TRUE(merkle);
  EXPECT_EQ(merkle->first, (ProofOfServiceDescContent{ProofType::DSGMerkleProof, ProofData{hx("09")}}));
  EXPECT_EQ(codec_test::encode_exact(merkle->first), hx("02 01 09"));
  // 40 05 is the two-byte form of 5; an unknown type is refused in either width.
  for (const Bytes& bad : {hx("03 00"), hx("40 05 00")}) {
    EXPECT_EQ(ProofOfServiceDescContent::raw_decode(bad).error().code(), ErrorCode::NotSupport) << to_hex(bad);
  }
  EXPECT_EQ(ProofOfServiceDescContent::raw_decode(hx("00 0A 01 02 03 04")).error().code(), ErrorCode::OutOfLimit);

  // 63 data bytes take a one-byte length, 64 a two-byte one.
  const ProofOfServiceBodyContent b63{ProofData{Bytes(63, 7)}};
  // The body has no type byte: 1 + 63 = 64 bytes for the first and 2 + 64 = 66 for this one.
  const ProofOfServiceBodyContent b64{ProofData{Bytes(64, 7)}};
  EXPECT_EQ(codec_test::encode_exact(b63).size(), 64u);
  const Bytes e64 = codec_test::encode_exact(b64);
  ASSERT_EQ(e64.size(), 66u);
  // 64 is 0x0040, and the two-byte marker 0x4000 makes it 40 40.
  EXPECT_EQ(Bytes(e64.begin(), e64.begin() + 2), hx("40 40"));
  EXPECT_EQ(ProofOfServiceBodyContent::raw_decode(e64)->first, b64);
}

TEST(ContractBodyContent, EmptyDataIsNoBytes) {
  // Not even a zero length is written, so an empty input must decode to the default value.
  EXPECT_TRUE(codec_test::encode_exact(ContractBodyContent{}).empty());
  EXPECT_EQ(ContractBodyContent::raw_decode(Bytes{})->first, ContractBodyContent{});
}

}  // namespace

}  // namespace contents_contract_test
