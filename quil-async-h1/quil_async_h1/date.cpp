#include "quil_async_h1/date.h"

#include "quil_base/base/panic.h"

namespace quil_async_h1 {

HttpDate HttpDate::from_unix_seconds(int64_t secs) {
  if (secs < 0) quil_base::panic("all times should be after the epoch");
  if (secs > 253402300799) quil_base::panic("date must be before year 9999");
  uint64_t s = uint64_t(secs);

  uint64_t secs_of_day = s % 86400;
  int64_t days = int64_t(s / 86400);

  // Days from 2000-03-01, so leap days fall at the end of the 400-year cycle.
  constexpr int64_t kLeapoch = 11017;
  constexpr int64_t kDaysPer400y = 365 * 400 + 97;
  constexpr int64_t kDaysPer100y = 365 * 100 + 24;
  constexpr int64_t kDaysPer4y = 365 * 4 + 1;
  int64_t d = days - kLeapoch;
  int64_t qc_cycles = d / kDaysPer400y;
  int64_t remdays = d % kDaysPer400y;
  if (remdays < 0) {
    remdays += kDaysPer400y;
    --qc_cycles;
  }
  int64_t c_cycles = remdays / kDaysPer100y;
  if (c_cycles == 4) --c_cycles;
  remdays -= c_cycles * kDaysPer100y;
  int64_t q_cycles = remdays / kDaysPer4y;
  if (q_cycles == 25) --q_cycles;
  remdays -= q_cycles * kDaysPer4y;
  int64_t remyears = remdays / 365;
  if (remyears == 4) --remyears;
  remdays -= remyears * 365;

  int64_t year = 2000 + remyears + 4 * q_cycles + 100 * c_cycles + 400 * qc_cycles;
  static constexpr int kMonths[] = {31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 31, 29};
  int mon = 0;
  while (mon < 12 && remdays >= kMonths[mon]) {
    remdays -= kMonths[mon];
    ++mon;
  }
  // mon counts from March; January and February belong to the next year.
  int month = mon + 3;
  if (month > 12) {
    month -= 12;
    ++year;
  }
  int64_t wday = (3 + d) % 7;
  if (wday <= 0) wday += 7;

  return HttpDate{uint16_t(year),
                  uint8_t(month),
                  uint8_t(remdays + 1),
                  uint8_t(secs_of_day / 3600),
                  uint8_t(secs_of_day % 3600 / 60),
                  uint8_t(secs_of_day % 60),
                  uint8_t(wday)};
}

void HttpDate::fmt(std::span<char, kTextLength> out) const {
  static constexpr char kWeekDays[7][4] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[kTextLength + 1] = "   , 00     0000 00:00:00 GMT";
  const char* wd = kWeekDays[week_day - 1];
  const char* mo = kMonthNames[month - 1];
  buf[0] = wd[0];
  buf[1] = wd[1];
  buf[2] = wd[2];
  buf[5] = char('0' + day / 10);
  buf[6] = char('0' + day % 10);
  buf[8] = mo[0];
  buf[9] = mo[1];
  buf[10] = mo[2];
  buf[12] = char('0' + year / 1000);
  buf[13] = char('0' + year / 100 % 10);
  buf[14] = char('0' + year / 10 % 10);
  buf[15] = char('0' + year % 10);
  buf[17] = char('0' + hour / 10);
  buf[18] = char('0' + hour % 10);
  buf[20] = char('0' + minute / 10);
  buf[21] = char('0' + minute % 10);
  buf[23] = char('0' + second / 10);
  buf[24] = char('0' + second % 10);
  for (size_t i = 0; i < kTextLength; ++i) out[i] = buf[i];
}

std::string HttpDate::to_string() const {
  std::string s(kTextLength, ' ');
  fmt(std::span<char, kTextLength>(s.data(), kTextLength));
  return s;
}

}  // namespace quil_async_h1
