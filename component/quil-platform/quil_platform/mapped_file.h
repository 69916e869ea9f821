#pragma once
// Plain files opened by descriptor, and memory mappings of them: what memory-mapped
// chunks and streamed, atomically renamed writes need beyond std::filesystem.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "quil_platform/platform.h"

namespace quil_platform {

// An open file; closed when destroyed. Every descriptor is close-on-exec.
class RawFile {
 public:
  enum class Mode : uint8_t {
    Read,              // read only; the file must exist
    ReadWriteCreate,   // read and write; created (0644) when missing, never truncated
    CreateNew,         // write only; fails with EEXIST when the file exists
  };

  static PResult<RawFile> open(const std::filesystem::path& path, Mode mode);
  // A new empty file in `folder` that has no name there, open for reading and writing
  // (mode 0600): nothing of it is left in the folder once it is closed or the process
  // ends. Made with O_TMPFILE where the file system has it; elsewhere it is created as
  // "<stem>-XXXXXX" and unlinked at once.
  static PResult<RawFile> create_unnamed(const std::filesystem::path& folder, std::string_view stem);

  RawFile() = default;
  RawFile(RawFile&& o) noexcept;
  RawFile& operator=(RawFile&& o) noexcept;
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  ~RawFile();

  bool is_open() const { return fd_ >= 0; }
  // The file's current length.
  PResult<uint64_t> size() const;
  // Extends with zero bytes or cuts the file to `len`.
  PResult<void> set_len(uint64_t len);
  // Writes every byte (retrying short and interrupted writes).
  PResult<void> write_all(std::span<const uint8_t> data);
  // Reads up to buf.size() bytes; 0 at the end of the file.
  PResult<size_t> read(std::span<uint8_t> buf);
  // Reads up to buf.size() bytes at `offset` without moving the file position.
  PResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const;
  // Writes up to data.size() bytes at `offset` without moving the file position;
  // returns the count written.
  PResult<size_t> write_at(uint64_t offset, std::span<const uint8_t> data) const;
  // Flushes the file's data and metadata to the disk.
  PResult<void> sync();
  PResult<void> close();

 private:
  friend class Mapping;
  explicit RawFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A shared mapping of a file or of shared memory; unmapped when destroyed. A mapping
// of length 0 maps nothing and has a null address.
class Mapping {
 public:
  // Maps the first `len` bytes of the open file, read-only or writable. The file may be
  // closed afterwards; the mapping keeps its bytes reachable.
  static PResult<Mapping> map(const RawFile& file, size_t len, bool writable);
  // Fresh zero pages of this process alone, writable, starting on an `align` boundary
  // (a power of two, at least the page size); `len` is rounded up to a whole multiple
  // of `align`. The kernel hands the pages out as they are first touched. With
  // `huge_pages` it is asked to back them with transparent huge pages (advice only:
  // without them the mapping works page by page). EINVAL for a length of 0 or a bad
  // alignment.
  static PResult<Mapping> anonymous(size_t len, size_t align, bool huge_pages);

  Mapping() = default;
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  uint8_t* data() const { return static_cast<uint8_t*>(addr_); }
  size_t size() const { return len_; }
  std::span<uint8_t> bytes() const { return {data(), len_}; }
  // Writes the mapping's dirty pages back to the file and waits for the disk.
  PResult<void> flush() const;
  // Faults the pages of bytes [offset, offset + len) in, writable, without changing
  // their content (ranges past the end are clamped). Advice only: a kernel without it
  // leaves the pages to come with the writes.
  void populate_write(size_t offset, size_t len) const;

 private:
  friend class SharedMemory;
  Mapping(void* addr, size_t len) : addr_(addr), len_(len) {}
  void* addr_ = nullptr;
  size_t len_ = 0;
};

// The whole file; EFBIG when it holds more than `limit` bytes (checked before reading).
PResult<std::vector<uint8_t>> read_file_limited(const std::filesystem::path& path, uint64_t limit);

}  // namespace quil_platform
