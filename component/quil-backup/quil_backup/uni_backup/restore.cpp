#include "quil_backup/uni_backup/restore.h"

#include <cstring>

#include "quil_backup/testing/kill_point.h"
#include "quil_base/log/log.h"

namespace quil_backup::uni_backup {
namespace {
constexpr std::string_view kLogTarget = "quil_backup::uni_backup::restore";
using restore::RestoreTaskPhase;
}  // namespace

size_t ChunkFilter::Hash::operator()(const ChunkId& id) const {
  size_t h = 0;
  std::memcpy(&h, id.as_bytes().data() + 5, sizeof h);  // hash bytes
  return h;
}

void ChunkFilter::append(const std::vector<ChunkId>& ids) {
  std::lock_guard lk(mu_);
  for (const auto& id : ids) set_.insert(id);
}

bool ChunkFilter::contains(const ChunkId& id) const {
  std::lock_guard lk(mu_);
  return set_.contains(id);
}

Result<void> UniRestorer::run() {
  QLOG_INFO("will uni restore objects: id={}", id_);
  status_->update_phase(RestoreTaskPhase::RestoreObject);
  loader_->reset_objects();
  for (;;) {
    QUIL_TRY_VOID(check_abort());
    QUIL_TRY(auto next, loader_->next_object());
    if (!next) break;
    const auto id = next->id;
    QUIL_TRY_VOID(restorer_->restore_object(id, std::move(*next)));
    status_->on_object_restored();
  }
  QLOG_INFO("uni restore objects complete! id={}", id_);

  status_->update_phase(RestoreTaskPhase::RestoreChunk);
  QLOG_INFO("will uni restore chunks: id={}", id_);
  loader_->reset_chunks();
  for (;;) {
    QUIL_TRY_VOID(check_abort());
    QUIL_TRY(auto next, loader_->next_chunk());
    if (!next) break;
    const ChunkId cid = next->chunk_id();
    if (filter_->contains(cid)) {
      QLOG_WARN("will ignore chunk on filter: {}", cid.to_string());
      status_->on_chunk_restored();
      continue;
    }
    QUIL_TRY_VOID(restorer_->restore_chunk(cid, std::move(*next)));
    QUIL_TRY_VOID(fixer_.fix_chunk(cid));
    status_->on_chunk_restored();
    testing::kill_point("chunk");
  }
  QLOG_INFO("uni restore chunks complete! id={}", id_);
  return {};
}

}  // namespace quil_backup::uni_backup
