#pragma once
// HttpBugReporter: posts the report record as JSON to {address} resolved with the
// panic's stack hash (a path ending in "/" gets the hash as a new segment; otherwise
// the hash replaces the last segment; the address's query is not carried over).
#include <memory>
#include <string_view>

#include "quil_base/base/error.h"
#include "quil_base/base/url.h"
#include "quil_debug/bug_report/request.h"
#include "quil_platform/http_client.h"

namespace quil_debug::bug_report {

class HttpBugReporter : public BugReportHandler {
 public:
  // Refuses (InvalidParam) an address that is not an absolute http or https URL.
  // `client` defaults to the process-wide shared client.
  static quil_base::Result<std::shared_ptr<HttpBugReporter>> create(std::string_view address,
                                                                    const quil_platform::http::Client* client = nullptr);

  // Posts and then returns success whatever the outcome; a failure is logged.
  quil_base::Result<void> notify(std::string_view product_name, std::string_view service_name,
                                 const QuilPanicInfo& info) override;
  // One POST: success only on status 200.
  quil_base::Result<void> post_report(const PanicReportRequest& request) const;

  const quil_base::base::Url& notify_addr() const { return notify_addr_; }

 private:
  HttpBugReporter(quil_base::base::Url addr, const quil_platform::http::Client* client)
      : notify_addr_(std::move(addr)), client_(client) {}
  quil_base::base::Url notify_addr_;
  const quil_platform::http::Client* client_;
};

}  // namespace quil_debug::bug_report
