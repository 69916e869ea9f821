/*
 * Generates the codecs of the contract and id-pair payloads, whose field order is their wire
 * order.
 */
#include "quil_base_meta/contract.h"

#include "quil_base_meta/record_codec_impl.h"

namespace quil_base_meta {

QUIL_META_RECORD_IMPL(ContractDeployTx)
QUIL_META_RECORD_IMPL(ContractDeployWithExtraTx)
QUIL_META_RECORD_IMPL(ContractInvokeTx)
QUIL_META_RECORD_IMPL(IdPairTx)

}  // namespace quil_base_meta
