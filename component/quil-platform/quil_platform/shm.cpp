#include "quil_platform/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quil_platform {

PResult<std::string> SharedMemory::shm_name(std::string_view name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..")
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::string out;
  out.reserve(name.size() + 1);
  out += '/';
  out += name;
  return out;
}

PResult<SharedMemory> SharedMemory::create(std::string_view name, size_t size) {
  auto n = shm_name(name);
  if (!n) return std::unexpected(n.error());
  if (size == 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int fd = ::shm_open(n->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  if (::ftruncate(fd, off_t(size)) != 0) {
    auto ec = last_error();
    ::close(fd);
    ::shm_unlink(n->c_str());
    return std::unexpected(ec);
  }
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  auto ec = last_error();
  ::close(fd);
  if (addr == MAP_FAILED) {
    ::shm_unlink(n->c_str());
    return std::unexpected(ec);
  }
  SharedMemory m;
  m.mapping_ = Mapping(addr, size);
  m.name_ = std::move(*n);
  m.owner_ = true;
  return m;
}

PResult<SharedMemory> SharedMemory::open(std::string_view name, size_t size) {
  auto n = shm_name(name);
  if (!n) return std::unexpected(n.error());
  if (size == 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int fd = ::shm_open(n->c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (uint64_t(st.st_size) < size) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  auto ec = last_error();
  ::close(fd);
  if (addr == MAP_FAILED) return std::unexpected(ec);
  SharedMemory m;
  m.mapping_ = Mapping(addr, size);
  m.name_ = std::move(*n);
  m.owner_ = false;
  return m;
}

SharedMemory::SharedMemory(SharedMemory&& o) noexcept
    : mapping_(std::move(o.mapping_)), name_(std::move(o.name_)), owner_(std::exchange(o.owner_, false)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& o) noexcept {
  if (this != &o) {
    release();
    mapping_ = std::move(o.mapping_);
    name_ = std::move(o.name_);
    owner_ = std::exchange(o.owner_, false);
  }
  return *this;
}

SharedMemory::~SharedMemory() { release(); }

void SharedMemory::release() {
  mapping_ = Mapping();
  if (owner_ && !name_.empty()) ::shm_unlink(name_.c_str());
  owner_ = false;
  name_.clear();
}

}  // namespace quil_platform
