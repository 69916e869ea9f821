#include "quil_backup/archive_download/progress.h"

#include "quil_base/base/panic.h"

namespace quil_backup::archive_download {
namespace archive_download_progress {
namespace {
void require_current(const ArchiveProgress& p) {
  if (!p.current) quil_base::panic("archive progress: no current file");
}
}  // namespace
}  // namespace archive_download_progress

nlohmann::ordered_json result_json(const std::optional<quil_base::Result<void>>& r) {
  if (!r) return nullptr;
  nlohmann::ordered_json j;
  if (*r) {
    j["Ok"] = nullptr;
  } else {
    j["Err"] = nlohmann::ordered_json::parse(r->error().to_json());
  }
  return j;
}

nlohmann::ordered_json ArchiveProgress::to_json() const {
  nlohmann::ordered_json j;
  j["total"] = total;
  j["completed"] = completed;
  j["result"] = result_json(result);
  if (current) {
    nlohmann::ordered_json c;
    c["file"] = current->file;
    c["total"] = current->total;
    c["completed"] = current->completed;
    c["result"] = result_json(current->result);
    j["current"] = std::move(c);
  } else {
    j["current"] = nullptr;
  }
  return j;
}

ArchiveProgress ArchiveProgressHolder::get_progress() const {
  std::lock_guard lk(mu_);
  return p_;
}

void ArchiveProgressHolder::reset_total(uint64_t total) {
  std::lock_guard lk(mu_);
  p_.total = total;
}

void ArchiveProgressHolder::begin_file(std::string file, uint64_t total) {
  std::lock_guard lk(mu_);
  if (p_.total == 0) p_.total = total;
  p_.current = ArchiveFileProgress{std::move(file), total, 0, std::nullopt};
}

void ArchiveProgressHolder::update_current_file_total(uint64_t total) {
  std::lock_guard lk(mu_);
  archive_download_progress::require_current(p_);
  if (p_.total == 0) p_.total = total;
  p_.current->total = total;
}

void ArchiveProgressHolder::update_current_file_progress(uint64_t n) {
  std::lock_guard lk(mu_);
  archive_download_progress::require_current(p_);
  p_.current->completed += n;
  p_.completed += n;
}

void ArchiveProgressHolder::finish_current_file(const quil_base::Result<void>&) {
  std::lock_guard lk(mu_);
  archive_download_progress::require_current(p_);
  p_.current.reset();
}

}  // namespace quil_backup::archive_download
