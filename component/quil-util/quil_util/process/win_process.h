#pragma once
// Opening and ending another process by its id, with the messages the pid lock logs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "quil_platform/process.h"

namespace quil_util::process {

// Opens a process that still runs. Fails with "!OpenProcess" when no process has the id
// (or this process may not signal it), and with "process exited already" when it has
// ended but is not yet reaped.
std::expected<quil_platform::process::ProcessHandle, std::string> open_running_process(uint32_t pid);

// Ends the process (SIGTERM, then SIGKILL after `grace`) and closes the handle in every
// case. Fails with "kill process failed! pid=<pid>".
std::expected<void, std::string> terminate_process(
    quil_platform::process::ProcessHandle handle, uint32_t pid,
    std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

// Whether a running executable (as /proc/<pid>/exe shows it) is the recorded one; an
// executable replaced on disk while it runs shows as "<path> (deleted)" and still counts.
bool same_executable(const std::filesystem::path& running, std::string_view recorded);

}  // namespace quil_util::process
