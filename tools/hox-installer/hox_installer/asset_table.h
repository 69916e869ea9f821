#pragma once
// The installer's asset table: relative paths ("default/gateway.toml",
// "default/beta/pn.desc") with the exact bytes of each file. The table's source file is
// generated at build time from the text assets of tools/hox-installer/assets and the
// descriptor objects that the generator makes with our own codec.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace hox_installer::asset::detail {

struct AssetEntry {
  std::string_view path;
  std::span<const uint8_t> data;
};

// Sorted by path; identical contents share one array.
extern const AssetEntry kAssetEntries[];
extern const size_t kAssetEntryCount;

}  // namespace hox_installer::asset::detail
