#include "quil_debug/bug_report/manager.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "quil_base/base/url.h"
#include "quil_base/log/log.h"
#include "quil_debug/bug_report/dingtalk_notify.h"
#include "quil_debug/bug_report/http_reporter.h"
#include "quil_debug/debug_config.h"
#include "quil_debug/log/log_config.h"

namespace quil_debug::bug_report {
namespace {

constexpr std::string_view kLogTarget = "quil_debug::bug_report::manager";

}  // namespace

namespace bug_report_manager {
namespace {

// The built-in endpoints. The robot token below is the built-in default of a setting:
// deployments set their own through QUIL_REPORT_DINGTALK_WEBHOOK or the program.
constexpr std::string_view kBuiltinHttpUrl = "http://panic.quil.internal/beta/";
constexpr std::string_view kBuiltinDingtalkWebhook =
    "https://oapi.dingtalk.com/robot/send?access_token=0000000000000000000000000000000000000000000000000000000000000000";

std::mutex g_mu;
std::optional<ReportSettings> g_settings;

std::string redacted(std::string_view url) {
  auto u = quil_base::base::Url::parse(url);
  return u ? u->redacted() : std::string("<invalid url>");
}

}  // namespace
}  // namespace bug_report_manager

ReportSettings builtin_report_settings() {
  return ReportSettings{std::string(bug_report_manager::kBuiltinHttpUrl), std::string(bug_report_manager::kBuiltinDingtalkWebhook)};
}

ReportSettings report_settings() {
  {
    std::lock_guard lk(bug_report_manager::g_mu);
    if (bug_report_manager::g_settings) return *bug_report_manager::g_settings;
  }
  ReportSettings s = builtin_report_settings();
  if (const char* v = std::getenv(kHttpUrlEnv); v && *v) s.http_url = v;
  if (const char* v = std::getenv(kDingtalkWebhookEnv); v && *v) s.dingtalk_webhook = v;
  return s;
}

void set_report_settings(ReportSettings settings) {
  std::lock_guard lk(bug_report_manager::g_mu);
  bug_report_manager::g_settings = std::move(settings);
}

std::vector<std::shared_ptr<BugReportHandler>> BugReportManager::new_reporters() {
  return reporters_from(DebugConfig::get_config(), quil_base::base::channel::get_channel(), report_settings());
}

std::vector<std::shared_ptr<BugReportHandler>> BugReportManager::reporters_from(
    const quil_base::Result<toml::table>& debug_config, quil_base::base::ReleaseChannel channel,
    const ReportSettings& settings) {
  std::vector<std::shared_ptr<BugReportHandler>> list;
  const toml::node* report = debug_config ? debug_config->get("report") : nullptr;
  if (report && !report->is_table()) {
    // Values of debug.toml are not logged: the kind of the node stands in for it.
    std::string text = fmt::format("invalid dump config format! expected a table, found {}", log::toml_kind(*report));
    QLOG_ERROR("{}", text);
    QLOG_ERROR("load report config error! {}", quil_base::Error(quil_base::ErrorCode::InvalidFormat, text).to_string());
  } else if (report) {
    for (const auto& [key, value] : *report->as_table()) {
      std::string_view k = key.str();
      if (k == "http") {
        if (const auto* s = value.as_string()) {
          QLOG_INFO("load report.http from config: {}", bug_report_manager::redacted(s->get()));
          if (auto r = HttpBugReporter::create(s->get())) list.push_back(std::move(*r));
        } else {
          QLOG_ERROR("unknown report.http config node: {}", log::toml_kind(value));
        }
      } else if (k == "dingtalk") {
        if (const auto* s = value.as_string()) {
          QLOG_INFO("load report.dingtalk from config: {}", bug_report_manager::redacted(s->get()));
          if (auto r = DingtalkNotifier::create(s->get())) list.push_back(std::move(*r));
        } else {
          QLOG_ERROR("unknown report.dingtalk config node: {}", log::toml_kind(value));
        }
      } else {
        QLOG_ERROR("unknown report config node: {}={}", k, log::toml_kind(value));
      }
    }
  }
  if (list.empty()) {
    if (channel == quil_base::base::ReleaseChannel::Nightly) {
      if (auto r = DingtalkNotifier::create(settings.dingtalk_webhook)) list.push_back(std::move(*r));
    } else if (channel == quil_base::base::ReleaseChannel::Beta) {
      if (auto r = HttpBugReporter::create(settings.http_url)) list.push_back(std::move(*r));
    }
  }
  return list;
}

quil_base::Result<void> BugReportManager::notify(std::string_view product_name, std::string_view service_name,
                                                 const QuilPanicInfo& info) {
  for (const auto& r : reporters_) (void)r->notify(product_name, service_name, info);
  return {};
}

}  // namespace quil_debug::bug_report
