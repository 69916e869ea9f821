#pragma once
// The line formats of the log writer:
//   file:    [2023-05-15 10:20:30.123456 +08:00] INFO [ThreadId(1)] [src/a.cpp:12] message
//   console: [2023-05-15 10:20:30.123456] INFO [ThreadId(1)] [quil_zav::stream] message
//   plain:   INFO [quil_zav::stream] message
// Each line ends with a line feed. A record without a source file shows "<unnamed>"
// and line 0; one without a module path shows "<unnamed>".
#include <chrono>
#include <cstdint>
#include <string>

#include "quil_base/log/log.h"

namespace quil_debug::log {

inline constexpr std::string_view kUnnamed = "<unnamed>";

// Local time as "%Y-%m-%d %H:%M:%S" with `fraction_digits` (0, 3, 6 or 9) after a point,
// and with " %:z" (sign, hours, colon, minutes) when `with_zone` is set.
std::string format_local_time(std::chrono::system_clock::time_point t, int fraction_digits, bool with_zone);

std::string format_log_line(const quil_base::log::Record& r, std::chrono::system_clock::time_point t,
                            uint64_t thread_number);
// The same line appended to `out`. The text of the second (date, time and zone) and of
// the thread are formatted once per second and thread, so a line costs no time-zone
// look-up.
void append_log_line(std::string& out, const quil_base::log::Record& r, std::chrono::system_clock::time_point t,
                     uint64_t thread_number);
std::string format_console_line(const quil_base::log::Record& r, std::chrono::system_clock::time_point t,
                                uint64_t thread_number);
std::string format_plain_line(const quil_base::log::Record& r);

}  // namespace quil_debug::log
