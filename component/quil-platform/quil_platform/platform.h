#pragma once
// The platform layer: POSIX stand-ins for the services the system takes from its
// host operating system (processes, named locks, files, adapters, system information).
// Nothing outside this component includes a system header such as <unistd.h>.
// It sits below every other component, so it reports failures as std::error_code;
// callers turn them into the system's Error with Error::from_error_code.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace quil_platform {

template <class T>
using PResult = std::expected<T, std::error_code>;

// The error_code of the current errno.
std::error_code last_error();

// The current process id.
uint32_t current_pid();
// The running executable's path.
PResult<std::filesystem::path> current_exe();
// The number of processors the machine reports.
unsigned processor_count();

}  // namespace quil_platform
