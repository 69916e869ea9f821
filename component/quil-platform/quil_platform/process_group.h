#pragma once
// Signals to a whole process group: a child started in a session of its own leads a
// group whose id is its process id, and everything it started stays in that group.
#include <cstdint>

#include "quil_platform/platform.h"

namespace quil_platform::process {

// Sends SIGKILL to every process of the group. ESRCH when no process is left in it.
PResult<void> kill_process_group(uint32_t pgid);
// The session id and process group id of a process (ESRCH when it does not exist).
struct SessionIds {
  uint32_t sid = 0;
  uint32_t pgid = 0;
};
PResult<SessionIds> session_ids(uint32_t pid);

}  // namespace quil_platform::process
