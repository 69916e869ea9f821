#pragma once
// The device configuration from an HTTP server: GET of "device-config.toml" relative to
// the configured URL. http URLs go over plain TCP to the IP address written in the URL
// (port 80 by default); https URLs go over TLS with certificate verification through
// the platform HTTP client and are never downgraded to plain http.
#include <chrono>
#include <optional>
#include <string>

#include "hox_daemon/config_repo/repo.h"
#include "quil_base/base/url.h"

namespace hox_daemon::config_repo {

struct HttpRepoSettings {
  // The largest body accepted; the file is small and held whole in memory.
  size_t max_body_bytes = size_t(16) << 20;
  // Time limit of one https exchange (the plain-TCP path is bounded by the caller).
  std::chrono::milliseconds tls_timeout{std::chrono::seconds(300)};
  // Trust these roots instead of the system's (tests).
  std::optional<std::string> ca_bundle;
};

class DeviceConfigHttpRepo : public DeviceConfigRepo {
 public:
  explicit DeviceConfigHttpRepo(quil_base::base::Url url, HttpRepoSettings settings = {})
      : url_(std::move(url)), settings_(std::move(settings)) {}
  // Without a deadline from the caller the fetch has no time limit of its own; its
  // progress lines say so.
  asio::awaitable<quil_base::Result<std::string>> fetch() const override;
  // The same; the progress lines say when the caller gives up, and stop then.
  asio::awaitable<quil_base::Result<std::string>> fetch_until(std::chrono::steady_clock::time_point deadline) const override;
  std::string_view get_type() const override { return "http"; }
  const quil_base::base::Url& url() const { return url_; }

 private:
  asio::awaitable<quil_base::Result<std::string>> fetch_within(std::optional<std::chrono::steady_clock::time_point> deadline) const;
  asio::awaitable<quil_base::Result<std::string>> fetch_any() const;
  asio::awaitable<quil_base::Result<std::string>> fetch_plain() const;
  asio::awaitable<quil_base::Result<std::string>> fetch_tls() const;

  quil_base::base::Url url_;
  HttpRepoSettings settings_;
};

}  // namespace hox_daemon::config_repo
