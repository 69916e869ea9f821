// The log limiter: a burst per kind and source, then one summary per period with the
// count held back; sources and kinds are counted apart; the table of sources is
// bounded; what is held back when the limiter goes is still reported.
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
  std::optional<LogLimiter> limiter{LogLimiter::Config{3, 60s, 4}};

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

TEST_F(LogLimitTest, ManySourcesShareOneOverflowEntry) {
  // Four sources fill the table; every further source shares one entry of the kind.
  for (int i = 0; i < 100; ++i) line("decode failed", "10.0.1." + std::to_string(i), 10);
  EXPECT_EQ(logs.capture().entries().size(), 4u * 3u + 3u);
  EXPECT_EQ(lines("decode failed from 10.0.1.99"), 0u);

  // Once their period has passed, idle sources make room for new ones, reporting what
  // they held back.
  clock->advance(60s);
  logs.capture().clear();
  line("decode failed", "10.0.2.1", 1);
  EXPECT_EQ(lines("decode failed from 10.0.2.1"), 1u);
  EXPECT_EQ(lines(summary("decode failed", "10.0.1.0", 7, 60)), 1u);
  EXPECT_EQ(lines("suppressed"), 4u);
}

TEST_F(LogLimitTest, HeldBackLinesAreReportedWhenTheLimiterGoes) {
  line("decode failed", "10.0.0.1", 10);
  clock->advance(20s);
  limiter.reset();
  EXPECT_EQ(lines(summary("decode failed", "10.0.0.1", 7, 20)), 1u);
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
