#include "quil_platform/mapped_file.h"

#include "quil_platform/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quil_platform {

PResult<RawFile> RawFile::open(const std::filesystem::path& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::ReadWriteCreate: flags |= O_RDWR | O_CREAT; break;
    case Mode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  // A folder opens read-only on POSIX; refuse it as a file.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  return RawFile(fd);
}

RawFile::RawFile(RawFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
RawFile& RawFile::operator=(RawFile&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
RawFile::~RawFile() { (void)close(); }

PResult<uint64_t> RawFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return uint64_t(st.st_size);
}

PResult<void> RawFile::set_len(uint64_t len) {
  int rc;
  do {
    rc = ::ftruncate(fd_, off_t(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(last_error());
  return {};
}

PResult<void> RawFile::write_all(std::span<const uint8_t> data) { return file::write_all_fd(fd_, data); }

PResult<size_t> RawFile::read(std::span<uint8_t> buf) { return file::read_fd(fd_, buf); }

PResult<size_t> RawFile::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off_t(offset));
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

PResult<void> RawFile::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

PResult<void> RawFile::close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

PResult<Mapping> Mapping::map(const RawFile& file, size_t len, bool writable) {
  if (len == 0) return Mapping();
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* addr = ::mmap(nullptr, len, prot, MAP_SHARED, file.fd_, 0);
  if (addr == MAP_FAILED) return std::unexpected(last_error());
  return Mapping(addr, len);
}

Mapping::Mapping(Mapping&& o) noexcept : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    if (addr_) ::munmap(addr_, len_);
    addr_ = std::exchange(o.addr_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}
Mapping::~Mapping() {
  if (addr_) ::munmap(addr_, len_);
}

PResult<void> Mapping::flush() const {
  if (!addr_) return {};
  if (::msync(addr_, len_, MS_SYNC) != 0) return std::unexpected(last_error());
  return {};
}

PResult<std::vector<uint8_t>> read_file_limited(const std::filesystem::path& path, uint64_t limit) {
  auto file = RawFile::open(path, RawFile::Mode::Read);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  if (*size > limit) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::vector<uint8_t> out(static_cast<size_t>(*size));
  size_t got = 0;
  while (got < out.size()) {
    auto n = file->read(std::span<uint8_t>(out).subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace quil_platform
