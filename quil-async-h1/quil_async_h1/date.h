#pragma once
// The fixed-length date text of HTTP (IMF-fixdate), e.g. "Thu, 01 Jan 1970 00:00:00 GMT".
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace quil_async_h1 {

// A calendar time in UTC, 1970 to 9999.
struct HttpDate {
  uint16_t year;
  uint8_t month;     // 1 (January) to 12
  uint8_t day;       // 1 to 31
  uint8_t hour;      // 0 to 23
  uint8_t minute;    // 0 to 59
  uint8_t second;    // 0 to 59
  uint8_t week_day;  // 1 (Monday) to 7 (Sunday)

  static constexpr size_t kTextLength = 29;

  // The fraction of a second is dropped. A time before the epoch or after
  // 9999-12-31 23:59:59 UTC is a broken clock and goes to the panic path.
  template <class Duration>
  static HttpDate from_system_time(std::chrono::sys_time<Duration> t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    return from_unix_seconds(int64_t(secs));
  }
  static HttpDate from_unix_seconds(int64_t secs);
  // Writes the 29 characters into `out`.
  void fmt(std::span<char, kTextLength> out) const;
  std::string to_string() const;

  friend bool operator==(const HttpDate&, const HttpDate&) = default;
};

// The date text of a system time.
template <class Duration>
std::string fmt_http_date(std::chrono::sys_time<Duration> t) {
  return HttpDate::from_system_time(t).to_string();
}

}  // namespace quil_async_h1
