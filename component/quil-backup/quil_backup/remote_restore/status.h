#pragma once
// The status of one remote restore: its phase and the live progress of that phase (the
// download, the unpack, or the local restore, read from its task manager at the
// moment of the read). Lock order of a read: this record, then the progress holder or
// the local task manager and its status.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quil_backup/archive_download/progress.h"
#include "quil_backup/backup/restore_task_manager.h"

namespace quil_backup::remote_restore {

enum class RemoteRestoreTaskPhase : uint8_t { Init = 0, Download, Unpack, Restore, Complete };
std::string_view name_of(RemoteRestoreTaskPhase p);

struct RemoteRestoreStatus {
  RemoteRestoreTaskPhase phase = RemoteRestoreTaskPhase::Init;
  std::optional<quil_base::Result<void>> result;
  std::optional<archive_download::ArchiveProgress> download_progress;
  std::optional<archive_download::ArchiveProgress> unpack_progress;
  std::optional<restore::RestoreStatus> restore_status;

  // Every member present, in this order; absent ones null.
  nlohmann::ordered_json to_json() const;
};

class RemoteRestoreStatusManager {
 public:
  static std::shared_ptr<RemoteRestoreStatusManager> new_manager() {
    return std::make_shared<RemoteRestoreStatusManager>();
  }

  // Each begin runs once, in this order (a violated order is an internal fault).
  void begin_download(std::shared_ptr<archive_download::ArchiveProgressHolder> progress);
  void begin_unpack(std::shared_ptr<archive_download::ArchiveProgressHolder> progress);
  void begin_restore(std::string id, std::shared_ptr<backup::RestoreTaskManager> manager);
  void complete(quil_base::Result<void> outcome);
  // Only the member of the current phase is filled.
  RemoteRestoreStatus status() const;
  RemoteRestoreTaskPhase phase() const;

 private:
  mutable std::mutex mu_;
  RemoteRestoreTaskPhase phase_ = RemoteRestoreTaskPhase::Init;
  std::shared_ptr<archive_download::ArchiveProgressHolder> download_;
  std::shared_ptr<archive_download::ArchiveProgressHolder> unpack_;
  std::optional<std::pair<std::string, std::shared_ptr<backup::RestoreTaskManager>>> restore_;
  std::optional<quil_base::Result<void>> result_;
};

}  // namespace quil_backup::remote_restore
