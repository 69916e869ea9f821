#include "quil_platform/process_group.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace quil_platform::process {

PResult<void> kill_process_group(uint32_t pgid) {
  // 0 and 1 would address the caller's own group or init's; never signal those.
  if (pgid <= 1) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (::kill(-pid_t(pgid), SIGKILL) != 0) return std::unexpected(last_error());
  return {};
}

PResult<SessionIds> session_ids(uint32_t pid) {
  pid_t sid = ::getsid(pid_t(pid));
  if (sid < 0) return std::unexpected(last_error());
  pid_t pgid = ::getpgid(pid_t(pid));
  if (pgid < 0) return std::unexpected(last_error());
  return SessionIds{uint32_t(sid), uint32_t(pgid)};
}

}  // namespace quil_platform::process
