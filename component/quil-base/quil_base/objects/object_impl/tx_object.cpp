/*
 * Instantiates the named-object codec for the Tx kind and renders a Tx descriptor content as debug
 * text. The caller is rendered first, by the alternative it holds, and then placed among the
 * numeric fields and the body bytes.
 */
#include "quil_base/objects/object_impl/tx.h"

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::TxType, ::quil_base::objects::object_impl::TxDescContent,
                              ::quil_base::objects::TxBodyContent);

namespace quil_base::objects::object_impl {

std::string tx_desc_content_debug(const TxDescContent& c) {
  std::string caller;
  const auto& v = c.caller.value();
  // The first four alternatives print their whole descriptor; Miner and Id print just the id they
  // wrap.
  switch (v.index()) {
    case TxCaller::kPeople: caller = "People(" + std::get<TxCaller::kPeople>(v).debug_string() + ")"; break;
    case TxCaller::kDevice: caller = "Device(" + std::get<TxCaller::kDevice>(v).debug_string() + ")"; break;
    case TxCaller::kGroup: caller = "Group(" + std::get<TxCaller::kGroup>(v).debug_string() + ")"; break;
    case TxCaller::kUnion: caller = "Union(" + std::get<TxCaller::kUnion>(v).debug_string() + ")"; break;
    case TxCaller::kMiner: caller = "Miner(" + std::get<TxCaller::kMiner>(v).id.debug_string() + ")"; break;
    default: caller = "Id(" + std::get<TxCaller::kId>(v).id.debug_string() + ")"; break;
  }
  // Doubled braces print as single ones. The condition is fixed text, not read from the content.
  return fmt::format(
      "TxDescContent {{ nonce: {}, caller: {}, gas_coin_id: {}, gas_price: {}, max_fee: {}, condition: None, "
      "body: {} }}",
      c.nonce, caller, c.gas_coin_id, c.gas_price, c.max_fee, base::debug_bytes(c.body.body.data(), c.body.body.size()));
}

}  // namespace quil_base::objects::object_impl
