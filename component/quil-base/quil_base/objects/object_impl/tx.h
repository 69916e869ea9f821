#pragma once
// The Tx kind (obj_type 12; none of the four kind-dependent fields), whose descriptor
// content carries its caller's whole descriptor, and the Action kind (13; owner).
#include <cstdint>
#include <optional>

#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/objects/empty_content.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/party.h"
#include "quil_base/objects/tx_content.h"
#include "quil_base/objects/object_impl/builder.h"

namespace quil_base::objects::object_impl {

// The caller of a transaction: a whole standalone People, Device, SimpleGroup or
// UnionAccount descriptor, or an object id.
using TxCaller = TxCallerOf<PeopleDesc, DeviceDesc, SimpleGroupDesc, UnionAccountDesc>;
// The descriptor content of the standard Tx kind.
using TxDescContent = TxDescContentOf<TxCaller>;

// "TxDescContent { nonce: 1, caller: Device(NamedObjectDesc { .. }), gas_coin_id: 0,
// gas_price: 0, max_fee: 0, condition: None, body: [..] }"
std::string tx_desc_content_debug(const TxDescContent& c);
template <>
struct ContentDebug<TxDescContent> {
  static std::string text(const TxDescContent& c) { return tx_desc_content_debug(c); }
};

template <>
struct ObjectBinding<TxType> {
  using DescContent = TxDescContent;
  using BodyContent = TxBodyContent;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  static constexpr uint8_t kBodyVersion = codec::protobuf::kProtobufContentVersion;
  static constexpr uint8_t kBodyFormat = codec::protobuf::kProtobufContentFormat;
  using OwnerType = SubDescNone;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
};
template <>
struct DescContentKind<TxDescContent> {
  using type = TxType;
};

using TxDesc = NamedObjectDesc<TxDescContent>;
// (objects::TxBody names the descriptor content's body field.)
using TxMutBody = ObjectMutBody<TxBodyContent, TxType>;
using Tx = NamedObjectBase<TxType>;
using TxBuilder = NamedObjectBuilder<TxType>;

template <>
struct ObjectBinding<ActionType> {
  using DescContent = ActionDescContent;
  using BodyContent = ActionBodyContent;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  static constexpr uint8_t kBodyVersion = 0;
  static constexpr uint8_t kBodyFormat = 0;
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
};
template <>
struct DescContentKind<ActionDescContent> {
  using type = ActionType;
};

using ActionDesc = NamedObjectDesc<ActionDescContent>;
using ActionBody = ObjectMutBody<ActionBodyContent, ActionType>;
using Action = NamedObjectBase<ActionType>;
using ActionBuilder = NamedObjectBuilder<ActionType>;

}  // namespace quil_base::objects::object_impl

QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::TxType, ::quil_base::objects::object_impl::TxDescContent,
                         ::quil_base::objects::TxBodyContent);
QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::ActionType, ::quil_base::objects::ActionDescContent,
                         ::quil_base::objects::ActionBodyContent);

namespace quil_base::objects {
using object_impl::Tx;
using object_impl::TxCaller;
using object_impl::TxDescContent;
using object_impl::TxMutBody;
using object_impl::TxBuilder;
using object_impl::TxDesc;
using object_impl::Action;
using object_impl::ActionBody;
using object_impl::ActionBuilder;
using object_impl::ActionDesc;
}  // namespace quil_base::objects
