#pragma once
// Duration trackers: a Tracker watches the span it lives for. When it is still alive
// after its limit, the process-wide timer thread logs one error line naming its category,
// name and limit; destroyed in time, it logs nothing. A tracker never affects the work
// it watches. Due times are taken on the monotonic clock (quil_base::base::clock()), so
// a step of the wall clock neither fakes nor hides a long span.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quil_debug::check {

enum class TrackerCategory : uint8_t { EnterLock = 0, Lock = 1, Scope = 2 };
// "enter_lock", "lock", "scope".
std::string_view tracker_category_text(TrackerCategory c);

// Local time in RFC 3339 form: date, T, time, the shortest exact fraction (3, 6 or 9
// digits, none for whole seconds) and the offset.
std::string rfc3339_local(std::chrono::system_clock::time_point t);

// The ISO 8601 form of a duration: PT30S, PT1.500S, P1DT3661S, P1D, PT0S; whole seconds
// are not split into hours and minutes.
std::string iso8601_duration(std::chrono::nanoseconds d);

class Tracker {
 public:
  // Registers a one-shot entry due when `limit` has passed. A limit that is negative or
  // beyond a century is a programming error (panic).
  Tracker(TrackerCategory category, std::string name, std::chrono::nanoseconds limit);
  ~Tracker();
  Tracker(Tracker&& o) noexcept = default;
  Tracker& operator=(Tracker&& o) noexcept;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  TrackerCategory category() const { return category_; }
  const std::string& name() const { return name_; }

  // The expiry action: logs "tracker during extend limit: categroy={}, name={}, dur={}"
  // at error level, target quil_debug::check::tracker.
  static void on_limit_exceeded(TrackerCategory category, const std::string& name, std::chrono::nanoseconds limit);

 private:
  TrackerCategory category_;
  std::string name_;
  // Shared with the timer entry; cleared when the tracker goes.
  std::shared_ptr<std::atomic<bool>> armed_;
};

// A span that recurs, such as the holds of one lock, watched like a Tracker at a
// fraction of its cost: `begin` stores the start as numbers (no allocation, no
// formatting, no wake of the timer thread) and `end` clears it. The timer thread checks
// every watched span on each pass; a run still going after `limit` logs the Tracker
// line once, named by the local time of its begin (RFC 3339). Runs of one span must not
// overlap: the caller serialises begin and end (a lock's holder does).
class RecurringSpan : public std::enable_shared_from_this<RecurringSpan> {
 public:
  static std::shared_ptr<RecurringSpan> create(TrackerCategory category, std::chrono::nanoseconds limit);
  RecurringSpan(const RecurringSpan&) = delete;
  RecurringSpan& operator=(const RecurringSpan&) = delete;

  // The first begin hands the span to the timer thread.
  void begin();
  void end() { run_.store(0, std::memory_order_release); }

 private:
  friend class TrackerManager;
  RecurringSpan(TrackerCategory category, std::chrono::nanoseconds limit) : category_(category), limit_(limit) {}

  const TrackerCategory category_;
  const std::chrono::nanoseconds limit_;
  // The running run's number (0 between runs), stored after its start times.
  std::atomic<uint64_t> run_{0};
  std::atomic<int64_t> since_mono_{0};  // steady_clock ticks
  std::atomic<int64_t> since_wall_{0};  // system_clock ticks
  uint64_t runs_ = 0;                   // written by begin only
  bool watched_ = false;                // written by begin only
  uint64_t reported_ = 0;               // the timer thread's: the run already logged
};

// The timer service of all trackers: one background thread running one-shot actions in
// due-time order. Created on first use and kept until the process ends.
class TrackerManager {
 public:
  static TrackerManager& instance();

  // Runs `action` on the timer thread once `delay` has passed on the monotonic clock,
  // unless `armed` has been cleared by then.
  void submit(std::chrono::nanoseconds delay, std::function<void()> action, std::shared_ptr<std::atomic<bool>> armed);

  // Wakes the timer thread and waits until it has run every entry due at this moment.
  // Tests that move a manual clock use it; the thread otherwise sleeps until the next
  // due time (rounded up to whole milliseconds of real time) or the next submission.
  void run_due_now();

  // Entries waiting in the queue (cancelled ones stay until their due time).
  size_t queued() const;

  // Checks `span` on every pass from now on, for as long as it lives.
  void watch(std::weak_ptr<RecurringSpan> span);

 private:
  TrackerManager();
  void run();
  // At process exit: waits for a running action, then keeps the thread from touching
  // the clock or the logger again while static objects are destroyed.
  void stop_for_exit();
  // Under the lock: logs (after releasing it) the watched runs past their limit and
  // gives the earliest moment one could be due next; drops spans that went.
  std::chrono::steady_clock::time_point check_spans(std::unique_lock<std::mutex>& lk,
                                                    std::chrono::steady_clock::time_point now);

  struct Entry {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    std::function<void()> action;
    std::shared_ptr<std::atomic<bool>> armed;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }
  };

  mutable std::mutex mu_;
  std::condition_variable wake_cv_;
  std::condition_variable done_cv_;
  std::vector<Entry> heap_;
  std::vector<std::weak_ptr<RecurringSpan>> spans_;
  size_t spans_pruned_ = 0;  // spans_ size after the last pruning
  uint64_t seq_ = 0;
  uint64_t changes_ = 0;      // bumped by every submission and wake request
  uint64_t wake_asked_ = 0;   // wake requests made
  uint64_t wake_served_ = 0;  // wake requests whose pass has completed
  bool running_action_ = false;
  bool stopping_ = false;
};

}  // namespace quil_debug::check
