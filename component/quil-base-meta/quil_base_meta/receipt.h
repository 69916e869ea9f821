#pragma once
// What became of transactions on the meta chain: the pair of numbers of the plain block
// form, receipts with their log entries, and the logs. Every record uses the derived
// record codec.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "quil_base/objects/object_id.h"
#include "quil_base_meta/contract.h"
#include "quil_base_meta/record_codec.h"

namespace quil_base_meta {

struct U32Pair {
  uint32_t first = 0;
  uint32_t second = 0;
  QUIL_META_RECORD(U32Pair, first, second);
};

struct TxLogEntry {
  ObjectId id;
  std::vector<Bytes32> hashes;
  Bytes data;
  QUIL_META_RECORD(TxLogEntry, id, hashes, data);
};

// Tag 0 Entry, 1 Data (a byte array); another tag fails with NotSupport (line 491).
struct TxLog {
  enum Kind : uint8_t { Entry = 0, Data = 1 };
  using Variant = std::variant<TxLogEntry, Bytes>;
  Variant value;
  QUIL_META_UNION(TxLog);
};

struct TxReceiptBase {
  uint32_t first = 0;
  uint32_t second = 0;
  std::vector<TxLog> logs;
  QUIL_META_RECORD(TxReceiptBase, first, second, logs);
};

struct TxReceipt {
  uint32_t first = 0;
  uint32_t second = 0;
  std::vector<TxLog> logs;
  std::optional<ObjectId> id;
  std::optional<Bytes> data;
  QUIL_META_RECORD(TxReceipt, first, second, logs, id, data);
};

}  // namespace quil_base_meta
