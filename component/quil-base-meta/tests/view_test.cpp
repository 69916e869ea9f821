// View requests (encoded by this side) and view replies (decoded from the chain).
#include <gtest/gtest.h>

#include "meta_test_util.h"

namespace view_test {

using namespace meta_test;
using namespace quil_base_meta;

namespace {

using M = ViewMethod::Kind;
// Shared by requests and replies, so that `bytes_of(kId)` gives the expected bytes in both
// directions.
const objects::ObjectId kId = oid("id");

TEST(ViewRequest, GoldenBytes) {
  const auto h1 = hash_of("h1");
  // The same 32 bytes as `h1` in the type a log query takes, so the expected text can use
  // `bytes_of(h1)`.
  const codec::H256 h{h1.as_array()};
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  // A request is the block selector, then the method, each led by a one-byte tag: Tip is 00 with
  // no content and Desc is 02, so with the id it takes 1 + 1 + 32 = 34 bytes. Signed numbers are
  // two's complement, so -1 is eight FF bytes. A name has a two-byte length (0003), while lists
  // and byte strings here have a one-byte count. An absent hash is a single 00; a present one is
  // 01 and its bytes.
  const Case cases[] = {
      {"Tip Desc (34 bytes)", enc(ViewRequest{ViewBlock::tip(), ViewMethod::desc(kId)}),
       cat({hx("00 02"), bytes_of(kId)})},
      {"Tip Name abc", enc(ViewRequest{ViewBlock::tip(), ViewMethod::name("abc")}), hx("00 01 0003 616263")},
      {"Height -1", enc(ViewBlock::height(-1)), hx("01 FFFFFFFFFFFFFFFF")},
      {"Id block", enc(ViewBlock::id(kId)), cat({hx("02"), bytes_of(kId)})},
      {"ChainStatus", enc(ViewMethod::make<M::ChainStatus>({})), hx("04")},
      {"Block", enc(ViewMethod::make<M::Block>({})), hx("05")},
      {"Logs with hashes [absent, h]",
       enc(ViewMethod::make<M::Logs>(LogQuery{kId, {std::nullopt, h}, -1, 2})),
       cat({hx("09"), bytes_of(kId), hx("02 00 01"), bytes_of(h1), hx("FFFFFFFFFFFFFFFF 0000000000000002")})},
      {"Balance with two coins",
       enc(ViewMethod::make<M::Balance>(BalanceQuery{kId, {CoinOrTokenId::coin(0), CoinOrTokenId::token(kId)}})),
       cat({hx("00"), bytes_of(kId), hx("02 0000 01"), bytes_of(kId)})},
      {"Call", enc(ViewMethod::make<M::Call>(CallRequest{kId, {7, 8}})), cat({hx("07"), bytes_of(kId), hx("02 0708")})},
      {"IdAmountList12", enc(ViewMethod::make<M::IdAmountList12>(IdListQuery{kId, 5, 9})),
       cat({hx("0C"), bytes_of(kId), hx("00000005 09")})},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.got), to_hex(c.want)) << c.name;
  const auto text = view_request_hex(ViewRequest{ViewBlock::tip(), ViewMethod::desc(kId)}).value();
  // Two digits for each of the 34 bytes, with no prefix.
  EXPECT_EQ(text.size(), 68u);
  EXPECT_EQ(text, "0002" + to_hex(bytes_of(kId)));
  // Upper-case digits are refused one by one, independently of what `to_hex` writes.
  for (char c : text) EXPECT_FALSE(c >= 'A' && c <= 'F');
}

TEST(ViewResponse, DecodesTheRepliesOfEachKind) {
  {
    const auto r = dec_all<ViewResponse>(hx("01 00"));
    ASSERT_EQ(r.kind(), M::Name);
    EXPECT_FALSE(r.get_if<M::Name>()->has_value());
    // A presence byte of 02 reads as absent too, rather than being an error.
    EXPECT_FALSE(dec_all<ViewResponse>(hx("01 02")).get_if<M::Name>()->has_value());
  }
  {
    const auto r = dec_all<ViewResponse>(hx("03 00"));
    EXPECT_TRUE(r.get_if<M::Raw>()->empty());
    // The count asks for five bytes and two follow.
    EXPECT_EQ(dec_err<ViewResponse>(hx("03 05 0102")).code(), ErrorCode::OutOfLimit);
  }
  {
    const auto r = dec_all<ViewResponse>(hx("0C 00000005 00"));
    ASSERT_EQ(r.kind(), M::IdAmountList12);
    // The total is separate from the page: five in all, yet this page has no items.
    EXPECT_EQ(r.get_if<M::IdAmountList12>()->total, 5u);
    EXPECT_TRUE(r.get_if<M::IdAmountList12>()->items.empty());
  }
  {
    // IdCoinAmount is id, coin, amount; the page items are id, amount, coin.
    const auto r = dec_all<ViewResponse>(cat({hx("0D 01"), bytes_of(kId), hx("0007 0000000000000009")}));
    const auto& v = *r.get_if<M::IdCoinAmount>();
    // Stops the test here if the optional is empty, since the next lines dereference it.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->amount, 9u);
    EXPECT_EQ(*v->coin.coin_id(), 7);
    // Both orders take the same ten bytes, two for the coin and eight for the amount, so only the
    // values 7 and 9 reveal a mix-up.
    const auto page = dec_all<ViewResponse>(cat({hx("0B 00000001 01"), bytes_of(kId), hx("0000000000000009 0007")}));
    EXPECT_EQ(page.get_if<M::IdAmountList11>()->items.at(0).amount, 9u);
  }
  {
    // After the method tag come the list form (01, detailed), a count of one, coin 3 as 0003, four
    // detail values and the balance.
    const auto r = dec_all<ViewResponse>(hx("00 01 01 0003 0000000000000001 0000000000000002 0000000000000003 "
                                            "0000000000000004 FFFFFFFFFFFFFFFF"));
    const auto& list = std::get<BalanceList::Detailed>(r.get_if<M::Balance>()->value);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].detail.value4, 4);
    EXPECT_EQ(list[0].balance, -1);
  }
  {
    const auto r = dec_all<ViewResponse>(hx("04 00000003 0000000000000001 0000000000000002 0000000000000003 "
                                            "0000000000000004"));
    EXPECT_EQ(r.get_if<M::ChainStatus>()->number, 3u);
  }
  {
    SavedMetaObject saved = SavedMetaObject::make<SavedMetaObject::Data>(SavedData{kId, {1, 2, 3}});
    // Two tags in a row: 02 for the reply, then the saved object's own 05.
    const auto r = dec_all<ViewResponse>(cat({hx("02"), enc(saved)}));
    EXPECT_EQ(*r.get_if<M::Desc>(), saved);
  }
  {
    // One optional of the receipt is absent and the next present, so a misread presence byte would
    // shift what follows.
    const TxView view{1, -2, meta_tx(), TxReceipt{3, 4, {}, std::nullopt, Bytes{5}}};
    const auto r = dec_all<ViewResponse>(cat({hx("06"), enc(view)}));
    EXPECT_EQ(*r.get_if<M::Tx>(), view);
  }
  {
    const NftInfo info{NftDesc::file(file_desc()), "n", kId, NftState::plain()};
    const auto r = dec_all<ViewResponse>(cat({hx("0A"), enc(info)}));
    EXPECT_EQ(*r.get_if<M::Nft>(), info);
  }
  {
    // The id follows the tag directly, with no presence byte, unlike the name reply.
    const auto r = dec_all<ViewResponse>(cat({hx("08"), bytes_of(kId)}));
    EXPECT_EQ(*r.get_if<M::IdLookup>(), kId);
    const auto logs = dec_all<ViewResponse>(hx("09 01 00 02 AABB"));
    EXPECT_EQ(logs.get_if<M::Logs>()->at(0).data, (Bytes{0xAA, 0xBB}));
    const auto call = dec_all<ViewResponse>(hx("07 00000001 01 FF"));
    EXPECT_EQ(call.get_if<M::Call>()->code, 1u);
    // The code is complete; it is the count of nine against one remaining byte that fails.
    EXPECT_EQ(dec_err<ViewResponse>(hx("07 00000001 09 FF")).code(), ErrorCode::OutOfLimit);
  }
  // Bytes after a complete reply are the caller's.
  auto rest = ViewResponse::raw_decode(hx("01 00 FFFF"));
  ASSERT_TRUE(rest);
  // `01 00` is already a whole reply, so both FF bytes must be left over.
  EXPECT_EQ(rest->second.size(), 2u);
}

TEST(ViewResponse, UnknownTagsAndShortInput) {
  const auto e = dec_err<ViewResponse>(hx("0E"));
  EXPECT_EQ(e.code(), ErrorCode::NotSupport);
  EXPECT_EQ(e.msg(), not_support_text("view", 132));
  // The outer tag is known here; the list form inside it is not, so the error text is that of the
  // inner type.
  const auto b = dec_err<ViewResponse>(hx("00 02"));
  EXPECT_EQ(b.code(), ErrorCode::NotSupport);
  EXPECT_EQ(b.msg(), not_support_text("view", 29));
  const auto empty_list = dec_err<ViewResponse>(hx("09"));
  EXPECT_EQ(empty_list.code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(empty_list.msg(), "not enough buffer for vec");
  EXPECT_EQ(dec_err<ViewResponse>(hx("09 C0FFFFFF")).msg(), "not enough buffer for vec");
  // This count is refused for its own size, before it is compared with the input, hence the
  // different message.
  EXPECT_EQ(dec_err<ViewResponse>(hx("09 8000000100000000")).msg(), "vec len overflow");
  // A huge count in a short input fails fast instead of reserving for it.
  EXPECT_EQ(dec_err<ViewResponse>(hx("0C 00000000 C0FFFFFF 00")).code(), ErrorCode::OutOfLimit);
}

}  // namespace

}  // namespace view_test
