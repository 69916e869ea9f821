#pragma once
// NFT records: the descriptor that names an NFT, its state, the registration payloads
// (kinds 29 and 40), the view reply record, and the id-keyed payloads of kinds 6, 30 to
// 35, 37 to 39, 41 and 42. Every record uses the derived record codec.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quil_base/objects/object_id.h"
#include "quil_base/objects/tx_content.h"
#include "quil_base_meta/objects.h"
#include "quil_base_meta/record_codec.h"

namespace quil_base_meta {

using quil_base::objects::CoinOrTokenId;
using quil_base::objects::FileDesc;
using quil_base::objects::ObjectId;

// The terms of a priced state.
struct NftTerms {
  uint64_t amount = 0;
  CoinOrTokenId coin = CoinOrTokenId::coin(0);
  uint64_t term = 0;
  QUIL_META_RECORD(NftTerms, amount, coin, term);
};

// Tag 0 Plain (no bytes), 1 TermsOne and 2 TermsTwo (NftTerms each).
struct NftState {
  enum Kind : uint8_t { Plain = 0, TermsOne = 1, TermsTwo = 2 };
  using Variant = std::variant<Unit, NftTerms, NftTerms>;
  Variant value;

  static NftState plain() { return NftState{Variant(std::in_place_index<Plain>)}; }
  static NftState terms_one(NftTerms t) { return NftState{Variant(std::in_place_index<TermsOne>, std::move(t))}; }
  static NftState terms_two(NftTerms t) { return NftState{Variant(std::in_place_index<TermsTwo>, std::move(t))}; }
  QUIL_META_UNION(NftState);
};

// A File descriptor (own-context form) with an optional reference id.
struct NftFileAndRef {
  FileDesc desc;
  std::optional<ObjectId> ref_id;
  QUIL_META_RECORD(NftFileAndRef, desc, ref_id);
};

// Tag 0 File (a File descriptor alone), 1 FileAndRef, 2 List (an NftList descriptor).
struct NftDesc {
  enum Kind : uint8_t { File = 0, FileAndRef = 1, List = 2 };
  using Variant = std::variant<FileDesc, NftFileAndRef, NftListDesc>;
  Variant value;

  static NftDesc file(FileDesc d) { return NftDesc{Variant(std::in_place_index<File>, std::move(d))}; }
  static NftDesc file_and_ref(FileDesc d, std::optional<ObjectId> ref) {
    return NftDesc{Variant(std::in_place_index<FileAndRef>, NftFileAndRef{std::move(d), ref})};
  }
  static NftDesc list(NftListDesc d) { return NftDesc{Variant(std::in_place_index<List>, std::move(d))}; }
  QUIL_META_UNION(NftDesc);
};

struct NftRegisterTx {
  NftDesc desc;
  std::string name;
  NftState state;
  QUIL_META_RECORD(NftRegisterTx, desc, name, state);
};

// The two lists are independent: nothing ties their lengths together.
struct NftRegisterWithItemsTx {
  NftDesc desc;
  std::string name;
  NftState state;
  std::vector<std::string> item_names;
  std::vector<NftState> item_states;
  QUIL_META_RECORD(NftRegisterWithItemsTx, desc, name, state, item_names, item_states);
};

// The answer of the NFT view.
struct NftInfo {
  NftDesc desc;
  std::string name;
  ObjectId party_id;
  NftState state;
  QUIL_META_RECORD(NftInfo, desc, name, party_id, state);
};

struct IdTermsTx {
  ObjectId id;
  uint64_t amount = 0;
  CoinOrTokenId coin = CoinOrTokenId::coin(0);
  uint64_t term = 0;
  QUIL_META_RECORD(IdTermsTx, id, amount, coin, term);
};

// Also the list element of the id-amount view replies. Field order: id, amount, coin.
struct IdAmountTx {
  ObjectId id;
  uint64_t amount = 0;
  CoinOrTokenId coin = CoinOrTokenId::coin(0);
  QUIL_META_RECORD(IdAmountTx, id, amount, coin);
};

struct IdTx {
  ObjectId id;
  QUIL_META_RECORD(IdTx, id);
};

struct IdNameTx {
  ObjectId id;
  std::string name;
  QUIL_META_RECORD(IdNameTx, id, name);
};

struct CoinAmount {
  uint64_t amount = 0;
  CoinOrTokenId coin = CoinOrTokenId::coin(0);
  QUIL_META_RECORD(CoinAmount, amount, coin);
};

struct IdAmountListTx {
  ObjectId id;
  uint64_t amount = 0;
  CoinOrTokenId coin = CoinOrTokenId::coin(0);
  std::vector<CoinAmount> items;
  QUIL_META_RECORD(IdAmountListTx, id, amount, coin, items);
};

struct IdPairRefTx {
  ObjectId id;
  ObjectId other_id;
  std::optional<ObjectId> ref_id;
  QUIL_META_RECORD(IdPairRefTx, id, other_id, ref_id);
};

}  // namespace quil_base_meta
