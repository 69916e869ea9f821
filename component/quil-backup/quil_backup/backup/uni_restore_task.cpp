#include "quil_backup/backup/uni_restore_task.h"

#include "quil_backup/data/local_loader.h"
#include "quil_backup/key_data/restore.h"
#include "quil_backup/restore/local.h"
#include "quil_backup/testing/kill_point.h"
#include "quil_backup/uni_backup/restore.h"
#include "quil_base/log/log.h"
#include "quil_chunk_cache/chunk_cache.h"
#include "quil_noc/blob/blob.h"
#include "quil_noc/blob/path_rule.h"
#include "quil_platform/fs.h"
#include "quil_tracker_cache/sqlite/db.h"

namespace quil_backup::backup {
namespace {

constexpr std::string_view kLogTarget = "quil_backup::backup::uni_restore_task";

}  // namespace

namespace fs = std::filesystem;
using quil_base::ErrorCode;
using restore::RestoreTaskPhase;

std::string UniRestoreParams::debug_string() const {
  return fmt::format(
      "UniRestoreParams {{ id: \"{}\", quil_root: \"{}\", isolate: \"{}\", archive: \"{}\", password: {} }}", id,
      quil_root, isolate, archive.string(), password ? "Some([Protected Password])" : "None");
}

Result<restore::RestoreResultInfo> UniRestoreTask::run(const UniRestoreParams& p,
                                                       const std::shared_ptr<restore::RestoreStatusManager>& status,
                                                       std::shared_ptr<const archive_download::AbortFlag> abort,
                                                       const TrackerFactory& tracker_factory,
                                                       std::optional<restore::FileStaging> staging) {
  // The isolate names one folder in each store; it never leads out of them.
  if (!p.isolate.empty() && !quil_noc::blob::is_plain_component(p.isolate)) {
    std::string msg = fmt::format("invalid restore isolate! isolate={}", p.isolate);
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidParam, std::move(msg));
  }
  status->update_phase(RestoreTaskPhase::LoadAndVerify);
  QUIL_TRY(auto loader, data::LocalDataLoader::new_loader(p.archive, p.password));
  QUIL_TRY(auto meta_value, loader->meta());
  auto meta = archive::ObjectArchiveMeta::from_json(meta_value);
  if (!meta) {
    std::string msg = fmt::format("invalid uni meta info format! {}", meta.error());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidData, std::move(msg));
  }
  status->init_stat(*meta);
  status->update_phase(RestoreTaskPhase::RestoreKeyData);
  if (abort) QUIL_TRY_VOID(abort->check_aborted());

  const fs::path root(p.quil_root);
  fs::path blob_base = root / "data";
  if (!p.isolate.empty()) blob_base /= p.isolate;
  QUIL_TRY(auto blob, quil_noc::blob::create_blob_storage(blob_base / "named-object-cache"));
  QUIL_TRY(auto chunks, quil_chunk_cache::create_chunk_cache(root / "data", p.isolate));
  // A restore cut off earlier (a kill, a power cut) left the temporary file of the item
  // it was writing: nothing will ever commit it.
  for (const auto& dir : {blob_base / "named-object-cache", root / "data" / "chunk-cache" /
                                                                 (p.isolate.empty() ? std::string("default") : p.isolate)})
    for (const auto& f : quil_platform::fs::remove_stale_temp_files(dir))
      QLOG_WARN("removed a stale temporary file: {}", f.string());
  auto restorer = std::make_shared<restore::LocalObjectRestorer>(root, p.isolate, std::move(blob), std::move(chunks));
  if (staging) restorer->set_staging(std::move(*staging));

  auto filter = std::make_shared<uni_backup::ChunkFilter>();
  if (!meta->key_data.empty()) {
    std::vector<quil_base::objects::ChunkId> ids;
    for (const auto& k : meta->key_data) ids.push_back(k.chunk_id);
    filter->append(ids);
    key_data::KeyDataRestorer kd(loader, restorer, status, meta->key_data);
    QUIL_TRY_VOID(kd.run());
    testing::kill_point("key-data");
  }

  Result<std::unique_ptr<quil_tracker_cache::TrackerCache>> tracker =
      tracker_factory ? tracker_factory(p.isolate) : quil_tracker_cache::SqliteTrackerCache::new_cache(p.isolate);
  if (!tracker) return std::unexpected(std::move(tracker.error()));
  std::shared_ptr<quil_tracker_cache::TrackerCache> shared_tracker(std::move(*tracker));

  uni_backup::UniRestorer restorer_run(p.id, loader, restorer, filter, status,
                                       uni_backup::ChunkTrackerFixer(shared_tracker), std::move(abort));
  QUIL_TRY_VOID(restorer_run.run());
  return restore::RestoreResultInfo{loader->index(), std::move(*meta)};
}

}  // namespace quil_backup::backup
