#pragma once
// Waiting in real time for an event that a test cannot be told of directly (a counter
// another thread moves, a state, a log line, a file another process writes): the one
// polling helper of the tests. Its limit is reached only by a hang; a loaded machine may
// take seconds for what is normally instant. Ordering two events is no use for it: a
// test that needs one event before the next waits for the first (here or on the event
// itself), never for a while.
#include <chrono>
#include <cstdio>
#include <source_location>
#include <thread>

namespace quil_testing {

// How long a test waits for an event at most.
inline constexpr std::chrono::milliseconds kEventLimit{30000};

// Polls `pred` every millisecond until it holds or `limit` passes, and gives its last
// value. At the limit it says on standard error where the wait was and how long it
// lasted, so a hang shows which event never came.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = kEventLimit,
                std::source_location where = std::source_location::current()) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (pred()) return true;
  std::fprintf(stderr, "%s:%u: the awaited event did not come within %lld ms\n", where.file_name(),
               unsigned(where.line()), static_cast<long long>(limit.count()));
  return false;
}

}  // namespace quil_testing
