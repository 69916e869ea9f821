/*
 * Generates the measure, encode and decode members of the payload records, each of which handles
 * its fields in declared order and stops at the first that fails.
 */
#include "quil_base_meta/tx_body.h"

#include "quil_base/codec/collection_instances.h"
#include "quil_base_meta/record_codec_impl.h"

namespace quil_base_meta {

// Nested records need their own line too: CoinTransferTx encodes its `to` list through the members
// generated for TransferEntry.
QUIL_META_RECORD_IMPL(TransferEntry)
QUIL_META_RECORD_IMPL(CoinTransferTx)
QUIL_META_RECORD_IMPL(UnionCreateBody)
QUIL_META_RECORD_IMPL(UnionCreateTx)
QUIL_META_RECORD_IMPL(UnionUpdateBody)
QUIL_META_RECORD_IMPL(UnionUpdateTx)
QUIL_META_RECORD_IMPL(CoinIdAmountTx)
QUIL_META_RECORD_IMPL(CreateDescTx)
QUIL_META_RECORD_IMPL(DescPrice)
QUIL_META_RECORD_IMPL(UpdateDescTx)
QUIL_META_RECORD_IMPL(TextIdValuesTx)
QUIL_META_RECORD_IMPL(NameInfoTx)
QUIL_META_RECORD_IMPL(OptionalTextIdTx)
QUIL_META_RECORD_IMPL(IdTextDataTx)
QUIL_META_RECORD_IMPL(TextPairTx)
QUIL_META_RECORD_IMPL(TextValueTx)
QUIL_META_RECORD_IMPL(TextTx)
QUIL_META_RECORD_IMPL(BatchRecord)
QUIL_META_RECORD_IMPL(RecordBatchTx)
QUIL_META_RECORD_IMPL(IdDataTx)
QUIL_META_RECORD_IMPL(CoinValueTx)
QUIL_META_RECORD_IMPL(BatchEntry)
QUIL_META_RECORD_IMPL(EntryBatchTx)

}  // namespace quil_base_meta
