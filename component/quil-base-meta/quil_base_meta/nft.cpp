/*
 * Generates the codecs of the NFT records and unions. They nest: NftRegisterTx decodes an NftDesc,
 * a name and an NftState, whose tags 1 and 2 lead on to NftTerms, and a failure at any depth ends
 * the whole decode.
 */
#include "quil_base_meta/nft.h"

#include "quil_base/codec/collection_instances.h"
#include "quil_base_meta/record_codec_impl.h"
#include "quil_base_meta/source_places.h"

namespace quil_base_meta {

QUIL_META_RECORD_IMPL(NftTerms)
QUIL_META_UNION_IMPL(NftState, kNftModule, kNftStateLine)
QUIL_META_RECORD_IMPL(NftFileAndRef)
QUIL_META_UNION_IMPL(NftDesc, kNftModule, kNftDescLine)
QUIL_META_RECORD_IMPL(NftRegisterTx)
QUIL_META_RECORD_IMPL(NftRegisterWithItemsTx)
QUIL_META_RECORD_IMPL(NftInfo)
QUIL_META_RECORD_IMPL(IdTermsTx)
QUIL_META_RECORD_IMPL(IdAmountTx)
QUIL_META_RECORD_IMPL(IdTx)
QUIL_META_RECORD_IMPL(IdNameTx)
QUIL_META_RECORD_IMPL(CoinAmount)
QUIL_META_RECORD_IMPL(IdAmountListTx)
QUIL_META_RECORD_IMPL(IdPairRefTx)

}  // namespace quil_base_meta
