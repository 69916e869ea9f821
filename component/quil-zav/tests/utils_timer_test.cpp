// The transport timer on the manual clock: sleeps and time-outs end when the clock is
// advanced, never before, and a time-out cancels the slow side.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include "quil_base/base/clock.h"
#include "quil_zav/types/timer.h"

namespace {
using namespace std::chrono_literals;
using quil_base::base::ScopedManualClock;
namespace types = quil_zav::types;

struct Runner {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Runner() {
    work.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(io, [](auto p, asio::awaitable<T> aw) -> asio::awaitable<void> {
      p->set_value(co_await std::move(aw));
    }(p, std::move(aw)), asio::detached);
    return f;
  }
};

// Pending for `real` of real time: the manual clock has not reached the deadline.
template <class T>
bool still_pending(std::future<T>& f, std::chrono::milliseconds real = 30ms) {
  return f.wait_for(real) == std::future_status::timeout;
}

TEST(Timer, LongSleepsEndOnlyWhenTheManualClockReachesThem) {
  ScopedManualClock clock;
  Runner r;
  for (auto d : {5s, 30s, 60s, 180s}) {
    auto f = r.spawn(types::sleep_for(d));
    ASSERT_TRUE(still_pending(f)) << d.count();
    clock->advance(d - 1ms);
    ASSERT_TRUE(still_pending(f)) << d.count();
    clock->advance(1ms);
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready) << d.count();
    EXPECT_TRUE(f.get());
  }
}

TEST(Timer, PastDeadlineReturnsAtOnceAndManyWaitersWakeTogether) {
  ScopedManualClock clock;
  Runner r;
  auto past = r.spawn(types::sleep_until(types::mono_now() - 1s));
  ASSERT_EQ(past.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(past.get());

  std::vector<std::future<bool>> waiters;
  for (int i = 1; i <= 20; ++i) waiters.push_back(r.spawn(types::sleep_for(std::chrono::seconds(i))));
  // The deadlines were taken at the calls above, before the coroutines ever ran.
  clock->advance(10s);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(waiters[i].wait_for(2s), std::future_status::ready) << i;
    EXPECT_TRUE(waiters[i].get());
  }
  for (int i = 10; i < 20; ++i) EXPECT_TRUE(still_pending(waiters[i], 1ms)) << i;
  clock->advance(10s);
  for (int i = 10; i < 20; ++i) ASSERT_EQ(waiters[i].wait_for(2s), std::future_status::ready) << i;
}

// An operation that finishes only when `done` is set (real time, polled). A cancellation
// reaches it in one of two ways: as an aborted wait while it is suspended in its timer,
// or, when it arrives while the timer's completion is already queued, as the
// operation_aborted exception Asio throws at the coroutine's next co_await. Both count
// as seeing the cancellation.
asio::awaitable<int> until_set(std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<std::atomic<bool>> aborted) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  bool cancelled = false;
  try {
    while (!done->load()) {
      t.expires_after(1ms);
      auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) {
        cancelled = true;
        break;
      }
    }
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  if (cancelled) {
    aborted->store(true);
    co_return -1;
  }
  co_return 42;
}

// Never suspends in a cancellable wait: it only yields to the executor. The cancellation
// is then seen solely at its next co_await, and the time-out must still end it.
asio::awaitable<int> busy_yielding(std::shared_ptr<std::atomic<bool>> aborted) {
  try {
    for (;;) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    aborted->store(true);
  }
  co_return -1;
}

TEST(Timer, WithTimeoutGivesTheResultOrCancelsTheOperation) {
  ScopedManualClock clock;
  Runner r;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto aborted = std::make_shared<std::atomic<bool>>(false);

  // Finishes first: the value, and the pending 60 s wait is cancelled (no stray waiter).
  auto fast = r.spawn(types::with_timeout(until_set(done, aborted), 60s));
  ASSERT_TRUE(still_pending(fast));
  done->store(true);
  ASSERT_EQ(fast.wait_for(2s), std::future_status::ready);
  auto v = fast.get();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 42);

  // Too slow: nothing, and the operation saw its cancellation.
  done->store(false);
  auto slow = r.spawn(types::with_timeout(until_set(done, aborted), 60s));
  clock->advance(59s);
  ASSERT_TRUE(still_pending(slow));
  EXPECT_FALSE(aborted->load());
  clock->advance(1s);
  ASSERT_EQ(slow.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(slow.get().has_value());
  EXPECT_TRUE(aborted->load());

  // Cancelled between two waits: the operation ends at its next co_await.
  aborted->store(false);
  auto busy = r.spawn(types::with_timeout(busy_yielding(aborted), 60s));
  ASSERT_TRUE(still_pending(busy, 5ms));
  clock->advance(60s);
  ASSERT_EQ(busy.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(busy.get().has_value());
  EXPECT_TRUE(aborted->load());
}

TEST(Timer, RealClockSleepWaitsRealTime) {
  Runner r;
  const auto started = std::chrono::steady_clock::now();
  auto f = r.spawn(types::sleep_for(30ms));
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

}  // namespace
