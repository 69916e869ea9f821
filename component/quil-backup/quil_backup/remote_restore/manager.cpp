/*
 * Keeps the list of remote restore tasks and moves each one through creation, status reads and
 * abort. `mu_` guards `tasks_` and `aborting_`; starting and aborting a task happen outside it, so
 * a long abort does not hold up other calls. While an abort runs, the id sits in `aborting_`
 * instead of `tasks_`, which keeps it reserved. `read_cv_` wakes waiters when a final status is
 * read or the list changes through an abort.
 */
#include "quil_backup/remote_restore/manager.h"

#include <algorithm>

#include "quil_backup/failure.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"

namespace quil_backup::remote_restore {
namespace {

constexpr std::string_view kLogTarget = "quil_backup::remote_restore::manager";

}  // namespace

using quil_base::ErrorCode;

namespace remote_restore_manager {
namespace {
std::unexpected<quil_base::Error> fail(quil_base::ErrorCode code, std::string msg,
                                       std::source_location where = std::source_location::current()) {
  return fail_logged(kLogTarget, code, std::move(msg), where);
}
}  // namespace
}  // namespace remote_restore_manager

std::string id_list_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + ids[i] + "\"";
  }
  return out + "]";
}

RemoteRestoreManager::~RemoteRestoreManager() {
  // The list is emptied under the lock and aborted after its release, because `abort` waits for
  // the run to end.
  std::vector<RemoteRestoreTask> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  for (const auto& t : tasks) t.abort();
}

Result<void> RemoteRestoreManager::create_remote_restore_task(const RemoteRestoreParams& params) {
  return create(params, false);
}
Result<void> RemoteRestoreManager::create_only_task(const RemoteRestoreParams& params) { return create(params, true); }

Result<void> RemoteRestoreManager::create(const RemoteRestoreParams& params, bool only) {
  // Built before the lock is taken, so refused parameters return early and leave the list
  // untouched.
  QUIL_TRY(auto task, RemoteRestoreTask::new_task(params, config_));
  {
    std::lock_guard lk(mu_);
    if (only && !tasks_.empty()) {
      std::vector<std::string> ids;
      for (const auto& t : tasks_) ids.push_back(t.id());
      return remote_restore_manager::fail(ErrorCode::AlreadyExists, fmt::format("restore task already exists: {}", id_list_text(ids)));
    }
    const bool listed = std::any_of(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t.id() == params.id; });
    // An id being aborted is absent from `tasks_`, so both lists must be searched.
    if (listed || std::find(aborting_.begin(), aborting_.end(), params.id) != aborting_.end())
      return remote_restore_manager::fail(ErrorCode::AlreadyExists, fmt::format("remote restore task already exists! task={}", params.id));
    tasks_.push_back(task);
  }
  // Started after listing, so a duplicate id is refused before any run begins and a started task
  // can already be found by its id.
  task.start(params);
  return {};
}

std::vector<std::string> RemoteRestoreManager::get_tasks() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (const auto& t : tasks_) ids.push_back(t.id());
  return ids;
}

bool RemoteRestoreManager::has_running_task() const {
  std::lock_guard lk(mu_);
  if (!aborting_.empty()) return true;
  return std::any_of(tasks_.begin(), tasks_.end(), [](const auto& t) { return t.running(); });
}

Result<RemoteRestoreStatus> RemoteRestoreManager::get_task_status(const std::string& id) const {
  std::lock_guard lk(mu_);
  for (const auto& t : tasks_) {
    if (t.id() != id) continue;
    // Read with `mu_` held, so the manager's lock comes before the status record's; code holding
    // the latter must not call back into the manager.
    auto st = t.status()->status();
    // Only the first read of a completed task sets the mark and wakes the waiters; later reads
    // return the same status without a notification.
    if (st.phase == RemoteRestoreTaskPhase::Complete && !t.final_status_read()) {
      t.mark_final_status_read();
      read_cv_.notify_all();
    }
    return st;
  }
  return remote_restore_manager::fail(ErrorCode::NotFound, fmt::format("backup task not exists! task={}", id));
}

bool RemoteRestoreManager::final_status_unread_locked() const {
  return std::any_of(tasks_.begin(), tasks_.end(), [](const auto& t) {
    return !t.final_status_read() && t.status()->phase() == RemoteRestoreTaskPhase::Complete;
  });
}

bool RemoteRestoreManager::wait_final_status_read(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!final_status_unread_locked()) return true;
    const auto& clock = quil_base::base::clock();
    if (clock.mono_now() >= deadline) return false;
    const auto* manual = clock.manual();
    if (!manual) {
      // The real clock: its monotonic time is the steady clock's.
      read_cv_.wait_until(lk, deadline);
      continue;
    }
    // A hand-moved clock wakes this wait when it reaches the deadline (or is replaced).
    auto due = std::make_shared<bool>(false);
    // The callback locks `mu_`, so the sleeper is registered with the lock released. A status read
    // in this gap is not missed, since the wait below tests its condition before sleeping.
    lk.unlock();
    const uint64_t id = manual->add_sleeper(deadline, [this, due] {
      std::lock_guard l(mu_);
      *due = true;
      read_cv_.notify_all();
    });
    lk.lock();
    // With id 0 there is no sleeper to wait for, so the loop goes round and checks the deadline
    // again.
    if (id != 0) read_cv_.wait(lk, [&] { return *due || !final_status_unread_locked(); });
    lk.unlock();
    // Not under the lock: a wake that runs now takes it.
    manual->remove_sleeper(id);
    lk.lock();
  }
}

Result<void> RemoteRestoreManager::abort_task(const std::string& id) {
  std::optional<RemoteRestoreTask> task;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t.id() == id; });
    if (it == tasks_.end()) return remote_restore_manager::fail(ErrorCode::NotFound, fmt::format("backup task not exists! task={}", id));
    task = std::move(*it);
    // Fills the gap with the last task, so removal shifts nothing but the list order changes:
    // removing A from A, B, C leaves C, B. The test avoids moving the last task onto itself.
    if (&*it != &tasks_.back()) *it = std::move(tasks_.back());
    tasks_.pop_back();
    // Under the same lock as the removal, so no `create` can find the id free in between.
    aborting_.push_back(id);
  }
  read_cv_.notify_all();  // a removed task has no status left to read
  const bool stopped = task->abort();
  {
    std::lock_guard lk(mu_);
    // Clearing the reservation and relisting share one lock, so an id whose abort came too late is
    // not free for a moment.
    aborting_.erase(std::find(aborting_.begin(), aborting_.end(), id));
    // Too late to stop: the task stays listed, so its final status can be read.
    if (!stopped) tasks_.push_back(*task);
  }
  read_cv_.notify_all();
  if (!stopped)
    return remote_restore_manager::fail(ErrorCode::AlreadyExists,
                fmt::format("restore task has run to its end, too late to cancel! task={}", id));
  return {};
}

}  // namespace quil_backup::remote_restore
