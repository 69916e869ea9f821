#pragma once
// Which bug reporters a program uses: the `report` table of debug.toml (keys `http` and
// `dingtalk`, each a URL), or else the default of the release channel (nightly: the
// DingTalk robot, beta: the HTTP endpoint, stable: none). The defaults are settings.
#include <memory>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "quil_base/base/channel.h"
#include "quil_base/base/error.h"
#include "quil_debug/panic/panic.h"

namespace quil_debug::bug_report {

// The default report endpoints. Each can be changed by its environment variable or by
// the program (set_report_settings); the built-in values are the defaults.
struct ReportSettings {
  std::string http_url;          // plain-HTTP URL of the panic-report service, path /beta/
  std::string dingtalk_webhook;  // https robot send URL; its access_token is a credential
};
inline constexpr const char* kHttpUrlEnv = "QUIL_REPORT_HTTP_URL";
inline constexpr const char* kDingtalkWebhookEnv = "QUIL_REPORT_DINGTALK_WEBHOOK";
// The built-in values, before the variables and the program's settings.
ReportSettings builtin_report_settings();
// The settings in force: the program's, else the variables over the built-in values.
ReportSettings report_settings();
void set_report_settings(ReportSettings settings);

class BugReportManager : public BugReportHandler {
 public:
  explicit BugReportManager(std::vector<std::shared_ptr<BugReportHandler>> reporters)
      : reporters_(std::move(reporters)) {}

  // The reporters of this process: from the process-wide debug.toml and the channel.
  static std::vector<std::shared_ptr<BugReportHandler>> new_reporters();
  // The same rule over a given configuration, channel and settings.
  static std::vector<std::shared_ptr<BugReportHandler>> reporters_from(const quil_base::Result<toml::table>& debug_config,
                                                                       quil_base::base::ReleaseChannel channel,
                                                                       const ReportSettings& settings);

  // Calls every reporter in order; failures are dropped. Always succeeds.
  quil_base::Result<void> notify(std::string_view product_name, std::string_view service_name,
                                 const QuilPanicInfo& info) override;

  const std::vector<std::shared_ptr<BugReportHandler>>& reporters() const { return reporters_; }

 private:
  std::vector<std::shared_ptr<BugReportHandler>> reporters_;
};

}  // namespace quil_debug::bug_report
