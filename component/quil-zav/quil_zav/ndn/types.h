#pragma once
// Types shared by the whole named-data part of the transport: the speed settings and
// the `SpeedCounter` that channels, sessions, tasks and groups keep their speeds in.
#include <chrono>
#include <cstdint>
#include <deque>

#include "quil_base/base/error.h"

namespace quil_zav::ndn {

// Slot length, history length and weight of every speed counter of the stack.
struct SpeedSettings {
  std::chrono::microseconds slot{std::chrono::seconds(1)};
  std::chrono::microseconds window{std::chrono::seconds(20)};
  double decay = 0.5;

  // A slot of zero, or a window shorter than one slot (no slot kept), is refused
  // (InvalidParam) with the setting's name.
  quil_base::Result<void> validate() const;
};

// Speeds in bytes per second clamped into u32: negative -> 0, above 4294967295 ->
// 4294967295, fractions cut.
uint32_t clamp_speed(double v);
// bytes x 1,000,000 / elapsed microseconds, clamped the same way; 0 when no time passed.
uint32_t speed_of(uint64_t bytes, uint64_t elapsed_us);

// A short history of speeds, one value per slot, the older ones weighed down by the
// decay each time a slot passes. Not thread-safe: its owner keeps it under its lock.
class SpeedCounter {
 public:
  // Values [initial], last update = now (node time, microseconds). The settings must
  // have been validated.
  SpeedCounter(uint32_t initial, const SpeedSettings& settings, uint64_t now);

  // Records the speed of the slots passed since the last update: `value` when
  // `has_value`, else the newest value again. An update less than a slot after the last
  // one moves the last-update time on without adding a slot, so a counter updated more
  // often than once per slot never advances.
  void update(bool has_value, uint32_t value, uint64_t now);

  uint32_t latest() const;
  uint32_t average() const;

  const std::deque<double>& values() const { return values_; }
  uint64_t last() const { return last_; }
  uint64_t slots() const { return slots_; }

 private:
  uint64_t slot_us_;
  uint64_t slots_;
  double decay_;
  std::deque<double> values_;
  uint64_t last_;
};

}  // namespace quil_zav::ndn
