#include "quil_platform/platform.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quil_platform {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

uint32_t current_pid() { return uint32_t(::getpid()); }

PResult<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return p;
}

unsigned processor_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return unsigned(n);
  unsigned h = std::thread::hardware_concurrency();
  return h ? h : 1;
}

}  // namespace quil_platform
