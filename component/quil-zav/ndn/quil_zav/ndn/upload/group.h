#pragma once
// Groups of upload tasks: the inner nodes of a stack's upload tree, whose leaves are the
// upload sessions that serve chunks to remotes.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quil_zav/ndn/download/group.h"

namespace quil_zav::ndn {

class UploadGroup : public detail::GroupCore<UploadTask> {
 public:
  // A new `Running` group whose speed counter starts at `now` (monotonic microseconds,
  // `quil_base::async::mono_now_us`; none: the project clock's now).
  static std::shared_ptr<UploadGroup> create(const SpeedSettings& settings, size_t max_entries = kMaxGroupEntries,
                                             std::optional<uint64_t> now = std::nullopt);

  // Fails the group with UserCanceled "cancel invoked" and cancels every running child.
  quil_base::Result<TaskControlState> cancel() override;
  // Upload groups ignore errors from outside: nothing changes, the answer is `Normal`.
  quil_base::Result<TaskControlState> cancel_by_error(quil_base::Error err) override;

  // The parent that `path` names in the upload tree, creating missing groups on the way.
  static quil_base::Result<ResolvedPath<UploadTask>> resolve_path(const TaskRoots& roots, std::string_view path);
  // Files `task` under every path of `paths` (an empty list: once at the root, numbered);
  // answers the absolute paths that worked, in order, or Failed (empty message) if none did.
  static quil_base::Result<std::vector<std::string>> add_task_by_path(TaskRoots& roots,
                                                                      const std::vector<std::string>& paths,
                                                                      std::shared_ptr<UploadTask> task);

 private:
  using GroupCore::GroupCore;
};

}  // namespace quil_zav::ndn
