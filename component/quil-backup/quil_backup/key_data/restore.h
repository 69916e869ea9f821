#pragma once
// The key data restore: the files and folders an archive keeps apart from its objects
// and chunks (each one chunk of the archive; a folder stored as a zip of its files),
// written back below the restore's root folder. Log target
// quil_backup::key_data::restore.
#include <memory>
#include <vector>

#include "quil_backup/data/local_loader.h"
#include "quil_backup/restore/local.h"
#include "quil_backup/restore/status.h"

namespace quil_backup::key_data {

using archive::KeyDataMeta;
using quil_base::Result;

// Limits of a folder's zip: members, the size of one member, and all members together.
inline constexpr size_t kMaxDirEntries = 100000;
inline constexpr uint64_t kMaxDirMember = 64ull << 20;
inline constexpr uint64_t kMaxDirTotal = 256ull << 20;

class KeyDataRestorer {
 public:
  KeyDataRestorer(std::shared_ptr<data::ArchiveDataLoader> loader, std::shared_ptr<restore::ObjectRestorer> restorer,
                  std::shared_ptr<restore::RestoreStatusManager> status, std::vector<KeyDataMeta> key_data)
      : loader_(std::move(loader)),
        restorer_(std::move(restorer)),
        status_(std::move(status)),
        key_data_(std::move(key_data)) {}

  // Every entry in list order, each counted once restored; the first failure ends it.
  Result<void> run();
  Result<void> restore_key_data(const KeyDataMeta& meta);

 private:
  std::shared_ptr<data::ArchiveDataLoader> loader_;
  std::shared_ptr<restore::ObjectRestorer> restorer_;
  std::shared_ptr<restore::RestoreStatusManager> status_;
  std::vector<KeyDataMeta> key_data_;
};

// KeyDataMeta { local_path: "..", data_type: File, chunk_id: .. }
std::string debug_string(const KeyDataMeta& m);

}  // namespace quil_backup::key_data
