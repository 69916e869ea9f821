#pragma once
// The local restore procedure: an archive folder on the local disk restored into the
// node's stores. Load and verify the archive, read its Uni meta, open the blob store
// and the chunk cache under the restore's root and isolate, write the key data, then
// every object, then every chunk with its tracker record. The first failure ends it;
// nothing written is removed. Log target quil_backup::backup::uni_restore_task.
//
// Blocking: run it on a worker thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quil_backup/archive_download/def.h"
#include "quil_backup/restore/local.h"
#include "quil_backup/restore/status.h"
#include "quil_tracker_cache/tracker_cache.h"

namespace quil_backup::backup {

using quil_base::Result;

struct UniRestoreParams {
  std::string id;
  std::string quil_root;
  std::string isolate;  // empty: no isolate
  std::filesystem::path archive;
  std::optional<std::string> password;

  // UniRestoreParams { id: "..", ..., password: Some([Protected Password]) }: never the password.
  std::string debug_string() const;
};

// Where the tracker cache of a restore lives; the process root folder when unset.
using TrackerFactory = std::function<Result<std::unique_ptr<quil_tracker_cache::TrackerCache>>(const std::string& isolate)>;

struct UniRestoreTask {
  // Runs the procedure; the phases go into `status`. The caller stores the outcome
  // and sets Complete. An isolate that is not one plain folder name is InvalidParam.
  // Key data files named by `staging` are written to its folder instead of their place.
  static Result<restore::RestoreResultInfo> run(const UniRestoreParams& params,
                                                const std::shared_ptr<restore::RestoreStatusManager>& status,
                                                std::shared_ptr<const archive_download::AbortFlag> abort = nullptr,
                                                const TrackerFactory& tracker = {},
                                                std::optional<restore::FileStaging> staging = std::nullopt);
};

}  // namespace quil_backup::backup
