/*
 * Generates the codecs of the extension payload union and of the record around it, which adds no
 * bytes.
 */
#include "quil_base_meta/extension.h"

#include "quil_base/codec/collection_instances.h"
#include "quil_base_meta/record_codec_impl.h"
#include "quil_base_meta/source_places.h"

namespace quil_base_meta {

QUIL_META_UNION_IMPL(ExtensionPayload, kExtensionModule, kExtensionPayloadLine)
QUIL_META_RECORD_IMPL(ExtensionTx)

}  // namespace quil_base_meta
