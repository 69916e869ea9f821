/*
 * Appends log lines to one current file through a buffered stream and, once that file has outgrown
 * its limit, renames it to the next numbered name and starts a fresh one. Callers do this under
 * mu_, while a worker thread, started on first need, flushes the buffer after a delay and deletes
 * the oldest rotated files. The worker's flags are guarded by work_mu_. Rotation takes work_mu_
 * while holding mu_, so the worker must let go of work_mu_ before it takes mu_. Numbering resumes
 * from the names found in the folder at open.
 */
#include "quil_debug/log/file_writer.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace quil_debug::log {
namespace {

using quil_base::ErrorCode;

}  // namespace

namespace log_file_writer {
namespace {

// The counter of a rotated file of this writer, from its name.
std::optional<uint64_t> rotated_counter(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".log")) return std::nullopt;
  // The prefix ends in _r, so it cannot overlap the .log ending and this subtraction cannot wrap.
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  // Five digits is the least the padding gives, and nineteen nines still fit in 64 bits, so the
  // sum below cannot overflow. With the prefix app_x_r, app_x_r00012.log gives 12, while
  // app_x_rCURRENT.log passes this length check and fails on its C.
  if (digits.size() < 5 || digits.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

std::string rotated_prefix(std::string_view stem, std::string_view discriminant) {
  return fmt::format("{}_{}_r", stem, discriminant);
}

// The rotated files of this writer, oldest first.
std::vector<std::pair<uint64_t, std::filesystem::path>> list_rotated(const FileWriterOptions& o) {
  std::vector<std::pair<uint64_t, std::filesystem::path>> out;
  std::string prefix = rotated_prefix(o.stem, o.discriminant);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(o.dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (auto n = rotated_counter(it->path().filename().string(), prefix)) out.emplace_back(*n, it->path());
  }
  // Orders by number, not by name: as text, r100000 would come before r99999.
  std::sort(out.begin(), out.end());
  return out;
}

// Opens for appending, close-on-exec, with the writer's buffer.
std::FILE* open_log_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "abe");
  if (f) std::setvbuf(f, nullptr, _IOFBF, kFileBufferSize);
  return f;
}

}  // namespace
}  // namespace log_file_writer

std::string current_file_name(std::string_view stem, std::string_view discriminant) {
  return fmt::format("{}_{}_rCURRENT.log", stem, discriminant);
}

std::string rotated_file_name(std::string_view stem, std::string_view discriminant, uint64_t counter) {
  return fmt::format("{}_{}_r{:05}.log", stem, discriminant, counter);
}

RotatingFileWriter::RotatingFileWriter(FileWriterOptions options) : options_(std::move(options)) {}

quil_base::Result<std::shared_ptr<RotatingFileWriter>> RotatingFileWriter::open(FileWriterOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  if (ec) return quil_base::err(ErrorCode::IoError, fmt::format("create log dir {} failed: {}", options.dir.string(), ec.message()));
  if (!std::filesystem::is_directory(options.dir, ec))
    return quil_base::err(ErrorCode::IoError, fmt::format("log dir {} is not a directory", options.dir.string()));
  std::shared_ptr<RotatingFileWriter> w(new RotatingFileWriter(std::move(options)));
  auto path = w->current_path();
  w->file_ = log_file_writer::open_log_file(path);
  if (!w->file_)
    return quil_base::err(ErrorCode::IoError,
                          fmt::format("open log file {} failed: {}", path.string(), std::error_code(errno, std::generic_category()).message()));
  // The file is opened for appending, so bytes it already holds count towards the limit.
  w->size_ = std::filesystem::file_size(path, ec);
  if (ec) w->size_ = 0;
  auto rotated = log_file_writer::list_rotated(w->options_);
  // With counters 3 and 7 on disk the next is 8: gaps stay unfilled, so a higher number means a
  // later rotation.
  w->next_counter_ = rotated.empty() ? 0 : rotated.back().first + 1;
  return w;
}

RotatingFileWriter::~RotatingFileWriter() {
  {
    std::lock_guard lk(work_mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  // The worker uses file_, so it must have ended before the stream is closed; closing also writes
  // out lines still buffered.
  if (worker_.joinable()) worker_.join();
  if (file_) std::fclose(file_);
}

std::filesystem::path RotatingFileWriter::current_path() const {
  return options_.dir / current_file_name(options_.stem, options_.discriminant);
}

void RotatingFileWriter::write(std::string_view line, bool flush_now) {
  bool schedule = false;
  {
    std::lock_guard lk(mu_);
    // Tested before the write, so a file can pass the limit by its last line: with a limit of 100,
    // a size of 100 still takes a line, and the next call rotates.
    if (size_ > options_.max_size) rotate_locked();
    if (!file_) return;
    size_t n = std::fwrite(line.data(), 1, line.size(), file_);
    size_ += n;
    if (flush_now) {
      std::fflush(file_);
      dirty_ = false;
    } else if (!dirty_) {
      // Only the change from clean to dirty asks for a flush, and the request is made after mu_ is
      // released.
      dirty_ = true;
      schedule = true;
    }
  }
  // Once per period: the lines written meanwhile go out with this one.
  if (schedule) schedule_flush();
}

void RotatingFileWriter::schedule_flush() {
  {
    std::lock_guard wl(work_mu_);
    if (stop_) return;
    flush_pending_ = true;
    if (!worker_.joinable()) worker_ = std::thread([this] { worker_loop(); });
  }
  work_cv_.notify_all();
}

void RotatingFileWriter::rotate_locked() {
  auto current = current_path();
  auto target = options_.dir / rotated_file_name(options_.stem, options_.discriminant, next_counter_);
  std::error_code ec;
  std::filesystem::rename(current, target, ec);
  // When the rename fails the file keeps growing rather than losing lines.
  if (ec) return;
  ++next_counter_;
  std::FILE* fresh = log_file_writer::open_log_file(current);
  if (fresh) {
    // Closing writes the buffered lines into the file they belong to, now rotated.
    std::fclose(file_);
    dirty_ = false;
    file_ = fresh;
    size_ = 0;
  }
  // Otherwise the old handle, now the rotated file, keeps taking lines.
  {
    std::lock_guard wl(work_mu_);
    work_pending_ = true;
    if (!worker_.joinable()) worker_ = std::thread([this] { worker_loop(); });
  }
  work_cv_.notify_all();
}

void RotatingFileWriter::delete_surplus() {
  auto rotated = log_file_writer::list_rotated(options_);
  if (rotated.size() <= options_.max_count) return;
  // With five rotated files and a max_count of 3 this is 2, and the two lowest counters go. The
  // current file is not in the list and does not count.
  size_t surplus = rotated.size() - options_.max_count;
  for (size_t i = 0; i < surplus; ++i) {
    std::error_code ec;
    std::filesystem::remove(rotated[i].second, ec);
  }
}

void RotatingFileWriter::worker_loop() {
  std::unique_lock lk(work_mu_);
  for (;;) {
    work_cv_.wait(lk, [&] { return work_pending_ || flush_pending_ || stop_; });
    // Tested ahead of stop_, so a deletion already pending here still runs before the thread ends.
    if (work_pending_) {
      work_pending_ = false;
      work_running_ = true;
      lk.unlock();
      delete_surplus();
      lk.lock();
      work_running_ = false;
      // Wakes a flush call waiting for the deletion to finish; it shares this condition variable
      // with the worker.
      work_cv_.notify_all();
      continue;
    }
    if (stop_) return;
    // The lines of one period go out in one write. (The writer's destructor writes out
    // what is left when it stops the worker.)
    work_cv_.wait_for(lk, kFlushDelay, [&] { return work_pending_ || stop_; });
    if (stop_) return;
    // Cleared before the buffer is written: a request that arrives during the write sets it again
    // and is not lost.
    flush_pending_ = false;
    lk.unlock();
    {
      // A line written from here on schedules the next flush.
      std::lock_guard fl(mu_);
      if (dirty_ && file_) std::fflush(file_);
      dirty_ = false;
    }
    lk.lock();
  }
}

void RotatingFileWriter::flush() {
  {
    std::lock_guard lk(mu_);
    if (file_) std::fflush(file_);
    dirty_ = false;
  }
  std::unique_lock wl(work_mu_);
  // Waits for pending deletions too, so the surplus files have been dealt with on return; without
  // a worker there is nothing to wait for.
  work_cv_.wait(wl, [&] { return (!work_pending_ && !work_running_) || !worker_.joinable(); });
}

}  // namespace quil_debug::log
