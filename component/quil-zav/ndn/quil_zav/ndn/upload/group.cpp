/*
 * Files upload tasks into a tree of groups and passes a cancel on to a group's children.
 * add_task_by_path() has resolve_path() find or create each parent, picks a name, and adds a clone
 * of the task there. Paths are handled one by one, so one that fails is logged and skipped while
 * the rest go on. The counter behind generated names lives in TaskRoots and is shared by calls on
 * the same roots.
 */
#include "quil_zav/ndn/upload/group.h"

#include "quil_base/log/log.h"
#include "quil_base/async/timer.h"

namespace quil_zav::ndn {

namespace {
constexpr std::string_view kLogTarget = "quil_zav::ndn::upload::group";
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
}  // namespace

std::shared_ptr<UploadGroup> UploadGroup::create(const SpeedSettings& settings, size_t max_entries,
                                                 std::optional<uint64_t> now) {
  return std::shared_ptr<UploadGroup>(
      new UploadGroup(settings, max_entries, now ? *now : quil_base::async::mono_now_us()));
}

Result<TaskControlState> UploadGroup::cancel() {
  // The group is failed before its children are canceled. Their answers are dropped, so a child
  // that returns an error does not change the result.
  const std::vector<TaskPtr> children = fail_and_take(Error(ErrorCode::UserCanceled, "cancel invoked"));
  for (const TaskPtr& c : children) (void)c->cancel();
  return TaskControlState::Canceled;
}

Result<TaskControlState> UploadGroup::cancel_by_error(Error) { return TaskControlState::Normal; }

Result<ResolvedPath<UploadTask>> UploadGroup::resolve_path(const TaskRoots& roots, std::string_view path) {
  const std::shared_ptr<UploadGroup>& root = roots.upload_root;
  if (!root) return std::unexpected(Error(ErrorCode::ErrorState, "no upload root"));
  return detail::resolve_in<UploadTask>(root, path, [&root]() -> std::shared_ptr<UploadTask> {
    // New groups take over the root's speed settings and entry limit.
    return UploadGroup::create(root->speed_settings(), root->max_entries());
  });
}

Result<std::vector<std::string>> UploadGroup::add_task_by_path(TaskRoots& roots, const std::vector<std::string>& paths,
                                                               std::shared_ptr<UploadTask> task) {
  if (!task) return std::unexpected(Error(ErrorCode::InvalidParam, "no task"));
  static const std::vector<std::string> kRootOnly{std::string()};
  const std::vector<std::string>& list = paths.empty() ? kRootOnly : paths;
  std::vector<std::string> filed;
  for (const std::string& path : list) {
    auto at = resolve_path(roots, path);
    if (!at) {
      QLOG_DEBUG("upload task not filed at {}: {}", path, at.error().to_string());
      continue;
    }
    // A number is drawn for each resolved path, named or not, so generated names can skip: if a
    // named path draws 1, the next unnamed one is filed as "2".
    const uint32_t seq = roots.upload_seq.fetch_add(1) + 1;
    const bool generated = !at->name;
    const std::string name = generated ? std::to_string(seq) : *at->name;
    // The default clone is a handle on the same object, so one task can sit under several paths.
    std::shared_ptr<UploadTask> clone = task->clone_upload_task();
    Result<void> added;
    if (auto* group = dynamic_cast<UploadGroup*>(at->parent.get()); group && generated)
      added = group->add_generated(name, std::move(clone));
    else
      added = at->parent->add_task(name, std::move(clone));
    if (!added) {
      QLOG_DEBUG("upload task not filed at {}: {}", path, added.error().to_string());
      continue;
    }
    filed.push_back(at->parent_path + name);
  }
  if (filed.empty()) return std::unexpected(Error(ErrorCode::Failed, ""));
  return filed;
}

}  // namespace quil_zav::ndn
