#pragma once
// Unpacking a downloaded single-file archive (a zip of the index and the pack files)
// into the task's folder, streamed through one 65536-byte buffer per entry (libarchive
// reads the zip). Only plain files and folders are written, always below the target:
// an entry whose name is absolute, carries a drive or holds "..", and a link or device
// entry, are refused. Blocking: run on a worker thread; it polls the abort flag before
// and after every read. Log target quil_backup::archive_download::unzip.
#include <cstdint>
#include <filesystem>

#include "quil_backup/archive_download/def.h"
#include "quil_backup/archive_download/progress.h"

namespace quil_backup::archive_download {

struct UnzipConfig {
  // The bytes all entries may unpack to together (OutOfLimit beyond).
  uint64_t max_bytes = 64ull << 30;
  uint64_t max_entries = 1000000;
};

// Progress: the record's total is the archive's length; each file's total its
// compressed size, and its completed count the written bytes scaled to compressed
// bytes. Zero-length files are skipped with a warning.
quil_base::Result<void> unzip_archive(const std::filesystem::path& archive_file, const std::filesystem::path& target,
                                      ArchiveProgressHolder& progress, const AbortFlag& abort,
                                      const UnzipConfig& config = {});

}  // namespace quil_backup::archive_download
