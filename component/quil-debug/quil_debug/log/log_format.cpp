/*
 * Builds the text of log lines from a record, a time and a thread number. The file format goes
 * through append_log_line, which keeps the costly parts, the local time of the second and the
 * thread text, in a cache per thread and formats only the microseconds and the record anew. The
 * console and plain formats build their whole line on each call. The cache is thread_local, so it
 * needs no lock.
 */
#include "quil_debug/log/log_format.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/compile.h>
#include <fmt/format.h>

#include "quil_base/base/debug_text.h"

namespace quil_debug::log {

std::string format_local_time(std::chrono::system_clock::time_point t, int fraction_digits, bool with_zone) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // floor rounds down for times before 1970 too, so the fraction is never negative: -0.25 s gives
  // second -1 and 750000000 ns.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = std::time_t(secs.count());
  std::tm tm = fmt::localtime(tt);
  std::string out = fmt::format("{:%Y-%m-%d %H:%M:%S}", tm);
  // Digits are cut, not rounded: 123456789 ns gives .123, .123456 or .123456789. Any other count
  // adds no fraction.
  switch (fraction_digits) {
    case 3: out += fmt::format(".{:03}", nanos / 1000000); break;
    case 6: out += fmt::format(".{:06}", nanos / 1000); break;
    case 9: out += fmt::format(".{:09}", nanos); break;
    default: break;
  }
  if (with_zone) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // With the sign set aside both parts divide as positive numbers: -12600 s gives 3 hours and 30
    // minutes, written -03:30.
    if (off < 0) off = -off;
    out += fmt::format(" {}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string format_log_line(const quil_base::log::Record& r, std::chrono::system_clock::time_point t,
                            uint64_t thread_number) {
  std::string out;
  append_log_line(out, r, t, thread_number);
  return out;
}

void append_log_line(std::string& out, const quil_base::log::Record& r, std::chrono::system_clock::time_point t,
                     uint64_t thread_number) {
  using namespace std::chrono;
  // This thread's last second: "%Y-%m-%d %H:%M:%S" and " %:z" apart, the fraction goes between.
  struct SecondText {
    int64_t secs = 0;
    // Tells an unused cache from one that holds second 0.
    bool set = false;
    std::string stamp;
    std::string zone;
    uint64_t thread = 0;
    std::string thread_text;
  };
  thread_local SecondText cache;
  const auto since = t.time_since_epoch();
  const auto secs = floor<seconds>(since);
  if (!cache.set || cache.secs != secs.count()) {
    const auto whole = system_clock::time_point(duration_cast<system_clock::duration>(secs));
    cache.stamp = format_local_time(whole, 0, false);
    // The zoned text begins with the same stamp, so what follows that length is the zone with its
    // leading blank, such as " +08:00".
    cache.zone = format_local_time(whole, 0, true).substr(cache.stamp.size());
    cache.secs = secs.count();
    cache.set = true;
  }
  // Empty text marks the first use; the number alone could not, as it starts at 0 and a caller
  // might pass 0.
  if (cache.thread_text.empty() || cache.thread != thread_number) {
    cache.thread_text = quil_base::base::thread_id(thread_number);
    cache.thread = thread_number;
  }
  // Measured from the floored second, so it lies between 0 and 999999 and fits the six digits.
  const auto micros = duration_cast<microseconds>(since - secs).count();
  const bool named = !r.file.empty();
  // The layout is compiled: a line costs no parse of its format.
  fmt::format_to(std::back_inserter(out), FMT_COMPILE("[{}.{:06}{}] {} [{}] [{}:{}] {}\n"), cache.stamp, micros,
                 cache.zone, quil_base::log::level_name(r.level), cache.thread_text, named ? r.file : kUnnamed,
                 named ? r.line : 0, r.message);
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
