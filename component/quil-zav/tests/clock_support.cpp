/*
 * Picks how far a manual clock moves, reporting false when a wait on it fails.
 */
#include "clock_support.h"

namespace clock_test {

bool advance_when_waited(ManualClock& clock, std::chrono::nanoseconds d) {
  return clock.wait_deadline(d) && clock.advance_and_wake(d);
}

bool SettledClock::move(std::optional<ManualClock::TimePoint> end) {
  const auto now = clock.mono_now();
  ManualClock::TimePoint to;
  if (step) {
    to = now + *step;
  } else if (auto next = clock.next_deadline()) {
    to = *next;
  } else if (end) {
    to = *end;
  } else {
    if (!clock.wait_pending(1)) return false;
    // The deadline may be gone by this read; `now` makes the move zero.
    to = clock.next_deadline().value_or(now);
  }
  // With 300 ms left, a 1 s step moves 300 ms.
  if (end && to > *end) to = *end;
  return clock.advance_and_wake(to - now);
}

}  // namespace clock_test
