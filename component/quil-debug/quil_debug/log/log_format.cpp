#include "quil_debug/log/log_format.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "quil_base/base/debug_text.h"

namespace quil_debug::log {

std::string format_local_time(std::chrono::system_clock::time_point t, int fraction_digits, bool with_zone) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = std::time_t(secs.count());
  std::tm tm = fmt::localtime(tt);
  std::string out = fmt::format("{:%Y-%m-%d %H:%M:%S}", tm);
  switch (fraction_digits) {
    case 3: out += fmt::format(".{:03}", nanos / 1000000); break;
    case 6: out += fmt::format(".{:06}", nanos / 1000); break;
    case 9: out += fmt::format(".{:09}", nanos); break;
    default: break;
  }
  if (with_zone) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format(" {}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string format_log_line(const quil_base::log::Record& r, std::chrono::system_clock::time_point t,
                            uint64_t thread_number) {
  bool named = !r.file.empty();
  return fmt::format("[{}] {} [{}] [{}:{}] {}\n", format_local_time(t, 6, true), quil_base::log::level_name(r.level),
                     quil_base::base::thread_id(thread_number), named ? r.file : kUnnamed, named ? r.line : 0,
                     r.message);
}

std::string format_console_line(const quil_base::log::Record& r, std::chrono::system_clock::time_point t,
                                uint64_t thread_number) {
  return fmt::format("[{}] {} [{}] [{}] {}\n", format_local_time(t, 6, false), quil_base::log::level_name(r.level),
                     quil_base::base::thread_id(thread_number), r.target.empty() ? kUnnamed : r.target, r.message);
}

std::string format_plain_line(const quil_base::log::Record& r) {
  return fmt::format("{} [{}] {}\n", quil_base::log::level_name(r.level), r.target.empty() ? kUnnamed : r.target,
                     r.message);
}

}  // namespace quil_debug::log
