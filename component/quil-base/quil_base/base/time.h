#pragma once
// Node time: the system's one time base, an unsigned count of microseconds since
// 1601-01-01 00:00:00 UTC. Wall time is read through quil_base::base::clock(), so tests
// can set it.
#include <chrono>
#include <cstdint>

namespace quil_base::base::time {

// Node time of the Unix epoch, 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t kUnixEpochNodeTime = 11644473600000000ull;

// The current wall time as node time.
uint64_t node_time_now();
// Node time of a clock value: whole microseconds since the Unix epoch (sub-microsecond
// parts dropped) plus kUnixEpochNodeTime. Clock values before the Unix epoch give
// kUnixEpochNodeTime.
uint64_t system_time_to_node_time(std::chrono::system_clock::time_point t);
// The clock value of a node time. Times at or before the Unix epoch give the epoch;
// times past the clock's range give its latest whole microsecond.
std::chrono::system_clock::time_point node_time_to_system_time(uint64_t node_time);
// Microseconds since the Unix epoch to node time (saturating at the u64 maximum).
uint64_t unix_micros_to_node_time(uint64_t micros);
// Node time to microseconds since the Unix epoch; 0 for times at or before the epoch.
uint64_t node_time_to_unix_micros(uint64_t node_time);

}  // namespace quil_base::base::time
