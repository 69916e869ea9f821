#include "quil_platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quil_platform {
namespace platform_named_lock {
namespace {

std::unexpected<std::error_code> fail(int errnum) {
  return std::unexpected(std::error_code(errnum, std::generic_category()));
}

int flock_retry(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Writes all of `content`; 0 or the errno of the failure.
int write_all(int fd, std::string_view content) {
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    off += size_t(n);
  }
  return 0;
}

}  // namespace
}  // namespace platform_named_lock

LockedFile::LockedFile(LockedFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

LockedFile& LockedFile::operator=(LockedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

PResult<std::optional<LockedFile>> try_lock_file(const std::filesystem::path& path) {
  // Read-only is enough for flock, and works on a lock file another user created.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  int e = platform_named_lock::flock_retry(fd, LOCK_EX | LOCK_NB);
  if (e == 0) return std::optional<LockedFile>(LockedFile(fd, path));
  ::close(fd);
  if (e == EWOULDBLOCK) return std::optional<LockedFile>();
  return platform_named_lock::fail(e);
}

PResult<bool> is_file_locked(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(last_error());
  }
  // A shared probe: two probes never see each other as owners.
  int e = platform_named_lock::flock_retry(fd, LOCK_SH | LOCK_NB);
  ::close(fd);  // also drops the probe's lock
  if (e == 0) return false;
  if (e == EWOULDBLOCK) return true;
  return platform_named_lock::fail(e);
}

PResult<LockedFile> create_locked_file(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  // Locked before the content is written, so that from the moment the file exists it
  // counts as held. Waiting only outlasts a concurrent is_file_locked probe.
  int e = platform_named_lock::flock_retry(fd, LOCK_EX);
  if (e == 0) e = platform_named_lock::write_all(fd, content);
  if (e != 0) {
    ::unlink(path.c_str());
    ::close(fd);
    return platform_named_lock::fail(e);
  }
  return LockedFile(fd, path);
}

}  // namespace quil_platform
