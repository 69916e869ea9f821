// The named-data repository without peers: its client settings, the retry schedule on
// the manual clock (W, 2W, 4W, 8W; the time limit cutting it), the wait draw, and an
// attempt that fails before any peer is asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "daemon_test_support.h"
#include "hox_daemon/repo/manager.h"
#include "hox_daemon/repo/named_data.h"
#include "hox_daemon/util/wait_progress.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_client/named_data_client.h"
#include "quil_testing/files.h"
#include "quil_base/async/timer.h"

namespace repo_named_data_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hox_daemon::repo::NamedDataRepo;
using hox_daemon::repo::RepoPackageInfo;
using quil_base::ErrorCode;
using quil_base::Result;

// Runs a task on a context of its own thread; the test thread moves the manual clock.
class TaskRunner {
 public:
  explicit TaskRunner(asio::awaitable<std::optional<Result<void>>> task) {
    asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e, std::optional<Result<void>> r) {
      if (e) std::rethrow_exception(e);
      std::lock_guard lock(mu_);
      result_ = std::move(r);
      done_ = true;
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TaskRunner() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::optional<Result<void>> result() {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::mutex mu_;
  bool done_ = false;
  std::optional<Result<void>> result_;
  std::thread thread_;
};

using quil_testing::eventually;

// Attempts that fail (or succeed from a given one on), recording the clock at each.
struct Attempts {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  int succeed_from = 0;  // 0: never

  std::function<asio::awaitable<Result<void>>()> fn() {
    return [this]() -> asio::awaitable<Result<void>> {
      std::lock_guard lock(mu);
      at.push_back(quil_base::base::clock().mono_now());
      if (succeed_from != 0 && int(at.size()) >= succeed_from) co_return Result<void>{};
      co_return quil_base::err(ErrorCode::NotFound, "attempt " + std::to_string(at.size()));
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return at.size();
  }
};

asio::awaitable<std::optional<Result<void>>> bounded(asio::awaitable<Result<void>> op,
                                                     std::chrono::steady_clock::time_point deadline) {
  auto r = quil_base::async::with_deadline(std::move(op), deadline);
  co_return co_await std::move(r);
}

// An attempt is seen as soon as it has run; the wait after it starts on the manual clock
// a moment later, on the task's thread. The clock is moved on only once that wait has
// taken its deadline, `wait` ahead (the progress lines wait 10 s, the limits far more),
// or the wait would start from the moved clock.
void wait_for_the_pause(quil_base::base::ManualClock& clock, std::chrono::seconds wait) {
  ASSERT_TRUE(clock.wait_deadline(wait)) << "no pause of " << wait.count() << " s began";
}

TEST(NamedDataRepoSchedule, FourAttemptsWithDoublingWaits) {
  quil_base::base::ScopedManualClock clock;
  const auto start = clock->mono_now();
  const auto w = 137s;
  Attempts attempts;
  TaskRunner run(bounded(hox_daemon::repo::retry_with_backoff(attempts.fn(), w), start + 100000s));
  // Attempt n+1 comes exactly after the n-th wait, not a second earlier.
  std::chrono::seconds elapsed{0};
  for (int n = 1; n <= 4; ++n) {
    ASSERT_TRUE(eventually([&] { return attempts.count() == size_t(n); })) << n;
    const auto wait = w * (1 << (n - 1));
    wait_for_the_pause(*clock, wait);
    ASSERT_TRUE(clock->advance_and_wake(wait - 1s));
    EXPECT_TRUE(clock->wait_deadline(1s)) << "the pause still waits";
    EXPECT_EQ(attempts.count(), size_t(n));
    EXPECT_FALSE(run.done());
    clock->advance(1s);
    elapsed += wait;
  }
  ASSERT_TRUE(eventually([&] { return run.done(); }));
  auto r = run.result();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().msg(), "attempt 4");  // the last attempt's error, unchanged
  ASSERT_EQ(attempts.at.size(), 4u);
  const std::chrono::seconds expect[] = {0s, w, 3 * w, 7 * w};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempts.at[i] - start, expect[i]) << i;
  EXPECT_EQ(elapsed, 15 * w);
}

// A long wait is never silent: every 10 s a line says what is awaited, since when and
// what comes next; a wait that ends sooner adds none.
TEST(NamedDataRepoSchedule, WaitsReportEveryTenSeconds) {
  quil_base::base::ScopedManualClock clock;
  const auto start = clock->mono_now();
  Attempts attempts;
  quil_base::log::ScopedCapture cap;
  // The caller's limit, which the lines name as the end of the whole wait.
  const auto limit = start + 3600s;
  TaskRunner run(bounded(hox_daemon::repo::retry_with_backoff(attempts.fn(), 25s, hox_daemon::repo::kNamedDataAttempts, limit),
                         limit));
  ASSERT_TRUE(eventually([&] { return attempts.count() == 1; }));
  ASSERT_TRUE(clock->wait_deadline(25s));  // the pause
  ASSERT_TRUE(clock->wait_deadline(10s));  // its reporter
  const std::string line = "still waiting for the named-data package after a failed attempt: ";
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(clock->advance_and_wake(10s));
    ASSERT_TRUE(eventually([&] { return cap.capture().count(line) == size_t(n); })) << n;
    ASSERT_TRUE(clock->wait_deadline(10s));
  }
  const auto entries = cap.capture().entries();
  std::vector<std::string> lines;
  for (const auto& e : entries)
    if (e.message.starts_with(line)) lines.push_back(e.message);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::StartsWith(line + "10s since "));
  EXPECT_THAT(lines[0], testing::HasSubstr(", next retry (1 of 3) at "));
  EXPECT_THAT(lines[0], testing::HasSubstr(", gives up at " + hox_daemon::util::time_of_day_in(3600s - 20s)));
  EXPECT_THAT(lines[1], testing::StartsWith(line + "20s since "));
  // The pause ends at 25 s: the second attempt, and no third line.
  ASSERT_TRUE(clock->advance_and_wake(5s));
  ASSERT_TRUE(eventually([&] { return attempts.count() == 2; }));
  EXPECT_EQ(cap.capture().count(line), 2u);
}

TEST(NamedDataRepoSchedule, SuccessAfterOneWait) {
  quil_base::base::ScopedManualClock clock;
  const auto start = clock->mono_now();
  Attempts attempts;
  attempts.succeed_from = 2;
  TaskRunner run(bounded(hox_daemon::repo::retry_with_backoff(attempts.fn(), 61s), start + 7200s));
  ASSERT_TRUE(eventually([&] { return attempts.count() == 1; }));
  wait_for_the_pause(*clock, 61s);
  clock->advance(61s);
  ASSERT_TRUE(eventually([&] { return run.done(); }));
  auto r = run.result();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  ASSERT_EQ(attempts.at.size(), 2u);
  EXPECT_EQ(attempts.at[1] - start, 61s);
}

TEST(NamedDataRepoSchedule, TheTimeLimitCutsTheSequence) {
  quil_base::base::ScopedManualClock clock;
  const auto start = clock->mono_now();
  const auto w = 500s;  // 15W = 7500 s > 7200 s: the final wait is cut
  Attempts attempts;
  TaskRunner run(bounded(hox_daemon::repo::retry_with_backoff(attempts.fn(), w), start + 7200s));
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(eventually([&] { return attempts.count() == size_t(n); }));
    wait_for_the_pause(*clock, w * (1 << (n - 1)));
    clock->advance(w * (1 << (n - 1)));
  }
  ASSERT_TRUE(eventually([&] { return attempts.count() == 4; }));
  wait_for_the_pause(*clock, 8 * w);
  ASSERT_TRUE(clock->advance_and_wake(3699s));  // now 7199 s
  EXPECT_TRUE(clock->wait_deadline(1s)) << "the limit still waits";
  EXPECT_FALSE(run.done());
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return run.done(); }));
  auto r = run.result();
  EXPECT_FALSE(r.has_value());  // the limit won
  EXPECT_EQ(attempts.count(), 4u);
}

TEST(NamedDataRepoSchedule, WaitIsWholeSecondsFrom60To599) {
  std::set<int64_t> seen;
  for (int i = 0; i < 3000; ++i) {
    auto w = hox_daemon::repo::draw_retry_wait();
    ASSERT_GE(w.count(), 60);
    ASSERT_LT(w.count(), 600);
    seen.insert(w.count());
  }
  // Uniform over 540 values: 3000 draws hit nearly all of them.
  EXPECT_GT(seen.size(), 450u);
}

TEST(NamedDataRepoSettings, ClientSettings) {
  auto c = NamedDataRepo::client_config();
  EXPECT_EQ(c.timeout, std::chrono::seconds(900));
  EXPECT_EQ(c.chunk_port, 5310);
  EXPECT_EQ(c.file_port, 5312);
  EXPECT_EQ(c.retry_count, 1);
  EXPECT_EQ(c.conn_strategy, quil_client::ConnStrategy::TcpFirst);
  EXPECT_FALSE(c.peer_desc);
  EXPECT_FALSE(c.sn_list);  // the repository's client gets no SN list
}

// A fid of another object type with an inner path fails in the attempt itself, before
// any peer is asked; the retries still make four attempts on the schedule.
TEST(NamedDataRepoSchedule, WrongTypeFidFailsEveryAttemptWithoutAPeer) {
  quil_base::base::ScopedManualClock clock;
  quil_testing::TempDir tmp("named_data_repo_");
  NamedDataRepo repo(NamedDataRepo::client_config());  // never initialised: no client at all
  repo.set_wait_draw([] { return 60s; });
  // A People id: a valid object id, not a Dir.
  std::vector<uint8_t> b(32, 9);
  b[0] = 0x08;
  auto people = quil_base::objects::ObjectId::from_bytes(std::span<const uint8_t, 32>(b.data(), 32));
  auto info = RepoPackageInfo::new_info(people.to_string() + "/a/b.zip");
  quil_base::log::ScopedCapture cap;
  TaskRunner run(bounded(repo.fetch_with_retry(info, tmp.path() / "out"), clock->mono_now() + 7200s));
  for (int n = 1; n <= 4; ++n) {
    ASSERT_TRUE(eventually([&] { return cap.capture().count("invalid named data dir id! info=") == size_t(n); })) << n;
    wait_for_the_pause(*clock, 60s * (1 << (n - 1)));
    clock->advance(60s * (1 << (n - 1)));
  }
  ASSERT_TRUE(eventually([&] { return run.done(); }));
  auto r = run.result();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().code(), ErrorCode::InvalidParam);
  EXPECT_THAT(r->error().msg(),
              testing::StartsWith("invalid named data dir id! info=" + info.debug_string() + ", err="));
  EXPECT_EQ(cap.capture().count("will download pkg from named_data, info=" + info.debug_string()), 4u);
  EXPECT_FALSE(fs::exists(tmp.path() / "out"));
}

}  // namespace

}  // namespace repo_named_data_test
