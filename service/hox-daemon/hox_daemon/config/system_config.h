#pragma once
// The daemon's system configuration (system-config.toml): the [device] table read into
// SystemConfig, the [[repository]] list handed to the repository manager, and the
// process-wide slot that holds the last successfully loaded record.
#include <memory>
#include <string>

#include <toml++/toml.h>

#include "hox_daemon/config/paths.h"
#include "hox_daemon/config/version.h"
#include "quil_base/base/error.h"

namespace hox_daemon::repo {
class RepoManager;
}

namespace hox_daemon::config {

struct SystemConfig {
  std::string config_desc = "quil_repo";
  ServiceListVersion service_list_version;
  ServiceVersion service_version;
  bool preview = false;
  std::string target;

  friend bool operator==(const SystemConfig&, const SystemConfig&) = default;
  // SystemConfig { config_desc: "quil_repo", service_list_version: Nightly, ... }
  std::string debug_string() const;

  // Loads `paths.system_config_file` (the repository list into `repos`) and publishes
  // the record as the process-wide one. A failure leaves the slot as it was.
  static quil_base::Result<void> init(const DaemonPaths& paths, repo::RepoManager& repos);
  // The same on the process-wide paths and repository manager.
  static quil_base::Result<void> init();

  // Reads the file into `config`.
  static quil_base::Result<void> load_from_file(SystemConfig& config, const DaemonPaths& paths, repo::RepoManager& repos);
  // The parsed TOML of the file.
  static quil_base::Result<toml::table> load(const std::filesystem::path& file);
  static quil_base::Result<void> parse_root_node(SystemConfig& config, const toml::table& root, const DaemonPaths& paths,
                                                 repo::RepoManager& repos);
  static quil_base::Result<void> parse_device_node(SystemConfig& config, const toml::table& device);

  // The process-wide record; panics when no load succeeded yet.
  static std::shared_ptr<const SystemConfig> get();
  // The process-wide record, or null before the first successful load.
  static std::shared_ptr<const SystemConfig> try_get();
  // Replaces the process-wide record (init uses it; tests set their own).
  static void publish(std::shared_ptr<const SystemConfig> config);
};

}  // namespace hox_daemon::config
