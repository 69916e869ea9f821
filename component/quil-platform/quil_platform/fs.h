#pragma once
// File operations the system needs beyond std::filesystem.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quil_platform/file.h"
#include "quil_platform/platform.h"

namespace quil_platform::fs {

// Replaces the file's content atomically: writes a temporary file in the same folder,
// fsyncs it, renames it over the target and fsyncs the folder. On any failure the old
// file is untouched and the temporary file is removed. `mode` is the new file's
// permission bits (e.g. 0600 for keys).
PResult<void> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                                uint32_t mode = 0644);
PResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                uint32_t mode = 0644);

// A fresh name for a temporary file beside `path`: "<name>.tmp.<pid>-<start>.<n>", with
// this process's id, its start time (process::start_ticks) and a counter no other call
// in the process repeats. The id and the start time together name this process, so a
// name left by an ended process is told apart from this one's even when a later process
// has the same id. Every temporary file that is renamed over its target later takes its
// name from here, which is the form parse_temp_file_name reads and the stale-file
// clean-up below relies on.
std::filesystem::path temp_file_path(const std::filesystem::path& path);

// The first half of write_file_atomic, for files that must change together: writes
// `data` to a new temporary file beside `path` (named by temp_file_path), fsyncs and
// closes it, and returns its path. Nothing is renamed; on failure nothing is left.
PResult<std::filesystem::path> write_temp_file(const std::filesystem::path& path, std::span<const uint8_t> data,
                                               uint32_t mode = 0644);
// The second half: renames the temporary file over `path` and fsyncs the folder. On a
// failed rename the temporary file is removed.
PResult<void> commit_temp_file(const std::filesystem::path& tmp, const std::filesystem::path& path);

// Copies the regular file `from` over `to` the way write_file_atomic writes: into a new
// temporary file beside `to` (mode 0644), fsynced, then renamed over it. The copy is a
// loop of reads and writes that keeps each call's own error, so a full disk fails with
// ENOSPC (the library's file copy reports a short write as EIO). A `from` that is not a
// regular file fails with EISDIR or its lookup error. On failure `to` is untouched and
// nothing is left beside it.
PResult<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

// Starts the write-back to the disk of the written bytes [offset, offset + len) of
// `file` that are not on their way yet, and returns without waiting for it: a file
// written piece by piece and fsynced at its end then has only its last pieces left to
// wait for at the fsync. A platform without such a call does nothing here.
PResult<void> start_write_back(const file::File& file, uint64_t offset, uint64_t len);

// What write_direct needs aligned: the buffer's address, the offset and the length.
inline constexpr size_t kDirectWriteAlign = 4096;
// Writes all of `data` at `offset` of `file` past the page cache, from the caller's
// memory straight to the device, and leaves the file's position at the end of it (the
// next write_all goes on from there). The call waits for the device. For a file that is
// synced at its end anyway: its bytes are on their way while it is written, and nothing
// is copied into the page cache. False, nothing written, where the file system or the
// platform takes no such write (then write as usual); an error of the write itself
// otherwise.
PResult<bool> write_direct(const file::File& file, uint64_t offset, std::span<const uint8_t> data);

// The parts of a temporary file's name as write_temp_file makes it.
struct TempFileName {
  std::string target;  // the file name it was to replace
  uint32_t pid = 0;    // the writing process
  // Its start time; none in names of the older form "<target>.tmp.<pid>.<n>".
  std::optional<uint64_t> start;
};
// nullopt when the file name is not "<target>.tmp.<pid>-<start>.<n>" or
// "<target>.tmp.<pid>.<n>" with a non-empty target and decimal pid, start and counter.
std::optional<TempFileName> parse_temp_file_name(std::string_view file_name);
// Whether the process that made the name may still be writing: it is this process, or
// a live process with its id and (when the name has one) its start time. A name of the
// older form with this process's id counts as this process's.
bool temp_writer_running(const TempFileName& name);

// The temporary files under `dir` (and its sub-folders) whose writing process has
// ended, so that no write will ever commit them. Symbolic links are not followed.
std::vector<std::filesystem::path> stale_temp_files(const std::filesystem::path& dir);
// Removes stale_temp_files(dir); returns the files removed.
std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& dir);

// Fsyncs the folder, which makes the renames and removals in it durable.
PResult<void> sync_dir(const std::filesystem::path& dir);

// Creates the folder (and its parents) if missing, then sets its permission bits.
PResult<void> create_dir_with_mode(const std::filesystem::path& path, uint32_t mode);

// The permission bits of a file (e.g. 0600).
PResult<uint32_t> file_mode(const std::filesystem::path& path);

}  // namespace quil_platform::fs
