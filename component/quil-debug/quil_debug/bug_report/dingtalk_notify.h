#pragma once
// DingtalkNotifier: posts a panic report as a text message to a DingTalk robot webhook
// (an https URL whose access_token query parameter is a credential, never logged).
// A report counts as sent only when the robot answers HTTP 200 with errcode 0.
#include <memory>
#include <string>
#include <string_view>

#include "quil_base/base/channel.h"
#include "quil_base/base/error.h"
#include "quil_debug/bug_report/request.h"
#include "quil_platform/http_client.h"

namespace quil_debug::bug_report {

class DingtalkNotifier : public BugReportHandler {
 public:
  // Refuses (InvalidParam) a webhook that is not an absolute http or https URL. Every
  // message gets its own client in `client_config`.
  static quil_base::Result<std::shared_ptr<DingtalkNotifier>> create(
      std::string webhook, quil_platform::http::ClientConfig client_config = {});

  // Posts and then returns success whatever the outcome; a failure is logged.
  quil_base::Result<void> notify(std::string_view product_name, std::string_view service_name,
                                 const QuilPanicInfo& info) override;
  quil_base::Result<void> post_message(const PanicReportRequest& request) const;

  // The message body: {"at":{"atMobiles":[],"isAtAll":..},"msgtype":"text","text":{"content":..}}
  static std::string message_json(const PanicReportRequest& request, quil_base::base::ReleaseChannel channel);
  // The eight content lines.
  static std::string content_text(const PanicReportRequest& request);

 private:
  DingtalkNotifier(std::string webhook, quil_platform::http::ClientConfig cfg)
      : webhook_(std::move(webhook)), client_config_(std::move(cfg)) {}
  std::string webhook_;
  quil_platform::http::ClientConfig client_config_;
};

}  // namespace quil_debug::bug_report
