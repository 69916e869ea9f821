#pragma once
// An open file of the local file system, owned by one handle, for callers that need the
// descriptor-level calls std::filesystem and iostreams do not offer: opening without
// following a final symbolic link, setting the length, and exact permission bits on a
// new file. Every call blocks; coroutines run them on the blocking pool (blocking.h).
#include <cstdint>
#include <filesystem>
#include <span>

#include "quil_platform/platform.h"

namespace quil_platform::file {
class File;
}  // namespace quil_platform::file
namespace quil_platform::fs {
PResult<void> start_write_back(const file::File& file, uint64_t offset, uint64_t len);
PResult<bool> write_direct(const file::File& file, uint64_t offset, std::span<const uint8_t> data);
}  // namespace quil_platform::fs

namespace quil_platform::file {

class File {
 public:
  File() = default;
  File(File&& o) noexcept : fd_(o.release()) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // For reading. A final component that is a symbolic link is refused (ELOOP).
  static PResult<File> open_read_nofollow(const std::filesystem::path& path);
  // For writing, created when missing; an existing file is opened as it is (not
  // truncated). Either way its permission bits become exactly `mode`. A final symbolic
  // link is refused (ELOOP), as is anything but a regular file.
  static PResult<File> open_write_nofollow(const std::filesystem::path& path, uint32_t mode);

  explicit operator bool() const { return fd_ >= 0; }
  // The file's length now.
  PResult<uint64_t> size() const;
  // Sets the length (cuts or extends with zeros); the position stays.
  PResult<void> set_len(uint64_t len) const;
  // Up to buf.size() bytes from the position; 0 at the end.
  PResult<size_t> read(std::span<uint8_t> buf) const;
  // All of `data` at the position (retrying short writes).
  PResult<void> write_all(std::span<const uint8_t> data) const;
  // Flushes the file's data to its device.
  PResult<void> sync() const;
  // Closes now, reporting the close's failure; the handle is then empty.
  PResult<void> close();

 private:
  friend PResult<void> fs::start_write_back(const File& file, uint64_t offset, uint64_t len);
  friend PResult<bool> fs::write_direct(const File& file, uint64_t offset, std::span<const uint8_t> data);
  explicit File(int fd) : fd_(fd) {}
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  int fd_ = -1;
};

// The descriptor-level loops behind File and RawFile: a read retried on EINTR, and a
// write of every byte (a write that accepts nothing is an I/O error).
PResult<size_t> read_fd(int fd, std::span<uint8_t> buf);
PResult<void> write_all_fd(int fd, std::span<const uint8_t> data);

}  // namespace quil_platform::file
