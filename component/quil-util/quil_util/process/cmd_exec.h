#pragma once
// The service command runner: the first call of every program of the system. It
// answers the service-control commands the node daemon sends to a service program
// ("--status [--fid <fid>]", "--stop", "--install") by inspecting or ending the copy
// that already runs, and otherwise makes this copy the only one by taking the process
// mutex and the pid file.
//
// Exit codes: status 0 (NotExists), 1 (Running) or 2 (RunningOther); stop the ended
// process's id (as the platform truncates exit codes: its low 8 bits) or -1 (255); a
// second copy or a pid file that cannot be taken 1; a root whose lock file cannot be
// created -1; a command still running when the watchdog fires kWatchdogExitCode.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quil_util::process {

// The command words of a parsed command line, looked up by name ("status", "fid",
// "stop", "install", "console-log", "cmd-log"). A name the program does not define
// counts as absent.
class CommandWords {
 public:
  virtual ~CommandWords() = default;
  virtual bool present(std::string_view name) const = 0;
  // The option's value when it was given with one.
  virtual std::optional<std::string> value(std::string_view name) const = 0;
};

struct ProcessCmd {
  enum class Kind { None, Stop, Status, Install };
  Kind kind = Kind::None;
  // The package fid of a status check.
  std::optional<std::string> fid;

  static ProcessCmd from_words(const CommandWords& words);
  friend bool operator==(const ProcessCmd&, const ProcessCmd&) = default;
};

// The answer of the status command, and its exit code.
enum class ProcessStatusCode { NotExists = 0, Running = 1, RunningOther = 2 };
// "NotExists", "Running", "RunningOther".
std::string_view process_status_name(ProcessStatusCode s);

// The exit code of a command that the watchdog ended: the code of a timed-out command
// (as timeout(1) uses it), distinct from the status answers 0, 1 and 2 and from -1/255,
// so that a hung status check never reads as "not running".
inline constexpr int kWatchdogExitCode = 124;
// How long a command may run before the watchdog ends the process.
inline constexpr std::chrono::milliseconds kCommandTimeout{10000};

struct CmdExecOptions {
  std::chrono::milliseconds command_timeout = kCommandTimeout;
};

class ProcessCmdFuncs {
 public:
  // Runs once per process, before anything else of the program (the root must be bound
  // first when the program takes --root). Returns None when this copy now holds the
  // process mutex and the pid file, or Install when the caller is to perform its
  // install step (the watchdog runs meanwhile). For status and stop, and whenever this
  // copy must not run, it ends the process with the exit codes above.
  static ProcessCmd check_cmd_and_exec(std::string_view service, const CommandWords& words,
                                       const CmdExecOptions& options = {});
};

}  // namespace quil_util::process
