#include "hox_installer/not_built.h"

#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_debug/process_info.h"

namespace hox_installer {

quil_base::Error not_built(std::string_view log_target, std::string_view step, std::string_view missing) {
  std::string msg = fmt::format("{} failed: {} is not part of this build yet", step, missing);
  QLOG_TARGET(quil_base::log::Level::Error, log_target, "{}", msg);
  quil_debug::print_line(msg);
  return quil_base::Error(quil_base::ErrorCode::NotImplement, std::move(msg));
}

}  // namespace hox_installer
