#pragma once
// The identity of a file or folder (device and inode), which tells whether two paths
// lead to the same object, for example a folder reached again through a bind mount.
#include <compare>
#include <cstdint>
#include <filesystem>

#include "quil_platform/platform.h"

namespace quil_platform {

struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend constexpr auto operator<=>(const FileId&, const FileId&) = default;
};

// The identity of the object the path names, without following a final symbolic link.
PResult<FileId> file_id(const std::filesystem::path& path);

}  // namespace quil_platform
