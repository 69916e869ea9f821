#include "quil_debug/check/tracker.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "quil_base/base/clock.h"
#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_debug/process_info.h"

namespace quil_debug::check {
namespace {

constexpr std::string_view kLogTarget = "quil_debug::check::tracker";
constexpr auto kMaxLimit = std::chrono::hours(24 * 36525);

}  // namespace

std::string_view tracker_category_text(TrackerCategory c) {
  switch (c) {
    case TrackerCategory::EnterLock: return "enter_lock";
    case TrackerCategory::Lock: return "lock";
    case TrackerCategory::Scope: return "scope";
  }
  return "lock";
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
  if (limit < std::chrono::nanoseconds::zero() || limit > kMaxLimit)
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
    wake_served_ = asked;
    done_cv_.notify_all();
    if (stopping_) continue;
    auto changed = [&] { return changes_ != seen; };
    if (heap_.empty()) {
      wake_cv_.wait(lk, changed);
    } else {
      auto remaining = heap_.front().due - quil_base::base::clock().mono_now();
      // Rounded up to whole milliseconds, so the thread never wakes just before the due time.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(remaining, decltype(remaining)::zero()));
      wake_cv_.wait_for(lk, ms, changed);
    }
  }
}

}  // namespace quil_debug::check
