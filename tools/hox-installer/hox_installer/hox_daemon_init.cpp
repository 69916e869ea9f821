#include "hox_installer/hox_daemon_init.h"

#include "hox_installer/not_built.h"

namespace hox_installer::hox_daemon_init {
namespace {
constexpr std::string_view kLogTarget = "hox_installer::hox_daemon_init";
constexpr std::string_view kMissing = "the node daemon's service manager";
}  // namespace

quil_base::Result<void> init() { return std::unexpected(not_built(kLogTarget, "init hox-daemon", kMissing)); }

quil_base::Result<void> start_daemon() {
  return std::unexpected(not_built(kLogTarget, "start hox-daemon", kMissing));
}

}  // namespace hox_installer::hox_daemon_init
