#pragma once
// `TrackerCache`: where the data of an id can be found (a device, a file, a byte range
// of a file, the chunk manager), each position with a direction.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_util/cache/tracker_cache.h"

namespace quil_tracker_cache {

using quil_base::Result;
using quil_util::cache::TrackerDirection;
using quil_util::cache::TrackerPostion;

struct TrackerAddRequest {
  std::string id;
  TrackerPostion pos;
  TrackerDirection direction = TrackerDirection::Unknown;
  uint32_t flags = 0;
};

struct TrackerRemoveRequest {
  std::string id;
  std::optional<TrackerPostion> pos;
  std::optional<TrackerDirection> direction;
};

struct TrackerGetRequest {
  std::string id;
  std::optional<TrackerDirection> direction;
};

struct TrackerPositionRecord {
  TrackerPostion pos;
  TrackerDirection direction = TrackerDirection::Unknown;
  uint64_t insert_time = 0;
  uint32_t flags = 0;
};

// SQLite work runs on the calling thread (blocking): coroutines run it on the blocking
// pool.
class TrackerCache {
 public:
  virtual ~TrackerCache() = default;
  // Another cache over the same database and connections.
  virtual std::unique_ptr<TrackerCache> clone_tracker() const = 0;
  // AlreadyExists when the same id, position and direction is stored.
  virtual Result<void> add_position(const TrackerAddRequest& req) = 0;
  // The number of rows removed.
  virtual Result<size_t> remove_position(const TrackerRemoveRequest& req) = 0;
  // Newest first.
  virtual Result<std::vector<TrackerPositionRecord>> get_position(const TrackerGetRequest& req) = 0;
};

}  // namespace quil_tracker_cache
