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

QUIL_CORE_BIND_APP_OBJECT(::quil_core::nft::NftListType, ::quil_core::nft::NftListDescContent,
                          ::quil_core::nft::NftListBodyContent, 0, 0);

namespace quil_core::nft {
using NftListDesc = quil_base::objects::object_impl::NamedObjectDesc<NftListDescContent>;
using NftList = quil_base::objects::object_impl::NamedObjectBase<NftListType>;
}  // namespace quil_core::nft
