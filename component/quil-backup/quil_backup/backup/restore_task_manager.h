#pragma once
// The local restores of one remote restore run, by id, each with its status.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quil_backup/backup/uni_restore_task.h"

namespace quil_backup::backup {

class RestoreTaskManager {
 public:
  static std::shared_ptr<RestoreTaskManager> new_manager() { return std::make_shared<RestoreTaskManager>(); }

  // Registers the restore with a new status; AlreadyExists "restore task already
  // exists! task=<id>" for an id registered before.
  Result<std::pair<std::string, std::shared_ptr<restore::RestoreStatusManager>>> create_uni_restore_task(
      const UniRestoreParams& params);
  // NotFound "backup task not exists! task=<id>".
  Result<restore::RestoreStatus> get_task_status(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<restore::RestoreStatusManager>>> tasks_;
};

}  // namespace quil_backup::backup
