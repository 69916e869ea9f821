#pragma once
// Waiting in real time for an event that a test cannot be told of directly (a counter
// another thread moves, a state, a log line): the one polling helper of the transport's
// tests. Its limit is reached only by a hang; a loaded machine may take seconds for what
// is normally instant.
#include <chrono>
#include <thread>

namespace zav_test {

// How long a test waits for an event at most.
inline constexpr std::chrono::milliseconds kEventLimit{30000};

// Polls `pred` every millisecond until it holds or `limit` passes; gives its last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kEventLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace zav_test
