#pragma once
// What the content download tasks share: the cancel flag with its waiters, the error a
// reader gives for a failed task, the read step that copies a byte range of one chunk
// out of its cache (waiting for missing pieces), and `DownloadTaskReader`, the reader of
// one chunk whose drop finishes or cancels its task.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_zav/ndn/types.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::ndn::chunk::cache {
class ChunkCache;
}

namespace quil_zav::ndn::download {

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;

// The cancel flag of a task and the waiters of `wait_canceled`. Not thread-safe: it
// lives under its task's lock.
class CancelState {
 public:
  bool canceled() const { return canceled_; }
  // Sets the flag. The waiters to wake after the lock is released; empty when the flag
  // was already set (a second cancel wakes nobody).
  types::WaiterList cancel();
  // A waiter for the cancel; none when the task is already canceled.
  std::optional<types::Waiter> waiter();

 private:
  bool canceled_ = false;
  types::WaiterList waiters_;
};

// Completes with UserCanceled (empty message) once `waiter` fires; at once for none.
asio::awaitable<Error> wait_cancel_of(std::optional<types::Waiter> waiter);

// The error a reader fails with for a task that failed with `e`: e's code, no message.
Error read_error(const Error& e);
// The error of a task whose owning stack is gone.
Error user_canceled();

// One read of a chunk's bytes from `offset` into `buf` (empty buffer: 0 at once), for
// `task`'s reader named `who` in the log lines:
//   - the task in Error: that error's code (read_error);
//   - the range (clamped to the chunk) readable: the bytes copied (0 at the chunk's end);
//   - else it waits for the range to become readable or the task to be canceled, and
//     tries again. A wait ended by the cancel is tried once more; when the bytes are
//     still missing then, the read fails with the cancel's error (UserCanceled), so a
//     canceled task that never leaves Running does not spin.
// `offset` is the caller's; it is not advanced here. The step applies no drop rule:
// readers that own a task decide finish or cancel on their own.
asio::awaitable<Result<size_t>> read_chunk_part(std::shared_ptr<ContentDownloadTask> task,
                                                std::shared_ptr<chunk::cache::ChunkCache> cache, uint64_t offset,
                                                std::span<uint8_t> buf, std::string_view who);

// Reads one chunk of a content task out of its cache, from offset 0 on. Dropping it
// decides the task's end: at the chunk's end the task is marked finished ("drop after
// finished"), earlier it is canceled ("drop before finished"). Move-only; a moved-from
// reader does nothing when dropped. One read at a time.
class DownloadTaskReader {
 public:
  DownloadTaskReader(std::shared_ptr<ContentDownloadTask> task, std::shared_ptr<chunk::cache::ChunkCache> cache,
                     uint64_t offset = 0);
  DownloadTaskReader(DownloadTaskReader&& o) noexcept;
  DownloadTaskReader& operator=(DownloadTaskReader&& o) noexcept;
  DownloadTaskReader(const DownloadTaskReader&) = delete;
  DownloadTaskReader& operator=(const DownloadTaskReader&) = delete;
  ~DownloadTaskReader();

  // Up to buf.size() bytes from the offset; 0 at the chunk's end. Waits while the bytes
  // are missing; fails with the task's error code once the task failed. The reader and
  // `buf` must stay alive until the read completes.
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf);

  uint64_t offset() const { return offset_; }
  const std::shared_ptr<chunk::cache::ChunkCache>& cache() const { return cache_; }
  const std::shared_ptr<ContentDownloadTask>& task() const { return task_; }
  // "DownloadTaskReader{chunk:<id>}"
  std::string to_string() const;

 private:
  void drop();

  std::shared_ptr<ContentDownloadTask> task_;
  std::shared_ptr<chunk::cache::ChunkCache> cache_;
  uint64_t offset_ = 0;
};

}  // namespace quil_zav::ndn::download
