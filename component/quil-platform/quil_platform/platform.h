#pragma once
// The platform layer: POSIX stand-ins for the services the system takes from its
// host operating system (processes, named locks, adapters, system information).
// Nothing outside this component includes a system header such as <unistd.h>.
#include <cstdint>
#include <filesystem>

#include "quil_base/base/error.h"

namespace quil_platform {

// The current process id.
uint32_t current_pid();
// The running executable's path.
quil_base::Result<std::filesystem::path> current_exe();
// The number of processors the machine reports.
unsigned processor_count();

}  // namespace quil_platform
