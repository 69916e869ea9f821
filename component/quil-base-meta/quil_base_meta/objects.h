#pragma once
// The meta chain's own object kinds that travel whole (or, for the NFT list, as a
// descriptor alone) inside its records. Each binds the one generic named-object codec
// (quil_base/objects/object_impl) and is instantiated once in objects.cpp:
//   DeviceGroup   obj_type 302: empty desc content; body content a list of Device
//                 descriptors, each in its own-context form; no owner, area, author, key
//   TaggedValue   obj_type 16: desc content a u8 tag and a u64 value (9 bytes); empty
//                 body content; an optional owner
// The NFT list (obj_type 500) travels here as a descriptor alone; its kind is the core
// application object quil_core::nft::NftList (an optional owner and author, no area or
// key), used as it is.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quil_base/objects/empty_content.h"
#include "quil_base/objects/object_impl/builder.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_core/nft/nft_list.h"

namespace quil_base_meta {

namespace objects = quil_base::objects;
namespace impl = quil_base::objects::object_impl;
using quil_base::Result;

struct DeviceGroupType {
  static constexpr uint16_t obj_type() { return 302; }
};
struct TaggedValueType {
  static constexpr uint16_t obj_type() { return 16; }
};
using NftListType = quil_core::nft::NftListType;

// ---- DeviceGroup ----

// No fields: measures 0, writes and reads nothing.
using DeviceGroupDescContent = objects::NamedEmptyContent<"DeviceGroupDescContent">;

struct DeviceGroupBodyContent {
  std::vector<objects::DeviceDesc> members;

  Result<size_t> raw_measure(const quil_base::codec::Purpose& p = std::nullopt) const;
  Result<quil_base::codec::Region> raw_encode(quil_base::codec::Region buf,
                                              const quil_base::codec::Purpose& p = std::nullopt) const;
  static Result<quil_base::codec::Decoded<DeviceGroupBodyContent>> raw_decode(quil_base::codec::Input buf);
  std::string debug_string() const;
  friend bool operator==(const DeviceGroupBodyContent&, const DeviceGroupBodyContent&) = default;
};

// ---- TaggedValue ----

struct TaggedValueDescContent {
  uint8_t tag = 0;
  uint64_t value = 0;

  Result<size_t> raw_measure(const quil_base::codec::Purpose& = std::nullopt) const { return size_t(9); }
  Result<quil_base::codec::Region> raw_encode(quil_base::codec::Region buf,
                                              const quil_base::codec::Purpose& p = std::nullopt) const;
  static Result<quil_base::codec::Decoded<TaggedValueDescContent>> raw_decode(quil_base::codec::Input buf);
  std::string debug_string() const;
  friend bool operator==(const TaggedValueDescContent&, const TaggedValueDescContent&) = default;
};

using TaggedValueBodyContent = objects::NamedEmptyContent<"TaggedValueBodyContent">;

// ---- NftList ----

using NftListDescContent = quil_core::nft::NftListDescContent;

}  // namespace quil_base_meta

namespace quil_base_meta {
// The binding of a meta kind without owner, area, author and key whose contents are
// written as version 0, format 0; a kind that differs redeclares what differs.
struct BareBinding {
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  static constexpr uint8_t kBodyVersion = 0;
  static constexpr uint8_t kBodyFormat = 0;
  using OwnerType = impl::SubDescNone;
  using AreaType = impl::SubDescNone;
  using AuthorType = impl::SubDescNone;
  using PublicKeyType = impl::SubDescNone;
};
}  // namespace quil_base_meta

// Binds a meta kind of BareBinding to its two contents and declares its three codec
// templates instantiated in the kind's .cpp (QUIL_NAMED_OBJECT_INSTANTIATE).
#define QUIL_META_BARE_KIND(Kind, DescContentT, BodyContentT)                                 \
  template <>                                                                                  \
  struct quil_base::objects::object_impl::ObjectBinding<Kind> : ::quil_base_meta::BareBinding { \
    using DescContent = DescContentT;                                                          \
    using BodyContent = BodyContentT;                                                          \
  };                                                                                           \
  template <>                                                                                  \
  struct quil_base::objects::object_impl::DescContentKind<DescContentT> {                      \
    using type = Kind;                                                                         \
  };                                                                                           \
  QUIL_NAMED_OBJECT_EXTERN(Kind, DescContentT, BodyContentT)

QUIL_META_BARE_KIND(::quil_base_meta::DeviceGroupType, ::quil_base_meta::DeviceGroupDescContent,
                    ::quil_base_meta::DeviceGroupBodyContent);

namespace quil_base::objects::object_impl {

template <>
struct ObjectBinding<::quil_base_meta::TaggedValueType> : ::quil_base_meta::BareBinding {
  using DescContent = ::quil_base_meta::TaggedValueDescContent;
  using BodyContent = ::quil_base_meta::TaggedValueBodyContent;
  using OwnerType = std::optional<ObjectId>;
};
template <>
struct DescContentKind<::quil_base_meta::TaggedValueDescContent> {
  using type = ::quil_base_meta::TaggedValueType;
};

}  // namespace quil_base::objects::object_impl

QUIL_NAMED_OBJECT_EXTERN(::quil_base_meta::TaggedValueType, ::quil_base_meta::TaggedValueDescContent,
                         ::quil_base_meta::TaggedValueBodyContent);

namespace quil_base_meta {
using DeviceGroupDesc = impl::NamedObjectDesc<DeviceGroupDescContent>;
using DeviceGroupBody = impl::ObjectMutBody<DeviceGroupBodyContent, DeviceGroupType>;
using DeviceGroup = impl::NamedObjectBase<DeviceGroupType>;
using DeviceGroupBuilder = impl::NamedObjectBuilder<DeviceGroupType>;

using TaggedValueDesc = impl::NamedObjectDesc<TaggedValueDescContent>;
using TaggedValueBody = impl::ObjectMutBody<TaggedValueBodyContent, TaggedValueType>;
using TaggedValue = impl::NamedObjectBase<TaggedValueType>;
using TaggedValueBuilder = impl::NamedObjectBuilder<TaggedValueType>;

using NftListDesc = quil_core::nft::NftListDesc;
}  // namespace quil_base_meta
