#pragma once
// The remote restore tasks of the process, by id, behind the bind service's restore
// endpoints. A task stays listed (whatever its phase) until abort_task removes it; an
// id that is being aborted cannot be created again until its clean-up has ended.
// Log target quil_backup::remote_restore::manager.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "quil_backup/remote_restore/task.h"

namespace quil_backup::remote_restore {

class RemoteRestoreManager {
 public:
  explicit RemoteRestoreManager(RemoteRestoreConfig config = {}) : config_(std::move(config)) {}
  // Aborts every task still listed (waiting for each run and removing its files).
  ~RemoteRestoreManager();
  RemoteRestoreManager(const RemoteRestoreManager&) = delete;
  RemoteRestoreManager& operator=(const RemoteRestoreManager&) = delete;

  // Builds, lists and starts a task. AlreadyExists "remote restore task already exists!
  // task=<id>" when the id is listed or still being aborted; the task's own refusals.
  Result<void> create_remote_restore_task(const RemoteRestoreParams& params);
  // The same, but only while no task is listed: the check and the insertion under one
  // lock. AlreadyExists "restore task already exists: [\"a\", \"b\"]" otherwise.
  Result<void> create_only_task(const RemoteRestoreParams& params);
  std::vector<std::string> get_tasks() const;
  // True while a task's run goes on (from its creation to its end) or one is being
  // aborted: what it writes may be incomplete.
  bool has_running_task() const;
  // NotFound "backup task not exists! task=<id>". A status in phase Complete counts as
  // the task's final status read.
  Result<RemoteRestoreStatus> get_task_status(const std::string& id) const;
  // Blocks until no listed task's final status is unread (a task that has completed and
  // whose final status nobody has read; read, or the task removed),
  // or until the project clock's monotonic time reaches `deadline`. True when none is
  // unread.
  bool wait_final_status_read(std::chrono::steady_clock::time_point deadline) const;
  // Removes the task from the list, then aborts it and returns once its run ended and
  // its temporary files are gone. Blocking. NotFound as above. AlreadyExists "restore
  // task has run to its end, too late to cancel! task=<id>" when the run had passed its
  // point of no return: it stays listed with its final status.
  Result<void> abort_task(const std::string& id);

 private:
  Result<void> create(const RemoteRestoreParams& params, bool only);
  bool final_status_unread_locked() const;
  RemoteRestoreConfig config_;
  mutable std::mutex mu_;
  mutable std::condition_variable read_cv_;
  std::vector<RemoteRestoreTask> tasks_;
  std::vector<std::string> aborting_;
};

// ["a", "b"]
std::string id_list_text(const std::vector<std::string>& ids);

}  // namespace quil_backup::remote_restore
