#include "quil_backup/backup/restore_task_manager.h"

#include "quil_base/log/log.h"

namespace quil_backup::backup {
namespace {
constexpr std::string_view kLogTarget = "quil_backup::backup::restore_task_manager";
}

Result<std::pair<std::string, std::shared_ptr<restore::RestoreStatusManager>>>
RestoreTaskManager::create_uni_restore_task(const UniRestoreParams& params) {
  auto status = restore::RestoreStatusManager::new_manager();
  std::lock_guard lk(mu_);
  for (const auto& t : tasks_) {
    if (t.first == params.id) {
      std::string msg = fmt::format("restore task already exists! task={}", params.id);
      QLOG_ERROR("{}", msg);
      return quil_base::err(quil_base::ErrorCode::AlreadyExists, std::move(msg));
    }
  }
  tasks_.emplace_back(params.id, status);
  return std::make_pair(params.id, status);
}

Result<restore::RestoreStatus> RestoreTaskManager::get_task_status(const std::string& id) const {
  std::lock_guard lk(mu_);
  for (const auto& t : tasks_)
    if (t.first == id) return t.second->status();
  std::string msg = fmt::format("backup task not exists! task={}", id);
  QLOG_ERROR("{}", msg);
  return quil_base::err(quil_base::ErrorCode::NotFound, std::move(msg));
}

}  // namespace quil_backup::backup
