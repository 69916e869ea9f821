#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_testing/eventually.h"
#include "quil_zav/types/inline_resume.h"
#include "quil_zav/types/waiter_list.h"
#include "quil_base/async/timer.h"

namespace waiter_list_test {

namespace {
using namespace std::chrono_literals;
using quil_zav::types::Waiter;
using quil_zav::types::WaiterList;
using quil_zav::types::WaiterSignal;

// Runs the io_context until `done` or a real-time bound.
template <class Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit = 30000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_for(1ms);
    io.restart();
  }
  return done();
}

// Runs every handler that is ready, until none is: the tasks spawned so far have then
// run to their first wait (or to their end). No real time is involved, so a loaded
// machine cannot leave a task unstarted.
void run_ready(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
  io.restart();
}

// Coroutines are free functions with by-value parameters: this compiler mishandles
// the captures of coroutine lambdas handed to co_spawn.
asio::awaitable<void> awaiting(Waiter w, std::string name, std::vector<std::string>* log) {
  co_await w.wait();
  log->push_back(name);
}
// Awaits `w` and records `name` when it completes.
void await_into(asio::io_context& io, Waiter w, std::string name, std::vector<std::string>& log) {
  asio::co_spawn(io, awaiting(std::move(w), std::move(name), &log), asio::detached);
}

TEST(WaiterList, WakeSignalsEveryWaiterInRegistrationOrder) {
  asio::io_context io;
  std::vector<std::string> log;
  WaiterList list;
  list.wake();  // empty: nothing happens
  await_into(io, list.new_waiter(), "a", log);
  await_into(io, list.new_waiter(), "b", log);
  await_into(io, list.new_waiter(), "c", log);
  // All three are suspended before the wake.
  run_ready(io);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(list.size(), 3u);
  list.wake();
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(run_until(io, [&] { return log.size() == 3; }));
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(WaiterList, TakenListWakesOnlyItsOwnWaitersAndLateOnesWaitForTheNextChange) {
  asio::io_context io;
  std::vector<std::string> log;
  WaiterList state_list;
  Waiter early = state_list.new_waiter();
  WaiterList taken = state_list.take();  // the owner moved the list out under its lock
  await_into(io, state_list.new_waiter(), "late", log);
  await_into(io, early, "early", log);
  taken.wake();
  ASSERT_TRUE(run_until(io, [&] { return log.size() == 1; }));
  run_ready(io);
  EXPECT_EQ(log, (std::vector<std::string>{"early"}));
  state_list.wake();
  ASSERT_TRUE(run_until(io, [&] { return log.size() == 2; }));
  EXPECT_EQ(log.back(), "late");
}

TEST(WaiterList, AWaiterFiredBeforeItIsAwaitedCompletesAtOnce) {
  asio::io_context io;
  std::vector<std::string> log;
  WaiterList list;
  Waiter w = list.new_waiter();
  Waiter dropped = list.new_waiter();
  { Waiter gone = std::move(dropped); }  // an abandoned entry stays harmlessly
  list.wake();
  EXPECT_TRUE(w.fired());
  await_into(io, w, "w", log);
  ASSERT_TRUE(run_until(io, [&] { return log.size() == 1; }));
}

// A list that goes away with its owner's state wakes what waits on it: no waiter is
// left suspended for ever.
TEST(WaiterList, DroppedListAndSignalWakeTheirWaiters) {
  asio::io_context io;
  std::vector<std::string> log;
  {
    WaiterList list;
    await_into(io, list.new_waiter(), "list", log);
    run_ready(io);
  }
  {
    auto [signal, waiter] = WaiterSignal::make();
    await_into(io, waiter, "single", log);
    run_ready(io);
  }
  ASSERT_TRUE(run_until(io, [&] { return log.size() == 2; }));
  // Assigning over a list wakes the list replaced.
  WaiterList a;
  await_into(io, a.new_waiter(), "replaced", log);
  run_ready(io);
  a = WaiterList();
  ASSERT_TRUE(run_until(io, [&] { return log.size() == 3; }));
}

// A state whose list a task waits on while it holds the state: nothing else refers to
// either, so nothing will ever wake the task.
struct SelfHeld {
  WaiterList list;
};
asio::awaitable<void> holding_its_own_owner(std::shared_ptr<SelfHeld> owner, Waiter w, bool* suspended) {
  *suspended = true;
  co_await w.wait();
  owner.reset();
}

// Such a task is pending work of its context: shutting the context down (a stack's
// close, the io_context's destruction) destroys it, and with it what it holds.
TEST(WaiterList, ShuttingTheContextDownEndsTasksThatHoldTheirOwnLists) {
  for (bool explicit_shutdown : {false, true}) {
    SCOPED_TRACE(explicit_shutdown ? "shutdown, then destruction" : "destruction");
    std::weak_ptr<SelfHeld> weak;
    {
      struct Context : asio::io_context {
        using asio::io_context::shutdown;
      } io;
      bool suspended = false;
      auto owner = std::make_shared<SelfHeld>();
      weak = owner;
      Waiter w = owner->list.new_waiter();
      asio::co_spawn(io, holding_its_own_owner(std::move(owner), std::move(w), &suspended), asio::detached);
      ASSERT_TRUE(run_until(io, [&] { return suspended; }));
      io.poll();
      EXPECT_FALSE(weak.expired()) << "the task holds its owner until something ends it";
      if (explicit_shutdown) {
        io.shutdown();
        EXPECT_TRUE(weak.expired());
      }
    }
    EXPECT_TRUE(weak.expired());
  }
}

TEST(WaiterList, WaitReadsTheStateAfterTheWake) {
  asio::io_context io;
  std::mutex mu;
  int state = 0;
  WaiterList list;
  int seen = -1;
  std::optional<Waiter> registered;
  {
    std::lock_guard l(mu);
    registered = list.new_waiter();
  }
  asio::co_spawn(
      io,
      [&, w = *registered]() -> asio::awaitable<void> {
        seen = co_await WaiterList::wait(w, [&] {
          std::lock_guard l(mu);
          return state;
        });
      },
      asio::detached);
  run_ready(io);
  {
    std::lock_guard l(mu);
    state = 7;
    list.wake();
  }
  ASSERT_TRUE(run_until(io, [&] { return seen == 7; }));
}

struct AbortCase {
  const char* name;
  bool fire_before;  // the waiter fired before abort_wait starts
  bool abort_ready;  // the abort future completes at once
  bool fire_later;   // the waiter fires while the abort is still pending
  bool expect_ok;
};

// Test listings name a case by its text, not by the bytes of the record.
void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class AbortWait : public ::testing::TestWithParam<AbortCase> {};

TEST_P(AbortWait, RacesWaiterAgainstAbort) {
  const auto& c = GetParam();
  quil_base::base::ScopedManualClock clock;
  asio::io_context io;
  WaiterList list;
  Waiter w = list.new_waiter();
  if (c.fire_before) list.wake();
  std::optional<quil_base::Result<void>> result;
  auto abort = [](bool ready) -> asio::awaitable<quil_base::Error> {
    if (!ready) co_await quil_base::async::sleep_for(10s);
    co_return quil_base::Error(quil_base::ErrorCode::Aborted, "aborted");
  };
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await WaiterList::abort_wait(abort(c.abort_ready), w); },
      asio::detached);
  // Runs the task up to its waits (the abort's sleep is then on the clock).
  io.poll();
  io.restart();
  if (c.fire_later) list.wake();
  if (!c.fire_later && !c.abort_ready && !c.fire_before) {
    ASSERT_TRUE(clock->wait_deadline(10s, 0ms)) << c.name;
    clock->advance(11s);
  }
  ASSERT_TRUE(run_until(io, [&] { return result.has_value(); })) << c.name;
  EXPECT_EQ(result->has_value(), c.expect_ok) << c.name;
  if (!c.expect_ok) {
    EXPECT_EQ(result->error().code(), quil_base::ErrorCode::Aborted) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbortWait,
    ::testing::Values(AbortCase{"both ready: the waiter wins", true, true, false, true},
                      AbortCase{"abort first", false, true, false, false},
                      AbortCase{"waiter fires while the abort pends", false, false, true, true},
                      AbortCase{"abort after its delay", false, false, false, false}),
    [](const auto& info) { return std::to_string(info.index); });

// A wait cancelled by a time-out leaves the waiter usable: the next await completes on
// the wake.
TEST(WaiterList, CancelledWaitLeavesTheWaiterUsable) {
  quil_base::base::ScopedManualClock clock;
  asio::io_context io;
  WaiterList list;
  Waiter w = list.new_waiter();
  std::optional<bool> first;
  bool second = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first = co_await quil_base::async::with_timeout(w.wait(), 1s);
        co_await w.wait();
        second = true;
      },
      asio::detached);
  // Runs the task up to its wait; its time-out is then on the clock.
  io.poll();
  io.restart();
  ASSERT_TRUE(clock->wait_deadline(1s, 0ms));
  clock->advance(2s);
  ASSERT_TRUE(run_until(io, [&] { return first.has_value(); }));
  EXPECT_FALSE(*first);
  EXPECT_FALSE(second);
  list.wake();
  ASSERT_TRUE(run_until(io, [&] { return second; }));
}

// Under an InlineResumeScope a waiter signalled on its executor's own thread resumes
// inside the signal; what that task signals in turn, and a signal from a thread that
// does not run the executor, still go through the executor. None is lost.
TEST(WaiterList, InlineScopeResumesOnlyOnTheExecutorsThreadAndOnlyOneLevel) {
  using quil_zav::types::InlineResumeScope;
  asio::io_context io;
  std::vector<std::string> log;
  auto [first_signal, first] = WaiterSignal::make();
  auto [second_signal, second] = WaiterSignal::make();
  auto [third_signal, third] = WaiterSignal::make();
  // The first task, once resumed, signals the second from inside its resumption.
  auto chained = [](Waiter w, WaiterSignal* next, std::vector<std::string>* log) -> asio::awaitable<void> {
    co_await w.wait();
    log->push_back(std::string("first") + (InlineResumeScope::active() ? " in scope" : ""));
    next->signal();
    log->push_back("first signalled second");
  };
  asio::co_spawn(io, chained(first, &second_signal, &log), asio::detached);
  await_into(io, second, "second", log);
  await_into(io, third, "third", log);
  run_ready(io);
  ASSERT_TRUE(log.empty());
  asio::post(io, [&, s = &first_signal] {
    InlineResumeScope scope;
    s->signal();
    log.push_back("signal returned");
  });
  ASSERT_TRUE(run_until(io, [&] { return log.size() == 4; }));
  EXPECT_EQ(log, (std::vector<std::string>{"first", "first signalled second", "signal returned", "second"}));
  EXPECT_FALSE(InlineResumeScope::active());
  // Another thread, in a scope of its own: the task resumes on the executor.
  std::thread other([s = &third_signal, &log] {
    InlineResumeScope scope;
    s->signal();
  });
  other.join();
  EXPECT_EQ(log.size(), 4u);
  ASSERT_TRUE(run_until(io, [&] { return log.size() == 5; }));
  EXPECT_EQ(log.back(), "third");
}

// Signals racing registrations from another thread: every waiter completes. The suite
// runs a few thousand rounds; `make tsan` sets QUIL_WAITER_ROUNDS to a million.
TEST(WaiterList, SignalRacingRegistrationIsNeverLost) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const char* env = std::getenv("QUIL_WAITER_ROUNDS");
  const int kRounds = env ? std::max(1, std::atoi(env)) : 2000;
  std::atomic<int> done{0};
  for (int i = 0; i < kRounds; ++i) {
    auto [signal, waiter] = WaiterSignal::make();
    asio::co_spawn(
        io,
        [waiter, &done]() -> asio::awaitable<void> {
          co_await waiter.wait();
          ++done;
        },
        asio::detached);
    if (i % 3) std::this_thread::yield();
    signal.signal();
  }
  EXPECT_TRUE(quil_testing::eventually([&] { return done.load() >= kRounds; })) << done.load();
  EXPECT_EQ(done.load(), kRounds);
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace

}  // namespace waiter_list_test
