// Awaiting blocking calls: results (values, void, move-only, exceptions) come back on
// the awaiting executor from another thread; the context does not run out of work while
// a call is away; destroying the context while a call is away waits for it and destroys
// the awaiting frame instead of completing into freed memory.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quil_base/async/blocking.h"
#include "quil_testing/eventually.h"
#include "quil_testing/proc_state.h"

namespace async_blocking_test {

namespace {

using quil_base::async::BlockingCalls;
using quil_base::async::run_blocking;
using namespace std::chrono_literals;

TEST(RunBlockingTest, ResultsComeBackOnTheAwaitingExecutor) {
  asio::io_context io;
  struct Seen {
    std::thread::id io_thread, call_thread, resumed_thread;
    int value = 0;
    bool void_ran = false;
    std::unique_ptr<int> moved;
    std::string thrown;
  };
  auto fut = asio::co_spawn(
      io,
      []() -> asio::awaitable<Seen> {
        Seen s;
        s.io_thread = std::this_thread::get_id();
        auto valued = run_blocking([&s] {
          s.call_thread = std::this_thread::get_id();
          return 41 + 1;
        });
        s.value = co_await std::move(valued);
        s.resumed_thread = std::this_thread::get_id();
        auto voided = run_blocking([&s] { s.void_ran = true; });
        co_await std::move(voided);
        auto owned = run_blocking([] { return std::make_unique<int>(7); });
        s.moved = co_await std::move(owned);
        try {
          auto failing = run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
          co_await std::move(failing);
        } catch (const std::runtime_error& e) {
          s.thrown = e.what();
        }
        co_return s;
      }(),
      asio::use_future);
  // Run on this thread only: run() returns once the task is done, not while a call is
  // away (the call keeps the context's work count up).
  io.run();
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  Seen s = fut.get();
  EXPECT_EQ(s.value, 42);
  EXPECT_NE(s.call_thread, s.io_thread);
  EXPECT_EQ(s.resumed_thread, s.io_thread);
  EXPECT_TRUE(s.void_ran);
  ASSERT_NE(s.moved, nullptr);
  EXPECT_EQ(*s.moved, 7);
  EXPECT_EQ(s.thrown, "disk gone");
  // A pool thread ends its bookkeeping just after it has handed the completion over, so
  // the last call may still count for a moment after run() returned.
  auto& calls = asio::use_service<BlockingCalls>(io);
  EXPECT_TRUE(quil_testing::eventually([&] { return calls.pending() == 0; })) << calls.pending();
}

TEST(RunBlockingTest, ContextDestroyedWhileACallIsAway) {
  std::promise<void> entered;
  std::atomic<bool> open{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> resumed{false};
  std::promise<void> frame_gone;
  auto gone = frame_gone.get_future();
  // Its destruction tells that the awaiting frame went.
  struct Sentinel {
    std::promise<void>* p;
    ~Sentinel() { p->set_value(); }
  };
  // Big enough that the call's result lives in the frame visibly.
  struct Payload {
    std::array<uint8_t, 4096> bytes{};
  };
  {
    auto io = std::make_unique<asio::io_context>();
    // The state goes in as arguments: a capturing lambda coroutine would refer to its
    // closure after the closure went.
    struct Shared {
      std::promise<void>& entered;
      std::atomic<bool>& open;
      std::atomic<bool>& returned;
      std::atomic<bool>& resumed;
      std::promise<void>& frame_gone;
    };
    asio::co_spawn(
        *io,
        [](Shared sh) -> asio::awaitable<void> {
          Sentinel s{&sh.frame_gone};
          auto call = run_blocking([sh] {
            sh.entered.set_value();
            sh.open.wait(false);
            sh.returned = true;
            Payload p;
            p.bytes.fill(0x5a);
            return p;
          });
          Payload p = co_await std::move(call);
          sh.resumed = p.bytes[0] == 0x5a;
        }(Shared{entered, open, returned, resumed, frame_gone}),
        asio::detached);
    // Started once the task is queued: run() with nothing to do would return at once.
    std::thread runner([&] { io->run(); });
    const bool started = entered.get_future().wait_for(60s) == std::future_status::ready;
    io->stop();
    runner.join();
    ASSERT_TRUE(started) << "the call never started";
    // The call comes back only once the context's destruction has begun and waits for
    // it: the opener sees this thread asleep inside the reset (bounded only against a
    // hang).
    const int main_tid = quil_testing::this_thread_tid();
    std::atomic<bool> resetting{false};
    std::thread opener([&] {
      resetting.wait(false);
      (void)quil_testing::eventually([&] { return quil_testing::thread_state(main_tid) == 'S'; });
      open = true;
      open.notify_all();
    });
    resetting = true;
    resetting.notify_all();
    io.reset();
    EXPECT_TRUE(returned.load()) << "the context went while the call was away";
    opener.join();
  }
  ASSERT_EQ(gone.wait_for(30s), std::future_status::ready) << "the awaiting frame was never destroyed";
  EXPECT_FALSE(resumed.load());
}

}  // namespace

}  // namespace async_blocking_test
