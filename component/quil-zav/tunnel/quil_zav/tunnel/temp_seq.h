#pragma once
// `TempSeqGenerator`: the lock-free source of package and session sequence numbers,
// and the clock-based seed of the SN call sequence.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "quil_zav/types.h"

namespace quil_zav::tunnel {

class TempSeqGenerator {
 public:
  explicit TempSeqGenerator(uint32_t seed = 0) : next_(seed) {}
  TempSeqGenerator(const TempSeqGenerator&) = delete;
  TempSeqGenerator& operator=(const TempSeqGenerator&) = delete;

  // The counter's value, then one more; 0 is never handed out (the counter wraps past it).
  TempSeq generate() {
    uint32_t v = next_.fetch_add(1, std::memory_order_relaxed);
    if (v == 0) v = next_.fetch_add(1, std::memory_order_relaxed);
    return TempSeq(v);
  }

 private:
  std::atomic<uint32_t> next_;
};

// Ten times the seconds since 2009-12-31 00:00:00 UTC, wrapped to 32 bits: the first
// sequence of a new SN call manager. A clock before the Unix epoch counts as the epoch.
uint32_t call_seq_seed(std::chrono::system_clock::time_point now);
// The same by the project clock.
uint32_t call_seq_seed();

}  // namespace quil_zav::tunnel
