/*
 * Reads a path's device and inode numbers with lstat, so a symbolic link yields its own identity.
 */
#include "quil_platform/file_id.h"

#include <sys/stat.h>

namespace quil_platform {

PResult<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

}  // namespace quil_platform
