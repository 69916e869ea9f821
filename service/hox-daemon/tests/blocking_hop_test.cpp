// Awaiting a blocking call from a task on the daemon's loop: the call runs on the
// blocking pool, so the loop's timers (the progress reporter of every long wait) still
// fire while the call is stuck, and the task resumes on the loop with the call's result.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "daemon_test_support.h"
#include "hox_daemon/util/async_util.h"
#include "quil_base/async/blocking.h"
#include "quil_base/base/clock.h"
#include "quil_base/async/timer.h"

namespace blocking_hop_test {

namespace {

using namespace std::chrono_literals;

struct Seen {
  std::thread::id loop, call, resumed;
  int value = 0;
  bool timer_fired_during_call = false;
};

TEST(BlockingHop, ALoopTimerFiresWhileABlockingCallIsStuck) {
  quil_base::base::ScopedManualClock clock;
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> fired{false};
  auto task = [&]() -> asio::awaitable<Seen> {
    Seen s;
    s.loop = std::this_thread::get_id();
    // A call that is stuck until the test lets it go.
    auto job = [&s, &started, released] {
      s.call = std::this_thread::get_id();
      started.set_value();
      released.wait();
      return 7;
    };
    auto op = quil_base::async::run_blocking(std::move(job));
    s.value = co_await std::move(op);
    s.resumed = std::this_thread::get_id();
    s.timer_fired_during_call = fired;
    co_return s;
  };
  auto run = std::async(std::launch::async, [&] { return hox_daemon::util::block_on(task()); });
  // However the test ends, the call is let go and the task ends.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } let_go{release};

  // Once the call is stuck, a timer task starts on the loop, as a progress reporter
  // does. With the call on the loop's own thread the task could not even start: only a
  // hang reaches these bounds.
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  asio::co_spawn(
      hox_daemon::util::io(),
      [&fired]() -> asio::awaitable<void> {
        auto slept = quil_base::async::sleep_for(10s);
        if (co_await std::move(slept)) fired = true;
      },
      asio::detached);
  ASSERT_TRUE(clock->wait_deadline(10s));
  clock->advance(10s);
  const bool fired_while_stuck = quil_testing::eventually([&] { return fired.load(); });
  let_go();
  Seen s = run.get();
  EXPECT_TRUE(fired_while_stuck);
  EXPECT_TRUE(s.timer_fired_during_call);
  EXPECT_EQ(s.value, 7);
  EXPECT_NE(s.call, s.loop);
  EXPECT_EQ(s.resumed, s.loop);
}

}  // namespace

}  // namespace blocking_hop_test
