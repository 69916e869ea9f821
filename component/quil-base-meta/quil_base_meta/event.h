#pragma once
// The events that versioned block bodies list beside their transactions: one of ten
// kinds of event, with its output. Every record uses the derived record codec.
#include <cstdint>
#include <string>
#include <variant>

#include "quil_base/base/name.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/tx_content.h"
#include "quil_base_meta/contract.h"
#include "quil_base_meta/extension.h"
#include "quil_base_meta/nft.h"
#include "quil_base_meta/record_codec.h"

namespace quil_base_meta {

struct NameEvent {
  std::string name;
  QUIL_META_RECORD(NameEvent, name);
};

struct NameStateEvent {
  std::string name;
  quil_base::base::NameState state;
  QUIL_META_RECORD(NameStateEvent, name, state);
};

// Fields in wire order: text, number, id, flag, number, number.
struct NameIdFlagEvent {
  std::string name;
  int64_t number_a = 0;
  ObjectId id;
  uint8_t flag = 0;
  int64_t number_b = 0;
  int64_t number_c = 0;
  QUIL_META_RECORD(NameIdFlagEvent, name, number_a, id, flag, number_b, number_c);
};

struct NameNumbersEvent {
  std::string name;
  int64_t number_a = 0;
  int64_t number_b = 0;
  QUIL_META_RECORD(NameNumbersEvent, name, number_a, number_b);
};

struct IdPairCoinEvent {
  ObjectId id;
  ObjectId other_id;
  CoinOrTokenId coin = CoinOrTokenId::coin(0);
  int64_t number_a = 0;
  int64_t number_b = 0;
  QUIL_META_RECORD(IdPairCoinEvent, id, other_id, coin, number_a, number_b);
};

// The one-id kinds (0, 7, 9) carry IdTx, the two-id kind (8) IdPairTx: the same shapes
// as the transaction payloads.
struct MetaEvent {
  enum Kind : uint8_t {
    Id0 = 0, Name1 = 1, NameState2 = 2, NameIdFlag3 = 3, NameNumbers4 = 4,
    IdPairCoin5 = 5, Extension6 = 6, Id7 = 7, IdPair8 = 8, Id9 = 9,
  };
  using Variant = std::variant<IdTx, NameEvent, NameStateEvent, NameIdFlagEvent, NameNumbersEvent, IdPairCoinEvent,
                               ExtensionPayload, IdTx, IdPairTx, IdTx>;
  Variant value;
  QUIL_META_UNION(MetaEvent);
};

struct EventOutput {
  uint8_t code = 0;
  Bytes data;
  QUIL_META_RECORD(EventOutput, code, data);
};

struct MetaEventRecord {
  MetaEvent event;
  EventOutput output;
  QUIL_META_RECORD(MetaEventRecord, event, output);
};

}  // namespace quil_base_meta
