#include "hox_daemon/config_repo/http.h"

#include <fmt/format.h>

#include <asio/ip/address.hpp>

#include <functional>

#include "hox_daemon/config/device_config.h"
#include "hox_daemon/util/async_util.h"
#include "quil_async_h1/client/client.h"
#include "quil_async_h1/tcp_stream.h"
#include "hox_daemon/util/fail.h"
#include "hox_daemon/util/wait_progress.h"
#include "quil_base/async/blocking.h"
#include "quil_base/log/log.h"
#include "quil_platform/http_client.h"

namespace hox_daemon::config_repo {

using quil_base::ErrorCode;
using quil_base::Result;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::config_repo::http";

}  // namespace

namespace config_repo_http {
namespace {
constexpr std::string_view kRequestTarget = "hox_daemon::repo::http";
constexpr std::string_view kFileName = "device-config.toml";

// The base URL joined with the file name, logged as the request about to go out.
Result<quil_base::base::Url> request_url(const quil_base::base::Url& base) {
  auto joined = base.join(kFileName);
  if (!joined)
    return HOX_FAIL_AT(kRequestTarget, ErrorCode::InvalidParam,
                       fmt::format("unsupport http repo url: {}, {}", base.redacted(), joined.error().msg()));
  QLOG_TARGET(quil_base::log::Level::Info, kRequestTarget, "will request via http reqo url: {}", joined->redacted());
  return joined;
}

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }
}  // namespace
}  // namespace config_repo_http

asio::awaitable<Result<std::string>> DeviceConfigHttpRepo::fetch() const { return fetch_within(std::nullopt); }

asio::awaitable<Result<std::string>> DeviceConfigHttpRepo::fetch_until(std::chrono::steady_clock::time_point deadline) const {
  return fetch_within(deadline);
}

asio::awaitable<Result<std::string>> DeviceConfigHttpRepo::fetch_within(
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  // A server that accepts and never answers holds the fetch until the caller's limit:
  // the wait says so every 10 s.
  std::string next = "no time limit of its own";
  if (deadline) next = fmt::format("gives up at {}", util::time_of_day_at(*deadline));
  auto fetching = util::with_progress(fetch_any(), fmt::format("the http repo {} to send {}", url_.redacted(), config_repo_http::kFileName),
                                      std::move(next), deadline);
  co_return co_await std::move(fetching);
}

asio::awaitable<Result<std::string>> DeviceConfigHttpRepo::fetch_any() const {
  if (url_.scheme() == "https") co_return co_await fetch_tls();
  co_return co_await fetch_plain();
}

asio::awaitable<Result<std::string>> DeviceConfigHttpRepo::fetch_plain() const {
  const std::string shown = url_.redacted();
  if (url_.host_str().empty())
    co_return HOX_FAIL_AT(config_repo_http::kRequestTarget, ErrorCode::InvalidParam, fmt::format("invalid http repo url host: {}", shown));
  if (url_.host_kind() == quil_base::base::Url::HostKind::Domain)
    co_return HOX_FAIL_AT(config_repo_http::kRequestTarget, ErrorCode::InvalidParam,
                      fmt::format("unsupport http repo url host: url={}, domain={}", shown, url_.host_str()));
  std::string host(url_.host_str());
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec)
    co_return HOX_FAIL_AT(config_repo_http::kRequestTarget, ErrorCode::InvalidParam, fmt::format("invalid http repo url host: {}", shown));
  asio::ip::tcp::endpoint ep(addr, url_.port().value_or(80));
  auto stream = co_await quil_async_h1::TcpStream::connect(ep);
  if (!stream)
    co_return HOX_FAIL_AT(config_repo_http::kRequestTarget, ErrorCode::ConnectFailed,
                      fmt::format("connect to http repo server failed! host={}, {}",
                                  quil_async_h1::TcpStream::endpoint_text(ep), stream.error().text));
  QUIL_CO_TRY(auto req_url, config_repo_http::request_url(url_));
  const std::string req_shown = req_url.redacted();
  quil_async_h1::Request request(quil_async_h1::Method::Get, std::move(req_url));
  auto resp = co_await quil_async_h1::client::connect(*stream, std::move(request));
  if (!resp)
    co_return HOX_FAIL_AT(config_repo_http::kRequestTarget, ErrorCode::Failed,
                      fmt::format("http request via http repo failed! url={}, {}", req_shown, resp.error().message));
  uint16_t status = resp->status();
  if (!config_repo_http::is_success(status)) {
    QLOG_TARGET(quil_base::log::Level::Warn, config_repo_http::kRequestTarget, "request via http reqo url but got errot! url={}, status={}",
                req_shown, status);
    (*stream)->close();
    co_return HOX_FAIL_AT(kLogTarget, ErrorCode::Failed,
                      fmt::format("fetch device config from http repo failed! status={}, url={}", status, shown));
  }
  auto body = co_await resp->body().read_to_string(settings_.max_body_bytes);
  (*stream)->close();
  if (!body)
    co_return HOX_FAIL_AT(kLogTarget, ErrorCode::Failed,
                      fmt::format("fetch device config response body string from http repo failed! url={}, {}", shown,
                                  body.error().text));
  if (!config::is_valid_utf8(*body))
    co_return HOX_FAIL_AT(kLogTarget, ErrorCode::Failed,
                      fmt::format("fetch device config response body string from http repo failed! url={}, {}", shown,
                                  "stream did not contain valid UTF-8"));
  co_return std::move(*body);
}

asio::awaitable<Result<std::string>> DeviceConfigHttpRepo::fetch_tls() const {
  const std::string shown = url_.redacted();
  QUIL_CO_TRY(auto req_url, config_repo_http::request_url(url_));
  const std::string req_shown = req_url.redacted();
  quil_platform::http::Request request;
  request.url = req_url.as_str();
  request.timeout = settings_.tls_timeout;
  quil_platform::http::ClientConfig cfg;
  cfg.timeout = settings_.tls_timeout;
  cfg.max_body_bytes = settings_.max_body_bytes;
  if (settings_.ca_bundle) cfg.ca_bundle = *settings_.ca_bundle;
  // The exchange blocks in libcurl, so it runs on the blocking pool; the client refuses
  // to leave https and verifies the peer's certificate and name.
  std::function<quil_platform::http::HResult<quil_platform::http::Response>()> job =
      [request = std::move(request), cfg]() {
        quil_platform::http::Client client(cfg);
        return client.send(request);
      };
  auto op = quil_base::async::run_blocking(std::move(job));
  auto resp = co_await std::move(op);
  if (!resp)
    co_return HOX_FAIL_AT(config_repo_http::kRequestTarget, ErrorCode::Failed,
                      fmt::format("http request via http repo failed! url={}, {}", req_shown, resp.error().to_string()));
  if (!config_repo_http::is_success(resp->status)) {
    QLOG_TARGET(quil_base::log::Level::Warn, config_repo_http::kRequestTarget, "request via http reqo url but got errot! url={}, status={}",
                req_shown, resp->status);
    co_return HOX_FAIL_AT(kLogTarget, ErrorCode::Failed,
                      fmt::format("fetch device config from http repo failed! status={}, url={}", resp->status, shown));
  }
  if (!config::is_valid_utf8(resp->body))
    co_return HOX_FAIL_AT(kLogTarget, ErrorCode::Failed,
                      fmt::format("fetch device config response body string from http repo failed! url={}, {}", shown,
                                  "stream did not contain valid UTF-8"));
  co_return std::move(resp->body);
}

}  // namespace hox_daemon::config_repo
