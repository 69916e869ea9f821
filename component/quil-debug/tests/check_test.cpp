#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
// libstdc++'s <regex> trips -Wmaybe-uninitialized at -O1 with the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <stdexcept>
#include <thread>

#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_debug/check/reentry_checked_mutex.h"
#include "quil_debug/check/tracker.h"
#include "quil_debug/process_info.h"
#include "quil_testing/eventually.h"
#include "quil_testing/proc_state.h"

namespace check_test {

using namespace quil_debug::check;
using namespace std::chrono_literals;
using quil_base::base::ScopedManualClock;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

namespace {

constexpr const char* kLine = "tracker during extend limit: categroy=";

size_t hold_lines(ScopedCapture& cap) { return cap.capture().count(kLine, Level::Error); }

void run_timer() { TrackerManager::instance().run_due_now(); }

}  // namespace

TEST(TrackerDuration, Iso8601Forms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {30s, "PT30S"},          {5s, "PT5S"},
      {1500ms, "PT1.500S"},    {90061s, "P1DT3661S"},
      {86400s, "P1D"},         {0s, "PT0S"},
      {1us, "PT0.000001S"},    {1ns, "PT0.000000001S"},
      {172800s + 1ms, "P2DT0.001S"}, {-2s, "-PT2S"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_duration(c.d), c.text) << c.d.count();
  EXPECT_EQ(tracker_category_text(TrackerCategory::EnterLock), "enter_lock");
  EXPECT_EQ(tracker_category_text(TrackerCategory::Lock), "lock");
  EXPECT_EQ(tracker_category_text(TrackerCategory::Scope), "scope");
}

TEST(Tracker, ReportsOnceAfterItsLimitAndNeverWhenGoneInTime) {
  ScopedManualClock clock;
  run_timer();  // the timer thread runs before anything is captured
  ScopedCapture cap;
  {
    Tracker early(TrackerCategory::Scope, "src/read.cpp:88", 5s);
    clock->advance(4999ms);
    run_timer();
    EXPECT_EQ(hold_lines(cap), 0u);
  }
  clock->advance(10s);
  run_timer();
  EXPECT_EQ(hold_lines(cap), 0u);  // destroyed in time: its entry is discarded unrun

  Tracker late(TrackerCategory::Scope, "src/read.cpp:88", 5s);
  clock->advance(4999ms);
  run_timer();
  EXPECT_EQ(hold_lines(cap), 0u);  // not a moment early
  clock->advance(1ms);
  run_timer();
  EXPECT_EQ(cap.capture().count("tracker during extend limit: categroy=scope, name=src/read.cpp:88, dur=PT5S", Level::Error), 1u);
  clock->advance(1h);
  run_timer();
  EXPECT_EQ(hold_lines(cap), 1u);  // one line however long it then lives
  auto entries = cap.capture().entries();
  for (const auto& e : entries)
    if (e.message.find(kLine) != std::string::npos) {
      EXPECT_EQ(e.target, "quil_debug::check::tracker");
    }
}

TEST(Tracker, WallClockStepsNeitherFakeNorHideAnOverrun) {
  ScopedManualClock clock;
  run_timer();
  ScopedCapture cap;
  Tracker t(TrackerCategory::Lock, "stepped", 30s);
  clock->set_wall(clock->wall_now() + 24h);  // the wall clock jumps forward
  run_timer();
  EXPECT_EQ(hold_lines(cap), 0u);
  clock->set_wall(clock->wall_now() - 48h);  // and back
  clock->advance(30s);
  run_timer();
  EXPECT_EQ(hold_lines(cap), 1u);
}

TEST(Tracker, TrackersDueTogetherBothReport) {
  ScopedManualClock clock;
  run_timer();
  ScopedCapture cap;
  Tracker a(TrackerCategory::EnterLock, "a", 2s);
  Tracker b(TrackerCategory::Lock, "b", 2s);
  clock->advance(2s);
  run_timer();
  EXPECT_EQ(cap.capture().count("categroy=enter_lock, name=a, dur=PT2S"), 1u);
  EXPECT_EQ(cap.capture().count("categroy=lock, name=b, dur=PT2S"), 1u);
}

TEST(Tracker, OverrunWithLoggingOffHasNoEffect) {
  ScopedManualClock clock;
  run_timer();
  ScopedCapture cap(Level::Off);
  {
    Tracker t(TrackerCategory::Scope, "quiet", 1s);
    clock->advance(2s);
    run_timer();
  }
  EXPECT_TRUE(cap.capture().entries().empty());
}

TEST(Tracker, RealTimeExpiryWithoutManualClock) {
  // The timer thread sleeps until the due time on its own, no wake-up needed.
  ScopedCapture cap;
  Tracker t(TrackerCategory::Scope, "real", 30ms);
  EXPECT_TRUE(quil_testing::eventually([&] { return hold_lines(cap) != 0; }));
  EXPECT_EQ(hold_lines(cap), 1u);
}

TEST(TrackerManager, LaunchLineOnceAndOnFirstUseOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedCapture cap;
        { Tracker a(TrackerCategory::Scope, "x", 1s); }
        { Tracker b(TrackerCategory::Scope, "y", 1s); }
        std::exit(cap.capture().count("tracker timer manager launched...", Level::Warn) == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ReentryCheckedMutex, ReentryFailsAtOnceNamingTheThreadTwice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ReentryCheckedMutex<int> m(1);
  EXPECT_DEATH(
      {
        auto g = m.lock();
        auto again = m.lock();  // must not block
      },
      testing::Truly([](const std::string& text) {
        std::smatch m;
        return std::regex_search(text, m, std::regex(R"(left: ThreadId\((\d+)\)\n right: ThreadId\((\d+)\))")) &&
               m[1] == m[2];
      }));
}

TEST(ReentryCheckedMutex, LockReleaseAndLockAgainOnOneThread) {
  ReentryCheckedMutex<std::string> m("a");
  {
    auto g = m.lock();
    g->append("b");
    EXPECT_EQ(m.owner(), quil_debug::current_thread_number());
  }
  EXPECT_EQ(m.owner(), std::nullopt);
  auto g = m.lock();
  EXPECT_EQ(*g, "ab");
}

TEST(ReentryCheckedMutex, OtherThreadWaitsAndBecomesOwner) {
  ReentryCheckedMutex<int> m(0);
  std::atomic<bool> b_started{false}, b_locked{false};
  std::atomic<uint64_t> b_id{0}, owner_seen_by_b{0};
  std::atomic<int> b_tid{0};
  auto a = std::make_unique<ReentryCheckedMutexGuard<int>>(m.lock());
  std::thread tb([&] {
    b_id = quil_debug::current_thread_number();
    b_tid = quil_testing::this_thread_tid();
    b_started = true;
    auto g = m.lock();
    b_locked = true;
    owner_seen_by_b = m.owner().value_or(0);
    *g += 1;
  });
  // B waits while A holds: asleep in the lock, not past it.
  ASSERT_TRUE(quil_testing::eventually([&] { return b_started && quil_testing::thread_state(b_tid) == 'S'; }));
  EXPECT_FALSE(b_locked.load());
  EXPECT_EQ(m.owner(), quil_debug::current_thread_number());
  a.reset();
  tb.join();
  EXPECT_TRUE(b_locked.load());
  EXPECT_EQ(owner_seen_by_b.load(), b_id.load());
  EXPECT_EQ(m.owner(), std::nullopt);
  EXPECT_EQ(*m.lock(), 1);
}

TEST(ReentryCheckedMutex, LongHoldLogsExactlyOneLine) {
  ScopedManualClock clock;
  run_timer();
  ScopedCapture cap;
  ReentryCheckedMutex<int> m(0);
  {
    auto g = m.lock();
    clock->advance(29s);
    run_timer();
  }
  clock->advance(10s);
  run_timer();
  EXPECT_EQ(hold_lines(cap), 0u);  // released before 30 s

  {
    auto g = m.lock();
    clock->advance(31s);
    run_timer();
    clock->advance(60s);
    run_timer();
  }
  ASSERT_EQ(hold_lines(cap), 1u);
  std::string line;
  for (const auto& e : cap.capture().entries())
    if (e.message.find(kLine) != std::string::npos) line = e.message;
  // The name is the local time of the acquisition in RFC 3339 form; the limit PT30S.
  std::regex shape(
      R"(tracker during extend limit: categroy=lock, name=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d{2}:\d{2}, dur=PT30S)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

// Holds are watched without a timer entry each: a busy lock adds nothing to the timer's
// queue, and a long hold among many short ones on two mutexes is still reported once.
TEST(ReentryCheckedMutex, ManyHoldsQueueNothingAndALongOneStillReports) {
  ScopedManualClock clock;
  run_timer();
  ScopedCapture cap;
  ReentryCheckedMutex<int> busy(0), other(0);
  const size_t queued_before = TrackerManager::instance().queued();
  for (int i = 0; i < 20000; ++i) {
    *busy.lock() += 1;
    *other.lock() += 1;
  }
  EXPECT_LE(TrackerManager::instance().queued(), queued_before);
  {
    auto g = other.lock();
    clock->advance(29s);
    run_timer();
    for (int i = 0; i < 1000; ++i) *busy.lock() += 1;  // short holds meanwhile
    clock->advance(1s);
    run_timer();
    EXPECT_EQ(hold_lines(cap), 1u);  // exactly at its limit
  }
  clock->advance(1h);
  run_timer();
  EXPECT_EQ(hold_lines(cap), 1u);
  EXPECT_EQ(*busy.lock(), 21000);
}

TEST(RecurringSpan, RealTimeOverrunReportsOnceEachRun) {
  // No manual clock: the timer thread sleeps until a running span is due on its own.
  ScopedCapture cap;
  auto span = RecurringSpan::create(TrackerCategory::Scope, 30ms);
  // The line comes once the thread wakes; the bound is reached only by a hang.
  const auto reported = [&](size_t n) { return cap.capture().wait_count(kLine, Level::Error, n, 30s); };
  span->begin();
  ASSERT_TRUE(reported(1));
  EXPECT_EQ(cap.capture().count("categroy=scope, name=", Level::Error), 1u);
  span->end();
  span->begin();
  ASSERT_TRUE(reported(2));
  span->end();
  EXPECT_EQ(hold_lines(cap), 2u);
}

// On the manual clock: a run reports once when it passes its limit, however long it runs
// on; a run that ended within its limit reports nothing, whenever the timer looks.
TEST(RecurringSpan, EachRunThatOverrunsReportsOnce) {
  ScopedManualClock clock;
  ScopedCapture cap;
  auto span = RecurringSpan::create(TrackerCategory::Scope, 30ms);
  span->begin();
  clock->advance(29ms);
  run_timer();
  EXPECT_EQ(hold_lines(cap), 0u) << "within its limit";
  span->end();
  clock->advance(1h);
  run_timer();
  EXPECT_EQ(hold_lines(cap), 0u) << "ended in time";
  span->begin();
  clock->advance(31ms);
  run_timer();
  EXPECT_EQ(hold_lines(cap), 1u);
  clock->advance(1h);
  run_timer();
  EXPECT_EQ(hold_lines(cap), 1u) << "one line per run";
  span->end();
  span->begin();
  clock->advance(31ms);
  run_timer();
  EXPECT_EQ(hold_lines(cap), 2u) << "the next run";
  span->end();
}

TEST(ReentryCheckedMutex, HoldNameShowsTheShortestExactFraction) {
  ScopedManualClock clock;
  using std::chrono::system_clock;
  struct Case {
    std::chrono::nanoseconds frac;
    const char* suffix;
  };
  const Case cases[] = {{0ns, ""}, {500ms, R"(\.500)"}, {120us, R"(\.000120)"}, {7ns, R"(\.000000007)"}};
  for (const auto& c : cases) {
    clock->set_wall(system_clock::time_point(std::chrono::seconds(1684146030)) +
                    std::chrono::duration_cast<system_clock::duration>(c.frac));
    std::string name = detail::hold_name();
    std::regex shape(std::string(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:30)") + c.suffix + R"([+-]\d{2}:\d{2})");
    EXPECT_TRUE(std::regex_match(name, shape)) << name << " for " << c.frac.count();
  }
}

TEST(ReentryCheckedMutex, HolderLeavingByExceptionPoisonsTheMutex) {
  ReentryCheckedMutex<int> m(0);
  try {
    auto g = m.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = m.lock_checked();
  ASSERT_FALSE(r.has_value());
  // The error holds the inner lock; no owner is recorded for it.
  EXPECT_EQ(m.owner(), std::nullopt);
  EXPECT_EQ(r.error().get(), 0);
}

}  // namespace check_test
