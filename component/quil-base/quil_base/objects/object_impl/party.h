/*
 * Sets up five object kinds in the same way. For each, an ObjectBinding specialization picks the
 * content types, the version and format bytes and the types of the owner, area, author and key
 * slots, and a DescContentKind specialization leads from the descriptor content back to the kind.
 * Four aliases then name the descriptor, body, object and builder, and the end of the header
 * repeats them in quil_base::objects. ObjectMutBody reads the body constants from the binding when
 * it encodes or prints a body.
 */
#pragma once
// The party kinds: People (obj_type 2; owner, area, single key), SimpleGroup (3;
// area, multi-key, no owner), Org (4; owner), AppGroup (5; owner) and UnionAccount
// (6; none of the four kind-dependent fields).
#include <cstdint>
#include <optional>

#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/objects/empty_content.h"
#include "quil_base/objects/people_content.h"
#include "quil_base/objects/union_account_content.h"
#include "quil_base/objects/object_impl/builder.h"

namespace quil_base::objects::object_impl {

// Owner and area are optional, while the key slot is a plain PublicKey with no empty state at this
// level. A slot the kind does not have is marked SubDescNone.
template <>
struct ObjectBinding<PeopleType> {
  using DescContent = PeopleDescContent;
  using BodyContent = PeopleBodyContent;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  // The body decoder reads this pair but hands the content decoder only the content window, so a
  // content type cannot choose its parsing by these values.
  static constexpr uint8_t kBodyVersion = codec::protobuf::kProtobufContentVersion;
  static constexpr uint8_t kBodyFormat = codec::protobuf::kProtobufContentFormat;
  using OwnerType = std::optional<ObjectId>;
  using AreaType = std::optional<Area>;
  using AuthorType = SubDescNone;
  using PublicKeyType = crypto::PublicKey;
};
// A specialization must be declared before the first use that would instantiate it, so it stays
// ahead of the aliases and macros below.
template <>
struct DescContentKind<PeopleDescContent> {
  using type = PeopleType;
};

using PeopleDesc = NamedObjectDesc<PeopleDescContent>;
using PeopleBody = ObjectMutBody<PeopleBodyContent, PeopleType>;
using People = NamedObjectBase<PeopleType>;
using PeopleBuilder = NamedObjectBuilder<PeopleType>;

// Differs from People in two slots: SubDescNone replaces the owner, and the key type is
// MNPublicKey.
template <>
struct ObjectBinding<SimpleGroupType> {
  using DescContent = SimpleGroupDescContent;
  using BodyContent = SimpleGroupBodyContent;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  // body_hash covers both bytes, so a new value changes the hash of an otherwise equal body, and a
  // signature over the old hash no longer matches.
  static constexpr uint8_t kBodyVersion = codec::protobuf::kProtobufContentVersion;
  static constexpr uint8_t kBodyFormat = codec::protobuf::kProtobufContentFormat;
  using OwnerType = SubDescNone;
  using AreaType = std::optional<Area>;
  using AuthorType = SubDescNone;
  using PublicKeyType = crypto::MNPublicKey;
};
template <>
struct DescContentKind<SimpleGroupDescContent> {
  using type = SimpleGroupType;
};

using SimpleGroupDesc = NamedObjectDesc<SimpleGroupDescContent>;
using SimpleGroupBody = ObjectMutBody<SimpleGroupBodyContent, SimpleGroupType>;
using SimpleGroup = NamedObjectBase<SimpleGroupType>;
using SimpleGroupBuilder = NamedObjectBuilder<SimpleGroupType>;

// The owner is the one slot in use, and as an optional it can be empty.
template <>
struct ObjectBinding<OrgType> {
  using DescContent = OrgDescContent;
  using BodyContent = OrgBodyContent;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  // People, SimpleGroup and Org take these from the shared protobuf constants, so a change there
  // alters the encoded bodies of all three.
  static constexpr uint8_t kBodyVersion = codec::protobuf::kProtobufContentVersion;
  static constexpr uint8_t kBodyFormat = codec::protobuf::kProtobufContentFormat;
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
};
template <>
struct DescContentKind<OrgDescContent> {
  using type = OrgType;
};

using OrgDesc = NamedObjectDesc<OrgDescContent>;
using OrgBody = ObjectMutBody<OrgBodyContent, OrgType>;
using Org = NamedObjectBase<OrgType>;
using OrgBuilder = NamedObjectBuilder<OrgType>;

// Has the same slots as Org but different body constants.
template <>
struct ObjectBinding<AppGroupType> {
  using DescContent = AppGroupDescContent;
  using BodyContent = AppGroupBodyContent;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  // Literal zeros, independent of the protobuf constants. Both bytes are still written, so a body
  // takes at least 1 + 8 + 2 = 11 bytes before its content size.
  static constexpr uint8_t kBodyVersion = 0;
  static constexpr uint8_t kBodyFormat = 0;
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
};
template <>
struct DescContentKind<AppGroupDescContent> {
  using type = AppGroupType;
};

using AppGroupDesc = NamedObjectDesc<AppGroupDescContent>;
using AppGroupBody = ObjectMutBody<AppGroupBodyContent, AppGroupType>;
using AppGroup = NamedObjectBase<AppGroupType>;
using AppGroupBuilder = NamedObjectBuilder<AppGroupType>;

// With SubDescNone in all four slots, what sets one descriptor of this kind apart must come from
// its content or the fields common to all kinds.
template <>
struct ObjectBinding<UnionAccountType> {
  using DescContent = UnionAccountDescContent;
  using BodyContent = UnionAccountBodyContent;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  static constexpr uint8_t kBodyVersion = 0;
  static constexpr uint8_t kBodyFormat = 0;
  using OwnerType = SubDescNone;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
};
template <>
struct DescContentKind<UnionAccountDescContent> {
  using type = UnionAccountType;
};

using UnionAccountDesc = NamedObjectDesc<UnionAccountDescContent>;
using UnionAccountBody = ObjectMutBody<UnionAccountBodyContent, UnionAccountType>;
using UnionAccount = NamedObjectBase<UnionAccountType>;
using UnionAccountBuilder = NamedObjectBuilder<UnionAccountType>;

}  // namespace quil_base::objects::object_impl

// The arguments are the kind, its descriptor content and its body content, in the order the
// instantiation macro in people_object.cpp takes them.
QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::PeopleType, ::quil_base::objects::PeopleDescContent,
                         ::quil_base::objects::PeopleBodyContent);
QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::SimpleGroupType, ::quil_base::objects::SimpleGroupDescContent,
                         ::quil_base::objects::SimpleGroupBodyContent);
// org_object.cpp passes the same three types, so a renamed content type has to change in both
// places.
QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::OrgType, ::quil_base::objects::OrgDescContent,
                         ::quil_base::objects::OrgBodyContent);
QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::AppGroupType, ::quil_base::objects::AppGroupDescContent,
                         ::quil_base::objects::AppGroupBodyContent);
QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::UnionAccountType, ::quil_base::objects::UnionAccountDescContent,
                         ::quil_base::objects::UnionAccountBodyContent);

namespace quil_base::objects {
using object_impl::People;
using object_impl::PeopleBody;
using object_impl::PeopleBuilder;
using object_impl::PeopleDesc;
using object_impl::SimpleGroup;
using object_impl::SimpleGroupBody;
using object_impl::SimpleGroupBuilder;
using object_impl::SimpleGroupDesc;
using object_impl::Org;
using object_impl::OrgBody;
using object_impl::OrgBuilder;
using object_impl::OrgDesc;
using object_impl::AppGroup;
using object_impl::AppGroupBody;
using object_impl::AppGroupBuilder;
using object_impl::AppGroupDesc;
using object_impl::UnionAccount;
using object_impl::UnionAccountBody;
using object_impl::UnionAccountBuilder;
using object_impl::UnionAccountDesc;
}  // namespace quil_base::objects
