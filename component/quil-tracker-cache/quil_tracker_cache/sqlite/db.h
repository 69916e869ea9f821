#pragma once
// `SqliteTrackerCache`: the tracker cache in the table `tracker` of
// `<root>/data[/<isolate>]/tracker-cache/data.db`. Every statement is prepared with
// numbered parameters; no request value is written into SQL text.
#include <filesystem>
#include <memory>

#include "quil_tracker_cache/tracker_cache.h"
#include "quil_util/util/db_helper.h"

namespace quil_tracker_cache {

// The table's exact CREATE statement.
extern const char* const kTrackerTableSql;

class SqliteTrackerCache final : public TrackerCache {
 public:
  // Under the process root folder.
  static Result<std::unique_ptr<TrackerCache>> new_cache(const std::string& isolate);
  // Under `root`. The folder is created when missing, and the table is created when the
  // database lacks it (also in an existing file). An isolate that is not one plain
  // folder name is InvalidParam.
  static Result<SqliteTrackerCache> open(const std::filesystem::path& root, const std::string& isolate);

  std::unique_ptr<TrackerCache> clone_tracker() const override;
  Result<void> add_position(const TrackerAddRequest& req) override;
  Result<size_t> remove_position(const TrackerRemoveRequest& req) override;
  Result<std::vector<TrackerPositionRecord>> get_position(const TrackerGetRequest& req) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  SqliteTrackerCache(std::filesystem::path path, std::shared_ptr<quil_util::util::SqliteConnectionHolder> holder)
      : path_(std::move(path)), holder_(std::move(holder)) {}
  std::filesystem::path path_;
  std::shared_ptr<quil_util::util::SqliteConnectionHolder> holder_;
};

}  // namespace quil_tracker_cache
