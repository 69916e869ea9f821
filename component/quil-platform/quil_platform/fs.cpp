/*
 * Writes files so that a reader sees the old content or the new, never a part: data goes to a
 * temporary file beside the target, is synced, and is then renamed over it. The temporary name
 * records the writer's process id and start time, which lets the cleanup functions tell files of a
 * running writer from abandoned ones. Separate helpers push pages to disk early or write past the
 * page cache on an open File.
 */
#include "quil_platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quil_platform/process.h"

namespace quil_platform::fs {
namespace {

// Keeps temporary names apart when several threads of this process write the same target.
std::atomic<uint64_t> g_tmp_counter{0};

// This process's start time, read once (0 when /proc cannot tell: such names then read
// as another process's only while that start differs).
uint64_t own_start_ticks() {
  static const uint64_t ticks = process::start_ticks(current_pid()).value_or(0);
  return ticks;
}

}  // namespace

PResult<void> sync_dir(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which stands for the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  int rc = ::fsync(fd);
  // Saved at once, because the close below may change errno.
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder (EINVAL); that is not a failure of the write.
  if (rc != 0 && err != EINVAL) return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

// With process id 42, start 900 and counter 3, "a.txt" becomes "a.txt.tmp.42-900.3". Staying in
// the target's folder keeps the later rename within one folder.
std::filesystem::path temp_file_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp." + std::to_string(current_pid()) + "-" + std::to_string(own_start_ticks()) + "." +
         std::to_string(g_tmp_counter++);
  return tmp;
}

PResult<std::filesystem::path> write_temp_file(const std::filesystem::path& path, std::span<const uint8_t> data,
                                               uint32_t mode) {
  const std::filesystem::path tmp = temp_file_path(path);
  // O_EXCL makes an existing file or link of that name an error instead of writing into it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code ec) -> PResult<std::filesystem::path> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  // open() applies the umask; set the exact bits asked for.
  if (::fchmod(fd, mode & 07777) != 0) return fail(last_error());
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    off += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(last_error());
  // Not sent through fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  return tmp;
}

PResult<void> commit_temp_file(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  // The rename lasts through a crash once the folder is synced. If this step fails, the error is
  // returned although the new file is already in place.
  return sync_dir(path.parent_path());
}

PResult<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    auto ec = S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory) : last_error();
    if (!ec) ec = std::make_error_code(std::errc::invalid_argument);
    ::close(in);
    return std::unexpected(ec);
  }
  const std::filesystem::path tmp = temp_file_path(to);
  // The copy gets 0644 less the umask; the source's permission bits are not carried over.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    auto ec = last_error();
    ::close(in);
    return std::unexpected(ec);
  }
  auto fail = [&](std::error_code ec) -> PResult<void> {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    size_t off = 0;
    while (off < size_t(n)) {
      ssize_t w = ::write(out, buf.data() + off, size_t(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      // No progress and no error: the file system has no room left.
      if (w == 0) return fail(std::make_error_code(std::errc::no_space_on_device));
      off += size_t(w);
    }
  }
  if (::fsync(out) != 0) return fail(last_error());
  ::close(in);
  if (::close(out) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  return commit_temp_file(tmp, to);
}

PResult<void> start_write_back(const file::File& file, uint64_t offset, uint64_t len) {
  if (len == 0) return {};
  // Only SYNC_FILE_RANGE_WRITE: queue the dirty pages of the range for writing and
  // return; pages already under write-back are left to finish.
  int rc;
  do {
    rc = ::sync_file_range(file.fd_, off64_t(offset), off64_t(len), SYNC_FILE_RANGE_WRITE);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A file system or file kind without it (ESPIPE, EINVAL): the closing fsync does
    // all the work, as without this call.
    if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS) return {};
    return std::unexpected(last_error());
  }
  return {};
}

// True means all of the data was written, and false that none was, so the caller can write it
// another way. After an error, part of the data may be in the file.
PResult<bool> write_direct(const file::File& file, uint64_t offset, std::span<const uint8_t> data) {
  if (data.empty()) return true;
  const auto misaligned = [](uint64_t v) { return v % kDirectWriteAlign != 0; };
  // Direct writes need the memory address, the file offset and the length aligned, so one misfit
  // is enough to decline.
  if (misaligned(reinterpret_cast<uintptr_t>(data.data())) || misaligned(offset) || misaligned(data.size())) return false;
  const int fd = file.fd_;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(last_error());
  // A file system without direct writes refuses the flag (EINVAL).
  if (::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return false;
  size_t done = 0;
  // Errors are kept here instead of returned at once, so the descriptor's flags are restored
  // first.
  std::optional<std::error_code> failed;
  bool refused = false;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // A device or file system that takes the flag but not this write: nothing of it
      // was written when it is the first.
      if (errno == EINVAL && done == 0) {
        refused = true;
        break;
      }
      failed = last_error();
      break;
    }
    if (n == 0) {
      failed = std::make_error_code(std::errc::io_error);
      break;
    }
    done += size_t(n);
    // A short direct write leaves the rest at an offset that may no longer be aligned:
    // it goes on as a plain write.
    if (done < data.size() && misaligned(done)) break;
  }
  // Direct mode must end before the plain loop below, whose remaining bytes may be unaligned. An
  // earlier write error takes precedence over a failure here.
  if (::fcntl(fd, F_SETFL, flags) != 0 && !failed) failed = last_error();
  if (failed) return std::unexpected(*failed);
  if (refused) return false;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += size_t(n);
  }
  // pwrite leaves the file position alone, so it is moved past the data for a following ordinary
  // write.
  if (::lseek(fd, off_t(offset + data.size()), SEEK_SET) < 0) return std::unexpected(last_error());
  return true;
}

PResult<void> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                                uint32_t mode) {
  auto tmp = write_temp_file(path, data, mode);
  if (!tmp) return std::unexpected(tmp.error());
  return commit_temp_file(*tmp, path);
}

// Takes the name apart from the right, so dots in the target's name do no harm:
// "a.txt.tmp.42-900.3" yields "a.txt", process 42 and start 900. "a.txt.tmp.42.3" is accepted too,
// with no start time.
std::optional<TempFileName> parse_temp_file_name(std::string_view name) {
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  size_t last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos || !digits(name.substr(last_dot + 1))) return std::nullopt;
  std::string_view rest = name.substr(0, last_dot);
  size_t pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos) return std::nullopt;
  std::string_view pid_text = rest.substr(pid_dot + 1);
  std::optional<uint64_t> start;
  if (size_t dash = pid_text.find('-'); dash != std::string_view::npos) {
    std::string_view start_text = pid_text.substr(dash + 1);
    // Two texts of 20 digits compare as their numbers do, so this rejects values above the 64-bit
    // maximum, on which stoull would throw.
    if (!digits(start_text) || (start_text.size() == 20 && start_text > "18446744073709551615")) return std::nullopt;
    start = std::stoull(std::string(start_text));
    pid_text = pid_text.substr(0, dash);
  }
  if (!digits(pid_text) || pid_text.size() > 10) return std::nullopt;
  rest = rest.substr(0, pid_dot);
  constexpr std::string_view kMark = ".tmp";
  // "<=" also refuses a bare ".tmp", which would leave an empty target name.
  if (rest.size() <= kMark.size() || !rest.ends_with(kMark)) return std::nullopt;
  uint64_t pid = std::stoull(std::string(pid_text));
  // Ten digits can still exceed 32 bits: 9999999999 passes the length check and is refused here.
  if (pid == 0 || pid > UINT32_MAX) return std::nullopt;
  return TempFileName{std::string(rest.substr(0, rest.size() - kMark.size())), uint32_t(pid), start};
}

bool temp_writer_running(const TempFileName& name) {
  // The same process id with another start time belongs to an earlier process whose id was reused.
  if (name.pid == current_pid()) return !name.start || *name.start == own_start_ticks();
  if (!process::process_alive(name.pid)) return false;
  if (!name.start) return true;
  // Read after the liveness check: a start that still matches is the writer's own.
  auto now = process::start_ticks(name.pid);
  // When the start time cannot be read the writer counts as running, so its file is kept.
  return !now || *now == *name.start;
}

std::vector<std::filesystem::path> stale_temp_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  // An error while walking ends the search, and the files found so far are returned.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // is_regular_file follows links, so links to regular files need the second test to be skipped.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    auto parsed = parse_temp_file_name(it->path().filename().string());
    if (!parsed) continue;
    // This process's own files may belong to a write in progress on another thread.
    if (temp_writer_running(*parsed)) continue;
    out.push_back(it->path());
  }
  return out;
}

std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> removed;
  for (const auto& p : stale_temp_files(dir)) {
    // Only files this call unlinked are listed; one that has vanished or cannot be removed is
    // passed over.
    if (::unlink(p.c_str()) == 0) removed.push_back(p);
  }
  return removed;
}

PResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view text, uint32_t mode) {
  return write_file_atomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                           mode);
}

PResult<void> create_dir_with_mode(const std::filesystem::path& path, uint32_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  // Applies to the last folder, even if it already existed; parents created on the way keep their
  // default bits.
  if (::chmod(path.c_str(), mode & 07777) != 0) return std::unexpected(last_error());
  return {};
}

PResult<uint32_t> file_mode(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows a symbolic link, so the bits are those of its target; the mask drops the file
  // type.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return uint32_t(st.st_mode & 07777);
}

}  // namespace quil_platform::fs
