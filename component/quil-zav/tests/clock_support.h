#pragma once
// The tests' side of the manual clock beyond what the clock itself offers: a move made
// once the task that must take the deadline waits on the clock, a bounded wait for an
// event, and a clock that follows the next deadline until a result is ready.
//
// Every wait here is bounded in real time by a limit only a hang reaches.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "eventually.h"
#include "quil_base/base/clock.h"

namespace clock_test {

using namespace std::chrono_literals;
using quil_base::base::ManualClock;

using zav_test::kEventLimit;

using zav_test::eventually;

// Runs on a one-thread executor what was queued there before this call, then what that
// queued in turn, `rounds` deep (a woken task resumes through a post or two). `host`
// runs a function on its thread and waits for it (`run`).
template <class Host>
void drain(Host& host, int rounds = 4) {
  for (int i = 0; i < rounds; ++i) host.run([] { return 0; });
}

// Waits until some task waits for exactly now + `d`, moves the clock by `d`, then waits
// until every wait that fell due has woken. False when either wait ran out.
inline bool advance_when_waited(ManualClock& clock, std::chrono::nanoseconds d) {
  return clock.wait_deadline(d) && clock.advance_and_wake(d);
}

// Moves the clock from deadline to deadline (each time once the woken waits have left)
// until `f` is ready. For a result that comes only with time: a time-out, a give-up.
// False when it is not ready within the limit.
template <class T>
bool follow_deadlines_until_ready(ManualClock& clock, std::future<T>& f, std::chrono::milliseconds limit = kEventLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (f.wait_for(1ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (clock.next_deadline()) (void)clock.advance_to_next();
  }
  return true;
}

// The same for a state another thread reaches only with time (a periodic pass that has
// run, a count that grew): deadline after deadline until `done` holds. Between two moves
// every wait that fell due has woken and left; `done` is looked at once more before each
// move, so a pass that ends just after its wake costs at most one more deadline.
template <class Pred>
bool follow_deadlines_until(ManualClock& clock, Pred done, std::chrono::milliseconds limit = kEventLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!clock.next_deadline()) {
      std::this_thread::sleep_for(1ms);  // the task that takes the next deadline is on its way
      continue;
    }
    if (!clock.advance_to_next()) return false;
  }
  return true;
}

// Lets a manual clock run while the test waits for a result that needs both real
// traffic and the project's ticks (a stream's acks, resends, a tunnel's pings): the
// clock moves by `step` at most `steps` times, each time once every wait that the last
// step made due has woken and left, so a task that is slow under load is never
// overtaken by more than one step. Between steps `done` is polled for `pace` of real
// time: the pace of the clock, which gives real traffic the time it has between two
// ticks, not an order of events.
struct ClockStepper {
  ManualClock& clock;
  std::chrono::milliseconds step{10};
  int steps = 2000;
  std::chrono::milliseconds pace{5};

  ClockStepper(quil_base::base::ScopedManualClock& c, std::chrono::milliseconds step_ = 10ms, int steps_ = 2000)
      : clock(*c), step(step_), steps(steps_) {}

  template <class Pred>
  bool until(Pred done) {
    for (int i = 0; i < steps; ++i) {
      if (done()) return true;
      const auto next = std::chrono::steady_clock::now() + pace;
      while (std::chrono::steady_clock::now() < next) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
      }
      if (!clock.advance_and_wake(step)) return false;
    }
    return done();
  }
  // All `steps` steps; false when a step's woken waits did not leave in time.
  bool run() {
    for (int i = 0; i < steps; ++i) {
      std::this_thread::sleep_for(pace);
      if (!clock.advance_and_wake(step)) return false;
    }
    return true;
  }
  template <class T>
  bool wait(std::future<T>& f) {
    return until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }) ||
           f.wait_for(kEventLimit) == std::future_status::ready;
  }
};

}  // namespace clock_test
