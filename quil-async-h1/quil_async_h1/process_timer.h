#pragma once
// A timer on the process clock (quil_base::base::clock()), for the server's time-outs
// and the listener's periodic work: a test that installs a ManualClock moves it by hand.
//
// The reactor looks at the clock at least every 50 ms while such a timer is pending, so
// a clock moved by hand is noticed without a wake-up of its own. A ManualDeadline tells
// a hand-moved clock which deadline a timer waits for, so that a test moves the clock
// only once the task has taken its deadline (ManualClock::wait_deadline) and sees the
// task woken once its handler ended the registration (ManualClock::wait_woken).
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <asio/basic_waitable_timer.hpp>
#include <asio/wait_traits.hpp>

#include "quil_base/base/clock.h"

namespace quil_async_h1 {

// Monotonic time as the process clock tells it (a test's ManualClock included).
struct ProcessMonoClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ProcessMonoClock, duration>;
  [[maybe_unused]] static constexpr bool is_steady = true;
  static time_point now() { return time_point(quil_base::base::clock().mono_now().time_since_epoch()); }
};

// The reactor waits at most this long at once while such a timer is pending.
struct ProcessMonoWaitTraits {
  static constexpr std::chrono::milliseconds kMaxWait{50};
  static ProcessMonoClock::duration to_wait_duration(const ProcessMonoClock::duration& d) {
    return std::min<ProcessMonoClock::duration>(d, kMaxWait);
  }
  static ProcessMonoClock::duration to_wait_duration(const ProcessMonoClock::time_point& t) {
    auto d = t - ProcessMonoClock::now();
    if (d < ProcessMonoClock::duration::zero()) return ProcessMonoClock::duration::zero();
    return to_wait_duration(d);
  }
};

using ProcessTimer = asio::basic_waitable_timer<ProcessMonoClock, ProcessMonoWaitTraits>;

// The registration of one deadline with the hand-moved process clock, when one is
// installed (nothing under the real clock). Its wake-up does nothing: the timer looks
// at the clock by itself. Used from one task (or strand) only. (Installed clocks live
// until exit, so a registration may outlive the test's clock guard.)
class ManualDeadline {
 public:
  ManualDeadline() = default;
  ManualDeadline(const ManualDeadline&) = delete;
  ManualDeadline& operator=(const ManualDeadline&) = delete;
  ~ManualDeadline() { clear(); }

  // Registers `at` in place of the deadline registered before.
  void set(ProcessMonoClock::time_point at) {
    clear();
    const auto* m = quil_base::base::clock().manual();
    if (!m) return;
    const uint64_t id = m->add_sleeper(std::chrono::steady_clock::time_point(at.time_since_epoch()), [] {});
    if (id == 0) return;
    manual_ = m;
    id_ = id;
  }
  void clear() {
    if (id_) manual_->remove_sleeper(id_);
    id_ = 0;
    manual_ = nullptr;
  }

 private:
  const quil_base::base::ManualClock* manual_ = nullptr;
  uint64_t id_ = 0;
};

}  // namespace quil_async_h1
