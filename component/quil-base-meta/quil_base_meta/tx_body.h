#pragma once
// The payload records of meta transaction body kinds 0 to 23 (kind 6 carries IdTx of
// nft.h, kinds 17 to 20 a whole DeviceGroup). Every record uses the derived record codec:
// fields in the order listed, no header, length or padding.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quil_base/base/name.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/signature.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/object_impl/party.h"
#include "quil_base/objects/tx_content.h"
#include "quil_base_meta/record_codec.h"

namespace quil_base_meta {

using quil_base::crypto::HashValue;
using quil_base::crypto::Signature;
using quil_base::objects::CoinOrTokenId;
using quil_base::objects::ObjectId;

struct TransferEntry {
  ObjectId account;
  int64_t amount = 0;
  QUIL_META_RECORD(TransferEntry, account, amount);
};

// Kind 0.
struct CoinTransferTx {
  CoinOrTokenId coin_id = CoinOrTokenId::coin(0);
  std::vector<TransferEntry> to;
  QUIL_META_RECORD(CoinTransferTx, coin_id, to);
};

// The signed part of kind 1: a whole UnionAccount object first.
struct UnionCreateBody {
  quil_base::objects::UnionAccount account;
  CoinOrTokenId coin_id = CoinOrTokenId::coin(0);
  int64_t first_amount = 0;
  int64_t second_amount = 0;
  QUIL_META_RECORD(UnionCreateBody, account, coin_id, first_amount, second_amount);
};

// Kind 1. The signatures are carried, never made or checked here.
struct UnionCreateTx {
  UnionCreateBody body;
  std::vector<Signature> signs;
  QUIL_META_RECORD(UnionCreateTx, body, signs);
};

// 50 or 81 bytes, by the coin id's form.
struct UnionUpdateBody {
  CoinOrTokenId coin_id = CoinOrTokenId::coin(0);
  int64_t first_amount = 0;
  int64_t second_amount = 0;
  ObjectId union_id;
  QUIL_META_RECORD(UnionUpdateBody, coin_id, first_amount, second_amount, union_id);
};

// Kind 2.
struct UnionUpdateTx {
  UnionUpdateBody body;
  std::vector<Signature> signs;
  QUIL_META_RECORD(UnionUpdateTx, body, signs);
};

// Kinds 3 and 16.
struct CoinIdAmountTx {
  CoinOrTokenId coin_id = CoinOrTokenId::coin(0);
  ObjectId id;
  int64_t amount = 0;
  QUIL_META_RECORD(CoinIdAmountTx, coin_id, id, amount);
};

// Kind 4: registers a desc by its hash. 46 bytes, 78 with ref_id.
struct CreateDescTx {
  uint8_t coin_id = 0;
  std::optional<ObjectId> ref_id;
  int64_t value = 0;
  HashValue desc_hash;
  uint32_t price = 0;
  QUIL_META_RECORD(CreateDescTx, coin_id, ref_id, value, desc_hash, price);
};

struct DescPrice {
  uint8_t coin_id = 0;
  uint32_t price = 0;
  QUIL_META_RECORD(DescPrice, coin_id, price);
};

// Kind 5. 34 bytes, 39 with a price.
struct UpdateDescTx {
  uint8_t flags = 0;
  std::optional<DescPrice> price;
  HashValue desc_hash;
  QUIL_META_RECORD(UpdateDescTx, flags, price, desc_hash);
};

// Kind 7.
struct TextIdValuesTx {
  std::string text;
  std::optional<ObjectId> id;
  uint64_t value = 0;
  uint32_t number = 0;
  QUIL_META_RECORD(TextIdValuesTx, text, id, value, number);
};

// Kind 8.
struct NameInfoTx {
  std::string name;
  quil_base::base::NameInfo info;
  uint8_t flags = 0;
  QUIL_META_RECORD(NameInfoTx, name, info, flags);
};

// Kind 9.
struct OptionalTextIdTx {
  std::optional<std::string> text;
  ObjectId id;
  QUIL_META_RECORD(OptionalTextIdTx, text, id);
};

// Kind 10.
struct IdTextDataTx {
  ObjectId id;
  std::string text;
  Bytes data;
  QUIL_META_RECORD(IdTextDataTx, id, text, data);
};

// Kind 11.
struct TextPairTx {
  std::string first;
  std::string second;
  QUIL_META_RECORD(TextPairTx, first, second);
};

// Kind 12.
struct TextValueTx {
  std::string text;
  uint64_t value = 0;
  QUIL_META_RECORD(TextValueTx, text, value);
};

// Kinds 13 and 14.
struct TextTx {
  std::string text;
  QUIL_META_RECORD(TextTx, text);
};

struct BatchRecord {
  std::string text1;
  std::string text2;
  uint64_t value1 = 0;
  uint64_t value2 = 0;
  uint64_t value3 = 0;
  std::string text3;
  uint64_t value4 = 0;
  uint32_t number1 = 0;
  uint32_t number2 = 0;
  uint32_t number3 = 0;
  std::string text4;
  QUIL_META_RECORD(BatchRecord, text1, text2, value1, value2, value3, text3, value4, number1, number2, number3,
                   text4);
};

// Kind 15.
struct RecordBatchTx {
  uint64_t value = 0;
  std::vector<BatchRecord> records;
  QUIL_META_RECORD(RecordBatchTx, value, records);
};

// Kind 21.
struct IdDataTx {
  ObjectId id;
  Bytes data;
  QUIL_META_RECORD(IdDataTx, id, data);
};

// Kind 22.
struct CoinValueTx {
  CoinOrTokenId coin_id = CoinOrTokenId::coin(0);
  int64_t value = 0;
  QUIL_META_RECORD(CoinValueTx, coin_id, value);
};

struct BatchEntry {
  std::string text1;
  int64_t value1 = 0;
  std::string text2;
  std::string text3;
  uint8_t flag1 = 0;
  int64_t value2 = 0;
  std::string text4;
  int64_t value3 = 0;
  uint32_t number1 = 0;
  uint32_t number2 = 0;
  int64_t value4 = 0;
  uint8_t flag2 = 0;
  uint16_t number3 = 0;
  uint32_t number4 = 0;
  QUIL_META_RECORD(BatchEntry, text1, value1, text2, text3, flag1, value2, text4, value3, number1, number2, value4,
                   flag2, number3, number4);
};

// Kind 23.
struct EntryBatchTx {
  int64_t value = 0;
  std::vector<BatchEntry> entries;
  QUIL_META_RECORD(EntryBatchTx, value, entries);
};

}  // namespace quil_base_meta
