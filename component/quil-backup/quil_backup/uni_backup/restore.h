#pragma once
// The object and chunk phases of a local restore: every archived object into the blob
// store, then every archived chunk into the chunk cache with its tracker record.
// Chunks in the filter (the key data chunks) are counted but not stored. Log target
// quil_backup::uni_backup::restore.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "quil_backup/archive_download/def.h"
#include "quil_backup/data/local_loader.h"
#include "quil_backup/restore/local.h"
#include "quil_backup/restore/status.h"
#include "quil_backup/uni_backup/chunk_fix.h"

namespace quil_backup::uni_backup {

class ChunkFilter {
 public:
  ChunkFilter() { set_.reserve(128); }
  void append(const std::vector<ChunkId>& ids);
  bool contains(const ChunkId& id) const;

 private:
  struct Hash {
    size_t operator()(const ChunkId& id) const;
  };
  mutable std::mutex mu_;
  std::unordered_set<ChunkId, Hash> set_;
};

class UniRestorer {
 public:
  UniRestorer(std::string id, std::shared_ptr<data::ArchiveDataLoader> loader,
              std::shared_ptr<restore::ObjectRestorer> restorer, std::shared_ptr<ChunkFilter> filter,
              std::shared_ptr<restore::RestoreStatusManager> status, ChunkTrackerFixer fixer,
              std::shared_ptr<const archive_download::AbortFlag> abort = nullptr)
      : id_(std::move(id)),
        loader_(std::move(loader)),
        restorer_(std::move(restorer)),
        filter_(std::move(filter)),
        status_(std::move(status)),
        fixer_(std::move(fixer)),
        abort_(std::move(abort)) {}

  // The first failure ends the run; with an abort flag, its setting ends it between
  // two items (Aborted).
  Result<void> run();

 private:
  Result<void> check_abort() const { return abort_ ? abort_->check_aborted() : Result<void>{}; }
  std::string id_;
  std::shared_ptr<data::ArchiveDataLoader> loader_;
  std::shared_ptr<restore::ObjectRestorer> restorer_;
  std::shared_ptr<ChunkFilter> filter_;
  std::shared_ptr<restore::RestoreStatusManager> status_;
  ChunkTrackerFixer fixer_;
  std::shared_ptr<const archive_download::AbortFlag> abort_;
};

}  // namespace quil_backup::uni_backup
