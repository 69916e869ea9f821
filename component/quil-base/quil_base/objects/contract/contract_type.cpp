/*
 * Names contract types and decodes them from a VarSize tag.
 */
#include "quil_base/objects/contract/contract_type.h"

#include "quil_base/objects/content_codec.h"

namespace quil_base::objects::contract {

std::string_view contract_type_name(ContractType t) { return t == ContractType::Solidity ? "Solidity" : "DSG"; }

}  // namespace quil_base::objects::contract

namespace quil_base::codec {

Result<Decoded<objects::contract::ContractType>> RawCodec<objects::contract::ContractType>::decode(Input buf) {
  QUIL_TRY(auto v, VarSize::decode(buf));
  // Tested on the full decoded value before the cast, so 256 is refused rather than cut down to a
  // valid tag.
  if (v.first > 1) return std::unexpected(objects::not_support_here());
  return Decoded<ContractType>{ContractType(v.first), v.second};
}

}  // namespace quil_base::codec
