#pragma once
// Named shared memory (POSIX shm_open), standing in for the system's named file
// mappings. The name is one plain component (letters, digits, '-', '_', '.'), at most
// 200 characters; it is placed under /dev/shm as "/<name>".
#include <cstddef>
#include <string>
#include <string_view>

#include "quil_platform/mapped_file.h"

namespace quil_platform {

class SharedMemory {
 public:
  // Creates a new area of `size` bytes, zero-filled; EEXIST when the name is taken,
  // EINVAL for a size of 0 or a name outside the rule above. The creator removes the
  // name when it is destroyed; holders that opened it keep their mapping.
  static PResult<SharedMemory> create(std::string_view name, size_t size);
  // Opens an existing area and maps its first `size` bytes; ENOENT when missing,
  // EINVAL when the area is smaller than `size` or `size` is 0.
  static PResult<SharedMemory> open(std::string_view name, size_t size);

  SharedMemory() = default;
  SharedMemory(SharedMemory&& o) noexcept;
  SharedMemory& operator=(SharedMemory&& o) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  uint8_t* data() const { return mapping_.data(); }
  size_t size() const { return mapping_.size(); }
  bool created() const { return owner_; }

 private:
  static PResult<std::string> shm_name(std::string_view name);
  void release();
  Mapping mapping_;
  std::string name_;
  bool owner_ = false;
};

}  // namespace quil_platform
