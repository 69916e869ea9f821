#include "quil_debug/bug_report/request.h"

#include <nlohmann/json.hpp>

#include "quil_base/base/channel.h"
#include "quil_base/log/log.h"
#include "quil_platform/platform.h"

namespace quil_debug::bug_report {
namespace {

constexpr std::string_view kLogTarget = "quil_debug::bug_report::request";

}  // namespace

namespace bug_report_request {
namespace {

using ordered = nlohmann::ordered_json;

// Invalid UTF-8 in a message becomes U+FFFD instead of failing the whole report.
std::string dump(const ordered& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

ordered info_json(const QuilPanicInfo& info) {
  ordered j = ordered::object();
  j["msg"] = info.msg;
  j["msg_with_symbol"] = info.msg_with_symbol;
  j["hash"] = info.hash;
  return j;
}

std::string exe_file_name() {
  auto exe = quil_platform::current_exe();
  if (!exe) return std::string(kUnknownExe);
  std::string name = exe->filename().string();
  return name.empty() ? std::string(kUnknownExe) : name;
}

}  // namespace
}  // namespace bug_report_request

PanicReportRequest::PanicReportRequest(std::string_view product, std::string_view service, QuilPanicInfo panic_info)
    : product_name(product),
      service_name(service),
      exe_name(bug_report_request::exe_file_name()),
      target(quil_base::base::channel::get_target()),
      version(quil_base::base::channel::get_version()),
      channel(quil_base::base::channel::get_channel().to_string()),
      info(std::move(panic_info)) {}

std::string PanicReportRequest::encode() const {
  bug_report_request::ordered j = bug_report_request::ordered::object();
  j["product_name"] = product_name;
  j["service_name"] = service_name;
  j["exe_name"] = exe_name;
  j["target"] = target;
  j["version"] = version;
  j["channel"] = channel;
  j["info"] = bug_report_request::info_json(info);
  return bug_report_request::dump(j);
}

std::string PanicReportRequest::info_to_string() const {
  try {
    return bug_report_request::dump(bug_report_request::info_json(info));
  } catch (const std::exception& e) {
    std::string text = "encode panic info to string error: " + info.debug_string() + ", " + e.what();
    QLOG_ERROR("{}", text);
    return text;
  }
}

}  // namespace quil_debug::bug_report
