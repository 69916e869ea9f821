#pragma once
// Conversions that the stream's send and receive sides share, written once.
#include <chrono>
#include <cstdint>
#include <limits>

namespace quil_zav::stream {

// Whole microseconds of `d`; zero for a zero or negative duration.
template <class Rep, class Period>
constexpr uint64_t whole_micros(std::chrono::duration<Rep, Period> d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us > 0 ? static_cast<uint64_t>(us) : 0;
}

// `buffer` x `ratio` in single precision, truncated: zero for a product that is not
// positive, the maximum beyond 64 bits. A queue that drains below it wakes its writer.
constexpr uint64_t drain_threshold(uint64_t buffer, float ratio) {
  const float product = static_cast<float>(buffer) * ratio;
  if (!(product > 0.0f)) return 0;
  if (product >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(product);
}

}  // namespace quil_zav::stream
