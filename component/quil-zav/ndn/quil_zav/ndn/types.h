#pragma once
// Types shared by the whole named-data part of the transport: the speed settings, the
// `SpeedCounter` that channels, sessions, tasks and groups keep their speeds in, and the
// task interfaces every download and upload task answers.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"

namespace quil_zav::ndn {

// Slot length, history length and weight of every speed counter of the stack.
struct SpeedSettings {
  std::chrono::microseconds slot{std::chrono::seconds(1)};
  std::chrono::microseconds window{std::chrono::seconds(20)};
  double decay = 0.5;

  // A slot of zero, or a window shorter than one slot (no slot kept), is refused
  // (InvalidParam) with the setting's name.
  quil_base::Result<void> validate() const;
};

// Speeds in bytes per second clamped into u32: negative -> 0, above 4294967295 ->
// 4294967295, fractions cut.
uint32_t clamp_speed(double v);
// bytes x 1,000,000 / elapsed microseconds, clamped the same way; 0 when no time passed.
uint32_t speed_of(uint64_t bytes, uint64_t elapsed_us);

// A short history of speeds, one value per slot, the older ones weighed down by the
// decay each time a slot passes. Not thread-safe: its owner keeps it under its lock.
class SpeedCounter {
 public:
  // Values [initial], last update = now (monotonic microseconds, `quil_base::async::mono_now_us`).
  // The settings must have been validated.
  SpeedCounter(uint32_t initial, const SpeedSettings& settings, uint64_t now);

  // Records the speed of the slots passed since the last update: `value` when
  // `has_value`, else the newest value again. An update less than a slot after the last
  // one moves the last-update time on without adding a slot, so a counter updated more
  // often than once per slot never advances.
  void update(bool has_value, uint32_t value, uint64_t now);

  uint32_t latest() const;
  uint32_t average() const;

  const std::deque<double>& values() const { return values_; }
  uint64_t last() const { return last_; }
  uint64_t slots() const { return slots_; }

 private:
  uint64_t slot_us_;
  uint64_t slots_;
  double decay_;
  std::deque<double> values_;
  uint64_t last_;
};

// ---- Task interfaces ----
//
// Tasks are shared objects owned through `std::shared_ptr`; a "boxed" task is a handle
// of one of the interface types below. Every implementation keeps its state behind one
// read-write lock of its own. Implementations must be created through `std::make_shared`
// (or another shared_ptr): the default clone operations hand out that same object.

// What a task reports about itself.
struct TaskState {
  enum class Kind : uint8_t { Running, Finished, Error };
  Kind kind = Kind::Running;
  // Set for `Error` only: a copy of the failure (without its origin).
  std::optional<quil_base::Error> error;

  static TaskState running() { return {}; }
  static TaskState finished() { return TaskState{Kind::Finished, std::nullopt}; }
  static TaskState failed(const quil_base::Error& e) { return TaskState{Kind::Error, quil_base::Error(e)}; }
  bool is_running() const { return kind == Kind::Running; }
  bool is_finished() const { return kind == Kind::Finished; }
  bool is_error() const { return kind == Kind::Error; }
  // "Running", "Finished", "Error(err: (code, msg, None))".
  std::string debug_string() const;
};

enum class TaskControlState : uint8_t { Normal, Canceled };
std::string_view to_string(TaskControlState s);

// The context a content download task was created with (the sources to fetch from). The
// chunk downloader defines it; the task interfaces only pass it through.
struct DownloadContext;

// The interface of every task, download or upload. Operations in slot order.
class TransferTask : public std::enable_shared_from_this<TransferTask> {
 public:
  virtual ~TransferTask() = default;

  // 1. A new handle on the same task.
  virtual std::shared_ptr<TransferTask> clone_transfer_task() const;
  // 2.
  virtual TaskState state() const = 0;
  // 3. `Canceled` once any cancel has been accepted, else `Normal`.
  virtual TaskControlState control_state() const = 0;
  // 4. Every task kind answers `Normal` and does nothing.
  virtual quil_base::Result<TaskControlState> resume() { return TaskControlState::Normal; }
  // 5.
  virtual quil_base::Result<TaskControlState> cancel() = 0;
  // 6.
  virtual quil_base::Result<TaskControlState> cancel_by_error(quil_base::Error err) = 0;
  // 7. Every task kind answers `Normal` and does nothing.
  virtual quil_base::Result<TaskControlState> pause() { return TaskControlState::Normal; }
  // 8. Groups stop accepting tasks and finish once nothing under them runs.
  virtual quil_base::Result<void> close(bool recursive) = 0;
  // 9., 10. Bytes per second.
  virtual uint32_t cur_speed() const = 0;
  virtual uint32_t average_speed() const = 0;
  // 11. Bytes.
  virtual uint64_t transferred() const = 0;

 protected:
  // This task as a handle of its own type (the object must be owned by a shared_ptr).
  template <class T>
  std::shared_ptr<T> self() const {
    return std::static_pointer_cast<T>(std::const_pointer_cast<TransferTask>(shared_from_this()));
  }
};

// A task of the download tree.
class DownloadTask : public TransferTask {
 public:
  // 12.
  virtual std::shared_ptr<DownloadTask> clone_download_task() const { return self<DownloadTask>(); }
  // 13. Completes with UserCanceled (empty message) once the task has been canceled, at
  // once if it already is. The waiter is registered when this is called, so a cancel
  // between the call and the first await is not missed. A task that is dropped while
  // waited on completes the wait the same way.
  virtual asio::awaitable<quil_base::Error> wait_canceled() = 0;
  // 14. Files `task` under `name` (or without a name). Content tasks: NotSupport.
  virtual quil_base::Result<void> add_task(std::optional<std::string> name, std::shared_ptr<DownloadTask> task) = 0;
  // 15. The task at `path` below this one ("/"-separated; no path: this task itself);
  // nullptr for none. Content tasks answer none.
  virtual std::shared_ptr<DownloadTask> sub_task(std::optional<std::string_view> path) const = 0;
  // 16. Called once the task has been filed in the download tree at `path`.
  virtual void on_attached(std::string path) = 0;
  // 17. The periodic speed calculation at monotonic time `now` (microseconds); the speed.
  virtual uint32_t calc_speed(uint64_t now) = 0;
};

// A leaf of the download tree: one content (chunk or file) download.
class ContentDownloadTask : public DownloadTask {
 public:
  // Content tasks hold no children and finish on their own.
  quil_base::Result<void> add_task(std::optional<std::string> name, std::shared_ptr<DownloadTask> task) override;
  std::shared_ptr<DownloadTask> sub_task(std::optional<std::string_view> path) const override;
  quil_base::Result<void> close(bool recursive) override;

  // The display form used in log lines.
  virtual std::string to_string() const = 0;
  // 18.
  virtual uint8_t priority() const { return 1; }
  // 19.
  virtual std::shared_ptr<ContentDownloadTask> clone_content_task() const { return self<ContentDownloadTask>(); }
  // 20. The absolute group path stored by `on_attached`; none before.
  virtual std::optional<std::string> group_path() const = 0;
  // 21. The context given at creation.
  virtual std::shared_ptr<DownloadContext> context() const = 0;
  // 22. Moves a downloading task to `Finished`.
  virtual void mark_finished() = 0;
};

// A task of the upload tree: the upload groups and the upload sessions.
class UploadTask : public TransferTask {
 public:
  virtual std::shared_ptr<UploadTask> clone_upload_task() const { return self<UploadTask>(); }
  // Sessions answer NotSupport "no implement".
  virtual quil_base::Result<void> add_task(std::optional<std::string> name, std::shared_ptr<UploadTask> task) = 0;
  // Sessions answer none (nullptr).
  virtual std::shared_ptr<UploadTask> sub_task(std::optional<std::string_view> path) const = 0;
  virtual uint32_t calc_speed(uint64_t now) = 0;
};

// The answer of a task that holds no children to `add_task`: NotSupport "no implement".
quil_base::Error no_implement_error();

}  // namespace quil_zav::ndn
