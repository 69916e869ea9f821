#pragma once
// The progress of one download or one unpack: bytes expected and done, and the file in
// work. Writers are the download or the unpacker; readers take snapshots for the
// restore status. Every operation holds the one lock for its few field updates.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quil_base/base/error.h"

namespace quil_backup::archive_download {

using quil_base::Error;

struct ArchiveFileProgress {
  std::string file;
  uint64_t total = 0;
  uint64_t completed = 0;
  std::optional<quil_base::Result<void>> result;
};

struct ArchiveProgress {
  uint64_t total = 0;
  uint64_t completed = 0;
  std::optional<quil_base::Result<void>> result;
  std::optional<ArchiveFileProgress> current;
  // {"total":..,"completed":..,"result":..,"current":null|{"file":..,"total":..,"completed":..,"result":..}}
  nlohmann::ordered_json to_json() const;
};

// null, {"Ok":null} or {"Err":{"code":..,"msg":..}}
nlohmann::ordered_json result_json(const std::optional<quil_base::Result<void>>& r);

class ArchiveProgressHolder {
 public:
  static std::shared_ptr<ArchiveProgressHolder> new_holder() { return std::make_shared<ArchiveProgressHolder>(); }

  ArchiveProgress get_progress() const;
  void reset_total(uint64_t total);
  // Makes the file current; sets the record's total when it is still 0.
  void begin_file(std::string file, uint64_t total);
  // The current file's total (and the record's while it is 0). Needs a current file.
  void update_current_file_total(uint64_t total);
  // Adds to the current file's and the record's completed counts. Needs a current file.
  void update_current_file_progress(uint64_t n);
  // Drops the current file. Needs a current file.
  void finish_current_file(const quil_base::Result<void>& outcome);

 private:
  mutable std::mutex mu_;
  ArchiveProgress p_;
};

}  // namespace quil_backup::archive_download
