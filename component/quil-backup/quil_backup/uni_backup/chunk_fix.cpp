#include "quil_backup/uni_backup/chunk_fix.h"

#include <filesystem>

#include "quil_base/log/log.h"

namespace quil_backup::uni_backup {
namespace {
constexpr std::string_view kLogTarget = "quil_backup::uni_backup::chunk_fix";
using quil_tracker_cache::TrackerDirection;
using quil_tracker_cache::TrackerPostion;
}  // namespace

Result<void> ChunkTrackerFixer::fix_chunk(const ChunkId& id) {
  QUIL_TRY(bool found, check_chunk(id));
  if (found) return {};
  quil_tracker_cache::TrackerAddRequest req{id.to_string(), TrackerPostion::ChunkManager{}, TrackerDirection::Store, 0};
  if (auto r = tracker_->add_position(req); !r) {
    std::string msg = fmt::format("record chunk with pos in chunk manager failed! chunk={}, {}", id.to_string(),
                                  r.error().to_string());
    QLOG_ERROR("{}", msg);
    return quil_base::err(r.error().code(), std::move(msg));
  }
  return {};
}

Result<bool> ChunkTrackerFixer::check_chunk(const ChunkId& id) {
  const std::string ids = id.to_string();
  QUIL_TRY(auto rows, tracker_->get_position(quil_tracker_cache::TrackerGetRequest{ids, TrackerDirection::Store}));
  if (rows.empty()) {
    QLOG_WARN("chunk not eixsts in tracker: chunk={}", ids);
    return false;
  }
  for (const auto& row : rows) {
    const auto& pos = row.pos;
    if (pos.get_if<TrackerPostion::ChunkManager>()) return true;
    const std::string* path = nullptr;
    if (const auto* f = pos.get_if<TrackerPostion::File>()) path = &f->path;
    if (const auto* fr = pos.get_if<TrackerPostion::FileRange>()) path = &fr->range.path;
    if (path) {
      std::error_code ec;
      (void)std::filesystem::status(*path, ec);
      if (!ec) continue;
      QLOG_WARN("chunk's storage file not exists! chunk={}, file={}", ids, *path);
      (void)tracker_->remove_position(quil_tracker_cache::TrackerRemoveRequest{ids, pos, TrackerDirection::Store});
      continue;
    }
    QLOG_ERROR("unsupport tracker postion for chunk={}, position={}", ids, pos.debug_string());
  }
  QLOG_WARN("chunk not exists in chunk manager: {}", ids);
  return false;
}

}  // namespace quil_backup::uni_backup
