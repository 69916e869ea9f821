/*
 * Generates the codecs of receipts and their logs. A receipt decodes a list of TxLog unions, each
 * choosing its form by its own tag.
 */
#include "quil_base_meta/receipt.h"

#include "quil_base/codec/collection_instances.h"
#include "quil_base_meta/record_codec_impl.h"
#include "quil_base_meta/source_places.h"

namespace quil_base_meta {

QUIL_META_RECORD_IMPL(U32Pair)
QUIL_META_RECORD_IMPL(TxLogEntry)
QUIL_META_UNION_IMPL(TxLog, kTxModule, kTxLogLine)
QUIL_META_RECORD_IMPL(TxReceiptBase)
QUIL_META_RECORD_IMPL(TxReceipt)

}  // namespace quil_base_meta
