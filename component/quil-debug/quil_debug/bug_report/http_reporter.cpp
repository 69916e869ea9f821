#include "quil_debug/bug_report/http_reporter.h"

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_base/codec/collections.h"

namespace quil_debug::bug_report {
namespace {

constexpr std::string_view kLogTarget = "quil_debug::bug_report::http_reporter";

}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::base::Url;
namespace http = quil_platform::http;

Result<std::shared_ptr<HttpBugReporter>> HttpBugReporter::create(std::string_view address,
                                                                  const http::Client* client) {
  auto url = Url::parse(address);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
    // The text may carry credentials: only the kind of problem is logged.
    std::string msg = url ? "http bug reporter address is not an http or https URL"
                          : fmt::format("invalid http bug reporter address: {}", url.error().msg());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidParam, msg);
  }
  QLOG_INFO("new http bug reporter: {}", url->redacted());
  return std::shared_ptr<HttpBugReporter>(new HttpBugReporter(std::move(*url), client));
}

Result<void> HttpBugReporter::notify(std::string_view product_name, std::string_view service_name,
                                     const QuilPanicInfo& info) {
  PanicReportRequest request(product_name, service_name, info);
  (void)post_report(request);
  return {};
}

Result<void> HttpBugReporter::post_report(const PanicReportRequest& request) const {
  auto url = notify_addr_.join(request.info.hash);
  if (!url) {
    QLOG_ERROR("post to http notify addr failed! addr={}, cannot form the report URL: {}", notify_addr_.redacted(),
               url.error().msg());
    return std::unexpected(url.error());
  }
  url->set_query(std::nullopt);
  http::Request req;
  req.method = "POST";
  req.url = url->as_str();
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = request.encode();
  const http::Client& client = client_ ? *client_ : http::shared_client();
  auto resp = client.send(req);
  if (!resp) {
    // A lost report is at least visible in the log: host and kind, never the whole URL.
    QLOG_ERROR("post to http notify addr failed! host={}, err={}", notify_addr_.host_str(), resp.error().to_string());
    return std::unexpected(Error::from_http(resp.error().to_string()));
  }
  if (resp->status == 200) {
    QLOG_INFO("post to http notify addr success");
    return {};
  }
  std::string body = quil_base::codec::is_utf8(resp->body) ? quil_base::base::ok(quil_base::base::debug_str(resp->body))
                                            : quil_base::base::err("stream did not contain valid UTF-8");
  std::string msg = fmt::format("post to http notify addr failed! addr={}, status={}, msg={}", notify_addr_.redacted(),
                                resp->status, body);
  QLOG_ERROR("{}", msg);
  return quil_base::err(ErrorCode::Unknown, msg);
}

}  // namespace quil_debug::bug_report
