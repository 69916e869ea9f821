#pragma once
// PanicReportRequest: the record the bug reporters send, a panic record with the
// program's identity.
#include <string>
#include <string_view>

#include "quil_debug/panic/panic.h"

namespace quil_debug::bug_report {

inline constexpr std::string_view kUnknownExe = "[unknown]";

struct PanicReportRequest {
  std::string product_name;
  std::string service_name;
  std::string exe_name;  // the executable's file name, or "[unknown]"
  std::string target;
  std::string version;
  std::string channel;
  QuilPanicInfo info;

  // Fills the identity from the running process and its release channel.
  PanicReportRequest(std::string_view product, std::string_view service, QuilPanicInfo panic_info);

  // Compact JSON with the keys product_name, service_name, exe_name, target, version,
  // channel and info (msg, msg_with_symbol, hash), in this order.
  std::string encode() const;
  // The info object alone as compact JSON.
  std::string info_to_string() const;
};

}  // namespace quil_debug::bug_report
