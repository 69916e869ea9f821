#pragma once
// File operations the system needs beyond std::filesystem.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "quil_platform/platform.h"

namespace quil_platform::fs {

// Replaces the file's content atomically: writes a temporary file in the same folder,
// fsyncs it, renames it over the target and fsyncs the folder. On any failure the old
// file is untouched and the temporary file is removed. `mode` is the new file's
// permission bits (e.g. 0600 for keys).
PResult<void> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                                uint32_t mode = 0644);
PResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                uint32_t mode = 0644);

// Creates the folder (and its parents) if missing, then sets its permission bits.
PResult<void> create_dir_with_mode(const std::filesystem::path& path, uint32_t mode);

// The permission bits of a file (e.g. 0600).
PResult<uint32_t> file_mode(const std::filesystem::path& path);

}  // namespace quil_platform::fs
