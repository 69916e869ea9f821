/*
 * Generates the codecs of both block kinds and prints their contents. The named-object
 * instantiations handle a descriptor or body as a whole and rely on the content operations that
 * the record and union macros define below.
 */
#include "quil_base_meta/block.h"

#include <fmt/format.h>

#include "quil_base/codec/collection_instances.h"
#include "quil_base_meta/record_codec_impl.h"
#include "quil_base_meta/source_places.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base_meta::BlockType, ::quil_base_meta::BlockDescContent,
                              ::quil_base_meta::BlockBodyContent);
QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base_meta::VersionedBlockType, ::quil_base_meta::VersionedBlockDescContent,
                              ::quil_base_meta::VersionedBlockBodyContent);

namespace quil_base_meta {

QUIL_META_RECORD_IMPL(BlockDescContent)
QUIL_META_RECORD_IMPL(BlockBodyContent)
QUIL_META_RECORD_IMPL(BlockHeader)
QUIL_META_UNION_IMPL(VersionedBlockDescContent, kBlockModule, kVersionedBlockDescLine)
QUIL_META_RECORD_IMPL(WrappedBlock)
QUIL_META_RECORD_IMPL(BlockWithBaseReceipts)
QUIL_META_RECORD_IMPL(BlockWithReceipts)
QUIL_META_UNION_IMPL(VersionedBlockBodyContent, kBlockModule, kVersionedBlockBodyLine)

std::string BlockDescContent::debug_string() const { return fmt::format("BlockDescContent {{ height: {} }}", height); }

std::string BlockBodyContent::debug_string() const {
  // Prints list sizes, not elements. The two may differ, since decoding does not compare them: 3
  // transactions and 0 receipts print as "transactions: 3, receipts: 0".
  return fmt::format("BlockBodyContent {{ transactions: {}, receipts: {} }}", transactions.size(), receipts.size());
}

std::string VersionedBlockDescContent::debug_string() const {
  // fmt prints the uint8_t tag as a number, not a character: a value holding BlockHeader gives
  // "VersionedBlockDescContent { version: 1 }".
  return fmt::format("VersionedBlockDescContent {{ version: {} }}", tag());
}

std::string VersionedBlockBodyContent::debug_string() const {
  return fmt::format("VersionedBlockBodyContent {{ version: {} }}", tag());
}

}  // namespace quil_base_meta
