#pragma once
// The status of one local restore: its phase and when that phase began, the totals
// the archive announces, the counts restored so far and, at the end, the outcome.
// One writer (the restore) and any number of readers share it; every operation takes
// the one lock for its own few field reads or writes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "quil_backup/archive/index.h"

namespace quil_backup::restore {

using archive::ObjectArchiveDataMeta;
using archive::ObjectArchiveIndex;
using archive::ObjectArchiveMeta;
using quil_base::Error;

enum class RestoreTaskPhase : uint8_t { Init = 0, LoadAndVerify, RestoreKeyData, RestoreObject, RestoreChunk, Complete };
std::string_view name_of(RestoreTaskPhase p);

struct RestoreStat {
  ObjectArchiveDataMeta objects;
  ObjectArchiveDataMeta chunks;
  ObjectArchiveDataMeta files;
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const RestoreStat&, const RestoreStat&) = default;
};

struct RestoreResultInfo {
  ObjectArchiveIndex index;
  std::optional<ObjectArchiveMeta> uni_meta;
};

using RestoreOutcome = std::variant<RestoreResultInfo, Error>;

struct RestoreStatus {
  RestoreTaskPhase phase = RestoreTaskPhase::Init;
  uint64_t phase_last_update_time = 0;  // node time of the last phase change
  RestoreStat stat;
  RestoreStat complete;
  std::optional<RestoreOutcome> result;

  // {"phase":..,"phase_last_update_time":..,"stat":..,"complete":..,"result":null|{"Ok":..}|{"Err":..}}
  nlohmann::ordered_json to_json() const;
};

// {"count":..,"bytes":..}
nlohmann::ordered_json data_meta_json(const ObjectArchiveDataMeta& m);
// {"code":"<n>","msg":".."} as a JSON value.
nlohmann::ordered_json error_json(const Error& e);

class RestoreStatusManager {
 public:
  static std::shared_ptr<RestoreStatusManager> new_manager() { return std::make_shared<RestoreStatusManager>(); }

  // A copy of the record (an error in the result keeps code and message only).
  RestoreStatus status() const;
  // Totals: objects and chunks from the meta's `data` series; files from key_data
  // (count, and the sum of the lengths their chunk ids carry).
  void init_stat(const ObjectArchiveMeta& meta);
  // Sets the phase, stamps the node time, returns the phase it replaced.
  RestoreTaskPhase update_phase(RestoreTaskPhase phase);
  void on_key_data_restored();
  void on_object_restored();
  void on_chunk_restored();
  // Replaces the outcome.
  void complete(RestoreOutcome outcome);

 private:
  mutable std::mutex mu_;
  RestoreStatus status_;
};

}  // namespace quil_backup::restore
