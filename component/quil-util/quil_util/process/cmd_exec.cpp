#include "quil_util/process/cmd_exec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_platform/named_lock.h"
#include "quil_platform/process.h"
#include "quil_util/process/pid_lock.h"
#include "quil_util/process/process_lock.h"
#include "quil_util/util/log_util.h"
#include "quil_util/util/path_util.h"

namespace quil_util::process {
namespace {

constexpr std::string_view kLogTarget = "quil_util::process::cmd_exec";

}  // namespace

namespace process_cmd_exec {
namespace {

// Holds the pid lock of a started copy until the process ends.
std::optional<PidLock>& held_pid_lock() {
  static auto* slot = new std::optional<PidLock>();  // never destroyed: held until exit
  return *slot;
}

void print_line(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The process-wide exit function: every end of a command goes through here.
[[noreturn]] void exit_process(const ProcessCmd& cmd, int code) {
  (void)cmd;
  util::flush_logger();
  quil_platform::process::exit_now(code);
}

// Whether the bytes are valid UTF-8 (a variable that is not counts as unset).
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

void setup_command_logging(std::string_view service, const ProcessCmd& cmd, const CommandWords& words) {
  const char* env = std::getenv("QUIL_CMD_LOG");
  if (env != nullptr && !valid_utf8(env)) env = nullptr;
  if (env != nullptr || words.present("cmd-log")) {
    std::string level = env != nullptr ? std::string(env) : std::string("trace");
    util::init_default_file_logger(util::get_log_dir(fmt::format("{}-status", service)), level);
    return;
  }
  if (words.present("console-log") || cmd.kind != ProcessCmd::Kind::Install) {
    if (auto r = util::init_simple_console_logger(); !r) print_line(fmt::format("init simple logger error! {}", r.error().msg()));
  }
}

void start_watchdog(const ProcessCmd& cmd, std::chrono::milliseconds timeout) {
  std::thread([cmd, timeout] {
    std::this_thread::sleep_for(timeout);
    QLOG_ERROR("process running out of time! now will exit with {}", kWatchdogExitCode);
    util::flush_logger();
    exit_process(cmd, kWatchdogExitCode);
  }).detach();
}

// The lock file of the process mutex could not be made: the root is unusable.
[[noreturn]] void exit_unusable_root(const ProcessCmd& cmd, std::string_view service, const quil_base::Error& e) {
  std::string msg = fmt::format("process mutex unavailable! service={}, err={}", service, e.msg());
  QLOG_ERROR("{}", msg);
  print_line(msg);
  exit_process(cmd, -1);
}

// Ends the running copy; its pid, or -1.
int stop_running(std::string_view service) {
  PidLock lock{std::string(service)};
  uint32_t pid = lock.check();
  if (pid == 0) {
    QLOG_INFO("process in running but pid file not exists! {}", service);
    return -1;
  }
  QLOG_INFO("target process in running! now will kill, service={}, pid={}", service, pid);
  return lock.kill() ? int(pid) : -1;
}

ProcessStatusCode check_status(std::string_view service, const std::optional<std::string>& fid) {
  PidLock lock{std::string(service)};
  uint32_t pid = lock.check();
  if (pid == 0) {
    QLOG_INFO("target process not found! service={}, pid={}", service, pid);
    return ProcessStatusCode::NotExists;
  }
  QLOG_INFO("target process in running! service={}, pid={}", service, pid);
  if (!fid) return ProcessStatusCode::Running;
  auto found = lock.check_fid(*fid);
  // A pid file that cannot be read or holds no path does not disprove the copy.
  if (!found) return ProcessStatusCode::Running;
  return *found ? ProcessStatusCode::Running : ProcessStatusCode::RunningOther;
}

}  // namespace
}  // namespace process_cmd_exec

std::string_view process_status_name(ProcessStatusCode s) {
  switch (s) {
    case ProcessStatusCode::NotExists: return "NotExists";
    case ProcessStatusCode::Running: return "Running";
    case ProcessStatusCode::RunningOther: return "RunningOther";
  }
  return "NotExists";
}

ProcessCmd ProcessCmd::from_words(const CommandWords& words) {
  if (words.present("status")) return ProcessCmd{Kind::Status, words.value("fid")};
  if (words.present("stop")) return ProcessCmd{Kind::Stop, std::nullopt};
  if (words.present("install")) return ProcessCmd{Kind::Install, std::nullopt};
  return ProcessCmd{};
}

ProcessCmd ProcessCmdFuncs::check_cmd_and_exec(std::string_view service, const CommandWords& words,
                                               const CmdExecOptions& options) {
  ProcessMutex::set_name(service);
  ProcessCmd cmd = ProcessCmd::from_words(words);
  bool warn_no_fid = cmd.kind == ProcessCmd::Kind::Status && !cmd.fid;

  if (cmd.kind != ProcessCmd::Kind::None) {
    process_cmd_exec::setup_command_logging(service, cmd, words);
    if (warn_no_fid) QLOG_WARN("fid param not specified with check status!!! service={}", service);
    process_cmd_exec::start_watchdog(cmd, options.command_timeout);

    if (cmd.kind == ProcessCmd::Kind::Install) return cmd;

    auto acquired = ProcessMutex::try_acquire();
    if (!acquired) process_cmd_exec::exit_unusable_root(cmd, service, acquired.error());
    if (*acquired) {
      QLOG_INFO("process mutex not exists! service={}", service);
      process_cmd_exec::exit_process(cmd, 0);
    }
    if (cmd.kind == ProcessCmd::Kind::Stop) process_cmd_exec::exit_process(cmd, process_cmd_exec::stop_running(service));

    ProcessStatusCode status = process_cmd_exec::check_status(service, cmd.fid);
    QLOG_INFO("check status return, service={}, status={}", service, process_status_name(status));
    process_cmd_exec::exit_process(cmd, int(status));
  }

  auto acquired = ProcessMutex::try_acquire();
  if (!acquired) process_cmd_exec::exit_unusable_root(cmd, service, acquired.error());
  if (!*acquired) {
    std::string msg = fmt::format("process mutex already exists! service={}", service);
    QLOG_WARN("{}", msg);
    process_cmd_exec::print_line(msg);
    process_cmd_exec::exit_process(cmd, 1);
  }
  PidLock lock{std::string(service)};
  auto r = lock.acquire(true);
  if (!r) {
    // Another copy only when one is recorded alive or holds the file; otherwise the
    // file could not be made (a read-only root, a full disk) and the reason is shown.
    auto held = quil_platform::is_file_locked(lock.pid_file_path());
    std::string msg;
    if (lock.old_pid() != 0 || (held && *held) || !lock.acquire_error()) {
      msg = fmt::format("target process already in running! service={}, pid={}, err={}", service, lock.old_pid(),
                        pid_lock_error_name(r.error()));
    } else {
      msg = fmt::format("create pid file failed! service={}, file={}, err={}", service, lock.pid_file_path().string(),
                        quil_base::IoFailure::from_error_code(lock.acquire_error()).text);
    }
    QLOG_ERROR("{}", msg);
    process_cmd_exec::print_line(msg);
    process_cmd_exec::exit_process(cmd, 1);
  }
  process_cmd_exec::held_pid_lock().emplace(std::move(lock));
  return cmd;
}

}  // namespace quil_util::process
