/*
 * Wraps file descriptors and memory mappings in owning objects that release them on destruction. A
 * RawFile comes from open or create_unnamed, and its descriptor can then be read, written, resized
 * or passed to Mapping::map; afterwards the two lifetimes are independent. An fd_ of -1 and a null
 * addr_ mark objects that own nothing, which is how moves and repeated closes stay harmless.
 * Failed system calls are returned as the errno value of the moment, so it is picked up before
 * another call can overwrite it.
 */
#include "quil_platform/mapped_file.h"

#include "quil_platform/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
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
  // fstat looks at the descriptor already opened, so the answer concerns this very file even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  return RawFile(fd);
}

PResult<RawFile> RawFile::create_unnamed(const std::filesystem::path& folder, std::string_view stem) {
  // An empty folder means the current directory; without this the fallback name below would start
  // with "/" and land in the root.
  const std::string dir = folder.empty() ? std::string(".") : folder.string();
  int fd;
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return RawFile(fd);
  // File systems without O_TMPFILE answer one of these; anything else is a real failure.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(last_error());
  std::string name = dir + "/" + std::string(stem) + "-XXXXXX";
  // mkostemp replaces the X's inside `name` itself, so the unlink below removes the file that was
  // really created.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // If the name cannot be removed the call fails, since the file would otherwise outlive its
  // descriptor.
  if (::unlink(name.c_str()) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return RawFile(fd);
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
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

// One successful pread is the whole result, so it may be shorter than the buffer; only
// interruptions are retried. A caller that needs every byte must loop, advancing the offset.
PResult<size_t> RawFile::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off_t(offset));
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

PResult<size_t> RawFile::write_at(uint64_t offset, std::span<const uint8_t> data) const {
  for (;;) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), off_t(offset));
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
  // fd_ is cleared before the result is known, so no later close or destructor can hit a number
  // the system has since given to another file. On Linux the descriptor is gone even after EINTR,
  // hence no retry and no error.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

// The descriptor must be open for reading, and for writing too when `writable` is set, or mmap
// refuses with EACCES. Length is not checked against the file: touching pages wholly past its end
// raises SIGBUS, so extend the file with set_len first.
PResult<Mapping> Mapping::map(const RawFile& file, size_t len, bool writable) {
  if (len == 0) return Mapping();
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* addr = ::mmap(nullptr, len, prot, MAP_SHARED, file.fd_, 0);
  if (addr == MAP_FAILED) return std::unexpected(last_error());
  return Mapping(addr, len);
}

PResult<Mapping> Mapping::anonymous(size_t len, size_t align, bool huge_pages) {
  const auto page = size_t(::sysconf(_SC_PAGESIZE));
  // The last test keeps both roundings from wrapping: whole + align stays below len + 2 * align.
  // `align & (align - 1)` is zero only for a power of two.
  if (len == 0 || align < page || (align & (align - 1)) != 0 || len > SIZE_MAX - 2 * align)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Over-mapped by one alignment unit so a boundary lies inside; the ends outside the
  // aligned run go back at once.
  const size_t whole = (len + align - 1) / align * align;
  void* p = ::mmap(nullptr, whole + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(last_error());
  const auto base = reinterpret_cast<uintptr_t>(p);
  // With align 2 MiB and len 3 MiB, whole is 4 MiB and 6 MiB are mapped. A base 1 MiB past a
  // boundary moves up 1 MiB; that front piece and the 1 MiB after the run are unmapped, leaving
  // exactly 4 MiB.
  const uintptr_t aligned = (base + align - 1) / align * align;
  if (aligned > base) ::munmap(p, aligned - base);
  const uintptr_t tail = aligned + whole, end = base + whole + align;
  if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
  if (huge_pages) (void)::madvise(reinterpret_cast<void*>(aligned), whole, MADV_HUGEPAGE);
  return Mapping(reinterpret_cast<void*>(aligned), whole);
}

void Mapping::populate_write(size_t offset, size_t len) const {
  if (!addr_ || offset >= len_) return;
  const auto page = size_t(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so it is rounded down: with 4096-byte pages, offset 5000
  // starts at 4096.
  const size_t start = offset / page * page;
  // Comparing with the remaining length avoids computing offset + len when that sum could
  // overflow.
  const size_t end = len >= len_ - offset ? len_ : offset + len;
  if (end <= start) return;
  // Kernels before 5.14 answer EINVAL.
  (void)::madvise(data() + start, end - start, MADV_POPULATE_WRITE);
}

Mapping::Mapping(Mapping&& o) noexcept : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    // The old pages must go before the fields are overwritten, as nothing else remembers their
    // address.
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
    // The file may have shrunk since its size was taken; the buffer is then cut to what arrived.
    // Bytes appended meanwhile are not read, so the limit holds.
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace quil_platform
