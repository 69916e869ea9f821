#include "quil_debug/check/tracker.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "quil_base/base/clock.h"
#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_debug/log/log_format.h"
#include "quil_debug/process_info.h"

namespace quil_debug::check {
namespace {

constexpr std::string_view kLogTarget = "quil_debug::check::tracker";

}  // namespace

namespace check_tracker {
namespace {

constexpr auto kMaxLimit = std::chrono::hours(24 * 36525);

constexpr std::chrono::steady_clock::time_point steady_clock_max() { return std::chrono::steady_clock::time_point::max(); }

}  // namespace
}  // namespace check_tracker

std::string_view tracker_category_text(TrackerCategory c) {
  switch (c) {
    case TrackerCategory::EnterLock: return "enter_lock";
    case TrackerCategory::Lock: return "lock";
    case TrackerCategory::Scope: return "scope";
  }
  return "lock";
}

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(t.time_since_epoch() - floor<seconds>(t.time_since_epoch())).count();
  const std::string stamp = quil_debug::log::format_local_time(t, 0, true);
  std::string date_time = stamp.substr(0, 19);
  const std::string offset = stamp.substr(20);
  date_time[10] = 'T';
  if (nanos != 0) {
    if (nanos % 1000000 == 0) date_time += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0) date_time += fmt::format(".{:06}", nanos / 1000);
    else date_time += fmt::format(".{:09}", nanos);
  }
  return date_time + offset;
}

std::string iso8601_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::string out;
  if (d < nanoseconds::zero()) {
    out += "-";
    d = -d;
  }
  out += "P";
  int64_t total = duration_cast<seconds>(d).count();
  int64_t nanos = (d - seconds(total)).count();
  int64_t days = total / 86400;
  int64_t rest = total % 86400;
  if (days > 0) out += fmt::format("{}D", days);
  if (days > 0 && rest == 0 && nanos == 0) return out;
  out += fmt::format("T{}", rest);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
    else out += fmt::format(".{:09}", nanos);
  }
  out += "S";
  return out;
}

Tracker::Tracker(TrackerCategory category, std::string name, std::chrono::nanoseconds limit)
    : category_(category), name_(std::move(name)), armed_(std::make_shared<std::atomic<bool>>(true)) {
  if (limit < std::chrono::nanoseconds::zero() || limit > check_tracker::kMaxLimit)
    quil_base::panic(fmt::format("tracker limit out of range: {}", iso8601_duration(limit)));
  std::string name_copy = name_;
  TrackerManager::instance().submit(
      limit, [category, name_copy = std::move(name_copy), limit] { on_limit_exceeded(category, name_copy, limit); },
      armed_);
}

Tracker::~Tracker() {
  if (armed_) armed_->store(false, std::memory_order_release);
}

Tracker& Tracker::operator=(Tracker&& o) noexcept {
  if (this != &o) {
    if (armed_) armed_->store(false, std::memory_order_release);
    category_ = o.category_;
    name_ = std::move(o.name_);
    armed_ = std::move(o.armed_);
  }
  return *this;
}

void Tracker::on_limit_exceeded(TrackerCategory category, const std::string& name, std::chrono::nanoseconds limit) {
  QLOG_ERROR("tracker during extend limit: categroy={}, name={}, dur={}", tracker_category_text(category), name,
             iso8601_duration(limit));
}

// ---- RecurringSpan ----

std::shared_ptr<RecurringSpan> RecurringSpan::create(TrackerCategory category, std::chrono::nanoseconds limit) {
  if (limit < std::chrono::nanoseconds::zero() || limit > check_tracker::kMaxLimit)
    quil_base::panic(fmt::format("tracker limit out of range: {}", iso8601_duration(limit)));
  return std::shared_ptr<RecurringSpan>(new RecurringSpan(category, limit));
}

void RecurringSpan::begin() {
  const auto& c = quil_base::base::clock();
  since_mono_.store(c.mono_now().time_since_epoch().count(), std::memory_order_relaxed);
  since_wall_.store(c.wall_now().time_since_epoch().count(), std::memory_order_relaxed);
  run_.store(++runs_, std::memory_order_release);
  if (!watched_) {
    watched_ = true;
    TrackerManager::instance().watch(weak_from_this());
  }
}

// ---- TrackerManager ----

TrackerManager& TrackerManager::instance() {
  // Created once; never destroyed, since its thread runs until the process ends.
  static TrackerManager* manager = [] {
    QLOG_WARN("tracker timer manager launched...");
    // The clock and the log sink the thread uses are built before the exit handler is
    // registered, so they are destroyed only after it has stopped the thread.
    (void)quil_base::base::clock().mono_now();
    (void)quil_base::log::sink();
    auto* m = new TrackerManager();
    std::thread([m] { m->run(); }).detach();
    std::atexit([] { instance().stop_for_exit(); });
    return m;
  }();
  return *manager;
}

void TrackerManager::stop_for_exit() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  done_cv_.wait(lk, [&] { return !running_action_; });
  wake_cv_.notify_all();
}

TrackerManager::TrackerManager() { heap_.reserve(32); }

void TrackerManager::submit(std::chrono::nanoseconds delay, std::function<void()> action,
                            std::shared_ptr<std::atomic<bool>> armed) {
  auto due = quil_base::base::clock().mono_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  bool earliest = false;
  {
    std::lock_guard lk(mu_);
    const uint64_t seq = seq_++;
    heap_.push_back(Entry{due, seq, std::move(action), std::move(armed)});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    // The timer thread sleeps until the earliest entry is due: only a new earliest one
    // changes that. Waking it for every later entry (every lock of a checked mutex)
    // would cost a thread switch each time.
    earliest = heap_.front().seq == seq;
    if (earliest) ++changes_;
  }
  if (earliest) wake_cv_.notify_one();
}

void TrackerManager::run_due_now() {
  std::unique_lock lk(mu_);
  uint64_t ticket = ++wake_asked_;
  ++changes_;
  wake_cv_.notify_one();
  done_cv_.wait(lk, [&] { return wake_served_ >= ticket; });
}

void TrackerManager::watch(std::weak_ptr<RecurringSpan> span) {
  {
    std::lock_guard lk(mu_);
    // Spans that went are dropped on each pass; a burst of short-lived ones between two
    // passes is pruned here.
    if (spans_.size() >= 2 * spans_pruned_ + 64) {
      std::erase_if(spans_, [](const auto& w) { return w.expired(); });
      spans_pruned_ = spans_.size();
    }
    spans_.push_back(std::move(span));
    ++changes_;
  }
  wake_cv_.notify_one();
}

std::chrono::steady_clock::time_point TrackerManager::check_spans(std::unique_lock<std::mutex>& lk,
                                                                  std::chrono::steady_clock::time_point now) {
  using std::chrono::steady_clock;
  using std::chrono::system_clock;
  struct Overrun {
    TrackerCategory category;
    system_clock::time_point since;
    std::chrono::nanoseconds limit;
  };
  std::vector<Overrun> overruns;
  auto next = steady_clock::time_point::max();
  size_t kept = 0;
  for (size_t i = 0; i < spans_.size(); ++i) {
    auto s = spans_[i].lock();
    if (!s) continue;
    if (kept != i) spans_[kept] = std::move(spans_[i]);
    ++kept;
    const auto limit = std::chrono::duration_cast<steady_clock::duration>(s->limit_);
    // A run that begins after `now` is due no earlier than this.
    const auto later = now + limit;
    const uint64_t run = s->run_.load(std::memory_order_acquire);
    if (run == 0 || run == s->reported_) {
      next = std::min(next, later);
      continue;
    }
    const int64_t mono = s->since_mono_.load(std::memory_order_relaxed);
    const int64_t wall = s->since_wall_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s->run_.load(std::memory_order_relaxed) != run) {  // ended or begun again meanwhile
      next = std::min(next, later);
      continue;
    }
    const auto due = steady_clock::time_point(steady_clock::duration(mono)) + limit;
    if (due > now) {
      // A run's due time lies within `limit` of now, unless its start came from another
      // clock (a test's manual one): the later bound keeps such a run from parking the
      // thread past every other due time.
      next = std::min(next, std::min(due, later));
      continue;
    }
    s->reported_ = run;
    overruns.push_back({s->category_, system_clock::time_point(system_clock::duration(wall)), s->limit_});
    next = std::min(next, later);
  }
  spans_.resize(kept);
  spans_pruned_ = kept;
  if (!overruns.empty()) {
    running_action_ = true;
    lk.unlock();
    for (const auto& o : overruns) Tracker::on_limit_exceeded(o.category, rfc3339_local(o.since), o.limit);
    lk.lock();
    running_action_ = false;
  }
  return next;
}

size_t TrackerManager::queued() const {
  std::lock_guard lk(mu_);
  return heap_.size();
}

void TrackerManager::run() {
  set_current_thread_name("quil-tracker-timer");
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_) {
      // The process is ending: stay parked, away from objects being destroyed.
      wake_cv_.wait(lk, [] { return false; });
    }
    uint64_t asked = wake_asked_;
    uint64_t seen = changes_;
    auto now = quil_base::base::clock().mono_now();
    while (!stopping_ && !heap_.empty() && heap_.front().due <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      Entry e = std::move(heap_.back());
      heap_.pop_back();
      running_action_ = true;
      lk.unlock();
      // Actions run without the lock, so submissions never wait for a log line.
      if (e.armed->load(std::memory_order_acquire)) e.action();
      e = Entry{};
      lk.lock();
      running_action_ = false;
    }
    auto due = check_tracker::steady_clock_max();
    if (!stopping_ && !spans_.empty()) due = check_spans(lk, quil_base::base::clock().mono_now());
    wake_served_ = asked;
    done_cv_.notify_all();
    if (stopping_) continue;
    auto changed = [&] { return changes_ != seen; };
    if (!heap_.empty()) due = std::min(due, heap_.front().due);
    if (due == check_tracker::steady_clock_max()) {
      wake_cv_.wait(lk, changed);
    } else {
      auto remaining = due - quil_base::base::clock().mono_now();
      // Rounded up to whole milliseconds, so the thread never wakes just before the due time.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(remaining, decltype(remaining)::zero()));
      wake_cv_.wait_for(lk, ms, changed);
    }
  }
}

}  // namespace quil_debug::check
