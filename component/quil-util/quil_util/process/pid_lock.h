#pragma once
// The pid file {root}/run/<service>.pid: "<pid>|<executable path>" (no line end),
// written by the running copy of a service and held open and exclusively locked by it
// until it ends. Other copies read it to learn which process to check or stop, and
// whether the running executable belongs to a package (the fid check). The file stays
// on disk when its owner ends; the next reader treats it as stale.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quil_base/base/error.h"
#include "quil_platform/named_lock.h"

namespace quil_util::process {

enum class PidLockError {
  // The pid file cannot be created: it exists (a live copy holds it) or cannot be opened.
  LockExists,
  // The lock is held already, or writing or locking the file failed.
  InvalidState,
};
// "LockExists", "InvalidState".
std::string_view pid_lock_error_name(PidLockError e);

class PidLock {
 public:
  // The lock of `service` in {root}/run; creates that folder when missing (a failure
  // is logged). Opens no file.
  explicit PidLock(std::string service);
  // The same in another run folder.
  PidLock(const std::filesystem::path& run_dir, std::string service);

  PidLock(PidLock&&) noexcept = default;
  PidLock& operator=(PidLock&&) noexcept = default;
  PidLock(const PidLock&) = delete;
  PidLock& operator=(const PidLock&) = delete;

  // Runs check_stale and returns the id of the live process the file records (0: none).
  // Must be called while no old process was found yet (panics otherwise).
  uint32_t check();

  // Reads an existing pid file. A file that does not parse, or whose process has ended,
  // is removed. The recorded process counts as live only when it runs, is not this
  // process, and runs the recorded executable (a reused id belongs to another program).
  // A file that some process holds locked is never removed.
  void check_stale();

  // Writes and locks this process's pid file. With `remove_old`, an existing file is
  // removed first unless a live copy holds it. The file appears complete and locked, or
  // not at all.
  std::expected<void, PidLockError> acquire(bool remove_old);

  // Whether the executable path recorded in the pid file contains `fid` (exact,
  // case-sensitive). A missing or unreadable file is an I/O error; a file without "|"
  // is InvalidFormat "invalid pid file format: <content>".
  quil_base::Result<bool> check_fid(std::string_view fid) const;

  // Ends the process found by check (old_pid must be above 0, panics otherwise). The
  // process is signalled only when it still runs the recorded executable.
  bool kill();

  const std::filesystem::path& pid_file_path() const { return pid_file_path_; }
  uint32_t pid() const { return pid_; }
  uint32_t old_pid() const { return old_pid_; }
  bool locked() const { return locked_; }
  const std::string& service_name() const { return service_name_; }
  // The system error behind the last failed acquire (empty when it did not fail on one):
  // the failed creation, or the failed removal of the file that was in the way.
  const std::error_code& acquire_error() const { return acquire_error_; }

 private:
  // Deletes the pid file unless a process holds it locked; failures are logged.
  void remove_pid_file();

  std::filesystem::path pid_file_path_;
  std::optional<quil_platform::LockedFile> pid_file_;
  uint32_t pid_ = 0;
  uint32_t old_pid_ = 0;
  // The executable path recorded beside old_pid_.
  std::string old_exe_;
  bool locked_ = false;
  std::string service_name_;
  std::error_code acquire_error_;
  // The failure of the last attempt to remove a stale or old pid file.
  std::error_code remove_error_;
};

// The lock object of a service's pid file.
using ProcessLock = PidLock;

// "<pid>|<exe>", the pid file's content.
std::string pid_file_content(uint32_t pid, std::string_view exe);

}  // namespace quil_util::process
