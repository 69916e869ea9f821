/*
 * Binds two kinds to the generic named-object codec. ObjectBinding leads from a kind's marker to
 * its contents, version bytes and field holders; DescContentKind leads back from the descriptor
 * content to the marker, which is how NamedObjectDesc finds its binding. The aliases and builders
 * rest on both links, and the extern declarations leave the template code to explicit
 * instantiations elsewhere.
 */
#pragma once
// The Contract kind (obj_type 15; owner and author) and the ProofOfService kind
// (11; owner).
#include <cstdint>
#include <optional>

#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/objects/contract_content.h"
#include "quil_base/objects/object_impl/builder.h"

namespace quil_base::objects::object_impl {

template <>
struct ObjectBinding<ContractType> {
  using DescContent = ContractDescContent;
  using BodyContent = ContractBodyContent;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  // The body takes its version and format from the shared protobuf constants, while the descriptor
  // keeps plain zeros; ProofOfService below uses zeros for both.
  static constexpr uint8_t kBodyVersion = codec::protobuf::kProtobufContentVersion;
  static constexpr uint8_t kBodyFormat = codec::protobuf::kProtobufContentFormat;
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = std::optional<ObjectId>;
  using PublicKeyType = SubDescNone;
};
// Must name the kind whose ObjectBinding lists this DescContent, or the descriptor would take
// another kind's constants and holders.
template <>
struct DescContentKind<ContractDescContent> {
  using type = ContractType;
};

using ContractDesc = NamedObjectDesc<ContractDescContent>;
using ContractBody = ObjectMutBody<ContractBodyContent, ContractType>;
using Contract = NamedObjectBase<ContractType>;
using ContractBuilder = NamedObjectBuilder<ContractType>;

// Only the owner can ever be present: the other three holders are SubDescNone, for which
// field_is_some is false.
template <>
struct ObjectBinding<ProofOfServiceType> {
  using DescContent = ProofOfServiceDescContent;
  using BodyContent = ProofOfServiceBodyContent;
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
struct DescContentKind<ProofOfServiceDescContent> {
  using type = ProofOfServiceType;
};

using ProofOfServiceDesc = NamedObjectDesc<ProofOfServiceDescContent>;
using ProofOfServiceBody = ObjectMutBody<ProofOfServiceBodyContent, ProofOfServiceType>;
using ProofOfService = NamedObjectBase<ProofOfServiceType>;
using ProofOfServiceBuilder = NamedObjectBuilder<ProofOfServiceType>;

}  // namespace quil_base::objects::object_impl

// Stands after the specialisations above, since the templates need them. The macro ends without a
// semicolon, so the call supplies it.
QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::ContractType, ::quil_base::objects::ContractDescContent,
                         ::quil_base::objects::ContractBodyContent);
QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::ProofOfServiceType, ::quil_base::objects::ProofOfServiceDescContent,
                         ::quil_base::objects::ProofOfServiceBodyContent);

namespace quil_base::objects {
using object_impl::Contract;
using object_impl::ContractBody;
using object_impl::ContractBuilder;
using object_impl::ContractDesc;
using object_impl::ProofOfService;
using object_impl::ProofOfServiceBody;
using object_impl::ProofOfServiceBuilder;
using object_impl::ProofOfServiceDesc;
}  // namespace quil_base::objects
