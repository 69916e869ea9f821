#pragma once
// What the meta-chain device-config source reads from the meta chain, as decoded
// records: the published service list, service objects and their package folders.
// The meta chain client implements it; tests use an in-memory chain.
#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"

namespace hox_daemon::config {
struct SystemConfig;
}

namespace hox_daemon::config_repo {

// One entry of the service list: the service object id and its list version and status.
struct ServiceListEntry {
  std::string app_id;  // base58
  std::string version;
  bool status = false;
};

// The service list object: its entries in the list's own order, the body's update time
// and the object's whole raw encoding (for the change check).
struct ServiceList {
  uint64_t update_time = 0;
  std::vector<uint8_t> raw;
  std::vector<ServiceListEntry> entries;
};

// A service object.
class ServiceObject {
 public:
  virtual ~ServiceObject() = default;
  virtual std::string id_text() const = 0;  // base58 object id
  virtual std::string name() const = 0;
  // The highest published version meeting the requirement: (key text, semver text).
  virtual quil_base::Result<std::pair<std::string, std::string>> find_version(
      std::string_view req, const std::optional<std::string>& pre) const = 0;
  // The folder id (base58) published under exactly this version key.
  virtual quil_base::Result<std::string> source_of_version(std::string_view version) const = 0;
};

// A service's package folder: either in chunk form or a set of inner paths.
struct ServiceDir {
  bool chunk_mode = false;
  std::set<std::string> inner_paths;
};

class MetaSource {
 public:
  virtual ~MetaSource() = default;
  // The owner named by config_desc and the id of the service list it publishes for the
  // configuration's list version (both base58).
  virtual quil_base::Result<std::pair<std::string, std::string>> service_list_id(const config::SystemConfig& config) = 0;
  // The service list, read fresh; nothing when the chain does not have it.
  virtual asio::awaitable<quil_base::Result<std::optional<ServiceList>>> load_service_list(const std::string& id) = 0;
  // A service object, through the source's service-object cache.
  virtual asio::awaitable<quil_base::Result<std::optional<std::shared_ptr<const ServiceObject>>>> get_service(
      const std::string& id) = 0;
  // A package folder, through the source's folder cache.
  virtual asio::awaitable<quil_base::Result<std::optional<ServiceDir>>> get_dir(const std::string& id) = 0;
  // Empties the service-object cache (the folder cache only ages).
  virtual asio::awaitable<void> clear_service_cache() = 0;
  // How long one read may take before it fails, when the source bounds its reads.
  virtual std::optional<std::chrono::nanoseconds> read_limit() const { return std::nullopt; }
  // When the read in progress fails for its time (project clock), while a read is in
  // progress and the source bounds its reads.
  virtual std::optional<std::chrono::steady_clock::time_point> read_deadline() const { return std::nullopt; }
};

}  // namespace hox_daemon::config_repo
