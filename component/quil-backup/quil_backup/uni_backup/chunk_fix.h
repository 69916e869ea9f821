#pragma once
// The chunk tracker fix: after a restored chunk is in the chunk cache, the tracker
// cache must know it as held by the chunk manager; `Store` records of storage files
// that no longer exist (met before a chunk-manager record) are dropped. Log target
// quil_backup::uni_backup::chunk_fix.
#include <memory>

#include "quil_base/objects/chunk_id.h"
#include "quil_tracker_cache/tracker_cache.h"

namespace quil_backup::uni_backup {

using quil_base::Result;
using quil_base::objects::ChunkId;

class ChunkTrackerFixer {
 public:
  explicit ChunkTrackerFixer(std::shared_ptr<quil_tracker_cache::TrackerCache> tracker) : tracker_(std::move(tracker)) {}

  // Adds {id, ChunkManager, Store, flags 0} unless check_chunk finds it.
  Result<void> fix_chunk(const ChunkId& id);
  // True when a ChunkManager Store record comes before the end of the newest-first list.
  Result<bool> check_chunk(const ChunkId& id);

 private:
  std::shared_ptr<quil_tracker_cache::TrackerCache> tracker_;
};

}  // namespace quil_backup::uni_backup
