#pragma once
// The places that the unknown-tag messages of the meta records name: the declaring
// module's source path and the line of the declaration, as peers and logs know them.
#include <cstdint>
#include <string_view>

namespace quil_base_meta {

inline constexpr std::string_view kTxModule = "component\\quil-base-meta\\src\\tx";
inline constexpr std::string_view kViewModule = "component\\quil-base-meta\\src\\view";
inline constexpr std::string_view kBlockModule = "component\\quil-base-meta\\src\\block";
inline constexpr std::string_view kNftModule = "component\\quil-base-meta\\src\\nft";
inline constexpr std::string_view kExtensionModule = "component\\quil-base-meta\\src\\extension";
inline constexpr std::string_view kEventModule = "component\\quil-base-meta\\src\\event";

inline constexpr uint32_t kMetaTxBodyLine = 12;
inline constexpr uint32_t kSavedMetaObjectLine = 315;
inline constexpr uint32_t kTxLogLine = 491;
inline constexpr uint32_t kViewResponseLine = 132;
// Requests are only written by this side and read back by its own tests; no peer
// names a line for them.
inline constexpr uint32_t kViewRequestLine = 0;
inline constexpr uint32_t kBalanceListLine = 29;
inline constexpr uint32_t kVersionedBlockDescLine = 377;
inline constexpr uint32_t kVersionedBlockBodyLine = 408;
inline constexpr uint32_t kNftStateLine = 5;
inline constexpr uint32_t kNftDescLine = 12;
inline constexpr uint32_t kExtensionPayloadLine = 10;
inline constexpr uint32_t kMetaEventLine = 83;

}  // namespace quil_base_meta
