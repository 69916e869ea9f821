/*
 * Keeps trees of transfer tasks in which a group stands for everything filed below it. A filing
 * path is resolved to a parent group, missing groups are made on the way, and the task goes both
 * into the parent's name map and into its list of running tasks. Speed and byte totals change only
 * when `calc_speed` walks that list, which also retires stopped children and finishes a closed
 * group. Each group guards its state with its own mutex, locked from parent to child; filing a
 * group under another takes one global mutex first. Cancel and close copy the children under the
 * lock and call them after releasing it.
 */
#include "quil_zav/ndn/download/group.h"

#include <mutex>
#include <random>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/upload/group.h"
#include "quil_base/async/timer.h"

namespace quil_zav::ndn {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::ndn::download::group";
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;

}  // namespace

namespace download_group {
namespace {

// Taken around every filing of a group under another group (and only there), so that the
// check that the filing makes no cycle and the filing itself are one step: a group that
// held itself would lock its own mutex twice on the walks down the tree.
std::mutex g_group_link_mu;

// Both bounds are inclusive, so a counter never starts at 0.
uint32_t draw_start(std::mt19937_64& gen) {
  std::uniform_int_distribution<uint32_t> dist(1, 0x7ffffffe);
  return dist(gen);
}

// Tests for presence, not value: a given time of 0 is used as it is and does not fall back to the
// clock.
uint64_t now_or_clock(std::optional<uint64_t> now) { return now ? *now : quil_base::async::mono_now_us(); }

}  // namespace
}  // namespace download_group

// "a//b" gives "a", "", "b"; "a/" gives "a" and ""; an empty path gives one empty component, so
// the result is never empty. The views point into `path`, whose text must outlive them.
std::vector<std::string_view> split_group_path(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::shared_ptr<TaskRoots> TaskRoots::create(const SpeedSettings& settings, Options options) {
  // One generator feeds both counters, download first, so a fixed seed gives the same pair of
  // starts on each run as long as the draw order stays. Without a seed, two draws from the OS fill
  // the upper and lower halves.
  std::mt19937_64 gen(options.seed ? *options.seed : (uint64_t(std::random_device{}()) << 32) ^ std::random_device{}());
  auto roots = std::make_shared<TaskRoots>();
  const uint64_t now = download_group::now_or_clock(options.now);
  roots->download_root = DownloadGroup::create(settings, options.max_entries, now);
  roots->download_seq.store(download_group::draw_start(gen));
  roots->upload_root = UploadGroup::create(settings, options.max_entries, now);
  roots->upload_seq.store(download_group::draw_start(gen));
  return roots;
}

namespace detail {

template <class Task>
GroupCore<Task>::GroupCore(const SpeedSettings& settings, size_t max_entries, uint64_t now)
    : settings_(settings), max_entries_(max_entries), state_(Running{{}, SpeedCounter(0, settings, now), 0, 0, {}}) {}

template <class Task>
TaskState GroupCore<Task>::state() const {
  std::shared_lock lock(mu_);
  if (std::holds_alternative<Running>(state_)) return TaskState::running();
  if (std::holds_alternative<Finished>(state_)) return TaskState::finished();
  return TaskState::failed(std::get<Failed>(state_).error);
}

// The cancel flag is kept apart from the state: a group that finished and is canceled afterwards
// reports Canceled here while `state()` still says finished.
template <class Task>
TaskControlState GroupCore<Task>::control_state() const {
  std::shared_lock lock(mu_);
  return canceled_ ? TaskControlState::Canceled : TaskControlState::Normal;
}

// Gives the value stored by the last `calc_speed`; the children are not asked. A group that
// finished or failed reports 0.
template <class Task>
uint32_t GroupCore<Task>::cur_speed() const {
  std::shared_lock lock(mu_);
  const auto* r = std::get_if<Running>(&state_);
  return r ? r->speed.latest() : 0;
}

template <class Task>
uint32_t GroupCore<Task>::average_speed() const {
  std::shared_lock lock(mu_);
  const auto* r = std::get_if<Running>(&state_);
  return r ? r->speed.average() : 0;
}

// As fresh as the last `calc_speed`. A finished group keeps its final count, a failed one answers
// 0.
template <class Task>
uint64_t GroupCore<Task>::transferred() const {
  std::shared_lock lock(mu_);
  if (const auto* r = std::get_if<Running>(&state_)) return r->transferred;
  if (const auto* f = std::get_if<Finished>(&state_)) return f->transferred;
  return 0;
}

template <class Task>
size_t GroupCore<Task>::named_count() const {
  std::shared_lock lock(mu_);
  const auto* r = std::get_if<Running>(&state_);
  return r ? r->sub_tasks.size() : 0;
}

// Counts list entries, not live tasks: one that has stopped stays counted until the next
// `calc_speed` removes it.
template <class Task>
size_t GroupCore<Task>::running_count() const {
  std::shared_lock lock(mu_);
  const auto* r = std::get_if<Running>(&state_);
  return r ? r->running.size() : 0;
}

template <class Task>
Result<void> GroupCore<Task>::add_task(std::optional<std::string> name, TaskPtr task) {
  return add_entry(std::move(name), std::move(task), false);
}

template <class Task>
Result<void> GroupCore<Task>::add_generated(std::string name, TaskPtr task) {
  return add_entry(std::move(name), std::move(task), true);
}

template <class Task>
Result<void> GroupCore<Task>::add_entry(std::optional<std::string> name, TaskPtr task, bool generated) {
  if (!task) return std::unexpected(Error(ErrorCode::InvalidParam, "no task"));
  if (task.get() == static_cast<const Task*>(this))
    return std::unexpected(Error(ErrorCode::InvalidParam, "a group can not hold itself"));
  // Declared before `lock`, so it is released after it and covers the filing as well as the cycle
  // check.
  std::unique_lock<std::mutex> link;
  if (const auto* child = dynamic_cast<const GroupCore*>(task.get())) {
    link = std::unique_lock(download_group::g_group_link_mu);
    // Runs before this group's own mutex is taken, since the search locks the groups below `child`
    // on its way.
    if (child->holds(this)) return std::unexpected(Error(ErrorCode::InvalidParam, "a group can not hold its ancestor"));
  }
  std::unique_lock lock(mu_);
  auto* r = std::get_if<Running>(&state_);
  // A closed group can still be `Running` while its last children work, hence the separate test of
  // `closed_`.
  if (!r || closed_) return std::unexpected(Error(ErrorCode::ErrorState, ""));
  auto held = name ? r->sub_tasks.find(*name) : r->sub_tasks.end();
  // Filing the task that already holds the name again changes nothing.
  if (held != r->sub_tasks.end() && held->second.get() == task.get()) return {};
  // With a limit of 3 and 3 running, even a replacement is refused, as it also adds a running
  // entry. With 3 named and 2 running, a new name is refused but a taken one may be replaced.
  if (r->running.size() >= max_entries_ || (name && held == r->sub_tasks.end() && r->sub_tasks.size() >= max_entries_)) {
    QLOG_WARN("group add task refused: {} named, {} running, limit {}", r->sub_tasks.size(), r->running.size(),
              max_entries_);
    return std::unexpected(Error(ErrorCode::OutOfLimit, "too many tasks in group"));
  }
  TaskPtr clone;
  if constexpr (std::is_same_v<Task, DownloadTask>)
    clone = task->clone_download_task();
  else
    clone = task->clone_upload_task();
  // The made-up name is kept with the entry so that `calc_speed` can unfile the task later; a name
  // chosen by the caller is not noted and stays in the map.
  r->running.push_back(RunningEntry{std::move(clone), generated && name ? name : std::nullopt});
  if (!name) return {};
  if (held == r->sub_tasks.end()) {
    r->sub_tasks.emplace(std::move(*name), std::move(task));
    return {};
  }
  // Only the map entry changes hands. The replaced task's running entry stays until it stops, so
  // its bytes still enter the group's total.
  TaskPtr replaced = std::exchange(held->second, std::move(task));
  // Children are locked below their parent, so canceling under this lock keeps the order.
  (void)replaced->cancel();
  return {};
}

// Searches depth first, holding a shared lock on each group along the way. A group no longer
// `Running` has given up its lists and holds nothing.
template <class Task>
bool GroupCore<Task>::holds(const GroupCore* target) const {
  std::shared_lock lock(mu_);
  const auto* r = std::get_if<Running>(&state_);
  if (!r) return false;
  auto reaches = [target](const TaskPtr& t) {
    if (t.get() == static_cast<const Task*>(target)) return true;
    const auto* g = dynamic_cast<const GroupCore*>(t.get());
    return g && g->holds(target);
  };
  // Both lists are searched because a named task that stopped leaves the running list but stays in
  // the map.
  for (const RunningEntry& e : r->running)
    if (reaches(e.task)) return true;
  for (const auto& [name, t] : r->sub_tasks)
    if (reaches(t)) return true;
  return false;
}

// No path means the group itself, while an empty path looks up the empty name. For "a/b/c" this
// group finds "a", then each task found is asked for the next component; the first miss gives
// null.
template <class Task>
typename GroupCore<Task>::TaskPtr GroupCore<Task>::sub_task(std::optional<std::string_view> path) const {
  if (!path) return this->template self<Task>();
  const std::vector<std::string_view> parts = split_group_path(*path);
  std::shared_lock lock(mu_);
  const auto* r = std::get_if<Running>(&state_);
  if (!r) return nullptr;
  auto it = r->sub_tasks.find(std::string(parts.front()));
  if (it == r->sub_tasks.end()) return nullptr;
  TaskPtr cur;
  if constexpr (std::is_same_v<Task, DownloadTask>)
    cur = it->second->clone_download_task();
  else
    cur = it->second->clone_upload_task();
  for (size_t i = 1; i < parts.size() && cur; ++i) cur = cur->sub_task(parts[i]);
  return cur;
}

// Sums the children's speeds and splits their bytes into finished and running. With completed =
// 100, a running child at 50 and one that stopped at 30, completed becomes 130 and transferred
// 180. The stopped child leaves the list, so the next pass does not count its 30 again.
template <class Task>
uint32_t GroupCore<Task>::calc_speed(uint64_t now) {
  std::unique_lock lock(mu_);
  auto* r = std::get_if<Running>(&state_);
  if (!r) return 0;
  // Wider than a child's 32-bit speed, so the sum does not wrap before `clamp_speed` brings it
  // back to the return type.
  uint64_t total = 0;
  uint64_t running_bytes = 0;
  std::vector<RunningEntry> kept;
  kept.reserve(r->running.size());
  for (RunningEntry& e : r->running) {
    total += e.task->calc_speed(now);
    // The state is read before the bytes. In the other order a child could move more bytes and
    // stop in between, and would be retired with the smaller count.
    const TaskState s = e.task->state();
    const uint64_t bytes = e.task->transferred();
    if (s.is_running()) {
      running_bytes += bytes;
      kept.push_back(std::move(e));
      continue;
    }
    r->completed += bytes;
    if (e.generated_name) {
      auto it = r->sub_tasks.find(*e.generated_name);
      // The name may have passed to another task since, so it is erased only while the map still
      // holds this very object.
      if (it != r->sub_tasks.end() && it->second.get() == e.task.get()) r->sub_tasks.erase(it);
    }
  }
  r->transferred = r->completed + running_bytes;
  const uint32_t speed = clamp_speed(double(total));
  r->speed.update(true, speed, now);
  // An open group stays `Running` even with no children left, ready for the next filing; only a
  // closed one finishes here.
  if (!kept.empty() || !closed_) {
    r->running = std::move(kept);
  } else {
    // Copied before the exchange, because `r` points into the state being replaced. `old` keeps
    // the maps alive until the lock is released.
    const uint64_t bytes = r->transferred;
    State old = std::exchange(state_, Finished{bytes});
    lock.unlock();
  }
  return speed;
}

// Without `recursive` the children run on and the group finishes in a later `calc_speed`. A group
// that already left `Running` answers success and does not pass the close on.
template <class Task>
Result<void> GroupCore<Task>::close(bool recursive) {
  std::vector<TaskPtr> children;
  {
    std::unique_lock lock(mu_);
    auto* r = std::get_if<Running>(&state_);
    if (!r) return {};
    if (recursive) {
      children.reserve(r->running.size());
      for (const RunningEntry& e : r->running) children.push_back(e.task);
    }
    // Set under the same lock as the copy of the children, so no task can be filed after the copy
    // and miss the recursive close.
    closed_ = true;
    if (r->running.empty()) {
      const uint64_t bytes = r->transferred;
      State old = std::exchange(state_, Finished{bytes});
      lock.unlock();
    }
  }
  for (const TaskPtr& c : children) (void)c->close(true);
  return {};
}

template <class Task>
std::vector<typename GroupCore<Task>::TaskPtr> GroupCore<Task>::fail_and_take(const Error& e) {
  std::vector<TaskPtr> children;
  types::WaiterList waiters;
  State old = Finished{};
  {
    std::unique_lock lock(mu_);
    // Waiters are taken even if the group had already finished; a second cancel finds the flag set
    // and wakes nobody.
    if (!canceled_) {
      canceled_ = true;
      waiters = cancel_waiters_.take();
    }
    if (auto* r = std::get_if<Running>(&state_)) {
      children.reserve(r->running.size());
      // Copied before the exchange, which ends the life of `*r`. Named tasks that already left the
      // running list are not among them.
      for (const RunningEntry& en : r->running) children.push_back(en.task);
      old = std::exchange(state_, Failed{Error(e)});
    }
  }
  // The old map and list go after the lock: a child dropped here may take locks of its own.
  waiters.wake();
  return children;
}

// The check and the registration share one lock with `fail_and_take`, so a cancel can not fall
// between them and leave the waiter asleep.
template <class Task>
std::optional<types::Waiter> GroupCore<Task>::cancel_waiter() {
  std::unique_lock lock(mu_);
  if (canceled_) return std::nullopt;
  return cancel_waiters_.new_waiter();
}

// The member bodies exist only in this file and the header declares both instances extern, so
// other users link against these two. A further task type needs its own line here.
template class GroupCore<DownloadTask>;
template class GroupCore<UploadTask>;

}  // namespace detail

std::shared_ptr<DownloadGroup> DownloadGroup::create(const SpeedSettings& settings, size_t max_entries,
                                                     std::optional<uint64_t> now) {
  // The constructor is not public, which rules out `std::make_shared`.
  return std::shared_ptr<DownloadGroup>(new DownloadGroup(settings, max_entries, download_group::now_or_clock(now)));
}

Result<TaskControlState> DownloadGroup::cancel() { return cancel_by_error(Error(ErrorCode::Interrupted, "user canceled")); }

// The group fails first and so refuses new filings before the children are canceled. Their results
// are ignored and the answer is Canceled on each call, also when nothing was left to cancel.
Result<TaskControlState> DownloadGroup::cancel_by_error(Error err) {
  const std::vector<TaskPtr> children = fail_and_take(err);
  for (const TaskPtr& c : children) (void)c->cancel_by_error(Error(err));
  return TaskControlState::Canceled;
}

namespace download_group {
namespace {
asio::awaitable<Error> wait_cancel_of(std::optional<types::Waiter> waiter) {
  if (waiter) co_await waiter->wait();
  co_return Error(ErrorCode::UserCanceled, "");
}
}  // namespace
}  // namespace download_group

// Not a coroutine itself: the waiter is registered during the call, so a cancel that comes before
// the first await is still seen.
asio::awaitable<Error> DownloadGroup::wait_canceled() { return download_group::wait_cancel_of(cancel_waiter()); }

Result<ResolvedPath<DownloadTask>> DownloadGroup::resolve_path(const TaskRoots& roots, std::string_view path) {
  const std::shared_ptr<DownloadGroup>& root = roots.download_root;
  if (!root) return std::unexpected(Error(ErrorCode::ErrorState, "no download root"));
  // "a/b/t" gives the group at "a/b", the parent path "a/b/" and the name "t"; "a/b/" gives the
  // same parent and no name. Groups made on the way take the root's settings and entry cap.
  return detail::resolve_in<DownloadTask>(root, path, [&root]() -> std::shared_ptr<DownloadTask> {
    return DownloadGroup::create(root->speed_settings(), root->max_entries());
  });
}

Result<std::string> DownloadGroup::add_task_by_path(TaskRoots& roots, std::string_view path,
                                                    std::shared_ptr<DownloadTask> task) {
  if (!task) return std::unexpected(Error(ErrorCode::InvalidParam, "no task"));
  QUIL_TRY(ResolvedPath<DownloadTask> at, resolve_path(roots, path));
  // The counter moves for named filings too, so made-up numbers can have gaps. `fetch_add` gives
  // the old value: a counter at 41 yields 42, and the path "a/" then becomes "a/42".
  const uint32_t seq = roots.download_seq.fetch_add(1) + 1;
  const bool generated = !at.name;
  const std::string name = generated ? std::to_string(seq) : *at.name;
  std::shared_ptr<DownloadTask> clone = task->clone_download_task();
  Result<void> added;
  // Only a group can forget a made-up name when the task stops; a parent of another kind gets the
  // number as an ordinary name.
  if (auto* group = dynamic_cast<DownloadGroup*>(at.parent.get()); group && generated)
    added = group->add_generated(name, std::move(clone));
  else
    added = at.parent->add_task(name, std::move(clone));
  if (!added) return std::unexpected(std::move(added.error()));
  std::string absolute = at.parent_path + name;
  // Told only after the filing succeeded, and on the caller's `task` rather than the filed clone.
  // A refused task hears nothing.
  task->on_attached(absolute);
  QLOG_DEBUG("download task filed at {}", absolute);
  return absolute;
}

}  // namespace quil_zav::ndn
