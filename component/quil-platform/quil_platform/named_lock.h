#pragma once
// Whole-file locks (flock) that stand in for named system mutexes and locked pid
// files. A lock belongs to the open file: it is released when the LockedFile is
// destroyed or when the process ends in any way (a crash included), and it is never
// inherited by started programs (every descriptor is opened close-on-exec).
#include <filesystem>
#include <optional>
#include <string_view>

#include "quil_platform/platform.h"

namespace quil_platform {

// An open file that holds an exclusive lock on itself.
class LockedFile {
 public:
  LockedFile(LockedFile&& o) noexcept;
  LockedFile& operator=(LockedFile&& o) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  // Closes the file, which releases the lock.
  ~LockedFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend PResult<std::optional<LockedFile>> try_lock_file(const std::filesystem::path& path);
  friend PResult<LockedFile> create_locked_file(const std::filesystem::path& path,
                                                std::string_view content);
  LockedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

// Takes an exclusive lock on the file without waiting, creating the file (mode 0644,
// empty) when it is missing; its folder must exist. nullopt: another open file, in
// this process or another one, holds the lock.
PResult<std::optional<LockedFile>> try_lock_file(const std::filesystem::path& path);

// True when some open file holds a lock on the file; false when none does or the
// file does not exist.
PResult<bool> is_file_locked(const std::filesystem::path& path);

// Creates the file new, locks it exclusively and writes exactly `content`; EEXIST when
// the file exists already. The lock is taken before the content is written, so the
// file counts as held from the moment it exists; a failed write removes it again.
PResult<LockedFile> create_locked_file(const std::filesystem::path& path, std::string_view content);

}  // namespace quil_platform
