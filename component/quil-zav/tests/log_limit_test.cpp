// The log limiter: a burst per kind and source, then one summary per period with the
// count held back; sources and kinds are counted apart within a budget per kind that all
// sources share, so a thousand sources cost no more lines than one; the table of sources
// is bounded; what is held back when the limiter goes is still reported.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_zav/types/log_limit.h"

namespace log_limit_test {

namespace {
using namespace std::chrono_literals;
using quil_base::base::ScopedManualClock;
using quil_base::log::Level;
using quil_zav::types::LogLimiter;
constexpr std::string_view kLogTarget = "quil_zav::types::log_limit_test";

struct LogLimitTest : ::testing::Test {
  ScopedManualClock clock;
  quil_base::log::ScopedCapture logs{Level::Trace};
  std::optional<LogLimiter> limiter{LogLimiter::Config{3, 60s, 4, 6}};

  void line(std::string_view kind, std::string_view source, int n = 1) {
    for (int i = 0; i < n; ++i) QLOG_LIMITED(*limiter, Level::Error, kind, source, "{} from {}", kind, source);
  }
  size_t lines(std::string_view text) { return logs.capture().count(text); }
  std::string summary(std::string_view kind, std::string_view source, uint64_t n, int secs) const {
    return LogLimiter::summary_text(kind, source, n, std::chrono::seconds(secs));
  }
};

TEST_F(LogLimitTest, BurstThenOneSummaryPerPeriod) {
  line("decode failed", "10.0.0.1", 1000);
  EXPECT_EQ(lines("decode failed from 10.0.0.1"), 3u);
  EXPECT_EQ(lines("suppressed"), 0u);

  // A period later the next line reports what was held back, at the line's level and
  // target, and a new burst starts.
  clock->advance(60s);
  line("decode failed", "10.0.0.1", 1000);
  EXPECT_EQ(lines(summary("decode failed", "10.0.0.1", 997, 60)), 1u);
  EXPECT_EQ(lines("decode failed from 10.0.0.1"), 6u);
  for (const auto& e : logs.capture().entries()) {
    EXPECT_EQ(e.level, Level::Error) << e.message;
    EXPECT_EQ(e.target, kLogTarget) << e.message;
  }

  // Within a period nothing more is written, however long it runs.
  clock->advance(59s);
  line("decode failed", "10.0.0.1", 10);
  EXPECT_EQ(lines("suppressed"), 1u);
  EXPECT_EQ(lines("decode failed from 10.0.0.1"), 6u);
}

TEST_F(LogLimitTest, SourcesAndKindsAreCountedApart) {
  line("decode failed", "10.0.0.1", 50);
  line("decode failed", "10.0.0.2", 2);
  line("verify failed", "10.0.0.1", 2);
  EXPECT_EQ(lines("decode failed from 10.0.0.1"), 3u);
  EXPECT_EQ(lines("decode failed from 10.0.0.2"), 2u);
  EXPECT_EQ(lines("verify failed from 10.0.0.1"), 2u);
}

TEST_F(LogLimitTest, QuietSourceGetsNoSummary) {
  line("decode failed", "10.0.0.1", 3);
  clock->advance(5min);
  line("decode failed", "10.0.0.1", 3);
  EXPECT_EQ(lines("decode failed from 10.0.0.1"), 6u);
  EXPECT_EQ(lines("suppressed"), 0u);
}

TEST_F(LogLimitTest, ManySourcesShareTheKindsBudget) {
  // A thousand sources, four lines each: the kind's budget of 6 lines, then nothing until
  // its period ends; another kind has a budget of its own.
  for (int i = 0; i < 1000; ++i) line("decode failed", "10.0.1." + std::to_string(i), 4);
  line("verify failed", "10.0.9.9", 1);
  EXPECT_EQ(lines("decode failed from"), 6u);
  EXPECT_EQ(lines("verify failed from 10.0.9.9"), 1u);
  EXPECT_EQ(lines("suppressed"), 0u);

  // A period later one summary tells what the budget held back (all but the two lines
  // the first two sources held back past their own burst, which their own summaries
  // report within the new budget).
  clock->advance(60s);
  logs.capture().clear();
  line("decode failed", "10.0.2.1", 1);
  EXPECT_EQ(lines(summary("decode failed", "*", 4000 - 6 - 2, 60)), 1u);
  EXPECT_EQ(lines(summary("decode failed", "10.0.1.0", 1, 60)), 1u);
  EXPECT_EQ(lines(summary("decode failed", "10.0.1.1", 1, 60)), 1u);
  EXPECT_EQ(lines("decode failed from 10.0.2.1"), 1u);
  EXPECT_LE(logs.capture().entries().size(), 1u + 6u);

  // However many sources, a period costs at most the budget and one summary.
  for (int round = 0; round < 3; ++round) {
    clock->advance(60s);
    logs.capture().clear();
    for (int i = 0; i < 1000; ++i) line("decode failed", "10.0.3." + std::to_string(i), 10);
    EXPECT_LE(logs.capture().entries().size(), 1u + 6u) << "round " << round;
  }
}

TEST_F(LogLimitTest, OneSourceAndAThousandCostTheSame) {
  auto period_lines = [&](int sources) {
    LogLimiter l(LogLimiter::Config{});
    logs.capture().clear();
    for (int p = 0; p < 5; ++p) {
      for (int i = 0; i < 4000; ++i) {
        const auto source = "127.0." + std::to_string(i % sources / 250) + "." + std::to_string(i % sources % 250);
        QLOG_LIMITED(l, Level::Error, "decode failed", source, "decode failed from {}", source);
      }
      clock->advance(60s);
    }
    return logs.capture().entries().size();
  };
  const size_t one = period_lines(1);
  const size_t many = period_lines(1000);
  EXPECT_LE(many, one) << "one source: " << one << " lines, a thousand: " << many;
  EXPECT_LE(one, 5u * (LogLimiter::Config{}.burst + 2));
}

TEST_F(LogLimitTest, HeldBackLinesAreReportedWhenTheLimiterGoes) {
  line("decode failed", "10.0.0.1", 10);
  clock->advance(20s);
  limiter.reset();
  EXPECT_EQ(lines(summary("decode failed", "10.0.0.1", 7, 20)), 1u);
}

// A limiter that outlives a test's clock (a module's static one) meets a clock that
// starts behind the one its periods began on: the periods end, and the summaries say
// no negative span.
TEST_F(LogLimitTest, AClockThatGoesBackEndsThePeriod) {
  clock->advance(1h);
  line("decode failed", "10.0.0.1", 10);
  {
    ScopedManualClock behind;
    line("decode failed", "10.0.0.1", 10);
    EXPECT_EQ(lines(summary("decode failed", "10.0.0.1", 7, 0)), 1u);
    EXPECT_EQ(lines("decode failed from 10.0.0.1"), 6u);
    behind->advance(10s);
    limiter.reset();
  }
  EXPECT_EQ(lines(summary("decode failed", "10.0.0.1", 7, 10)), 1u);
  EXPECT_EQ(lines(" in -"), 0u);
}

TEST_F(LogLimitTest, LinesBelowTheLevelAreNotCounted) {
  quil_base::log::set_max_level(Level::Warn);
  for (int i = 0; i < 10; ++i) QLOG_LIMITED(*limiter, Level::Debug, "noise", "10.0.0.1", "noise");
  quil_base::log::set_max_level(Level::Trace);
  line("noise", "10.0.0.1", 3);
  EXPECT_EQ(lines("noise from 10.0.0.1"), 3u);
  EXPECT_EQ(lines("suppressed"), 0u);
}

}  // namespace

}  // namespace log_limit_test
