/*
 * Wraps POSIX descriptor calls in a handle that closes its descriptor when destroyed or
 * reassigned. Calls that a signal can interrupt are mostly retried, and failures come back as
 * error codes. The read and write loops are free functions, and the members pass their descriptor
 * to them.
 */
#include "quil_platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quil_platform::file {

File& File::operator=(File&& o) noexcept {
  // Self-assignment must be skipped, or the descriptor would be closed and then kept.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

PResult<File> File::open_read_nofollow(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

PResult<File> File::open_write_nofollow(const std::filesystem::path& path, uint32_t mode) {
  int fd;
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it is refused
  // below as not a regular file.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode & 07777);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  // From here the handle owns the descriptor, so the early returns below close it.
  File f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  // Checked before fchmod, so a refused device or FIFO keeps its permission bits.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int flags = ::fcntl(fd, F_GETFL);
  // The flag was wanted for the open alone; later writes should block as usual.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  // open() applies the umask to a new file, and an existing one keeps its bits: set
  // exactly the bits asked for.
  if (::fchmod(fd, mode & 07777) != 0) return std::unexpected(last_error());
  return f;
}

PResult<uint64_t> File::size() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return uint64_t(st.st_size);
}

PResult<void> File::set_len(uint64_t len) const {
  int rc;
  do {
    rc = ::ftruncate(fd_, off_t(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(last_error());
  return {};
}

PResult<size_t> read_fd(int fd, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // 0 means the end of the file, but also comes back for an empty buffer.
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

PResult<void> write_all_fd(int fd, std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    // A write may accept part of the data; the next round goes on after the bytes taken.
    off += size_t(n);
  }
  return {};
}

PResult<size_t> File::read(std::span<uint8_t> buf) const { return read_fd(fd_, buf); }

PResult<void> File::write_all(std::span<const uint8_t> data) const { return write_all_fd(fd_, data); }

PResult<void> File::sync() const {
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

PResult<void> File::close() {
  // The handle is emptied first, so the destructor cannot close the same descriptor number again,
  // even when close reports an error. Closing an empty handle succeeds.
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace quil_platform::file
