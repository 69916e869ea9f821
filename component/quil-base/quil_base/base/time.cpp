#include "quil_base/base/time.h"

#include <limits>

#include "quil_base/base/clock.h"

namespace quil_base::base::time {

using std::chrono::system_clock;

uint64_t node_time_now() { return system_time_to_node_time(clock().wall_now()); }

uint64_t system_time_to_node_time(system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() <= 0) return kUnixEpochNodeTime;
  const auto micros = std::chrono::floor<std::chrono::microseconds>(since).count();
  return unix_micros_to_node_time(uint64_t(micros));
}

system_clock::time_point node_time_to_system_time(uint64_t node_time) {
  if (node_time <= kUnixEpochNodeTime) return system_clock::time_point{};
  const uint64_t micros = node_time - kUnixEpochNodeTime;
  using Micros = std::chrono::microseconds;
  // The most microseconds the clock's duration can hold.
  constexpr auto kMax = std::chrono::duration_cast<Micros>(system_clock::duration::max()).count();
  if (micros > uint64_t(kMax)) return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(Micros(kMax)));
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(Micros(int64_t(micros))));
}

uint64_t unix_micros_to_node_time(uint64_t micros) {
  if (micros > std::numeric_limits<uint64_t>::max() - kUnixEpochNodeTime) return std::numeric_limits<uint64_t>::max();
  return micros + kUnixEpochNodeTime;
}

uint64_t node_time_to_unix_micros(uint64_t node_time) {
  return node_time <= kUnixEpochNodeTime ? 0 : node_time - kUnixEpochNodeTime;
}

}  // namespace quil_base::base::time
