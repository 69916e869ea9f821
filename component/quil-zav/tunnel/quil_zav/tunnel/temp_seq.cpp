#include "quil_zav/tunnel/temp_seq.h"

#include "quil_base/base/clock.h"

namespace quil_zav::tunnel {

uint32_t call_seq_seed(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const uint32_t s = secs < 0 ? 0 : uint32_t(uint64_t(secs));
  // 262725888 = -10 * 1262217600 mod 2^32; unsigned arithmetic wraps as wanted.
  return s * 10u + 262725888u;
}

uint32_t call_seq_seed() { return call_seq_seed(quil_base::base::clock().wall_now()); }

}  // namespace quil_zav::tunnel
