// Saved meta objects and the two block forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "meta_test_util.h"

namespace saved_block_test {

using namespace meta_test;
using namespace quil_base_meta;

namespace {

using S = SavedMetaObject::Kind;
// One id shared by the tests, so that expected bytes built with `bytes_of(kId)` line up with the
// records that hold it.
const objects::ObjectId kId = oid("id");

TEST(SavedMetaObject, DeviceIsItsTagThenTheObjectsOwnBytes) {
  const auto dev = device(secp_key());
  const auto saved = SavedMetaObject::device(dev);
  const Bytes b = saved.encode_to_vec().value();
  // The tag is one byte and no length follows it: the object's own encoding starts at byte 1.
  EXPECT_EQ(to_hex(b), to_hex(cat({hx("00"), dev.encode_to_vec().value()})));
  EXPECT_EQ(dec_all<SavedMetaObject>(b), saved);
  const auto ours = saved.hash().value();
  // The hash covers the tag as well, because `b` begins with it.
  EXPECT_EQ(ours, crypto::hash_data(std::span<const uint8_t>(b)));
  // A second object built from the same device must hash alike: the hash depends on the content,
  // not on the instance.
  EXPECT_EQ(SavedMetaObject::device(dev).hash().value(), ours);
  // python's hashlib agrees.
  Scratch s;
  // Raw bytes are written, not hex, since python opens the file in "rb" mode and hashes it as it
  // stands.
  const auto path = s.write("saved.bin", b);
  const auto py = quil_testing::command_output(std::string(QUIL_PYTHON) +
                                               " -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],\"rb\")"
                                               ".read()).hexdigest())' " + path);
  ASSERT_TRUE(py);
  // `hexdigest` gives lower-case hex and `print` adds the newline, so `to_string` has to be
  // lower-case hex with no prefix.
  EXPECT_EQ(*py, ours.to_string() + "\n");
}

TEST(SavedMetaObject, EveryKindRoundTrips) {
  objects::OrgDesc org_desc(objects::OrgDescContent{});
  objects::ContractDesc contract_desc(objects::ContractDescContent{});
  TaggedValueDesc tagged(TaggedValueDescContent{0xAB, 0x0102030405060708ull});
  // The owner is set so that the round trip covers a descriptor with an optional field present;
  // the wire-form test below uses one without it.
  tagged.owner = kId;
  const std::vector<SavedMetaObject> all = {
      SavedMetaObject::device(device(secp_key())),
      SavedMetaObject::make<S::UnionAccount>(union_account()),
      SavedMetaObject::make<S::File>(objects::File(file_desc())),
      SavedMetaObject::make<S::Data>(SavedData{kId, {1, 2, 3}}),
      SavedMetaObject::make<S::Org>(objects::Org(std::move(org_desc))),
      SavedMetaObject::make<S::DeviceList>(device_group(2)),
      SavedMetaObject::make<S::MetaObject16>(TaggedValue(std::move(tagged))),
      SavedMetaObject::make<S::Contract>(objects::Contract(std::move(contract_desc))),
  };
  for (const auto& saved : all) {
    const Bytes b = enc(saved);
    // A round trip alone would not notice a leading byte that differs from what `tag()` reports.
    EXPECT_EQ(b[0], saved.tag());
    // The cast prints the tag as a number; a byte-sized value would be streamed as a character.
    EXPECT_EQ(dec_all<SavedMetaObject>(b), saved) << int(saved.tag());
  }
}

TEST(SavedMetaObject, FixedLayoutsAndFailures) {
  const Bytes data = enc(SavedMetaObject::make<S::Data>(SavedData{kId, {1, 2, 3}}));
  // After the tag 05 come the id, a one-byte count (03) and that many bytes.
  EXPECT_EQ(to_hex(data), to_hex(cat({hx("05"), bytes_of(kId), hx("03 010203")})));
  // A lone tag is enough: it is refused before any content is read, otherwise the error would be
  // the one for short input.
  const auto unknown = dec_err<SavedMetaObject>(hx("0A"));
  EXPECT_EQ(unknown.code(), ErrorCode::NotSupport);
  EXPECT_EQ(unknown.msg(), not_support_text("tx", 315));
  // A Device object under the File tag fails in the File decoder's type check.
  const Bytes dev = device(secp_key()).encode_to_vec().value();
  const auto mismatch = dec_err<SavedMetaObject>(cat({hx("04"), dev}));
  EXPECT_EQ(mismatch.code(), ErrorCode::Unmatch);
  EXPECT_NE(mismatch.msg().find("obj_type_code not match! required=8"), std::string::npos) << mismatch.msg();
  // The count claims nine bytes and two follow, so the decoder must compare the count with what is
  // left.
  EXPECT_EQ(dec_err<SavedMetaObject>(cat({hx("05"), bytes_of(kId), hx("09 0102")})).code(), ErrorCode::OutOfLimit);
}

TEST(SavedMetaObject, TaggedValueAndDeviceGroupWireForms) {
  TaggedValueDesc d(TaggedValueDescContent{0xAB, 7});
  const Bytes tv = TaggedValue(std::move(d)).encode_to_vec().value();
  // Bytes 6 and 7 hold the content length: 0009 is one byte for AB plus eight for the big-endian
  // 7.
  EXPECT_EQ(to_hex(tv), to_hex(hx("0010 0000 00 00 0009 AB 0000000000000007")));
  // Content bytes after the nine are skipped (with a warning), not refused.
  Bytes longer = hx("0010 0000 00 00 000B AB 0000000000000007 EEEE");
  // The length 000B is eleven, the nine known bytes plus EEEE. The decoder has to advance by the
  // length it read, or the extra two would be taken for whatever follows the content.
  EXPECT_EQ(dec_all<TaggedValue>(longer).desc.desc_content.value, 7u);
  const Bytes group = DeviceGroup(DeviceGroupDesc{}).encode_to_vec().value();
  // A default descriptor has no content, so the length is 0000 and the object ends with it.
  EXPECT_EQ(to_hex(group), to_hex(hx("012E 0000 00 00 0000")));
  // The group kind has no owner: a set owner bit is refused.
  EXPECT_FALSE(codec::raw_decode<DeviceGroup>(codec::Input(hx("012E 0800") )).has_value());
}

// Every record kind that embeds a device descriptor hands back, after decoding, an RSA
// key that openssl reads as a PKCS#1 public key.
TEST(SavedMetaObject, RsaKeysInsideDecodedRecordsAreReadByOpenssl) {
  const auto dev = device(rsa_key());
  DeviceGroupBodyContent members;
  members.members.push_back(dev.desc);
  struct Case {
    const char* name;
    // Called in the loop, not while the table is built. The lambdas capture `dev` and `members` by
    // reference, so both must outlive `cases`.
    std::function<crypto::PublicKey()> key_after_decode;
  };
  const Case cases[] = {
      {"saved device",
       [&] {
         const auto back = dec_all<SavedMetaObject>(SavedMetaObject::device(dev).encode_to_vec().value());
         // The key is returned by value, because `back` ends with the lambda.
         return back.get_if<SavedMetaObject::Device>()->desc.public_key;
       }},
      {"transaction caller",
       [&] {
         auto b = meta_tx_new(1, TxCaller::device(dev.desc), 0, 10, 10, MetaTxBody::create_desc(CreateDescTx{}), {});
         const auto back = dec_all<MetaTx>(std::move(b).build().encode_to_vec().value());
         return std::get<TxCaller::kDevice>(back.desc.desc_content.caller.value()).public_key;
       }},
      {"device list body",
       [&] {
         DeviceGroupBuilder g(DeviceGroupDescContent{}, members);
         const auto back = dec_all<MetaTxBody>(enc(MetaTxBody::make<MetaTxBody::DeviceList18>(std::move(g).build())));
         // `at(0)` throws if the member was lost in decoding, so the test fails instead of reading
         // past an empty list.
         return back.get_if<MetaTxBody::DeviceList18>()->body->content.members.at(0).public_key;
       }},
  };
  for (const auto& c : cases) {
    const crypto::PublicKey key = c.key_after_decode();
    // Equality only shows that encoder and decoder agree with each other; openssl below judges the
    // DER itself.
    EXPECT_EQ(key, rsa_key()) << c.name;
    const auto der = key.rsa_der();
    ASSERT_FALSE(der.empty()) << c.name;
    Scratch s;
    const auto path = s.write("key.der", der);
    const auto parsed = quil_testing::command_output("openssl asn1parse -inform DER -in " + path);
    ASSERT_TRUE(parsed) << c.name;
    // asn1parse prints integers in hex: 010001 is 65537, the usual RSA public exponent.
    EXPECT_NE(parsed->find("INTEGER           :010001"), std::string::npos) << *parsed;
    // `-RSAPublicKey_in` makes openssl expect the bare PKCS#1 structure; `-pubin` would expect a
    // key wrapped with its algorithm identifier.
    const auto modulus =
        quil_testing::command_output("openssl rsa -RSAPublicKey_in -inform DER -noout -modulus -in " + path);
    ASSERT_TRUE(modulus) << c.name;
    // `rfind` with position 0 is a starts-with test: it gives 0 only when the output begins with
    // the text.
    EXPECT_EQ(modulus->rfind("Modulus=", 0), 0u);
  }
}

TEST(SavedMetaObject, NftListDescriptorContentIsReadByProtoc) {
  const NftListDescContent list{{file_desc(1, "a"), file_desc(2, "b")}};
  const Bytes pb = enc(list);
  Scratch s;
  // `--decode_raw` needs no .proto file, so this checks the wire format without relying on a
  // schema.
  const auto out = quil_testing::command_output("protoc --decode_raw < " + s.write("list.bin", pb));
  ASSERT_TRUE(out);
  // Two items of field 1, each holding field 1: a File descriptor in its own-context form.
  size_t items = 0;
  // protoc indents a nested message by two spaces and prints bytes it cannot read as a message in
  // quotes. The `++p` steps past the match just found, otherwise `find` would return it for ever.
  for (size_t p = 0; (p = out->find("1 {\n  1: \"", p)) != std::string::npos; ++p) ++items;
  EXPECT_EQ(items, 2u) << *out;
  EXPECT_EQ(dec_all<NftListDescContent>(pb), list);
  const Bytes first = file_desc(1, "a").encode_to_vec().value();
  // The descriptor opens with its big-endian type code, 0008, the same 8 that the File decoder
  // requires in the mismatch test above.
  EXPECT_EQ(first[0], 0x00);
  EXPECT_EQ(first[1], 0x08);
  // The descriptor must sit in the protobuf bytes unchanged, not re-encoded in another form.
  EXPECT_NE(std::search(pb.begin(), pb.end(), first.begin(), first.end()), pb.end());
  // The own-context form of an empty list descriptor.
  EXPECT_EQ(to_hex(NftListDesc{}.encode_to_vec().value()), "01f4000000000000");
}

// ---- blocks ----

BlockDescContent block_desc_content() {
  // The negative first field shows that its sign is kept, and each id and hash has its own label
  // so that swapped fields show up.
  return BlockDescContent{-3, oid("a"), hash_of("b"), oid("c"), hash_of("d"), hash_of("e")};
}

Block block(int txs) {
  BlockBodyContent body;
  for (int i = 0; i < txs; ++i) body.transactions.push_back(meta_tx(i));
  // Three receipts whatever `txs` is, so a decoder that took one count for both lists would be
  // caught.
  body.receipts = {{1, 2}, {3, 4}, {5, 6}};
  BlockDesc d(block_desc_content());
  return Block(std::move(d), BlockBody(std::nullopt, 9, std::move(body)));
}

TEST(Blocks, FixedSizesAndShortInput) {
  // An eight-byte integer and five 32-byte values: 8 + 5 * 32 = 168. The header below has one
  // more: 8 + 6 * 32 = 200.
  EXPECT_EQ(enc(block_desc_content()).size(), 168u);
  const BlockHeader header{1, oid("a"), hash_of("b"), oid("c"), hash_of("d"), hash_of("e"), hash_of("f")};
  EXPECT_EQ(enc(header).size(), 200u);
  Bytes cut = enc(block_desc_content());
  // One byte short means that the fields before the last still decode and the last hash fails,
  // which is why the message names HashValue.
  cut.pop_back();
  const auto e = dec_err<BlockDescContent>(cut);
  EXPECT_EQ(e.code(), ErrorCode::OutOfLimit);
  EXPECT_NE(e.msg().find("HashValue"), std::string::npos) << e.msg();
  // Tag 01 and three zero counts: no transactions, no receipts and no events make a valid body.
  const auto back = dec_all<VersionedBlockBodyContent>(hx("01 00 00 00"));
  EXPECT_EQ(back.tag(), VersionedBlockBodyContent::WithBaseReceipts);
}

TEST(Blocks, UnknownVersionsNameTheirDeclaration) {
  // Each value is the first past the known forms: descriptors use 0 and 1, bodies 0 to 2.
  EXPECT_EQ(dec_err<VersionedBlockDescContent>(hx("02")).msg(), not_support_text("block", 377));
  EXPECT_EQ(dec_err<VersionedBlockBodyContent>(hx("03")).msg(), not_support_text("block", 408));
}

TEST(Blocks, VersionedBlockOfEachFormDecodesWhole) {
  // More receipts than transactions: each list has its own count.
  const Block inner = block(1);
  const MetaEventRecord event{MetaEvent{MetaEvent::Variant(std::in_place_index<MetaEvent::Id7>, IdTx{kId})},
                              EventOutput{1, {}}};
  // Descriptor and body carry separate version tags, so descriptor form 0 is paired with body form
  // 0 and also with body form 2.
  const std::vector<std::pair<VersionedBlockDescContent, VersionedBlockBodyContent>> forms = {
      {VersionedBlockDescContent{VersionedBlockDescContent::Variant(std::in_place_index<0>, inner.desc)},
       VersionedBlockBodyContent{VersionedBlockBodyContent::Variant(
           std::in_place_index<0>, WrappedBlock{inner, {TxReceipt{1, 1, {}, std::nullopt, std::nullopt}}})}},
      {VersionedBlockDescContent{VersionedBlockDescContent::Variant(
           std::in_place_index<1>, BlockHeader{1, kId, hash_of("1"), kId, hash_of("2"), hash_of("3"), hash_of("4")})},
       VersionedBlockBodyContent{VersionedBlockBodyContent::Variant(
           std::in_place_index<1>, BlockWithBaseReceipts{{meta_tx(1), meta_tx(2)}, {TxReceiptBase{1, 2, {}}}, {event}})}},
      {VersionedBlockDescContent{VersionedBlockDescContent::Variant(std::in_place_index<0>, inner.desc)},
       VersionedBlockBodyContent{VersionedBlockBodyContent::Variant(
           std::in_place_index<2>, BlockWithReceipts{{}, {TxReceipt{1, 2, {}, kId, Bytes{}}}, {event, event}})}},
  };
  for (const auto& [desc, body] : forms) {
    const VersionedBlock vb(VersionedBlockDesc(desc), VersionedBlockBody(std::nullopt, 1, body));
    const Bytes b = vb.encode_to_vec().value();
    EXPECT_EQ(dec_all<VersionedBlock>(b), vb);
    // In a view reply the block follows tag 05 directly, with no length, so the block decoder
    // alone decides where it ends.
    const auto reply = dec_all<ViewResponse>(cat({hx("05"), b}));
    EXPECT_EQ(*reply.get_if<ViewMethod::Block>(), vb);
  }
}

TEST(Blocks, WrappedBlockOfAnotherTypeAndBadTransactionFail) {
  // The inner object's obj_type is checked.
  Bytes wrapped = enc(WrappedBlock{block(0), {}});
  // These pin the type code 0x012C (300) at the front, so the byte changed below is known to
  // belong to it.
  ASSERT_EQ(wrapped[0], 0x01);
  ASSERT_EQ(wrapped[1], 0x2C);
  wrapped[1] = 0x2F;  // 303
  EXPECT_EQ(dec_err<WrappedBlock>(wrapped).code(), ErrorCode::Unmatch);
  // A transaction cut inside the block's body content fails the whole block.
  Bytes whole = block(2).encode_to_vec().value();
  Bytes cut(whole.begin(), whole.end() - 30);
  EXPECT_FALSE(codec::raw_decode<Block>(codec::Input(cut)).has_value());
  // The block's desc content is read with exactly its size: 100 bytes is too few.
  Bytes desc = BlockDesc(block_desc_content()).encode_to_vec().value();
  // Bytes 6 and 7 are the big-endian content length. With 100, the integer and two values take 72
  // bytes and the third has 28 of its 32 left: decoding must stop there although the buffer itself
  // goes on.
  ASSERT_EQ(desc[6], 0x00);
  ASSERT_EQ(desc[7], 168);
  desc[7] = 100;
  EXPECT_EQ(dec_err<BlockDesc>(desc).code(), ErrorCode::OutOfLimit);
}

}  // namespace

}  // namespace saved_block_test
