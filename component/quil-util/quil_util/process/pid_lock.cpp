#include "quil_util/process/pid_lock.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_platform/platform.h"
#include "quil_util/process/win_process.h"
#include "quil_util/util/path_util.h"

namespace quil_util::process {
namespace {

constexpr std::string_view kLogTarget = "quil_util::process::pid_lock";

}  // namespace

namespace fs = std::filesystem;

namespace process_pid_lock {
namespace {

std::string pid_lock_io_text(const std::error_code& ec) { return quil_base::IoFailure::from_error_code(ec).text; }

struct ReadFailure {
  bool at_open;
  std::error_code ec;
};

// The whole file; tells an open failure from a read failure.
std::expected<std::string, ReadFailure> read_text(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rbe");
  if (!f) return std::unexpected(ReadFailure{true, std::error_code(errno, std::generic_category())});
  std::string out;
  char buf[4096];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n == sizeof buf) continue;
    if (std::feof(f)) break;
    if (std::ferror(f)) {
      if (errno == EINTR) {
        std::clearerr(f);
        continue;
      }
      std::error_code ec(errno, std::generic_category());
      std::fclose(f);
      return std::unexpected(ReadFailure{false, ec});
    }
  }
  std::fclose(f);
  return out;
}

std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

// The pieces as a list literal: ["a", "b"].
std::string debug_list(const std::vector<std::string_view>& pieces) {
  std::string out = "[";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ", ";
    out += quil_base::base::debug_str(pieces[i]);
  }
  return out + "]";
}
}  // namespace
}  // namespace process_pid_lock

std::string_view pid_lock_error_name(PidLockError e) {
  return e == PidLockError::LockExists ? "LockExists" : "InvalidState";
}

std::string pid_file_content(uint32_t pid, std::string_view exe) { return fmt::format("{}|{}", pid, exe); }

PidLock::PidLock(std::string service) : PidLock(util::get_quil_root_path() / "run", std::move(service)) {}

PidLock::PidLock(const fs::path& run_dir, std::string service)
    : pid_(quil_platform::current_pid()), service_name_(std::move(service)) {
  if (std::error_code ec = util::create_dir_all(run_dir))
    QLOG_ERROR("create pid folder error! folder={}, err={}", run_dir.string(), process_pid_lock::pid_lock_io_text(ec));
  pid_file_path_ = run_dir / (service_name_ + ".pid");
}

void PidLock::remove_pid_file() {
  // On this platform a live copy's open file could be unlinked; its lock says it is live.
  auto held = quil_platform::is_file_locked(pid_file_path_);
  if (held && *held) {
    QLOG_ERROR("remove file error: {}", process_pid_lock::pid_lock_io_text(std::make_error_code(std::errc::device_or_resource_busy)));
    return;
  }
  std::error_code ec;
  fs::remove(pid_file_path_, ec);
  if (ec) {
    QLOG_ERROR("remove file error: {}", process_pid_lock::pid_lock_io_text(ec));
    remove_error_ = ec;
  }
}

uint32_t PidLock::check() {
  if (old_pid_ != 0) quil_base::panic("assertion failed: self.old_pid == 0");
  check_stale();
  return old_pid_;
}

void PidLock::check_stale() {
  const std::string path = pid_file_path_.string();
  QLOG_DEBUG("will check_stale: {}", path);
  auto text = process_pid_lock::read_text(pid_file_path_);
  if (!text) {
    if (!text.error().at_open) QLOG_ERROR("read file error: {}", process_pid_lock::pid_lock_io_text(text.error().ec));
    return;
  }
  std::vector<std::string_view> pieces = process_pid_lock::split_pieces(*text);
  auto pid = quil_base::base::parse_int<uint32_t>(pieces[0]);
  if (!pid) {
    QLOG_ERROR("parse old process pid error! {} value={}, err={}", path, process_pid_lock::debug_list(pieces),
               quil_base::base::parse_int_message(pid.error()));
    remove_pid_file();
    return;
  }
  std::string recorded_exe = pieces.size() >= 2 ? std::string(pieces[1]) : std::string();

  auto stale = [&] {
    QLOG_WARN("old process {} not exists! removing stale pid file at {}", *pid, path);
    remove_pid_file();
  };
  // A file left by an earlier process that had this process's id.
  if (*pid == pid_) return stale();
  auto handle = open_running_process(*pid);
  if (!handle) return stale();
  // Ids are reused: the recorded process is gone when another program has its id now.
  // An executable that cannot be read (another user's process) is given the benefit of
  // the doubt here; kill() insists on a match.
  if (!recorded_exe.empty()) {
    auto exe = handle->exe_path();
    if (exe && !same_executable(*exe, recorded_exe)) {
      QLOG_INFO("pid {} now runs {}, not the recorded {}", *pid, exe->string(), recorded_exe);
      return stale();
    }
  }
  QLOG_INFO("old process exists: {}, {}", *pid, path);
  old_pid_ = *pid;
  old_exe_ = std::move(recorded_exe);
}

std::expected<void, PidLockError> PidLock::acquire(bool remove_old) {
  if (locked_) return std::unexpected(PidLockError::InvalidState);
  acquire_error_.clear();
  remove_error_.clear();
  check_stale();
  const std::string path = pid_file_path_.string();
  std::error_code ec;
  if (remove_old && fs::exists(pid_file_path_, ec)) {
    auto held = quil_platform::is_file_locked(pid_file_path_);
    if (held && *held) {
      QLOG_ERROR("remove old pid file error: {} {}", path,
                 process_pid_lock::pid_lock_io_text(std::make_error_code(std::errc::device_or_resource_busy)));
    } else {
      fs::remove(pid_file_path_, ec);
      if (ec) {
        QLOG_ERROR("remove old pid file error: {} {}", path, process_pid_lock::pid_lock_io_text(ec));
        remove_error_ = ec;
      }
    }
  }

  std::string exe;
  if (auto e = quil_platform::current_exe()) {
    exe = e->string();
  } else {
    QLOG_ERROR("get current_exe failed! err={}", process_pid_lock::pid_lock_io_text(e.error()));
  }

  auto file = quil_platform::create_locked_file(pid_file_path_, pid_file_content(pid_, exe));
  if (!file) {
    const std::error_code& fe = file.error();
    // A file left in place because it could not be removed: that removal is the cause.
    acquire_error_ = fe == std::errc::file_exists && remove_error_ ? remove_error_ : fe;
    if (fe == std::errc::no_space_on_device || fe == std::errc::io_error || fe == std::errc::file_too_large ||
        fe.value() == EDQUOT) {
      QLOG_ERROR("write pid file error! file={}, err={}", path, process_pid_lock::pid_lock_io_text(fe));
      return std::unexpected(PidLockError::InvalidState);
    }
    if (fe == std::errc::no_lock_available || fe == std::errc::operation_would_block) {
      QLOG_ERROR("lock pid file error! file={}, err={}", path, process_pid_lock::pid_lock_io_text(fe));
      return std::unexpected(PidLockError::InvalidState);
    }
    QLOG_INFO("acquire pid lock failed! file={} err={}", path, process_pid_lock::pid_lock_io_text(fe));
    return std::unexpected(PidLockError::LockExists);
  }
  pid_file_ = std::move(*file);
  locked_ = true;
  return {};
}

quil_base::Result<bool> PidLock::check_fid(std::string_view fid) const {
  QLOG_DEBUG("will check fid {}", fid);
  auto text = process_pid_lock::read_text(pid_file_path_);
  if (!text) {
    const process_pid_lock::ReadFailure& f = text.error();
    if (f.at_open)
      QLOG_ERROR("open pid file error! file={} ,err={}", pid_file_path_.string(), process_pid_lock::pid_lock_io_text(f.ec));
    else
      QLOG_ERROR("read file error: {}", process_pid_lock::pid_lock_io_text(f.ec));
    return std::unexpected(quil_base::Error::from_error_code(f.ec));
  }
  std::vector<std::string_view> pieces = process_pid_lock::split_pieces(*text);
  if (pieces.size() < 2) {
    std::string msg = fmt::format("invalid pid file format: {}", *text);
    QLOG_ERROR("{}", msg);
    return quil_base::err(quil_base::ErrorCode::InvalidFormat, std::move(msg));
  }
  std::string_view exe = pieces[1];
  if (exe.find(fid) != std::string_view::npos) {
    QLOG_DEBUG("fid found in exe path! fid={}, path={}", fid, exe);
    return true;
  }
  QLOG_WARN("fid not found in exe path! fid={}, path={}", fid, exe);
  return false;
}

bool PidLock::kill() {
  if (old_pid_ == 0) quil_base::panic("assertion failed: self.old_pid > 0");
  QLOG_INFO("will kill process: {} {}", pid_file_path_.string(), old_pid_);
  auto handle = open_running_process(old_pid_);
  if (!handle) {
    QLOG_ERROR("open process for kill failed! pid={}, err={}", old_pid_, handle.error());
    return false;
  }
  // Signal only the recorded program: the id may have been given to another one since.
  auto exe = handle->exe_path();
  if (!exe || !same_executable(*exe, old_exe_)) {
    std::string running = exe ? exe->string() : process_pid_lock::pid_lock_io_text(exe.error());
    QLOG_ERROR("open process for kill failed! pid={}, err={}", old_pid_,
               fmt::format("process exe not match! recorded={}, running={}", old_exe_, running));
    return false;
  }
  return terminate_process(std::move(*handle), old_pid_).has_value();
}

}  // namespace quil_util::process
