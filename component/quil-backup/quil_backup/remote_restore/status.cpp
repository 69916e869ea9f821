/*
 * Holds the progress record of one remote restore, written by the run and read by status queries
 * under a single mutex. The begin calls and `complete` set the phase together with the object that
 * belongs to it, so a reader does not see one without the other. `status` builds a snapshot from
 * the current phase's source, and `to_json` turns that snapshot into the reported form.
 */
#include "quil_backup/remote_restore/status.h"

#include <array>

#include "quil_base/base/panic.h"

namespace quil_backup::remote_restore {

std::string_view name_of(RemoteRestoreTaskPhase p) {
  static constexpr std::array<std::string_view, 5> kNames{"Init", "Download", "Unpack", "Restore", "Complete"};
  // The names are indexed by enumerator value and must stay in the order of the enum: `Unpack` is
  // 2 and picks the third name.
  return kNames[size_t(p)];
}

nlohmann::ordered_json RemoteRestoreStatus::to_json() const {
  nlohmann::ordered_json j;
  j["phase"] = name_of(phase);
  j["result"] = archive_download::result_json(result);
  j["download_progress"] = download_progress ? download_progress->to_json() : nlohmann::ordered_json(nullptr);
  j["unpack_progress"] = unpack_progress ? unpack_progress->to_json() : nlohmann::ordered_json(nullptr);
  j["restore_status"] = restore_status ? restore_status->to_json() : nlohmann::ordered_json(nullptr);
  return j;
}

void RemoteRestoreStatusManager::begin_download(std::shared_ptr<archive_download::ArchiveProgressHolder> progress) {
  std::lock_guard lk(mu_);
  // Stricter than the later begin calls: it checks the phase as well, so a download cannot begin
  // after `complete`.
  if (phase_ != RemoteRestoreTaskPhase::Init || download_) quil_base::panic("remote restore: download begun twice");
  phase_ = RemoteRestoreTaskPhase::Download;
  download_ = std::move(progress);
}

void RemoteRestoreStatusManager::begin_unpack(std::shared_ptr<archive_download::ArchiveProgressHolder> progress) {
  std::lock_guard lk(mu_);
  if (unpack_) quil_base::panic("remote restore: unpack begun twice");
  phase_ = RemoteRestoreTaskPhase::Unpack;
  unpack_ = std::move(progress);
}

void RemoteRestoreStatusManager::begin_restore(std::string id, std::shared_ptr<backup::RestoreTaskManager> manager) {
  std::lock_guard lk(mu_);
  if (restore_) quil_base::panic("remote restore: restore begun twice");
  phase_ = RemoteRestoreTaskPhase::Restore;
  restore_.emplace(std::move(id), std::move(manager));
}

// Accepts whatever phase the run is in, so one that fails while downloading can go straight from
// `Download` to `Complete`.
void RemoteRestoreStatusManager::complete(quil_base::Result<void> outcome) {
  std::lock_guard lk(mu_);
  phase_ = RemoteRestoreTaskPhase::Complete;
  result_ = std::move(outcome);
}

RemoteRestoreTaskPhase RemoteRestoreStatusManager::phase() const {
  std::lock_guard lk(mu_);
  return phase_;
}

RemoteRestoreStatus RemoteRestoreStatusManager::status() const {
  std::lock_guard lk(mu_);
  RemoteRestoreStatus s;
  s.phase = phase_;
  // Progress holders of earlier phases stay stored but are not consulted: once in `Unpack`,
  // `download_progress` is empty again.
  switch (phase_) {
    case RemoteRestoreTaskPhase::Init: break;
    case RemoteRestoreTaskPhase::Download: s.download_progress = download_->get_progress(); break;
    case RemoteRestoreTaskPhase::Unpack: s.unpack_progress = unpack_->get_progress(); break;
    case RemoteRestoreTaskPhase::Restore:
      // The local restore is looked up by id at each read; if the lookup yields nothing, the phase
      // is still reported and `restore_status` stays empty.
      if (auto st = restore_->second->get_task_status(restore_->first)) s.restore_status = std::move(*st);
      break;
    case RemoteRestoreTaskPhase::Complete: s.result = result_; break;
  }
  return s;
}

}  // namespace quil_backup::remote_restore
