#pragma once
// The device configuration from the local repository store ({root}/repo_store).
#include <filesystem>

#include "hox_daemon/config_repo/repo.h"

namespace hox_daemon::config_repo {

class DeviceConfigLocalRepo : public DeviceConfigRepo {
 public:
  explicit DeviceConfigLocalRepo(std::filesystem::path store) : store_(std::move(store)) {}
  asio::awaitable<quil_base::Result<std::string>> fetch() const override;
  std::string_view get_type() const override { return "local"; }

  // The blocking read behind fetch().
  quil_base::Result<std::string> read() const;

 private:
  std::filesystem::path store_;
};

}  // namespace hox_daemon::config_repo
