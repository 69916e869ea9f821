#include "quil_zav/ndn/chunk/cache/raw_cache/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quil_zav/ndn/chunk/cache/raw_cache/cursor.h"

namespace quil_zav::ndn::chunk::cache::raw_cache {

namespace {
using Io = detail::Handles<FileRawCache>;

Error sys_error(std::string what, int e) { return Error(ErrorCode::IoError, what + ": " + std::strerror(e)); }

// An unnamed file in `folder`: O_TMPFILE where the file system has it, else a named
// temporary file unlinked at once.
Result<int> open_unnamed(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return std::unexpected(sys_error("raw cache file in " + folder, errno));
  std::string name = folder + "/raw-cache-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error("raw cache file in " + folder, errno));
  ::unlink(name.c_str());
  return fd;
}
}  // namespace

Result<std::shared_ptr<FileRawCache>> FileRawCache::create(const std::string& folder, uint64_t capacity,
                                                           std::shared_ptr<RawCacheManager> manager) {
  auto fd = open_unnamed(folder);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (::ftruncate(*fd, static_cast<off_t>(capacity)) != 0) {
    const int e = errno;
    ::close(*fd);
    return std::unexpected(sys_error("raw cache file size", e));
  }
  return std::shared_ptr<FileRawCache>(new FileRawCache(*fd, capacity, std::move(manager)));
}

FileRawCache::~FileRawCache() {
  ::close(fd_);
  if (manager_) manager_->release(capacity_);
}

Result<size_t> FileRawCache::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t start = std::min(offset, capacity_);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), capacity_ - start));
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd_, buf.data() + done, n - done, static_cast<off_t>(start + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error("raw cache file read", errno));
    }
    if (r == 0) {
      // The file is sized at creation; a shorter one was cut by someone else.
      return std::unexpected(Error(ErrorCode::UnexpectedEof, "raw cache file shorter than its capacity"));
    }
    done += static_cast<size_t>(r);
  }
  return n;
}

Result<size_t> FileRawCache::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  const uint64_t start = std::min(offset, capacity_);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), capacity_ - start));
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pwrite(fd_, bytes.data() + done, n - done, static_cast<off_t>(start + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error("raw cache file write", errno));
    }
    if (r == 0) return std::unexpected(Error(ErrorCode::WriteZero, "raw cache file took no bytes"));
    done += static_cast<size_t>(r);
  }
  return n;
}

asio::awaitable<Result<std::unique_ptr<AsyncReadWithSeek>>> FileRawCache::async_reader() {
  return Io::async_reader(shared_from_this());
}
Result<std::unique_ptr<SyncReadWithSeek>> FileRawCache::sync_reader() { return Io::sync_reader(shared_from_this()); }
asio::awaitable<Result<std::unique_ptr<AsyncWriteWithSeek>>> FileRawCache::async_writer() {
  return Io::async_writer(shared_from_this());
}
Result<std::unique_ptr<SyncWriteWithSeek>> FileRawCache::sync_writer() { return Io::sync_writer(shared_from_this()); }

}  // namespace quil_zav::ndn::chunk::cache::raw_cache
