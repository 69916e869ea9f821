// The transport timer on the manual clock: sleeps and time-outs end when the clock is
// advanced, never before, a time-out cancels the slow side, and every wait's
// registration on the clock ends with the wait. The sleeps below are the code under test
// and run on the manual clock, never in real time: each case waits for the sleep to take
// its deadline (wait_deadline, wait_pending), then moves the clock, and waits for the
// sleep's own completion (a future, with a bound only a hang reaches). The doorbell keeps every ring, also one
// that falls between a timed-out wait and the next.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include "quil_base/base/clock.h"
#include "quil_base/async/doorbell.h"
#include "quil_base/async/timer.h"
#include "quil_testing/io_runtime.h"

namespace async_timer_test {

namespace {
using namespace std::chrono_literals;
using quil_base::base::ScopedManualClock;
using quil_testing::Runtime;
namespace async = quil_base::async;

// Not finished yet, looked at now (no waiting: the caller knows by the clock's
// registrations that the task has had its chance to end).
template <class T>
bool not_ready(std::future<T>& f) {
  return f.wait_for(0ms) == std::future_status::timeout;
}
template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(30s) == std::future_status::ready;
}

TEST(Timer, LongSleepsEndOnlyWhenTheManualClockReachesThem) {
  ScopedManualClock clock;
  Runtime r;
  for (auto d : {5s, 30s, 60s, 180s}) {
    auto f = r.spawn(async::sleep_for(d));
    ASSERT_TRUE(clock->wait_deadline(d)) << d.count();
    // One millisecond short: the sleep stays registered (it would have left had it woken).
    ASSERT_TRUE(clock->advance_and_wake(d - 1ms)) << d.count();
    EXPECT_EQ(clock->pending_at(1ms), 1u) << d.count();
    EXPECT_TRUE(not_ready(f)) << d.count();
    ASSERT_TRUE(clock->advance_and_wake(1ms)) << d.count();
    ASSERT_TRUE(ready(f)) << d.count();
    EXPECT_TRUE(f.get());
    EXPECT_EQ(clock->pending(), 0u);
  }
}

TEST(Timer, PastDeadlineReturnsAtOnceAndManyWaitersWakeTogether) {
  ScopedManualClock clock;
  Runtime r;
  auto past = r.spawn(async::sleep_until(async::mono_now() - 1s));
  ASSERT_TRUE(ready(past));
  EXPECT_TRUE(past.get());
  auto now = r.spawn(async::sleep_until(async::mono_now()));
  ASSERT_TRUE(ready(now));
  EXPECT_TRUE(now.get());
  EXPECT_EQ(clock->pending(), 0u);

  std::vector<std::future<bool>> waiters;
  for (int i = 1; i <= 20; ++i) waiters.push_back(r.spawn(async::sleep_for(std::chrono::seconds(i))));
  // The deadlines were taken at the calls above, before the coroutines ever ran.
  ASSERT_TRUE(clock->wait_pending(20));
  ASSERT_TRUE(clock->advance_and_wake(10s));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(ready(waiters[size_t(i)])) << i;
    EXPECT_TRUE(waiters[size_t(i)].get());
  }
  EXPECT_EQ(clock->pending(), 10u);
  for (int i = 10; i < 20; ++i) EXPECT_TRUE(not_ready(waiters[size_t(i)])) << i;
  ASSERT_TRUE(clock->advance_and_wake(10s));
  for (int i = 10; i < 20; ++i) ASSERT_TRUE(ready(waiters[size_t(i)])) << i;
}

// A sleep whose deadline the clock passes before the sleep registers returns at once.
TEST(Timer, ASleepWhoseDeadlinePassedBeforeItRanReturnsTrue) {
  ScopedManualClock clock;
  asio::io_context io;
  std::optional<bool> result;
  // sleep_for takes its deadline now; the coroutine first runs after the clock passed it.
  asio::co_spawn(io, async::sleep_for(5s), [&](std::exception_ptr, bool r) { result = r; });
  clock->advance(6s);
  io.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  EXPECT_EQ(clock->pending(), 0u);
}

// The event an operation waits for, set from the test's thread: a channel that holds
// one message, which the operation receives (no polling).
struct Event {
  explicit Event(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  void set() { (void)ch.try_send(std::error_code{}, true); }
  asio::experimental::concurrent_channel<void(std::error_code, bool)> ch;
};

// An operation that finishes only when `done` is set. A cancellation reaches it in one
// of two ways: as an aborted receive while it waits, or, when it arrives while the
// receive's completion is already queued, as the operation_aborted exception Asio
// throws at the coroutine's next co_await. Both count as seeing the cancellation.
asio::awaitable<int> until_set(std::shared_ptr<Event> done, std::shared_ptr<std::atomic<bool>> aborted) {
  bool cancelled = false;
  try {
    auto [ec, set] = co_await done->ch.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    cancelled = bool(ec) || !set;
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
  Runtime r;
  auto done = std::make_shared<Event>(r.io().get_executor());
  auto aborted = std::make_shared<std::atomic<bool>>(false);

  // Finishes first: the value, and the pending 60 s wait is cancelled: its registration
  // is gone when the result is (`||` waits for the cancelled side to end).
  auto fast = r.spawn(async::with_timeout(until_set(done, aborted), 60s));
  ASSERT_TRUE(clock->wait_deadline(60s));
  done->set();
  ASSERT_TRUE(ready(fast));
  auto v = fast.get();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 42);
  EXPECT_EQ(clock->pending(), 0u);
  EXPECT_FALSE(aborted->load());

  // Too slow: nothing, and the operation saw its cancellation.
  done = std::make_shared<Event>(r.io().get_executor());
  auto slow = r.spawn(async::with_timeout(until_set(done, aborted), 60s));
  ASSERT_TRUE(clock->wait_deadline(60s));
  ASSERT_TRUE(clock->advance_and_wake(59s));
  EXPECT_EQ(clock->pending_at(1s), 1u);
  EXPECT_TRUE(not_ready(slow));
  EXPECT_FALSE(aborted->load());
  ASSERT_TRUE(clock->advance_and_wake(1s));
  ASSERT_TRUE(ready(slow));
  EXPECT_FALSE(slow.get().has_value());
  EXPECT_TRUE(aborted->load());

  // Cancelled between two waits: the operation ends at its next co_await.
  aborted->store(false);
  auto busy = r.spawn(async::with_timeout(busy_yielding(aborted), 60s));
  ASSERT_TRUE(clock->wait_deadline(60s));
  ASSERT_TRUE(clock->advance_and_wake(60s));
  ASSERT_TRUE(ready(busy));
  EXPECT_FALSE(busy.get().has_value());
  EXPECT_TRUE(aborted->load());
  EXPECT_EQ(clock->pending(), 0u);
}

TEST(Timer, RaceEndsWithTheFirstSleepAndRemovesTheOthersRegistration) {
  ScopedManualClock clock;
  Runtime r;
  auto f = r.spawn(async::race(async::sleep_for(30s), async::sleep_for(10s)));
  ASSERT_TRUE(clock->wait_deadline(30s));
  ASSERT_TRUE(clock->wait_deadline(10s));
  ASSERT_TRUE(clock->advance_and_wake(10s));
  ASSERT_TRUE(ready(f));
  auto won = f.get();
  EXPECT_EQ(won.index(), 1u);
  EXPECT_EQ(clock->pending(), 0u);
}

// The io_context goes away while a sleep waits on the clock: the frame's end removes
// the registration, whether or not the clock already handed it its wake-up, and a later
// move of the clock touches nothing of the gone context.
TEST(Timer, ASleepOnAnIoContextDestroyedWhileWaitingLeavesTheClock) {
  ScopedManualClock clock;
  for (bool woken_first : {false, true}) {
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, async::sleep_for(1h), asio::detached);
    io->poll();
    ASSERT_EQ(clock->pending_at(1h), 1u) << woken_first;
    if (woken_first) {
      clock->advance(1h);  // the wake-up is queued on the context, which never runs it
      EXPECT_FALSE(clock->wait_woken(0ms));
    }
    io.reset();
    EXPECT_EQ(clock->pending(), 0u) << woken_first;
    EXPECT_TRUE(clock->wait_woken(0ms)) << woken_first;
    clock->advance(2h);
  }
}

// A sleep waiting on a clock that is replaced looks at the new clock, also when the
// replacement comes while the sleep is starting (it may have read the old clock).
TEST(Timer, ASleepFollowsTheClockThatReplacesItsClock) {
  ScopedManualClock outer;
  Runtime r;
  auto f = r.spawn(async::sleep_for(1h));
  ASSERT_TRUE(outer->wait_pending(1));
  {
    ScopedManualClock inner;
    ASSERT_TRUE(inner->wait_pending(1));
    EXPECT_TRUE(not_ready(f));
    ASSERT_TRUE(inner->advance_and_wake(1h));
    ASSERT_TRUE(ready(f));
    EXPECT_TRUE(f.get());
  }
  for (int i = 0; i < 200; ++i) {
    auto g = r.spawn(async::sleep_for(1h));
    ScopedManualClock inner;
    ASSERT_TRUE(inner->wait_pending(1)) << i;
    ASSERT_TRUE(inner->advance_and_wake(1h)) << i;
    ASSERT_TRUE(ready(g)) << i;
  }
  EXPECT_EQ(outer->pending(), 0u);
}

TEST(Timer, RealClockSleepWaitsRealTime) {
  Runtime r;
  const auto started = std::chrono::steady_clock::now();
  auto f = r.spawn(async::sleep_for(30ms));
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

// A ring ends the wait in progress; one that comes while no wait runs ends the next at
// once, also right after a wait that timed out (whose cancelled receive is where a
// plain buffered channel starts to refuse rings); a spent ring ends nothing more.
TEST(Doorbell, NoRingIsLostAroundATimedOutWait) {
  ScopedManualClock clock;
  Runtime r;
  async::Doorbell bell(r.io().get_executor());
  constexpr auto kFlush = 10ms;

  auto first = r.spawn(bell.wait(kFlush));
  ASSERT_TRUE(clock->wait_deadline(kFlush));
  bell.ring();
  ASSERT_TRUE(ready(first));
  EXPECT_TRUE(first.get()) << "rung while waiting";

  for (int round = 0; round < 3; ++round) {
    auto timed_out = r.spawn(bell.wait(kFlush));
    ASSERT_TRUE(clock->wait_deadline(kFlush)) << round;
    ASSERT_TRUE(clock->advance_and_wake(kFlush)) << round;
    ASSERT_TRUE(ready(timed_out)) << round;
    EXPECT_FALSE(timed_out.get()) << round << ": the time-out ended it";
    // Rung between two waits: the next ends without the clock moving.
    bell.ring();
    auto next = r.spawn(bell.wait(1h));
    ASSERT_TRUE(ready(next)) << round;
    EXPECT_TRUE(next.get()) << round;
    // Rung once a wait has armed after a time-out: that wait ends too.
    auto armed = r.spawn(bell.wait(kFlush));
    ASSERT_TRUE(clock->wait_deadline(kFlush)) << round;
    bell.ring();
    ASSERT_TRUE(ready(armed)) << round;
    EXPECT_TRUE(armed.get()) << round;
  }

  // Nothing rang since: the wait lasts until its time-out.
  auto quiet = r.spawn(bell.wait(kFlush));
  ASSERT_TRUE(clock->wait_deadline(kFlush));
  EXPECT_TRUE(not_ready(quiet));
  ASSERT_TRUE(clock->advance_and_wake(kFlush));
  ASSERT_TRUE(ready(quiet));
  EXPECT_FALSE(quiet.get());
}

}  // namespace

}  // namespace async_timer_test
