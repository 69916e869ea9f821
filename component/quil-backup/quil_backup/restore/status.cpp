#include "quil_backup/restore/status.h"

#include <array>

#include "quil_base/base/time.h"

namespace quil_backup::restore {

std::string_view name_of(RestoreTaskPhase p) {
  static constexpr std::array<std::string_view, 6> kNames{"Init",          "LoadAndVerify", "RestoreKeyData",
                                                          "RestoreObject", "RestoreChunk",  "Complete"};
  return kNames[size_t(p)];
}

nlohmann::ordered_json data_meta_json(const ObjectArchiveDataMeta& m) {
  nlohmann::ordered_json j;
  j["count"] = m.count;
  j["bytes"] = m.bytes;
  return j;
}

nlohmann::ordered_json error_json(const Error& e) { return nlohmann::ordered_json::parse(e.to_json()); }

nlohmann::ordered_json RestoreStat::to_json() const {
  nlohmann::ordered_json j;
  j["objects"] = data_meta_json(objects);
  j["chunks"] = data_meta_json(chunks);
  j["files"] = data_meta_json(files);
  return j;
}

nlohmann::ordered_json RestoreStatus::to_json() const {
  nlohmann::ordered_json j;
  j["phase"] = name_of(phase);
  j["phase_last_update_time"] = phase_last_update_time;
  j["stat"] = stat.to_json();
  j["complete"] = complete.to_json();
  if (!result) {
    j["result"] = nullptr;
  } else if (const auto* ok = std::get_if<RestoreResultInfo>(&*result)) {
    nlohmann::ordered_json info;
    info["index"] = ok->index.to_json();
    info["uni_meta"] = ok->uni_meta ? ok->uni_meta->to_json() : nlohmann::ordered_json(nullptr);
    j["result"]["Ok"] = std::move(info);
  } else {
    j["result"]["Err"] = error_json(std::get<Error>(*result));
  }
  return j;
}

RestoreStatus RestoreStatusManager::status() const {
  std::lock_guard lk(mu_);
  return status_;  // Error copies drop the origin
}

void RestoreStatusManager::init_stat(const ObjectArchiveMeta& meta) {
  ObjectArchiveDataMeta files{meta.key_data.size(), 0};
  for (const auto& k : meta.key_data) files.bytes += k.chunk_id.len();
  std::lock_guard lk(mu_);
  status_.stat.objects = meta.object.meta.data.objects;
  status_.stat.chunks = meta.object.meta.data.chunks;
  status_.stat.files = files;
}

RestoreTaskPhase RestoreStatusManager::update_phase(RestoreTaskPhase phase) {
  std::lock_guard lk(mu_);
  const auto old = status_.phase;
  status_.phase = phase;
  status_.phase_last_update_time = quil_base::base::time::node_time_now();
  return old;
}

void RestoreStatusManager::on_key_data_restored() {
  std::lock_guard lk(mu_);
  ++status_.complete.files.count;
}
void RestoreStatusManager::on_object_restored() {
  std::lock_guard lk(mu_);
  ++status_.complete.objects.count;
}
void RestoreStatusManager::on_chunk_restored() {
  std::lock_guard lk(mu_);
  ++status_.complete.chunks.count;
}

void RestoreStatusManager::complete(RestoreOutcome outcome) {
  std::lock_guard lk(mu_);
  status_.result = std::move(outcome);
}

}  // namespace quil_backup::restore
