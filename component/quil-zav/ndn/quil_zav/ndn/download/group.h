#pragma once
// The task trees of a stack: groups of download tasks (`DownloadGroup`), the shared core
// of both group kinds, and `TaskRoots`, which holds the roots of the download and upload
// trees and the counters that number unnamed filings.
//
// A group sums its children: its speed is the sum of theirs, its byte count covers the
// children that finished and those still running; canceling or closing it reaches down
// to them, and it finishes once it is closed and nothing under it runs. Paths are texts
// whose components are separated by "/" (empty components count).
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_zav/ndn/types.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::ndn {

class DownloadGroup;
class UploadGroup;

// How many tasks one group holds, named and running each: every Interest files one upload
// under the upload root, so without a bound a peer could grow the tree without end.
inline constexpr size_t kMaxGroupEntries = 100000;
// How many components a filing path may have: the tree is walked recursively.
inline constexpr size_t kMaxGroupPathDepth = 128;

// The two trees of one stack, shared by its NDN part.
struct TaskRoots {
  struct Options {
    // Seed of the generator that draws the counters' starts; none: from the OS.
    std::optional<uint64_t> seed;
    // Entry cap of every group of both trees.
    size_t max_entries = kMaxGroupEntries;
    // Node time (microseconds) the roots' speed counters start at; none: now.
    std::optional<uint64_t> now;
  };

  // Both roots with `settings`, each counter at a random start in 1..0x7ffffffe.
  static std::shared_ptr<TaskRoots> create(const SpeedSettings& settings, Options options);
  static std::shared_ptr<TaskRoots> create(const SpeedSettings& settings) { return create(settings, Options{}); }

  std::shared_ptr<DownloadGroup> download_root;
  std::atomic<uint32_t> download_seq{0};
  std::shared_ptr<UploadGroup> upload_root;
  std::atomic<uint32_t> upload_seq{0};
};

// The place a filing path names: the parent group, the parent path ("/" for the root,
// else the parent components each followed by "/") and the task's name, if the path ends
// in one.
template <class Task>
struct ResolvedPath {
  std::shared_ptr<Task> parent;
  std::string parent_path;
  std::optional<std::string> name;
};

// Splits a path at every "/", keeping empty components.
std::vector<std::string_view> split_group_path(std::string_view path);

namespace detail {

// What both group kinds share; `Task` is DownloadTask or UploadTask.
template <class Task>
class GroupCore : public Task {
 public:
  using TaskPtr = std::shared_ptr<Task>;

  TaskState state() const override;
  TaskControlState control_state() const override;
  quil_base::Result<void> close(bool recursive) override;
  uint32_t cur_speed() const override;
  uint32_t average_speed() const override;
  uint64_t transferred() const override;

  // Fails with ErrorState (empty message) once the group left `Running` or was closed;
  // OutOfLimit past the entry cap; InvalidParam for no task, the group itself or a group
  // that holds this one (the tree stays a tree). A name
  // already taken moves to `task`; the task that held it is canceled.
  quil_base::Result<void> add_task(std::optional<std::string> name, TaskPtr task) override;
  TaskPtr sub_task(std::optional<std::string_view> path) const override;
  uint32_t calc_speed(uint64_t now) override;

  // As `add_task`, for a name the tree made up from its counter: the entry leaves the map
  // once the task stops running, so numbered filings do not pile up.
  quil_base::Result<void> add_generated(std::string name, TaskPtr task);

  const SpeedSettings& speed_settings() const { return settings_; }
  size_t max_entries() const { return max_entries_; }
  // Named entries (for tests and the debug console).
  size_t named_count() const;
  size_t running_count() const;

 protected:
  GroupCore(const SpeedSettings& settings, size_t max_entries, uint64_t now);

  struct RunningEntry {
    TaskPtr task;
    // The made-up name the task is filed under, if it is.
    std::optional<std::string> generated_name;
  };
  struct Running {
    std::unordered_map<std::string, TaskPtr> sub_tasks;
    SpeedCounter speed;
    uint64_t completed = 0;
    uint64_t transferred = 0;
    std::vector<RunningEntry> running;
  };
  struct Finished {
    uint64_t transferred = 0;
  };
  struct Failed {
    quil_base::Error error;
  };
  using State = std::variant<Running, Finished, Failed>;

  // Moves the group to `Failed(e)`, marks it canceled and wakes the waiters; the children
  // that still ran are returned for canceling after the lock is gone (empty if the group
  // had already left `Running`).
  std::vector<TaskPtr> fail_and_take(const quil_base::Error& e);
  // Registers a cancel waiter; none when already canceled.
  std::optional<types::Waiter> cancel_waiter();

 private:
  quil_base::Result<void> add_entry(std::optional<std::string> name, TaskPtr task, bool generated);
  // Whether `target` is in the subtree below this group.
  bool holds(const GroupCore* target) const;

  SpeedSettings settings_;
  size_t max_entries_;
  mutable std::shared_mutex mu_;
  bool canceled_ = false;
  types::WaiterList cancel_waiters_;
  State state_;
  bool closed_ = false;
};

extern template class GroupCore<DownloadTask>;
extern template class GroupCore<UploadTask>;

// The walk of `resolve_path` over a tree of either kind from `root`; `make_group` makes a
// new group for a missing component.
template <class Task, class MakeGroup>
quil_base::Result<ResolvedPath<Task>> resolve_in(std::shared_ptr<Task> root, std::string_view path,
                                                 MakeGroup make_group) {
  ResolvedPath<Task> out{std::move(root), "/", std::nullopt};
  if (path.empty()) return out;
  const std::vector<std::string_view> parts = split_group_path(path);
  if (parts.size() > kMaxGroupPathDepth)
    return std::unexpected(quil_base::Error(quil_base::ErrorCode::InvalidParam, "group path too deep"));
  if (!parts.back().empty()) out.name = std::string(parts.back());
  const size_t parents = parts.size() - 1;
  if (parents > 0) {
    out.parent_path.clear();
    for (size_t i = 0; i < parents; ++i) {
      out.parent_path.append(parts[i]);
      out.parent_path.push_back('/');
    }
  }
  for (size_t i = 0; i < parents; ++i) {
    std::shared_ptr<Task> next = out.parent->sub_task(parts[i]);
    if (!next) {
      std::shared_ptr<Task> group = make_group();
      auto added = out.parent->add_task(std::string(parts[i]), group);
      if (!added) return std::unexpected(std::move(added.error()));
      next = std::move(group);
    }
    out.parent = std::move(next);
  }
  return out;
}

}  // namespace detail

// An inner node of the download tree.
class DownloadGroup : public detail::GroupCore<DownloadTask> {
 public:
  // A new `Running` group whose speed counter starts at `now` (monotonic microseconds,
  // `quil_base::async::mono_now_us`; none: the project clock's now).
  static std::shared_ptr<DownloadGroup> create(const SpeedSettings& settings, size_t max_entries = kMaxGroupEntries,
                                               std::optional<uint64_t> now = std::nullopt);

  // `cancel_by_error` with Interrupted "user canceled".
  quil_base::Result<TaskControlState> cancel() override;
  // Fails the group with `err` and passes a copy of it to every running child.
  quil_base::Result<TaskControlState> cancel_by_error(quil_base::Error err) override;
  asio::awaitable<quil_base::Error> wait_canceled() override;
  void on_attached(std::string) override {}

  // The parent that `path` names in the download tree, creating missing groups on the
  // way (they stay if a later step fails).
  static quil_base::Result<ResolvedPath<DownloadTask>> resolve_path(const TaskRoots& roots, std::string_view path);
  // Files `task` at `path` (numbered when the path names no task), calls its
  // `on_attached` and answers its absolute path.
  static quil_base::Result<std::string> add_task_by_path(TaskRoots& roots, std::string_view path,
                                                         std::shared_ptr<DownloadTask> task);

 private:
  using GroupCore::GroupCore;
};

}  // namespace quil_zav::ndn
