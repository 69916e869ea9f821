#pragma once
// A read of meta chain state: the request (which state, `ViewBlock`, and what,
// `ViewMethod`) and the answer (`ViewResponse`, the same tag as the method asked).
//
// The request goes out as lower-case hex of its encoding (the block, then the method);
// the reply's value is decoded by ViewResponse::raw_decode. Bytes after a complete
// response are left to the caller. Every record uses the derived record codec.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quil_base/base/name.h"
#include "quil_base/codec/types.h"
#include "quil_base_meta/block.h"
#include "quil_base_meta/nft.h"
#include "quil_base_meta/receipt.h"
#include "quil_base_meta/record_codec.h"
#include "quil_base_meta/tx.h"

namespace quil_base_meta {

using quil_base::codec::H256;

// Tag 0 Tip, 1 Height (i64), 2 Id (ObjectId).
struct ViewBlock {
  enum Kind : uint8_t { Tip = 0, Height = 1, Id = 2 };
  using Variant = std::variant<Unit, int64_t, ObjectId>;
  Variant value;

  static ViewBlock tip() { return ViewBlock{Variant(std::in_place_index<Tip>)}; }
  static ViewBlock height(int64_t h) { return ViewBlock{Variant(std::in_place_index<Height>, h)}; }
  static ViewBlock id(const ObjectId& id) { return ViewBlock{Variant(std::in_place_index<Id>, id)}; }
  QUIL_META_UNION(ViewBlock);
};

// ---- request payloads ----

struct BalanceQuery {
  ObjectId account;
  std::vector<CoinOrTokenId> coins;
  QUIL_META_RECORD(BalanceQuery, account, coins);
};

struct CallRequest {
  ObjectId id;
  Bytes data;
  QUIL_META_RECORD(CallRequest, id, data);
};

struct LogQuery {
  ObjectId id;
  std::vector<std::optional<H256>> hashes;
  int64_t from = 0;
  int64_t to = 0;
  QUIL_META_RECORD(LogQuery, id, hashes, from, to);
};

struct IdListQuery {
  ObjectId id;
  uint32_t start = 0;
  uint8_t limit = 0;
  QUIL_META_RECORD(IdListQuery, id, start, limit);
};

// The kinds of view; the answer is the ViewResponse of the same tag.
struct ViewMethod {
  enum Kind : uint8_t {
    Balance = 0, Name = 1, Desc = 2, Raw = 3, ChainStatus = 4, Block = 5, Tx = 6, Call = 7, IdLookup = 8,
    Logs = 9, Nft = 10, IdAmountList11 = 11, IdAmountList12 = 12, IdCoinAmount = 13,
  };
  using Variant = std::variant<BalanceQuery, std::string, ObjectId, ObjectId, Unit, Unit, ObjectId, CallRequest,
                               ObjectId, LogQuery, ObjectId, IdListQuery, IdListQuery, ObjectId>;
  Variant value;

  template <Kind K>
  static ViewMethod make(std::variant_alternative_t<K, Variant> payload) {
    return ViewMethod{Variant(std::in_place_index<K>, std::move(payload))};
  }
  static ViewMethod name(std::string n) { return make<Name>(std::move(n)); }
  static ViewMethod desc(const ObjectId& id) { return make<Desc>(id); }
  static ViewMethod raw(const ObjectId& id) { return make<Raw>(id); }

  Kind kind() const { return Kind(value.index()); }
  QUIL_META_UNION(ViewMethod);
};

struct ViewRequest {
  ViewBlock block;
  ViewMethod method;
  QUIL_META_RECORD(ViewRequest, block, method);
};

// The request as the view call's body: lower-case hex of its encoding.
Result<std::string> view_request_hex(const ViewRequest& r);

// ---- response payloads ----

struct CoinBalance {
  CoinOrTokenId coin = CoinOrTokenId::coin(0);
  int64_t balance = 0;
  QUIL_META_RECORD(CoinBalance, coin, balance);
};

struct BalanceDetail {
  int64_t value1 = 0;
  int64_t value2 = 0;
  int64_t value3 = 0;
  int64_t value4 = 0;
  QUIL_META_RECORD(BalanceDetail, value1, value2, value3, value4);
};

struct DetailedBalance {
  CoinOrTokenId coin = CoinOrTokenId::coin(0);
  BalanceDetail detail;
  int64_t balance = 0;
  QUIL_META_RECORD(DetailedBalance, coin, detail, balance);
};

// Tag 0 Plain, 1 Detailed; another tag fails with NotSupport (line 29).
struct BalanceList {
  enum Kind : uint8_t { Plain = 0, Detailed = 1 };
  using Variant = std::variant<std::vector<CoinBalance>, std::vector<DetailedBalance>>;
  Variant value;
  QUIL_META_UNION(BalanceList);
};

struct NameEntry {
  quil_base::base::NameInfo info;
  quil_base::base::NameState state;
  QUIL_META_RECORD(NameEntry, info, state);
};

struct ChainStatus {
  uint32_t number = 0;
  int64_t value1 = 0;
  int64_t value2 = 0;
  int64_t value3 = 0;
  int64_t value4 = 0;
  QUIL_META_RECORD(ChainStatus, number, value1, value2, value3, value4);
};

// One transaction as the chain holds it, with its receipt when there is one.
struct TxView {
  uint8_t flag = 0;
  int64_t number = 0;
  MetaTx tx;
  std::optional<TxReceipt> receipt;
  QUIL_META_RECORD(TxView, flag, number, tx, receipt);
};

struct CallResult {
  uint32_t code = 0;
  Bytes data;
  QUIL_META_RECORD(CallResult, code, data);
};

struct LogRecord {
  std::vector<H256> hashes;
  Bytes data;
  QUIL_META_RECORD(LogRecord, hashes, data);
};

// `total` need not match the number of items.
struct IdAmountPage {
  uint32_t total = 0;
  std::vector<IdAmountTx> items;
  QUIL_META_RECORD(IdAmountPage, total, items);
};

// Field order: id, coin, amount (unlike IdAmountTx).
struct IdCoinAmount {
  ObjectId id;
  CoinOrTokenId coin = CoinOrTokenId::coin(0);
  uint64_t amount = 0;
  QUIL_META_RECORD(IdCoinAmount, id, coin, amount);
};

// The answer of a view; the tag is that of the method asked. A tag above 13 fails with
// NotSupport (line 132). Desc carries a SavedMetaObject, Block a whole VersionedBlock
// (obj_type 303), Tx a whole MetaTx inside TxView; their object types are checked.
struct ViewResponse {
  using Kind = ViewMethod::Kind;
  using Variant = std::variant<BalanceList, std::optional<NameEntry>, SavedMetaObject, Bytes, ChainStatus,
                               VersionedBlock, TxView, CallResult, ObjectId, std::vector<LogRecord>, NftInfo,
                               IdAmountPage, IdAmountPage, std::optional<IdCoinAmount>>;
  Variant value;

  template <Kind K>
  static ViewResponse make(std::variant_alternative_t<K, Variant> payload) {
    return ViewResponse{Variant(std::in_place_index<K>, std::move(payload))};
  }
  Kind kind() const { return Kind(value.index()); }
  template <Kind K>
  const std::variant_alternative_t<K, Variant>* get_if() const {
    return std::get_if<K>(&value);
  }
  QUIL_META_UNION(ViewResponse);
};

}  // namespace quil_base_meta
