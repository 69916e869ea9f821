#pragma once
// The tests' side of the manual clock beyond what the clock itself offers: a move made
// once the task that must take the deadline waits on the clock, a bounded wait for an
// event, a clock that follows the next deadline until a result is ready, and one that
// moves only while the process is quiet, for traffic over real sockets.
//
// Every wait here is bounded in real time by a limit only a hang reaches.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "quil_testing/eventually.h"
#include "process_quiet.h"
#include "quil_base/base/clock.h"

namespace clock_test {

using quil_base::base::ManualClock;

using quil_testing::kEventLimit;

using quil_testing::eventually;

// Runs on a one-thread executor what was queued there before this call, then what that
// queued in turn, `rounds` deep (a woken task resumes through a post or two). `host`
// runs a function on its thread and waits for it (`run`).
template <class Host>
void drain(Host& host, int rounds = 4) {
  for (int i = 0; i < rounds; ++i) host.run([] { return 0; });
}

// Waits until some task waits for exactly now + `d`, moves the clock by `d`, then waits
// until every wait that fell due has woken. False when either wait ran out.
bool advance_when_waited(ManualClock& clock, std::chrono::nanoseconds d);

// Moves the clock from deadline to deadline (each time once the woken waits have left)
// until `f` is ready. For a result that comes only with time: a time-out, a give-up.
// False when it is not ready within the limit.
template <class T>
bool follow_deadlines_until_ready(ManualClock& clock, std::future<T>& f,
                                  std::chrono::milliseconds limit = kEventLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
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
      // The task that takes the next deadline is on its way: wait for it to sleep (the
      // short limit only lets `done` be looked at again, for a pass that ends without one).
      (void)clock.wait_pending(1, std::chrono::milliseconds(50));
      continue;
    }
    if (!clock.advance_to_next()) return false;
  }
  return true;
}

// Moves a manual clock for a test whose traffic crosses real sockets (a stream's acks
// and resends, a tunnel's pings, a builder's calls through an SN): each move comes only
// once the process is quiet (`process_quiet`), so whatever the last move set off has
// arrived and been handled, and no time-out overtakes a datagram on its way. Each move
// goes by `step`, or to the next deadline without one, at most `moves` times; between
// moves every wait that fell due has woken and left.
struct SettledClock {
  ManualClock& clock;
  std::optional<std::chrono::nanoseconds> step;
  int moves = 100000;

  // Moves until `done` holds; false when it does not within the moves, or the process
  // never came to rest (a hang).
  template <class Pred>
  bool until(Pred done) {
    return run(done, std::nullopt);
  }
  template <class T>
  bool wait(std::future<T>& f) {
    return until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  }
  // Lets `total` pass on the clock, in moves as above, the last one only up to `total`.
  bool pass(std::chrono::nanoseconds total) {
    const auto end = clock.mono_now() + total;
    return run([&] { return clock.mono_now() >= end; }, end);
  }

 private:
  template <class Pred>
  bool run(Pred done, std::optional<ManualClock::TimePoint> end) {
    for (int i = 0; i < moves; ++i) {
      if (done()) return true;
      if (!zav_test::process_quiet()) return done();
      if (done()) return true;
      if (!move(end)) return done();
    }
    return done();
  }
  // One move, never past `end`. When nothing waits on the clock, the move goes to `end`;
  // without one, it first waits until something waits (a task on its way to its wait).
  bool move(std::optional<ManualClock::TimePoint> end);
};

}  // namespace clock_test
