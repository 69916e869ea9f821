#include "quil_base/objects/tx_content.h"

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/codec/protobuf/protobuf_helper.h"

namespace quil_base::objects {
namespace objects_tx_content {
namespace {
using TxBridge = codec::protobuf::ProtobufConvertCodec<TxBodyContent, proto::TxBodyContentMessage>;
constexpr uint64_t kCoinTag = 0;
constexpr uint64_t kTokenTag = 1;
}  // namespace
}  // namespace objects_tx_content

Error tx_condition_not_supported() {
  return Error(ErrorCode::NotSupport, "TxDescContent condition is present, but a tx condition has no defined form");
}

// ---- TxBodyContent ----

Result<size_t> TxBodyContent::raw_measure(const codec::Purpose& p) const { return objects_tx_content::TxBridge::raw_measure(*this, p); }

Result<codec::Region> TxBodyContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return objects_tx_content::TxBridge::raw_encode(*this, buf, p);
}

Result<codec::Decoded<TxBodyContent>> TxBodyContent::raw_decode(codec::Input buf) { return objects_tx_content::TxBridge::raw_decode(buf); }

Result<proto::TxBodyContentMessage> TxBodyContent::try_to_proto() const {
  proto::TxBodyContentMessage m;
  m.data = data;
  return m;
}

Result<TxBodyContent> TxBodyContent::try_from_proto(proto::TxBodyContentMessage&& m) {
  return TxBodyContent{std::move(m.data)};
}

std::string TxBodyContent::debug_string() const {
  return fmt::format("TxBodyContent {{ data: {} }}", base::debug_bytes(data.data(), data.size()));
}

// ---- CoinOrTokenId ----

Result<codec::Region> CoinOrTokenId::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  if (const auto* coin = coin_id()) {
    QUIL_TRY(buf, codec::VarSize::encode(objects_tx_content::kCoinTag, buf));
    return codec::raw_encode(*coin, buf, p);
  }
  QUIL_TRY(buf, codec::VarSize::encode(objects_tx_content::kTokenTag, buf));
  return token_id()->raw_encode(buf, p);
}

Result<codec::Decoded<CoinOrTokenId>> CoinOrTokenId::raw_decode(codec::Input buf) {
  QUIL_TRY(auto tag, codec::VarSize::decode(buf));
  if (tag.first == objects_tx_content::kCoinTag) {
    QUIL_TRY(auto coin, codec::raw_decode<uint8_t>(tag.second));
    return codec::Decoded<CoinOrTokenId>{CoinOrTokenId::coin(coin.first), coin.second};
  }
  if (tag.first == objects_tx_content::kTokenTag) {
    QUIL_TRY(auto id, ObjectId::raw_decode(tag.second));
    return codec::Decoded<CoinOrTokenId>{CoinOrTokenId::token(id.first), id.second};
  }
  return std::unexpected(not_support_here());
}

std::string CoinOrTokenId::debug_string() const {
  if (const auto* coin = coin_id()) return fmt::format("Coin({})", *coin);
  return "Token(" + token_id()->debug_string() + ")";
}

}  // namespace quil_base::objects
