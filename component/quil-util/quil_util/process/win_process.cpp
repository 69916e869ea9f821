#include "quil_util/process/win_process.h"

#include <fmt/format.h>

#include "quil_base/log/log.h"

namespace quil_util::process {
namespace {
constexpr std::string_view kLogTarget = "quil_util::process::win_process";
}  // namespace

std::expected<quil_platform::process::ProcessHandle, std::string> open_running_process(uint32_t pid) {
  auto h = quil_platform::process::ProcessHandle::open(pid);
  if (!h) return std::unexpected(std::string("!OpenProcess"));
  if (!h->running()) {
    // The state query itself succeeded (ret 1); the process has ended.
    QLOG_INFO("process exit already! pid={}, ret={}", pid, 1);
    return std::unexpected(std::string("process exited already"));
  }
  return std::move(*h);
}

std::expected<void, std::string> terminate_process(quil_platform::process::ProcessHandle handle, uint32_t pid,
                                                   std::chrono::milliseconds grace) {
  auto r = handle.terminate(grace);
  if (r) {
    QLOG_INFO("kill process success! pid={}", pid);
    return {};
  }
  std::string msg = fmt::format("kill process failed! pid={}", pid);
  QLOG_ERROR("{}", msg);
  return std::unexpected(std::move(msg));
}

bool same_executable(const std::filesystem::path& running, std::string_view recorded) {
  if (recorded.empty()) return false;
  const std::string& r = running.native();
  if (r == recorded) return true;
  constexpr std::string_view kDeleted = " (deleted)";
  return r.size() == recorded.size() + kDeleted.size() && r.compare(0, recorded.size(), recorded) == 0 &&
         std::string_view(r).substr(recorded.size()) == kDeleted;
}

}  // namespace quil_util::process
