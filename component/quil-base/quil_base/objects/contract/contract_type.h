#pragma once
// `ContractType`: which kind of contract a contract object carries. It sits in its
// own namespace because `objects::ContractType` names the Contract kind's marker type.
#include <cstdint>
#include <string_view>

#include "quil_base/codec/raw.h"

namespace quil_base::objects::contract {

enum class ContractType : uint8_t { DSG = 0, Solidity = 1 };

// "DSG" or "Solidity".
std::string_view contract_type_name(ContractType t);

}  // namespace quil_base::objects::contract

// Written as a VarSize of its number; another number fails with NotSupport.
template <>
struct quil_base::codec::RawCodec<quil_base::objects::contract::ContractType> {
  using ContractType = quil_base::objects::contract::ContractType;
  static Result<size_t> measure(const ContractType&, const Purpose&) { return size_t(1); }
  static Result<Region> encode(const ContractType& v, Region buf, const Purpose&) {
    return VarSize::encode(uint64_t(v), buf);
  }
  static Result<Decoded<ContractType>> decode(Input buf);
};
