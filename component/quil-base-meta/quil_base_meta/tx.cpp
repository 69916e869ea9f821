/*
 * Generates the codecs of the transaction body union and the saved-object types, and writes the
 * one for TxBody by hand, because its list carries its byte size in front. Encoding measures the
 * list first to fill in that size; decoding confines the list to the announced bytes and requires
 * it to use them all. A new transaction wraps one body in such a list and passes the content to a
 * builder, while the debug text condenses the same content into one line.
 */
#include "quil_base_meta/tx.h"

#include <fmt/format.h>

#include "quil_base/base/time.h"
#include "quil_base/codec/collection_instances.h"
#include "quil_base_meta/record_codec_impl.h"
#include "quil_base_meta/source_places.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base_meta::MetaTxType, ::quil_base_meta::TxDescContent,
                              ::quil_base_meta::TxBodyContent);

namespace quil_base_meta {

QUIL_META_UNION_IMPL(MetaTxBody, kTxModule, kMetaTxBodyLine)
QUIL_META_RECORD_IMPL(SavedData)
QUIL_META_UNION_IMPL(SavedMetaObject, kTxModule, kSavedMetaObjectLine)

// ---- TxBody ----

Result<size_t> TxBody::raw_measure(const codec::Purpose& p) const {
  QUIL_TRY(size_t s, codec::raw_measure(body, p));
  QUIL_TRY(size_t prefix, codec::VarSize::measure(s));
  return prefix + s;
}

Result<codec::Region> TxBody::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  // The size goes out before the list, so it is measured first. Both calls need the same p, or the
  // prefix could announce a length the list does not have.
  QUIL_TRY(size_t s, codec::raw_measure(body, p));
  QUIL_TRY(buf, codec::VarSize::encode(s, buf));
  return codec::raw_encode(body, buf, p);
}

Result<codec::Decoded<TxBody>> TxBody::raw_decode(codec::Input buf) {
  QUIL_TRY(auto s, codec::VarSize::decode(buf));
  buf = s.second;
  // Tested before the narrowing cast and before first(), which must not be asked for more bytes
  // than buf holds.
  if (s.first > buf.size()) {
    return std::unexpected(Error(ErrorCode::OutOfLimit,
                                 fmt::format("not enough buffer for TxBody: size={}, buf={}", s.first, buf.size())));
  }
  const codec::Input window = buf.first(size_t(s.first));
  QUIL_TRY(auto list, codec::raw_decode<std::vector<MetaTxBody>>(window));
  // With a prefix of 10 and a list that ends after 8 bytes, 2 remain and the error reports
  // size=10, list=8.
  if (!list.second.empty()) {
    return std::unexpected(Error(ErrorCode::InvalidData,
                                 fmt::format("TxBody size does not match its list: size={}, list={}", s.first,
                                             window.size() - list.second.size())));
  }
  return codec::Decoded<TxBody>{TxBody{std::move(list.first)}, buf.subspan(window.size())};
}

// ---- MetaTx ----

std::string meta_tx_desc_content_debug(const TxDescContent& c) {
  std::string kinds;
  // Bodies appear as tag numbers, without their payloads.
  for (size_t i = 0; i < c.body.body.size(); ++i) {
    if (i) kinds += ", ";
    kinds += std::to_string(c.body.body[i].tag());
  }
  std::string caller;
  const auto& v = c.caller.value();
  switch (v.index()) {
    case TxCaller::kPeople: caller = "People(..)"; break;
    case TxCaller::kDevice: caller = "Device(..)"; break;
    case TxCaller::kGroup: caller = "Group(..)"; break;
    case TxCaller::kUnion: caller = "Union(..)"; break;
    case TxCaller::kMiner: caller = "Miner(" + std::get<TxCaller::kMiner>(v).id.to_string() + ")"; break;
    // The default branch assumes kId; std::get throws on any other alternative, so a new caller
    // kind needs its own case above.
    default: caller = "Id(" + std::get<TxCaller::kId>(v).id.to_string() + ")"; break;
  }
  return fmt::format(
      "TxDescContent {{ nonce: {}, caller: {}, gas_coin_id: {}, gas_price: {}, max_fee: {}, condition: None, "
      "body: [{}] }}",
      c.nonce, caller, c.gas_coin_id, c.gas_price, c.max_fee, kinds);
}

MetaTxBuilder meta_tx_new(int64_t nonce, TxCaller caller, uint8_t gas_coin_id, uint16_t gas_price, uint32_t max_fee,
                          MetaTxBody body, std::vector<uint8_t> data) {
  TxBody list;
  list.body.reserve(1);
  list.body.push_back(std::move(body));
  TxDescContent content{nonce, std::move(caller), gas_coin_id, gas_price, max_fee, std::nullopt, std::move(list)};
  // The builder reads the node time for the create time, then again for the update time.
  return MetaTxBuilder(std::move(content), TxBodyContent{std::move(data)});
}

// ---- SavedMetaObject ----

Result<std::vector<uint8_t>> SavedMetaObject::encode_to_vec() const { return codec::encode_to_vec(*this); }

Result<quil_base::crypto::HashValue> SavedMetaObject::hash() const { return codec::saved_object_hash(*this); }

}  // namespace quil_base_meta
