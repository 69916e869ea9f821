#pragma once
// The rotating log file of one writer. In its folder the current file is
// {stem}_{discriminant}_rCURRENT.log; once it has grown beyond the size limit it is
// renamed, before the next line is written, to {stem}_{discriminant}_r{n}.log (n in
// five digits, one above the highest present), a new current file is started, and a
// background worker deletes all but the newest `max_count` rotated files of this
// writer. The discriminant holds the process id, so files of other runs are never
// touched.
//
// Lines are buffered: a line written with `flush_now` (the writer's warn and error
// lines) goes out at once together with those before it; the others within
// kFlushDelay, written out together by the background worker, or sooner when the
// buffer fills, at flush(), at a rotation, and when the writer goes. The buffer is the
// file's stdio buffer, so a process that ends through exit() or fflush(nullptr) loses
// no line either.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "quil_base/base/error.h"
#include "quil_debug/log/log_config.h"

namespace quil_debug::log {

struct FileWriterOptions {
  std::filesystem::path dir;
  std::string stem;
  std::string discriminant;
  uint64_t max_size = kDefaultFileMaxSize;
  uint32_t max_count = kDefaultFileMaxCount;
};

std::string current_file_name(std::string_view stem, std::string_view discriminant);
std::string rotated_file_name(std::string_view stem, std::string_view discriminant, uint64_t counter);

// How long a buffered line may wait before the worker writes it out.
inline constexpr std::chrono::milliseconds kFlushDelay{100};
// The file's buffer: lines past it go out at once.
inline constexpr size_t kFileBufferSize = 64 * 1024;

class RotatingFileWriter {
 public:
  // Creates the folder with its missing parents and opens the current file for
  // appending. Fails (IoError, with the reason as message) when the folder cannot be
  // made, the path is not a folder, or the file cannot be opened.
  static quil_base::Result<std::shared_ptr<RotatingFileWriter>> open(FileWriterOptions options);

  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Writes one whole line (rotating first when the file is past the limit): at once
  // with `flush_now`, else within kFlushDelay. Lines of concurrent callers never
  // interleave.
  void write(std::string_view line, bool flush_now = false);
  // Writes out everything and waits until surplus rotated files have been deleted.
  void flush();

  std::filesystem::path current_path() const;
  const FileWriterOptions& options() const { return options_; }

 private:
  explicit RotatingFileWriter(FileWriterOptions options);
  void rotate_locked();
  // Has the worker write the buffered lines out after kFlushDelay.
  void schedule_flush();
  void delete_surplus();
  void worker_loop();

  FileWriterOptions options_;
  mutable std::mutex mu_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  uint64_t next_counter_ = 0;
  bool dirty_ = false;  // lines wait in the buffer; the worker has been told

  std::mutex work_mu_;
  std::condition_variable work_cv_;
  bool work_pending_ = false;
  bool work_running_ = false;
  bool flush_pending_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace quil_debug::log
