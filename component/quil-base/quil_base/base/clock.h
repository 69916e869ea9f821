#pragma once
// The one clock interface: wall time (node time, file times) and monotonic time
// (timers, time-outs, hold tracking). Tests install a ManualClock so rules such as
// "after 30 s" are tested without sleeping.
#include <chrono>
#include <memory>
#include <mutex>

namespace quil_base::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::chrono::steady_clock::time_point mono_now() const = 0;
};

// The process clock (the real one unless a test replaced it).
const Clock& clock();
// Replaces the process clock; nullptr restores the real clock. Returns the previous one.
std::shared_ptr<const Clock> set_clock(std::shared_ptr<const Clock> c);

// A clock that moves only when told to.
class ManualClock : public Clock {
 public:
  ManualClock();
  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point mono_now() const override;
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d);
  // Steps only the wall clock (as a user or NTP would); the monotonic clock is unchanged.
  void set_wall(std::chrono::system_clock::time_point t);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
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
