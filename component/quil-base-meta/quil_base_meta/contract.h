#pragma once
// Payloads of the contract kinds of meta transaction body (25 to 27) and the two-id
// payload of kinds 28 and 36. Every record uses the derived record codec.
#include <cstdint>

#include "quil_base/codec/collection_instances.h"
#include "quil_base/objects/object_id.h"
#include "quil_base_meta/record_codec.h"

namespace quil_base_meta {

using quil_base::objects::ObjectId;
// 32 raw bytes with no length prefix.
using Bytes32 = quil_base::codec::Bytes32;

struct ContractDeployTx {
  uint64_t value = 0;
  Bytes data;
  QUIL_META_RECORD(ContractDeployTx, value, data);
};

struct ContractDeployWithExtraTx {
  uint64_t value = 0;
  Bytes data;
  Bytes32 extra{};
  QUIL_META_RECORD(ContractDeployWithExtraTx, value, data, extra);
};

struct ContractInvokeTx {
  ObjectId contract_id;
  uint64_t value = 0;
  Bytes data;
  QUIL_META_RECORD(ContractInvokeTx, contract_id, value, data);
};

// Two object ids, `id` first.
struct IdPairTx {
  ObjectId id;
  ObjectId other_id;
  QUIL_META_RECORD(IdPairTx, id, other_id);
};

}  // namespace quil_base_meta
