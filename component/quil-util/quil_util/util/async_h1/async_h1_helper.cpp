#include "quil_util/util/async_h1/async_h1_helper.h"

#include <fmt/format.h>

#include "quil_async_h1/client/client.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"

namespace quil_util::util::async_h1::async_h1_helper {

namespace {
constexpr std::string_view kLogTarget = "quil_util::util::async_h1::async_h1_helper";
}  // namespace

namespace detail {
std::chrono::steady_clock::time_point mono_now() { return quil_base::base::clock().mono_now(); }

LimitRegistration::~LimitRegistration() { clock->remove_sleeper(id); }
}  // namespace detail

asio::awaitable<quil_async_h1::HttpResult<quil_async_h1::Response>> connect_timeout(quil_async_h1::StreamPtr stream,
                                                                                  quil_async_h1::Request request,
                                                                                  std::chrono::nanoseconds limit) {
  auto exchange = quil_async_h1::client::connect(stream, std::move(request));
  auto r = co_await run_limited(std::move(exchange), limit);
  if (r) co_return std::move(*r);
  std::string text = fmt::format("http request timeout! dur={}", quil_base::base::debug_duration(limit));
  QLOG_ERROR("{}", text);
  // The exchange task still reads or writes; closing the stream ends it.
  stream->close();
  co_return quil_async_h1::http_fail(std::move(text), 504);
}

}  // namespace quil_util::util::async_h1::async_h1_helper
