#include "quil_debug/bug_report/dingtalk_notify.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/outside_text.h"
#include "quil_base/base/url.h"
#include "quil_base/log/log.h"

namespace quil_debug::bug_report {
namespace {

constexpr std::string_view kLogTarget = "quil_debug::bug_report::dingtalk_notify";

}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::base::Url;
namespace http = quil_platform::http;

namespace bug_report_dingtalk_notify {
namespace {

// The robot's own error text is shown up to this length.
constexpr size_t kMaxErrmsg = 200;
}  // namespace
}  // namespace bug_report_dingtalk_notify

Result<std::shared_ptr<DingtalkNotifier>> DingtalkNotifier::create(std::string webhook, http::ClientConfig client_config) {
  auto url = Url::parse(webhook);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
    std::string msg = url ? "dingtalk webhook is not an http or https URL"
                          : fmt::format("invalid dingtalk webhook: {}", url.error().msg());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidParam, msg);
  }
  // The access token travels in the query: the log shows the URL without it.
  QLOG_INFO("new dingtalk bug reporter: {}", url->redacted());
  return std::shared_ptr<DingtalkNotifier>(new DingtalkNotifier(std::move(webhook), std::move(client_config)));
}

std::string DingtalkNotifier::content_text(const PanicReportRequest& r) {
  return fmt::format("QUIL service panic report: \nproduct:{}\nservice:{}\nbin:{}\nchannel:{}\ntarget:{}\nversion:{}\nmsg:{}",
                     r.product_name, r.service_name, r.exe_name, r.channel, r.target, r.version, r.info_to_string());
}

std::string DingtalkNotifier::message_json(const PanicReportRequest& r, quil_base::base::ReleaseChannel channel) {
  // nlohmann's default object keeps its keys in ascending byte order.
  nlohmann::json j = {
      {"msgtype", "text"},
      {"text", {{"content", content_text(r)}}},
      {"at", {{"atMobiles", nlohmann::json::array()}, {"isAtAll", channel != quil_base::base::ReleaseChannel::Nightly}}},
  };
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> DingtalkNotifier::notify(std::string_view product_name, std::string_view service_name,
                                      const QuilPanicInfo& info) {
  PanicReportRequest request(product_name, service_name, info);
  (void)post_message(request);
  return {};
}

Result<void> DingtalkNotifier::post_message(const PanicReportRequest& request) const {
  std::string body = message_json(request, quil_base::base::channel::get_channel());
  auto url = Url::parse(webhook_);
  std::string host = url ? std::string(url->host_str()) : std::string("<invalid url>");
  // One client per message; nothing is shared between reports.
  http::Client client(client_config_);
  http::Request req;
  req.method = "POST";
  req.url = webhook_;
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  auto resp = client.send(req);
  if (!resp) {
    std::string msg = fmt::format("report to dingtalk error! host={}, err={}", host, resp.error().to_string());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::Unknown, msg);
  }
  // The robot answers 200 with {"errcode":0,...} when it took the message.
  std::optional<int64_t> errcode;
  std::string errmsg;
  // A reply that is no JSON, or nests too deep, carries no errcode.
  auto parsed = quil_base::base::read_json_text(resp->body, "dingtalk reply");
  const nlohmann::json reply = parsed ? std::move(*parsed) : nlohmann::json();
  if (reply.is_object()) {
    if (auto it = reply.find("errcode"); it != reply.end() && it->is_number_integer()) errcode = it->get<int64_t>();
    if (auto it = reply.find("errmsg"); it != reply.end() && it->is_string()) errmsg = it->get<std::string>();
  }
  if (resp->status == 200 && errcode == 0) {
    QLOG_INFO("report to dingtalk success!");
    return {};
  }
  if (errmsg.size() > bug_report_dingtalk_notify::kMaxErrmsg) errmsg.resize(bug_report_dingtalk_notify::kMaxErrmsg);
  std::string msg = fmt::format("report to dingtalk failed! host={}, status={}, errcode={}, errmsg={}", host,
                                resp->status, errcode ? std::to_string(*errcode) : std::string(quil_base::base::kNone),
                                quil_base::base::debug_str(errmsg));
  QLOG_ERROR("{}", msg);
  return quil_base::err(ErrorCode::Unknown, msg);
}

}  // namespace quil_debug::bug_report
