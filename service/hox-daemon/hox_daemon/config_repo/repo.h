#pragma once
// A source of the node's device configuration (the whole text of device-config.toml).
#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"

namespace hox_daemon::config_repo {

class DeviceConfigRepo {
 public:
  virtual ~DeviceConfigRepo() = default;
  // The text exactly as the source holds it; not parsed here. Runs on util::io().
  virtual asio::awaitable<quil_base::Result<std::string>> fetch() const = 0;
  // The same, told when the caller gives up (a point of the project's monotonic clock),
  // so that a source whose waits report their progress can say when the whole wait
  // ends. The default ignores it.
  virtual asio::awaitable<quil_base::Result<std::string>> fetch_until(std::chrono::steady_clock::time_point) const {
    return fetch();
  }
  // Drops whatever the source caches; the default has nothing to drop.
  virtual asio::awaitable<void> clear_cache() const { co_return; }
  // "meta", "local" or "http"
  virtual std::string_view get_type() const = 0;
};

}  // namespace hox_daemon::config_repo
