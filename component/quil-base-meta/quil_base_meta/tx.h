#pragma once
// The meta transaction: `MetaTxBody` (43 kinds, a VarSize tag and the kind's payload),
// the length-prefixed body list, the descriptor content in its meta form, the `MetaTx`
// object (a named object of obj_type 12 on the generic named-object codec) with its
// constructor, and `SavedMetaObject`, the form in which the meta chain stores a desc.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quil_base/crypto/hash.h"
#include "quil_base/objects/object_impl/builder.h"
#include "quil_base/objects/object_impl/contract.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_base/objects/object_impl/party.h"
#include "quil_base/objects/object_impl/tx.h"
#include "quil_base/objects/tx_content.h"
#include "quil_base_meta/contract.h"
#include "quil_base_meta/extension.h"
#include "quil_base_meta/nft.h"
#include "quil_base_meta/objects.h"
#include "quil_base_meta/record_codec.h"
#include "quil_base_meta/tx_body.h"

namespace quil_base_meta {

// ---- MetaTxBody ----

// One body of a meta transaction. The variant index is the wire tag (0 to 42); kinds
// that share a payload record hold the same type at different indices.
struct MetaTxBody {
  enum Kind : uint8_t {
    CoinTransfer = 0, UnionCreate = 1, UnionUpdate = 2, CoinIdAmount3 = 3, CreateDesc = 4, UpdateDesc = 5,
    Id6 = 6, TextIdValues = 7, NameAndInfo = 8, OptionalTextId = 9, IdTextData = 10, TextPair = 11,
    TextValue = 12, Text13 = 13, Text14 = 14, RecordBatch = 15, CoinIdAmount16 = 16, DeviceList17 = 17,
    DeviceList18 = 18, DeviceList19 = 19, DeviceList20 = 20, IdData = 21, CoinValue = 22, EntryBatch = 23,
    Extension = 24, ContractDeploy = 25, ContractDeployWithExtra = 26, ContractInvoke = 27, IdPair28 = 28,
    NftRegister = 29, IdTerms30 = 30, IdAmount31 = 31, IdAmount32 = 32, IdTerms33 = 33, IdAmount34 = 34,
    Id35 = 35, IdPair36 = 36, Id37 = 37, Id38 = 38, IdName = 39, NftRegisterWithItems = 40,
    IdAmountList = 41, IdPairRef = 42,
  };
  static constexpr size_t kKinds = 43;

  using Variant = std::variant<
      CoinTransferTx, UnionCreateTx, UnionUpdateTx, CoinIdAmountTx, CreateDescTx, UpdateDescTx, IdTx,
      TextIdValuesTx, NameInfoTx, OptionalTextIdTx, IdTextDataTx, TextPairTx, TextValueTx, TextTx, TextTx,
      RecordBatchTx, CoinIdAmountTx, DeviceGroup, DeviceGroup, DeviceGroup, DeviceGroup, IdDataTx, CoinValueTx,
      EntryBatchTx, ExtensionTx, ContractDeployTx, ContractDeployWithExtraTx, ContractInvokeTx, IdPairTx,
      NftRegisterTx, IdTermsTx, IdAmountTx, IdAmountTx, IdTermsTx, IdAmountTx, IdTx, IdPairTx, IdTx, IdTx,
      IdNameTx, NftRegisterWithItemsTx, IdAmountListTx, IdPairRefTx>;
  static_assert(std::variant_size_v<Variant> == kKinds);

  Variant value;

  // The body of kind K with its payload.
  template <Kind K>
  static MetaTxBody make(std::variant_alternative_t<K, Variant> payload) {
    return MetaTxBody{Variant(std::in_place_index<K>, std::move(payload))};
  }
  static MetaTxBody create_desc(CreateDescTx payload) { return make<CreateDesc>(std::move(payload)); }

  Kind kind() const { return Kind(value.index()); }
  // The payload if the body is of kind K, else null.
  template <Kind K>
  const std::variant_alternative_t<K, Variant>* get_if() const {
    return std::get_if<K>(&value);
  }

  // Tag size (1) + the payload's measure; encode writes the tag, then the payload.
  // Decode fails with NotSupport "file:component\quil-base-meta\src\tx line:12
  // NotSupport" for a tag of 43 or more; a tag in a longer VarSize form than needed
  // decodes to the same kind. Bytes after the payload are the caller's.
  QUIL_META_UNION(MetaTxBody);
};

// ---- the meta transaction ----

// The body list of the descriptor content. Wire form: VarSize S, then the list (VarSize
// count and each body), where S is the byte size of the list. A decoder reads the list
// from exactly those S bytes and refuses a prefix that points past the input or does
// not match the list it announces (InvalidData): the prefix of an intact transaction
// always matches.
struct TxBody {
  std::vector<MetaTxBody> body;

  Result<size_t> raw_measure(const codec::Purpose& p = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p = std::nullopt) const;
  static Result<codec::Decoded<TxBody>> raw_decode(codec::Input buf);
  friend bool operator==(const TxBody&, const TxBody&) = default;
};

struct MetaTxType {
  static constexpr uint16_t obj_type() { return 12; }
};

using TxCaller = quil_base::objects::TxCaller;
// nonce i64, caller, gas_coin_id u8, gas_price u16, max_fee u32, condition (always
// absent: byte 0; a present one is refused), body.
using TxDescContent = quil_base::objects::TxDescContentOf<TxCaller, TxBody>;
using TxBodyContent = quil_base::objects::TxBodyContent;

// "TxDescContent { nonce: 1, caller: .., gas_coin_id: 0, gas_price: 10, max_fee: 10,
// condition: None, body: [CreateDesc, ..] }"
std::string meta_tx_desc_content_debug(const TxDescContent& c);

}  // namespace quil_base_meta

namespace quil_base::objects::object_impl {

template <>
struct ContentDebug<::quil_base_meta::TxDescContent> {
  static std::string text(const ::quil_base_meta::TxDescContent& c) {
    return ::quil_base_meta::meta_tx_desc_content_debug(c);
  }
};

template <>
struct ObjectBinding<::quil_base_meta::MetaTxType> : ::quil_base_meta::BareBinding {
  using DescContent = ::quil_base_meta::TxDescContent;
  using BodyContent = TxBodyContent;
  static constexpr uint8_t kBodyVersion = codec::protobuf::kProtobufContentVersion;
  static constexpr uint8_t kBodyFormat = codec::protobuf::kProtobufContentFormat;
};
template <>
struct DescContentKind<::quil_base_meta::TxDescContent> {
  using type = ::quil_base_meta::MetaTxType;
};

}  // namespace quil_base::objects::object_impl

QUIL_NAMED_OBJECT_EXTERN(::quil_base_meta::MetaTxType, ::quil_base_meta::TxDescContent,
                         ::quil_base_meta::TxBodyContent);

namespace quil_base_meta {

using MetaTxDesc = impl::NamedObjectDesc<TxDescContent>;
using MetaTxMutBody = impl::ObjectMutBody<TxBodyContent, MetaTxType>;
// The meta transaction: a named object of obj_type 12 in its meta form.
using MetaTx = impl::NamedObjectBase<MetaTxType>;
using MetaTxBuilder = impl::NamedObjectBuilder<MetaTxType>;

// The unsigned transaction: descriptor content {nonce, caller, gas_coin_id, gas_price,
// max_fee, no condition, a body list of exactly `body`}, create time now and no other
// descriptor option; body update time read after it, content `data`, no user data; no
// signatures, no object nonce. `build()` gives the MetaTx to sign and commit.
MetaTxBuilder meta_tx_new(int64_t nonce, TxCaller caller, uint8_t gas_coin_id, uint16_t gas_price, uint32_t max_fee,
                          MetaTxBody body, std::vector<uint8_t> data);

// ---- saved objects ----

// The data record of SavedMetaObject tag 5.
struct SavedData {
  ObjectId id;
  Bytes data;
  QUIL_META_RECORD(SavedData, id, data);
};

// A desc as the meta chain stores it: one whole named object of a kept kind, or a data
// record. Tags: 0 Device, 1 People, 2 UnionAccount, 3 SimpleGroup, 4 File, 5 Data,
// 6 Org, 7 DeviceList, 8 MetaObject16 (a TaggedValue), 9 Contract; another tag fails with
// NotSupport (line 315). An object of another type than its tag names fails in the
// object decoder's type check.
struct SavedMetaObject {
  enum Kind : uint8_t {
    Device = 0, People = 1, UnionAccount = 2, SimpleGroup = 3, File = 4, Data = 5, Org = 6, DeviceList = 7,
    MetaObject16 = 8, Contract = 9,
  };
  using Variant = std::variant<objects::Device, objects::People, objects::UnionAccount, objects::SimpleGroup,
                               objects::File, SavedData, objects::Org, DeviceGroup, TaggedValue, objects::Contract>;
  Variant value;

  template <Kind K>
  static SavedMetaObject make(std::variant_alternative_t<K, Variant> payload) {
    return SavedMetaObject{Variant(std::in_place_index<K>, std::move(payload))};
  }
  static SavedMetaObject device(objects::Device d) { return make<Device>(std::move(d)); }

  Kind kind() const { return Kind(value.index()); }
  template <Kind K>
  const std::variant_alternative_t<K, Variant>* get_if() const {
    return std::get_if<K>(&value);
  }

  // The encoding: measured, written into a buffer of exactly that size.
  Result<std::vector<uint8_t>> encode_to_vec() const;
  // SHA-256 over exactly the bytes of encode_to_vec: the desc hash a registration
  // commits to.
  Result<quil_base::crypto::HashValue> hash() const;

  QUIL_META_UNION(SavedMetaObject);
};

}  // namespace quil_base_meta
