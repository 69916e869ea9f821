/*
 * Generates the codecs of the events and their outputs. MetaEventRecord decodes its MetaEvent
 * union first, so an unknown event tag fails before the output is read.
 */
#include "quil_base_meta/event.h"

#include "quil_base/codec/collection_instances.h"
#include "quil_base_meta/record_codec_impl.h"
#include "quil_base_meta/source_places.h"

namespace quil_base_meta {

QUIL_META_RECORD_IMPL(NameEvent)
QUIL_META_RECORD_IMPL(NameStateEvent)
QUIL_META_RECORD_IMPL(NameIdFlagEvent)
QUIL_META_RECORD_IMPL(NameNumbersEvent)
QUIL_META_RECORD_IMPL(IdPairCoinEvent)
QUIL_META_UNION_IMPL(MetaEvent, kEventModule, kMetaEventLine)
QUIL_META_RECORD_IMPL(EventOutput)
QUIL_META_RECORD_IMPL(MetaEventRecord)

}  // namespace quil_base_meta
