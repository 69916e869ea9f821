/*
 * Generates the codecs of the view requests and responses, where a union writes its alternative's
 * index before the payload and a record writes just its fields, and renders a request as hex.
 */
#include "quil_base_meta/view.h"

#include "quil_base/codec/collection_instances.h"
#include "quil_base_meta/record_codec_impl.h"
#include "quil_base_meta/source_places.h"

namespace quil_base_meta {

QUIL_META_UNION_IMPL(ViewBlock, kViewModule, kViewRequestLine)
QUIL_META_RECORD_IMPL(BalanceQuery)
QUIL_META_RECORD_IMPL(CallRequest)
QUIL_META_RECORD_IMPL(LogQuery)
QUIL_META_RECORD_IMPL(IdListQuery)
QUIL_META_UNION_IMPL(ViewMethod, kViewModule, kViewRequestLine)
QUIL_META_RECORD_IMPL(ViewRequest)

QUIL_META_RECORD_IMPL(CoinBalance)
QUIL_META_RECORD_IMPL(BalanceDetail)
QUIL_META_RECORD_IMPL(DetailedBalance)
QUIL_META_UNION_IMPL(BalanceList, kViewModule, kBalanceListLine)
QUIL_META_RECORD_IMPL(NameEntry)
QUIL_META_RECORD_IMPL(ChainStatus)
QUIL_META_RECORD_IMPL(TxView)
QUIL_META_RECORD_IMPL(CallResult)
QUIL_META_RECORD_IMPL(LogRecord)
QUIL_META_RECORD_IMPL(IdAmountPage)
QUIL_META_RECORD_IMPL(IdCoinAmount)
QUIL_META_UNION_IMPL(ViewResponse, kViewModule, kViewResponseLine)

Result<std::string> view_request_hex(const ViewRequest& r) { return codec::raw_encode_to_hex(r); }

}  // namespace quil_base_meta
