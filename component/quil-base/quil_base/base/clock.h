#pragma once
// The one clock interface: wall time (node time, file times) and monotonic time
// (timers, time-outs, hold tracking). Tests install a ManualClock so rules such as
// "after 30 s" are tested without sleeping.
//
// A ManualClock also knows who waits on it: the timer seams register each wait
// (`add_sleeper`), and tests wait until the expected tasks have taken their deadlines
// (`wait_pending`, `wait_deadline`) before they move the clock, then until every task
// that was due has woken (`wait_woken`), instead of sleeping and hoping.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quil_base::base {

class ManualClock;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::chrono::steady_clock::time_point mono_now() const = 0;
  // The hand-moved clock whose monotonic time this clock reads, or nullptr for one that
  // moves by itself. A timer seam registers its waits there instead of polling.
  virtual const ManualClock* manual() const { return nullptr; }
};

// The process clock (the real one unless a test replaced it).
const Clock& clock();
// Replaces the process clock; nullptr restores the real clock. Returns the previous one.
// Every wait registered on a ManualClock that is replaced is woken, so it looks again at
// the clock now in use.
std::shared_ptr<const Clock> set_clock(std::shared_ptr<const Clock> c);

// Waits on real timers that want to hear at once when the clock is replaced, instead of
// at their next recheck: a test that installs a ManualClock while tasks sleep in real
// time would otherwise move the clock faster than those tasks look at it. Only a
// process that has made a ManualClock registers them (the program never replaces its
// clock, so its timers pay nothing): `clock_replaceable()` tells, once a ManualClock was
// made or a test binary called `expect_clock_replacement()` before its first case (a
// task that began its wait before the first ManualClock must hear of it too). `wake` runs once, from
// the thread that replaces the clock, and must only hand the wake-up on; the id is for
// `remove_replace_waker`, which returns only once a wake running meanwhile has returned.
bool clock_replaceable();
void expect_clock_replacement();
uint64_t add_replace_waker(std::function<void()> wake);
void remove_replace_waker(uint64_t id);
// A woken wait calls this once it has looked at the new clock (taken a deadline there,
// or ended): `ScopedManualClock` waits for every wait its swap woke before the test goes
// on, so the test moves the clock only once those tasks wait on it.
void replace_wake_taken();

// A clock that moves only when told to.
class ManualClock : public Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // How long the test-side waits below block at most: only a hang reaches it.
  static constexpr std::chrono::milliseconds kWaitLimit{30000};

  ManualClock();
  ~ManualClock() override;
  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point mono_now() const override;
  const ManualClock* manual() const override { return this; }
  // Moves both clocks forward and wakes every wait that is due.
  void advance(std::chrono::nanoseconds d);
  // Steps only the wall clock (as a user or NTP would); the monotonic clock is unchanged.
  void set_wall(std::chrono::system_clock::time_point t);

  // ---- the timer seams' side ----
  // Registers a wait until `deadline`. `wake` runs once, from the thread that moves the
  // clock to or past the deadline (or replaces the clock), without this clock's lock
  // held; it must only hand the wake-up to the waiting task (never call back into this
  // clock). Returns 0 and registers nothing when the deadline has already passed.
  uint64_t add_sleeper(TimePoint deadline, std::function<void()> wake) const;
  // Ends a registration (the task woke, or was cancelled). Unknown ids are ignored. When
  // its wake is running on another thread, returns only after it has returned, so what
  // the wake holds may be freed once this returns.
  void remove_sleeper(uint64_t id) const;
  // Runs every registered wake (used when this clock is replaced).
  void wake_all() const;

  // ---- the tests' side ----
  // Waits whose deadline lies ahead.
  size_t pending() const;
  // The earliest deadline ahead, if anything waits.
  std::optional<TimePoint> next_deadline() const;
  // Blocks (in real time, up to `limit`) until at least `n` waits lie ahead. True when so.
  bool wait_pending(size_t n, std::chrono::milliseconds limit = kWaitLimit) const;
  // Blocks until a wait lies ahead whose deadline is exactly `from_now` after the current
  // time: the task that takes that deadline has reached its wait. True when so.
  bool wait_deadline(std::chrono::nanoseconds from_now, std::chrono::milliseconds limit = kWaitLimit) const;
  // The same for at least `n` waits with that deadline (tasks that took it together).
  bool wait_deadlines(std::chrono::nanoseconds from_now, size_t n,
                      std::chrono::milliseconds limit = kWaitLimit) const;
  // Blocks until a wait lies ahead whose deadline falls within [now + lo, now + hi]: for a
  // task that took its deadline on the real clock just before this clock was installed,
  // so that it lies a little short of its full length ahead.
  bool wait_deadline_within(std::chrono::nanoseconds lo, std::chrono::nanoseconds hi,
                            std::chrono::milliseconds limit = kWaitLimit) const;
  // How many waits have the deadline exactly `from_now` after the current time.
  size_t pending_at(std::chrono::nanoseconds from_now) const;
  // Blocks until every wait that is due has woken and left (its task runs on). True when so.
  bool wait_woken(std::chrono::milliseconds limit = kWaitLimit) const;
  // Moves the clock by `d`, then waits until the waits that fell due have woken.
  bool advance_and_wake(std::chrono::nanoseconds d, std::chrono::milliseconds limit = kWaitLimit);
  // Moves the clock to the next deadline ahead and waits until the waits due then have
  // woken. False when nothing waits (the clock stays) or they did not wake in time.
  bool advance_to_next(std::chrono::milliseconds limit = kWaitLimit);

 private:
  struct State;
  const std::unique_ptr<State> state_;
};

// Installs a ManualClock for the lifetime of the guard.
class ScopedManualClock {
 public:
  ScopedManualClock();
  ~ScopedManualClock();
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  ManualClock& operator*() { return *clock_; }
  ManualClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<const Clock> previous_;
};

}  // namespace quil_base::base
