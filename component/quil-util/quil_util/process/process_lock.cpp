#include "quil_util/process/process_lock.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_platform/named_lock.h"
#include "quil_util/util/path_util.h"

namespace quil_util::process {
namespace {

constexpr std::string_view kLogTarget = "quil_util::process::process_lock";

}  // namespace

namespace process_process_lock {
namespace {

struct MutexState {
  std::mutex name_mu;
  std::string name;
  // The first acquisition's answer and the guard that holds the lock until the end.
  std::mutex acquire_mu;
  std::optional<quil_base::Result<bool>> answer;
  std::optional<quil_platform::LockedFile> guard;
};

MutexState& state() {
  static MutexState* s = new MutexState();  // never destroyed: the guard lives until exit
  return *s;
}

std::string process_lock_io_text(const std::error_code& ec) { return quil_base::IoFailure::from_error_code(ec).text; }

quil_base::Result<bool> create_and_take(const std::string& name) {
  std::filesystem::path run_dir = util::get_quil_root_path() / "run";
  std::filesystem::path file = ProcessMutex::lock_file_path(run_dir, name);
  auto failed = [&](const std::error_code& ec) -> quil_base::Result<bool> {
    std::string msg = fmt::format("create process mutex failed! name={}, file={}, err={}",
                                  ProcessMutex::mutex_name(name), file.string(), process_lock_io_text(ec));
    QLOG_ERROR("{}", msg);
    return quil_base::err(quil_base::Error::from_error_code(ec).code(), std::move(msg));
  };
  // The folder's own failure names the cause (a read-only or unusable root); the lock
  // file's open would only report that the folder is missing.
  if (std::error_code ec = util::create_dir_all(run_dir)) return failed(ec);
  auto lock = quil_platform::try_lock_file(file);
  if (!lock) return failed(lock.error());
  if (!*lock) {
    QLOG_DEBUG("process mutex held by another process: {}", ProcessMutex::mutex_name(name));
    return false;
  }
  state().guard = std::move(**lock);
  return true;
}

}  // namespace
}  // namespace process_process_lock

std::string ProcessMutex::mutex_name(std::string_view service) { return fmt::format("quil_plock_{}", service); }

std::filesystem::path ProcessMutex::lock_file_path(const std::filesystem::path& run_dir, std::string_view service) {
  return run_dir / (mutex_name(service) + ".lock");
}

void ProcessMutex::set_name(std::string_view service) {
  process_process_lock::MutexState& s = process_process_lock::state();
  std::lock_guard lk(s.name_mu);
  if (!s.name.empty()) quil_base::panic("assertion failed: self.0.is_empty()");
  s.name = std::string(service);
}

quil_base::Result<bool> ProcessMutex::try_acquire() {
  process_process_lock::MutexState& s = process_process_lock::state();
  std::lock_guard lk(s.acquire_mu);
  if (s.answer) return *s.answer;
  std::string name;
  {
    std::lock_guard nl(s.name_mu);
    name = std::move(s.name);
    s.name.clear();
  }
  if (name.empty()) quil_base::panic("assertion failed: !name.is_empty()");
  // The name becomes part of a file name; a name the mutex cannot carry is a
  // programming error of the calling program.
  if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos)
    quil_base::panic(fmt::format("invalid process mutex name: {}", mutex_name(name)));
  s.answer = process_process_lock::create_and_take(name);
  return *s.answer;
}

bool ProcessMutex::acquire() {
  auto r = try_acquire();
  if (!r) quil_base::panic(r.error().msg());
  return *r;
}

}  // namespace quil_util::process
