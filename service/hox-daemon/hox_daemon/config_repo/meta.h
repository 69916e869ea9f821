#pragma once
// The device configuration derived from the meta chain: the service list published for
// the node's owner, every service resolved to the version to install and the package
// built for the node's platform, written as a device-config.toml text.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hox_daemon/config/service_config.h"
#include "hox_daemon/config/system_config.h"
#include "hox_daemon/config_repo/meta_source.h"
#include "hox_daemon/config_repo/repo.h"

namespace hox_daemon::config_repo {

struct MetaRepoSettings {
  // A pause after every connection failure (HttpError): `wait` drawn from [min_wait,
  // max_wait] seconds, doubling each time; after `max_retries` retries the last failure
  // is returned once its pause has passed. The caller's time limit may end it earlier.
  std::chrono::seconds min_wait{10};
  std::chrono::seconds max_wait{59};
  int max_retries = 3;
  // Waits the given time; the default is a timer on util::io(). Tests record instead.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // Draws a whole number of seconds in [lo, hi]; the default uses a random engine.
  std::function<int64_t(int64_t lo, int64_t hi)> draw;
  // The configuration of an attempt; the default is SystemConfig::get().
  std::function<std::shared_ptr<const config::SystemConfig>()> config;
};

class DeviceConfigMetaRepo : public DeviceConfigRepo {
 public:
  DeviceConfigMetaRepo(std::shared_ptr<MetaSource> source, MetaRepoSettings settings = {});

  // Checks that the owner and the service list id can be derived from the configuration.
  quil_base::Result<std::string> init(const config::SystemConfig& config) const;
  asio::awaitable<quil_base::Result<std::string>> fetch() const override;
  // Every progress line of the fetch then says when it gives up: at `deadline`, or at the
  // end of the last pause when that comes first.
  asio::awaitable<quil_base::Result<std::string>> fetch_until(std::chrono::steady_clock::time_point deadline) const override;
  asio::awaitable<void> clear_cache() const override;
  std::string_view get_type() const override { return "meta"; }

  // One attempt, without retries.
  asio::awaitable<quil_base::Result<std::string>> load_device_config() const;

 private:
  struct Snapshot {
    ServiceList list;
    std::shared_ptr<const config::SystemConfig> config;
    std::string device_config;
  };
  struct Resolved {
    std::string fid;
    std::string version;
    std::shared_ptr<const ServiceObject> service;
  };
  asio::awaitable<quil_base::Result<Resolved>> load_service_fid(const std::string& sid, const std::string& list_version,
                                                                const config::SystemConfig& config) const;
  asio::awaitable<quil_base::Result<std::string>> fetch_within(
      std::optional<std::chrono::steady_clock::time_point> deadline) const;
  static quil_base::Result<std::string> fid_from_dir(const std::string& dir_id, const config::SystemConfig& config,
                                                     const ServiceDir& dir);

  std::shared_ptr<MetaSource> source_;
  MetaRepoSettings settings_;
  mutable std::mutex mu_;
  mutable std::optional<Snapshot> state_;
};

// Whether two service lists are the same: equal update times and raw encodings.
bool compare_service_list(const ServiceList& left, const ServiceList& right);

}  // namespace hox_daemon::config_repo
