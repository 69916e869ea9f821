/*
 * Converts the NFT list descriptor between File descriptors in memory and the proto message that
 * holds each one as its own encoded bytes. Both directions walk the list in order and return the
 * first failing item's error, so a shortened list never comes out.
 */
#include "quil_core/nft/nft_list.h"

#include <fmt/format.h>

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_core::nft::NftListType, ::quil_core::nft::NftListDescContent,
                              ::quil_core::nft::NftListBodyContent);

namespace quil_core::nft {

namespace {
constexpr std::string_view kLogTarget = "quil_core::nft::nft_list";
}  // namespace

using app::ContentCodec;
QUIL_CORE_CONTENT_CODEC_DEFINE(NftListDescContent, codec::protos::NftListDescContent, kLogTarget)

Result<codec::protos::NftListDescContent> NftListDescContent::to_message() const {
  codec::protos::NftListDescContent m;
  m.nft_list.reserve(nft_list.size());
  for (const auto& d : nft_list) {
    QUIL_TRY(auto bytes, d.encode_to_vec());
    m.nft_list.push_back(codec::protos::NftFileDesc{std::move(bytes)});
  }
  return m;
}

Result<NftListDescContent> NftListDescContent::from_message(codec::protos::NftListDescContent&& m) {
  NftListDescContent c;
  c.nft_list.reserve(m.nft_list.size());
  for (const auto& item : m.nft_list) {
    QUIL_TRY(auto d, quil_base::objects::FileDesc::raw_decode(item.desc));
    // raw_decode yields the descriptor and the rest behind it; only the descriptor is kept.
    c.nft_list.push_back(std::move(d.first));
  }
  return c;
}

std::string NftListDescContent::debug_string() const {
  std::string s = "NftListDescContent { nft_list: [";
  for (size_t i = 0; i < nft_list.size(); ++i) {
    // No separator goes before the first item, so an empty list prints as "nft_list: []".
    if (i) s += ", ";
    s += nft_list[i].debug_string();
  }
  return s + "] }";
}

}  // namespace quil_core::nft
