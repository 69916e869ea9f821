/*
 * Checks the text form of HTTP dates against fixed calendar edges, against python's own formatter
 * over a spread of times, and at both ends of the accepted range, where formatting ends the
 * process instead of returning.
 */
#include "quil_async_h1/date.h"

#include <gtest/gtest.h>

#include <random>

#include "test_support.h"

namespace date_test {

using namespace quil_async_h1;
using std::chrono::system_clock;

namespace {
// Milliseconds reach the year 9999, which the clock's own nanoseconds do not.
std::chrono::sys_time<std::chrono::milliseconds> at(int64_t secs, int64_t millis = 0) {
  // `millis` may be negative: at(0, -1) is one millisecond before the epoch.
  return std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::seconds(secs) + std::chrono::milliseconds(millis));
}
}  // namespace

TEST(HttpDate, FormatsCalendarEdges) {
  struct Case { int64_t secs; int64_t millis; const char* text; };
  const Case cases[] = {
      {0, 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {0, 900, "Thu, 01 Jan 1970 00:00:00 GMT"},  // fractions are dropped, not rounded
      {951825600, 0, "Tue, 29 Feb 2000 12:00:00 GMT"},
      {951868800, 0, "Wed, 01 Mar 2000 00:00:00 GMT"},
      {4107456000, 0, "Sun, 28 Feb 2100 00:00:00 GMT"},  // 2100 is not a leap year
      {4107542400, 0, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {1104537599, 0, "Fri, 31 Dec 2004 23:59:59 GMT"},
      {1107666427, 0, "Sun, 06 Feb 2005 05:07:07 GMT"},  // leading zeros of day and hour
      {253402300799, 0, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    std::string s = fmt_http_date(at(c.secs, c.millis));
    EXPECT_EQ(s, c.text) << c.secs;
    EXPECT_EQ(s.size(), HttpDate::kTextLength);
  }
  auto d = HttpDate::from_system_time(at(951825600));
  // The last field is the weekday, 2 for this Tuesday.
  EXPECT_EQ(d, (HttpDate{2000, 2, 29, 12, 0, 0, 2}));
}

// Python's email.utils writes the same IMF-fixdate; compare over a spread of times.
TEST(HttpDate, MatchesPythonOverRandomTimes) {
  if (!std::filesystem::exists(QUIL_PYTHON)) GTEST_SKIP() << "no python3";
  // The fixed seed repeats the same times on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> dist(0, 253402300799);
  // Both sides of a day change, of the turn to the year 2000 and of the signed 32-bit limit, which
  // random picks would hardly hit.
  std::vector<int64_t> times{0, 86399, 86400, 946684799, 946684800, 2147483647, 2147483648};
  for (int i = 0; i < 200; ++i) times.push_back(dist(rng));
  std::string args;
  for (auto t : times) args += " " + std::to_string(t);
  h1test::TempDir dir;
  auto r = h1test::run_python(dir, R"PY(
import sys, email.utils
for a in sys.argv[1:]:
    print(email.utils.formatdate(int(a), usegmt=True))
)PY", args);
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  // Python prints one line per argument in the same order. A missing line leaves `line` empty and
  // fails the comparison.
  for (auto t : times) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(fmt_http_date(at(t)), line) << t;
  }
}

TEST(HttpDateDeathTest, RefusesTimesOutsideItsRange) {
  // One second past the last time that FormatsCalendarEdges accepts.
  EXPECT_DEATH(fmt_http_date(at(253402300800)), "date must be before year 9999");
  EXPECT_DEATH(fmt_http_date(at(-1)), "all times should be after the epoch");
  // Dropping the fraction before the range check would turn -1 ms into 0 and let it through.
  EXPECT_DEATH(fmt_http_date(at(0, -1)), "all times should be after the epoch");
}

}  // namespace date_test
