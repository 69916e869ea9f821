#include "quil_platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quil_platform::process {
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace platform_process {
namespace {
std::unexpected<std::error_code> fail(int errnum) {
  return std::unexpected(std::error_code(errnum, std::generic_category()));
}

ExitStatus status_from_wait(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// The fields of /proc/<pid>/stat after the command name, from the state on; empty
// when unreadable. The command name in parentheses may itself hold ')' or blanks: the
// fields follow the last ')'.
std::string proc_stat_fields(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return {};
  return text.substr(close + 2);
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); 0 when unreadable.
char proc_state(uint32_t pid) {
  std::string fields = proc_stat_fields(pid);
  return fields.empty() ? 0 : fields[0];
}

// Polls a pidfd for the end of its process, at most `timeout`; true when it ended.
bool poll_pidfd(int fd, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so that the wait never ends before the deadline.
    auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() < 0) left = milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, int(std::min<long long>(left.count(), INT_MAX)));
    if (rc > 0) return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (rc < 0 && errno != EINTR) return false;
    if (rc == 0 && steady_clock::now() >= deadline) return false;
  }
}

// Sleeps in short, growing steps until `ended()` or the time is up.
template <class F>
bool poll_until(F ended, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  auto step = milliseconds(1);
  for (;;) {
    if (ended()) return true;
    auto now = steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, milliseconds(20));
  }
}

// The pidfd calls go through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage.
// pidfds are close-on-exec.
int sys_pidfd_open(uint32_t pid) { return int(::syscall(SYS_pidfd_open, pid_t(pid), 0u)); }
int sys_pidfd_send_signal(int fd, int sig) { return int(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u)); }

int open_pidfd(uint32_t pid) {
  int fd = sys_pidfd_open(pid);
  return fd >= 0 ? fd : -1;
}
}  // namespace
}  // namespace platform_process

// ---- Child ----

Child::Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ <= 0 || status_) return;
  auto done = try_wait();
  if (done && *done) return;
  // Still running: a background thread reaps it when it ends.
  int pid = pid_;
  pid_ = -1;
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

PResult<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return platform_process::fail(ECHILD);
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(last_error());
  }
  status_ = platform_process::status_from_wait(st);
  return *status_;
}

PResult<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return platform_process::fail(ECHILD);
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(last_error());
  }
  status_ = platform_process::status_from_wait(st);
  return status_;
}

PResult<std::optional<ExitStatus>> Child::wait_for(milliseconds timeout) {
  auto first = try_wait();
  if (!first || *first) return first;
  int fd = platform_process::open_pidfd(uint32_t(pid_));
  if (fd >= 0) {
    bool ended = platform_process::poll_pidfd(fd, timeout);
    ::close(fd);
    if (!ended) return std::optional<ExitStatus>();
    return try_wait();
  }
  std::optional<ExitStatus> result;
  std::error_code error;
  platform_process::poll_until(
      [&] {
        auto r = try_wait();
        if (!r) {
          error = r.error();
          return true;
        }
        result = *r;
        return result.has_value();
      },
      timeout);
  if (error) return std::unexpected(error);
  return result;
}

PResult<void> Child::kill() {
  if (status_) return {};
  if (pid_ <= 0) return platform_process::fail(ECHILD);
  // Until it is reaped the id cannot be reused, so signalling by id is safe here.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(last_error());
  return {};
}

PResult<Child> spawn(const Command& cmd) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return platform_process::fail(EINVAL);
  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return platform_process::fail(rc);
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return platform_process::fail(rc);
  }
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      ::posix_spawn_file_actions_destroy(a);
      ::posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  int rc = 0;
  auto redirect = [&](int fd, const std::filesystem::path& file) {
    if (!file.empty())
      return ::posix_spawn_file_actions_addopen(&actions, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (cmd.null_stdio) return ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    return 0;
  };
  if (cmd.null_stdio) rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = redirect(1, cmd.stdout_file);
  if (rc == 0) rc = redirect(2, cmd.stderr_file);
  // Only the standard streams pass to the child: a descriptor this process holds
  // without close-on-exec (a pipe the caller's shell gave it, a log file) must not keep
  // living in a long-running child.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc != 0) return platform_process::fail(rc);
  if (!cmd.cwd.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd.c_str());
    if (rc != 0) return platform_process::fail(rc);
  }

  // The child starts with no blocked signals and every disposition at its default,
  // whatever this process's threads block or ignore.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, flags);
  if (rc != 0) return platform_process::fail(rc);

  pid_t pid = 0;
  bool has_slash = cmd.argv[0].find('/') != std::string::npos;
  rc = has_slash ? ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ)
                 : ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  if (rc != 0) return platform_process::fail(rc);
  return Child(int(pid));
}

// ---- ProcessHandle ----

ProcessHandle::ProcessHandle(ProcessHandle&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_) {
  o.pidfd_ = -1;
  o.pid_ = 0;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    o.pidfd_ = -1;
    o.pid_ = 0;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

PResult<ProcessHandle> ProcessHandle::open(uint32_t pid) {
  if (pid == 0 || pid > uint32_t(INT_MAX)) return platform_process::fail(ESRCH);
  int fd = platform_process::sys_pidfd_open(pid);
  if (fd < 0) {
    if (errno != ENOSYS) return std::unexpected(last_error());
    // An older kernel: fall back to the bare id.
    if (::kill(pid_t(pid), 0) != 0) return std::unexpected(last_error());
    return ProcessHandle(pid, -1);
  }
  // Signal 0 checks that this process may signal it.
  if (platform_process::sys_pidfd_send_signal(fd, 0) != 0 && errno == EPERM) {
    ::close(fd);
    return platform_process::fail(EPERM);
  }
  return ProcessHandle(pid, fd);
}

bool ProcessHandle::running() const {
  if (pidfd_ >= 0) return !platform_process::poll_pidfd(pidfd_, milliseconds(0));
  return process_alive(pid_);
}

PResult<std::filesystem::path> ProcessHandle::exe_path() const {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
  // Checked after the read: a process still running now is the one that was read.
  if (!running()) return platform_process::fail(ESRCH);
  if (ec) return std::unexpected(ec);
  return p;
}

bool ProcessHandle::wait_ended(milliseconds timeout) const {
  if (pidfd_ >= 0) return platform_process::poll_pidfd(pidfd_, timeout);
  return platform_process::poll_until([&] { return !process_alive(pid_); }, timeout);
}

PResult<void> ProcessHandle::terminate(milliseconds grace) {
  auto send = [&](int sig) -> int {
    int rc = pidfd_ >= 0 ? platform_process::sys_pidfd_send_signal(pidfd_, sig) : ::kill(pid_t(pid_), sig);
    return rc == 0 ? 0 : errno;
  };
  if (!running()) return {};
  if (int e = send(SIGTERM); e != 0) {
    if (e == ESRCH) return {};
    return platform_process::fail(e);
  }
  if (wait_ended(grace)) return {};
  if (int e = send(SIGKILL); e != 0) {
    if (e == ESRCH) return {};
    return platform_process::fail(e);
  }
  if (wait_ended(milliseconds(2000))) return {};
  return platform_process::fail(ETIMEDOUT);
}

bool process_alive(uint32_t pid) {
  if (pid == 0 || pid > uint32_t(INT_MAX)) return false;
  if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
  char state = platform_process::proc_state(pid);
  // 'Z': ended, waiting for its parent; 'X': being removed.
  return state != 'Z' && state != 'X';
}

std::optional<uint64_t> start_ticks(uint32_t pid) {
  if (pid == 0 || pid > uint32_t(INT_MAX)) return std::nullopt;
  // The start time is field 22 of the line; the fields read here begin with the state,
  // field 3.
  std::istringstream in(platform_process::proc_stat_fields(pid));
  std::string field;
  for (int i = 3; i < 22 && in >> field; ++i) {
  }
  uint64_t ticks = 0;
  if (!(in >> ticks)) return std::nullopt;
  return ticks;
}

PResult<std::filesystem::path> exe_path(uint32_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::unexpected(ec);
  return p;
}

void exit_now(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace quil_platform::process
