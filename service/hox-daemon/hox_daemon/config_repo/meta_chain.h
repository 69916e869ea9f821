#pragma once
// The meta-chain reads of the meta device-config source, through the meta chain client:
// the service list (never cached), service objects (4 hours, 16 entries) and their
// package folders (7 days, 16 entries), each decoded and checked against its id.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "hox_daemon/config_repo/meta_source.h"
#include "hox_daemon/config_repo/repo.h"
#include <functional>
#include "quil_meta_lib/client.h"
#include "quil_meta_lib/helper.h"

namespace hox_daemon::config_repo {

class MetaChainSource : public MetaSource {
 public:
  // `desc_dir` holds the descriptor files named by config_desc ({root}/etc/desc).
  MetaChainSource(quil_meta_lib::MetaClient client, std::filesystem::path desc_dir);
  // The client for the process's release channel with a 120 s request limit.
  static quil_base::Result<std::shared_ptr<MetaChainSource>> for_channel(std::filesystem::path desc_dir);

  quil_base::Result<std::pair<std::string, std::string>> service_list_id(const config::SystemConfig& config) override;
  asio::awaitable<quil_base::Result<std::optional<ServiceList>>> load_service_list(const std::string& id) override;
  asio::awaitable<quil_base::Result<std::optional<std::shared_ptr<const ServiceObject>>>> get_service(
      const std::string& id) override;
  asio::awaitable<quil_base::Result<std::optional<ServiceDir>>> get_dir(const std::string& id) override;
  asio::awaitable<void> clear_service_cache() override;
  std::optional<std::chrono::nanoseconds> read_limit() const override { return client_.timeout(); }
  std::optional<std::chrono::steady_clock::time_point> read_deadline() const override;

 private:
  // The start of the read in progress (project clock, in its ticks), kNoRead when none.
  static constexpr int64_t kNoRead = INT64_MIN;
  std::atomic<int64_t> read_since_{kNoRead};
  quil_meta_lib::MetaClient client_;
  std::filesystem::path desc_dir_;
  quil_meta_lib::MetaObjectCache object_cache_;
  quil_meta_lib::MetaObjectCache dir_cache_;
};

// The device configuration manager's factory for "quil_repo" and "device": a meta
// device-config source on the channel's meta chain, checked once with `init`.
std::function<quil_base::Result<std::shared_ptr<DeviceConfigRepo>>(std::shared_ptr<const config::SystemConfig>)>
meta_repo_factory(std::filesystem::path desc_dir);

// The decoders behind the source, on an object's raw bytes.
quil_base::Result<ServiceList> decode_service_list(const std::string& id, std::vector<uint8_t> bytes);
quil_base::Result<std::shared_ptr<const ServiceObject>> decode_service(const std::string& id,
                                                                       const std::vector<uint8_t>& bytes);
quil_base::Result<ServiceDir> decode_service_dir(const std::string& id, const std::vector<uint8_t>& bytes);

}  // namespace hox_daemon::config_repo
