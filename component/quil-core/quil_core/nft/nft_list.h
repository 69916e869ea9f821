#pragma once
// `NftList` (obj_type 500): a list of File descriptors in its descriptor content; the
// object has no body of its own. Each item travels as the standalone encoding of the
// File descriptor (its 4-byte context, then the descriptor).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quil_base/objects/empty_content.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_core/app/app_object.h"
#include "quil_core/app/content_codec.h"

namespace quil_core::nft {

using quil_base::Result;
using quil_base::objects::ObjectId;

struct NftListType {
  static constexpr uint16_t obj_type() { return 500; }
};

struct NftListDescContent {
  // Kept in list order.
  std::vector<quil_base::objects::FileDesc> nft_list;

  QUIL_CORE_CONTENT_CODEC_MEMBERS(NftListDescContent);
  Result<codec::protos::NftListDescContent> to_message() const;
  // Each item decoded as a standalone File descriptor, bytes behind it ignored; the
  // first item that fails ends the decoding with its error.
  static Result<NftListDescContent> from_message(codec::protos::NftListDescContent&& m);
  std::string debug_string() const;
  friend bool operator==(const NftListDescContent&, const NftListDescContent&) = default;
};

using NftListBodyContent = quil_base::objects::NamedEmptyContent<"NftListBodyContent">;

}  // namespace quil_core::nft

namespace quil_core::nft {
// Unlike the other application kinds, the NFT list also admits an author (after the
// owner), as the meta chain's NFT records carry it.
struct NftListBinding : app::AppObjectBinding<NftListDescContent, NftListBodyContent, 0, 0> {
  using AuthorType = std::optional<ObjectId>;
};
}  // namespace quil_core::nft

namespace quil_base::objects::object_impl {
template <>
struct ObjectBinding<::quil_core::nft::NftListType> : ::quil_core::nft::NftListBinding {};
template <>
struct DescContentKind<::quil_core::nft::NftListDescContent> {
  using type = ::quil_core::nft::NftListType;
};
}  // namespace quil_base::objects::object_impl
QUIL_NAMED_OBJECT_EXTERN(::quil_core::nft::NftListType, ::quil_core::nft::NftListDescContent,
                         ::quil_core::nft::NftListBodyContent);

namespace quil_core::nft {
using NftListDesc = quil_base::objects::object_impl::NamedObjectDesc<NftListDescContent>;
using NftList = quil_base::objects::object_impl::NamedObjectBase<NftListType>;
}  // namespace quil_core::nft
