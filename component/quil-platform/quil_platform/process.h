#pragma once
// Processes: starting programs from an argument vector (never through a shell),
// waiting for them, and finding, checking and ending other processes by id.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quil_platform/platform.h"

namespace quil_platform::process {

// How to start a program.
struct Command {
  Command() = default;
  explicit Command(std::vector<std::string> args, std::filesystem::path folder = {})
      : argv(std::move(args)), cwd(std::move(folder)) {}

  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  // The child's working folder; empty keeps the caller's. A relative program path is
  // resolved in this folder.
  std::filesystem::path cwd;
  // Runs the child in a session (and process group) of its own, detached from the
  // caller's terminal, so that signals aimed at the caller's group do not reach it.
  bool new_session = true;
  // Standard input, output and error on /dev/null; false inherits the caller's.
  bool null_stdio = true;
  // When set, standard output (error) goes to this file instead, created or truncated.
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
};

// How a process ended.
struct ExitStatus {
  // The exit code as the parent sees it, 0 to 255 (a program that exits with -1 shows 255).
  std::optional<int> code;
  // The signal that ended the process, when a signal did.
  std::optional<int> signal;

  bool success() const { return code.has_value() && *code == 0; }
};

// A started child process. It is always reaped: a child still running when its
// Child is destroyed is waited for by a background thread.
class Child {
 public:
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  uint32_t pid() const { return uint32_t(pid_); }
  // Blocks until the child ends. Later calls return the same status.
  PResult<ExitStatus> wait();
  // The status when the child has ended, nullopt while it runs.
  PResult<std::optional<ExitStatus>> try_wait();
  // Waits at most `timeout`; nullopt when the child still runs then.
  PResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Sends SIGKILL (a child that has ended already is left alone).
  PResult<void> kill();

 private:
  friend PResult<Child> spawn(const Command& cmd);
  explicit Child(int pid) : pid_(pid) {}
  void release();

  int pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts the program with posix_spawn. Fails with the errno of the start (ENOENT for a
// missing program, EACCES for one that may not be run, EINVAL for an empty argv).
PResult<Child> spawn(const Command& cmd);

// Another process, opened by its id. Where the kernel offers it the handle is a pidfd,
// so a handle keeps naming the same process even when the id is later reused.
class ProcessHandle {
 public:
  ProcessHandle(ProcessHandle&& o) noexcept;
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  // Opens the process. ESRCH: no process has that id; EPERM: it exists but this
  // process may not signal it. A process that has ended but is not yet reaped opens,
  // and reports running() == false.
  static PResult<ProcessHandle> open(uint32_t pid);

  uint32_t pid() const { return pid_; }
  // False once the process has ended (also while it waits to be reaped by its parent).
  bool running() const;
  // The process's executable (the target of /proc/<pid>/exe). Fails with ESRCH once
  // the process has ended, so the path returned belongs to this very process.
  PResult<std::filesystem::path> exe_path() const;
  // Ends the process: SIGTERM, and SIGKILL when it still runs after `grace`. Succeeds
  // once the process has ended; ETIMEDOUT when it outlives the SIGKILL as well.
  PResult<void> terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  ProcessHandle(uint32_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  // Waits up to `timeout` for the process to end; true when it has.
  bool wait_ended(std::chrono::milliseconds timeout) const;

  uint32_t pid_ = 0;
  int pidfd_ = -1;
};

// True when a process with this id exists and has not ended (a zombie counts as ended).
bool process_alive(uint32_t pid);
// When the process with this id started, in clock ticks since boot (/proc/<pid>/stat):
// with the id, it names one process, since an id is reused only by a later process.
// Nothing when no such process can be read.
std::optional<uint64_t> start_ticks(uint32_t pid);
// The executable of the process with this id (/proc/<pid>/exe).
PResult<std::filesystem::path> exe_path(uint32_t pid);

// Ends the calling process at once with the code: flushes the C stdio streams, then
// exits without running static destructors or atexit handlers, so other threads that
// still run cannot trip over objects being torn down.
[[noreturn]] void exit_now(int code);

}  // namespace quil_platform::process
