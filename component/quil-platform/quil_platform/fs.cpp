#include "quil_platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace quil_platform::fs {
namespace {

std::atomic<uint64_t> g_tmp_counter{0};

PResult<void> fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  int rc = ::fsync(fd);
  auto ec = last_error();
  ::close(fd);
  if (rc != 0 && errno != EINVAL) return std::unexpected(ec);
  return {};
}

}  // namespace

PResult<void> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                                uint32_t mode) {
  std::filesystem::path dir = path.parent_path();
  std::filesystem::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(g_tmp_counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code ec) -> PResult<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  // open() applies the umask; set the exact bits asked for.
  if (::fchmod(fd, mode & 07777) != 0) return fail(last_error());
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    off += size_t(n);
  }
  if (::fsync(fd) != 0) return fail(last_error());
  if (::close(fd) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  return fsync_dir(dir);
}

PResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view text, uint32_t mode) {
  return write_file_atomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                           mode);
}

PResult<void> create_dir_with_mode(const std::filesystem::path& path, uint32_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  if (::chmod(path.c_str(), mode & 07777) != 0) return std::unexpected(last_error());
  return {};
}

PResult<uint32_t> file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return uint32_t(st.st_mode & 07777);
}

}  // namespace quil_platform::fs
