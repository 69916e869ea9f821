#pragma once
// The meta chain's block objects, both on the generic named-object codec:
//   Block            obj_type 300: desc content BlockDescContent (168 bytes), body content
//                    BlockBodyContent (transactions and U32Pair results)
//   VersionedBlock   obj_type 303: desc and body contents are versioned unions; version 0
//                    of each wraps the type-300 form, the later ones carry a 200-byte header
//                    and, besides transactions and receipts, a list of events
// Neither kind has owner, area, author or public key. Lists are decoded by their own
// counts: nothing ties the number of receipts or events to that of transactions.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quil_base/crypto/hash.h"
#include "quil_base/objects/object_id.h"
#include "quil_base_meta/event.h"
#include "quil_base_meta/receipt.h"
#include "quil_base_meta/record_codec.h"
#include "quil_base_meta/tx.h"

namespace quil_base_meta {

struct BlockType {
  static constexpr uint16_t obj_type() { return 300; }
};
struct VersionedBlockType {
  static constexpr uint16_t obj_type() { return 303; }
};

struct BlockDescContent {
  int64_t height = 0;
  ObjectId first_id;
  HashValue first_hash;
  ObjectId second_id;
  HashValue second_hash;
  HashValue third_hash;
  QUIL_META_RECORD(BlockDescContent, height, first_id, first_hash, second_id, second_hash, third_hash);
  std::string debug_string() const;
};

struct BlockBodyContent {
  std::vector<MetaTx> transactions;
  std::vector<U32Pair> receipts;
  QUIL_META_RECORD(BlockBodyContent, transactions, receipts);
  std::string debug_string() const;
};

}  // namespace quil_base_meta

QUIL_META_BARE_KIND(::quil_base_meta::BlockType, ::quil_base_meta::BlockDescContent,
                    ::quil_base_meta::BlockBodyContent);

namespace quil_base_meta {

using BlockDesc = impl::NamedObjectDesc<BlockDescContent>;
using BlockBody = impl::ObjectMutBody<BlockBodyContent, BlockType>;
using Block = impl::NamedObjectBase<BlockType>;

// The six fields of BlockDescContent, then fourth_hash: 200 bytes.
struct BlockHeader {
  int64_t height = 0;
  ObjectId first_id;
  HashValue first_hash;
  ObjectId second_id;
  HashValue second_hash;
  HashValue third_hash;
  HashValue fourth_hash;
  QUIL_META_RECORD(BlockHeader, height, first_id, first_hash, second_id, second_hash, third_hash, fourth_hash);
};

// Tag 0 BlockDesc (a Block descriptor in its own-context form), 1 Header; another tag
// fails with NotSupport (line 377).
struct VersionedBlockDescContent {
  enum Kind : uint8_t { BlockDescKind = 0, Header = 1 };
  using Variant = std::variant<BlockDesc, BlockHeader>;
  Variant value;
  QUIL_META_UNION(VersionedBlockDescContent);
  std::string debug_string() const;
};

struct WrappedBlock {
  Block block;
  std::vector<TxReceipt> receipts;
  QUIL_META_RECORD(WrappedBlock, block, receipts);
};

struct BlockWithBaseReceipts {
  std::vector<MetaTx> transactions;
  std::vector<TxReceiptBase> receipts;
  std::vector<MetaEventRecord> events;
  QUIL_META_RECORD(BlockWithBaseReceipts, transactions, receipts, events);
};

struct BlockWithReceipts {
  std::vector<MetaTx> transactions;
  std::vector<TxReceipt> receipts;
  std::vector<MetaEventRecord> events;
  QUIL_META_RECORD(BlockWithReceipts, transactions, receipts, events);
};

// Tag 0 WrappedBlock, 1 WithBaseReceipts, 2 WithReceipts; another tag fails with
// NotSupport (line 408).
struct VersionedBlockBodyContent {
  enum Kind : uint8_t { Wrapped = 0, WithBaseReceipts = 1, WithReceipts = 2 };
  using Variant = std::variant<WrappedBlock, BlockWithBaseReceipts, BlockWithReceipts>;
  Variant value;
  QUIL_META_UNION(VersionedBlockBodyContent);
  std::string debug_string() const;
};

}  // namespace quil_base_meta

QUIL_META_BARE_KIND(::quil_base_meta::VersionedBlockType, ::quil_base_meta::VersionedBlockDescContent,
                    ::quil_base_meta::VersionedBlockBodyContent);

namespace quil_base_meta {
using VersionedBlockDesc = impl::NamedObjectDesc<VersionedBlockDescContent>;
using VersionedBlockBody = impl::ObjectMutBody<VersionedBlockBodyContent, VersionedBlockType>;
using VersionedBlock = impl::NamedObjectBase<VersionedBlockType>;
}  // namespace quil_base_meta
