#pragma once
// The failures of the restore: logged once at error level with exactly the text of the
// returned error, which carries no origin.
#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "quil_base/base/error.h"
#include "quil_base/log/log.h"

namespace quil_backup {

// The log line names the caller's file and line.
inline std::unexpected<quil_base::Error> fail_logged(std::string_view target, quil_base::ErrorCode code,
                                                     std::string msg,
                                                     std::source_location where = std::source_location::current()) {
  if (quil_base::log::level_enabled(quil_base::log::Level::Error))
    quil_base::log::dispatch(quil_base::log::Level::Error, target, where.file_name(), where.line(), msg);
  return std::unexpected(quil_base::Error(code, std::move(msg)));
}

}  // namespace quil_backup
