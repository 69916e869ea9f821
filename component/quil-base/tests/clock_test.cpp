// The manual clock's registry of waits: what a timer seam registers, when its wake runs,
// and what the test-side waits report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quil_base/base/clock.h"

namespace clock_test_file {

namespace {

using namespace std::chrono_literals;
using quil_base::base::ManualClock;
using quil_base::base::ScopedManualClock;

// A task waiting on the clock the way a timer seam does: it registers a wait, its own
// thread blocks until the wake hands it the wake-up, then it ends the registration (it
// "runs on"). `hold()` keeps it from running on after the wake, so a test sees a woken
// wait that has not left yet.
class Waiter {
 public:
  Waiter(const ManualClock& clock, std::chrono::nanoseconds from_now, bool hold = false)
      : clock_(clock), held_(hold) {
    id_ = clock_.add_sleeper(clock_.mono_now() + from_now, [this] {
      std::lock_guard lk(mu_);
      ++wakes_;
      cv_.notify_all();
    });
    thread_ = std::thread([this] {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return (wakes_ > 0 && !held_) || quit_; });
      lk.unlock();
      // Set first: whoever sees the registration end sees `left()`.
      left_ = true;
      clock_.remove_sleeper(id_);
    });
  }
  ~Waiter() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  uint64_t id() const { return id_; }
  int wakes() const {
    std::lock_guard lk(mu_);
    return wakes_;
  }
  void release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool left() const { return left_; }

 private:
  const ManualClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int wakes_ = 0;
  bool held_;
  bool quit_ = false;
  std::atomic<bool> left_{false};
  uint64_t id_ = 0;
  std::thread thread_;
};

TEST(ManualClock, AdvanceMovesBothClocksAndSetWallOnlyTheWallClock) {
  ManualClock c;
  const auto wall = c.wall_now();
  const auto mono = c.mono_now();
  c.advance(90s);
  EXPECT_EQ(c.wall_now() - wall, 90s);
  EXPECT_EQ(c.mono_now() - mono, 90s);
  c.set_wall(wall - 1h);
  EXPECT_EQ(c.wall_now(), wall - 1h);
  EXPECT_EQ(c.mono_now() - mono, 90s);
}

TEST(ManualClock, ARegisteredWaitIsPendingUntilTheClockReachesItsDeadline) {
  ScopedManualClock clock;
  EXPECT_EQ(clock->pending(), 0u);
  EXPECT_FALSE(clock->next_deadline().has_value());
  const auto start = clock->mono_now();

  Waiter late(*clock, 30s);
  Waiter early(*clock, 5s);
  ASSERT_NE(late.id(), 0u);
  ASSERT_NE(early.id(), late.id());
  EXPECT_EQ(clock->pending(), 2u);
  EXPECT_EQ(clock->next_deadline(), start + 5s);
  EXPECT_EQ(clock->pending_at(5s), 1u);
  EXPECT_EQ(clock->pending_at(30s), 1u);
  EXPECT_EQ(clock->pending_at(6s), 0u);

  // One tick short: nothing is due, nothing woke.
  ASSERT_TRUE(clock->advance_and_wake(5s - 1ns));
  EXPECT_EQ(early.wakes(), 0);
  EXPECT_EQ(clock->pending(), 2u);
  EXPECT_EQ(clock->pending_at(1ns), 1u);  // deadlines count from the moved clock

  ASSERT_TRUE(clock->advance_and_wake(1ns));
  EXPECT_EQ(early.wakes(), 1);
  EXPECT_TRUE(early.left());
  EXPECT_EQ(late.wakes(), 0);
  EXPECT_EQ(clock->pending(), 1u);
  EXPECT_EQ(clock->next_deadline(), start + 30s);

  // Far past the deadline: woken once, however far the clock goes.
  ASSERT_TRUE(clock->advance_and_wake(10min));
  ASSERT_TRUE(clock->advance_and_wake(10min));
  EXPECT_EQ(late.wakes(), 1);
  EXPECT_EQ(early.wakes(), 1);
  EXPECT_EQ(clock->pending(), 0u);
  EXPECT_FALSE(clock->next_deadline().has_value());
}

TEST(ManualClock, AWaitWhoseDeadlineHasPassedIsNotRegistered) {
  ScopedManualClock clock;
  std::atomic<int> wakes{0};
  for (auto at : {clock->mono_now(), clock->mono_now() - 1s}) {
    EXPECT_EQ(clock->add_sleeper(at, [&] { ++wakes; }), 0u);
    EXPECT_EQ(clock->pending(), 0u);
  }
  clock->advance(1s);
  clock->wake_all();
  EXPECT_EQ(wakes.load(), 0);
  // Ending the "registration" of id 0 (and of ids never given) does nothing.
  clock->remove_sleeper(0);
  clock->remove_sleeper(12345);
  EXPECT_TRUE(clock->wait_woken(0ms));
}

TEST(ManualClock, ARemovedWaitIsNeverWoken) {
  ScopedManualClock clock;
  std::atomic<int> wakes{0};
  const auto id = clock->add_sleeper(clock->mono_now() + 1s, [&] { ++wakes; });
  ASSERT_NE(id, 0u);
  clock->remove_sleeper(id);
  EXPECT_EQ(clock->pending(), 0u);
  clock->advance(2s);
  clock->wake_all();
  EXPECT_EQ(wakes.load(), 0);
}

TEST(ManualClock, WaitDeadlineAndWaitPendingReturnOnceTheTasksHaveRegistered) {
  ScopedManualClock clock;
  // Nothing registers: they give up at their limit and say so.
  EXPECT_FALSE(clock->wait_deadline(5s, 20ms));
  EXPECT_FALSE(clock->wait_pending(1, 20ms));

  std::promise<void> go;
  auto started = go.get_future().share();
  std::vector<std::unique_ptr<Waiter>> waiters(3);
  std::mutex mu;
  std::vector<std::thread> tasks;
  // Two tasks take the same 5 s deadline, one takes 7 s, each when told to.
  for (int i = 0; i < 3; ++i)
    tasks.emplace_back([&, i] {
      started.wait();
      auto w = std::make_unique<Waiter>(*clock, i == 2 ? 7s : 5s);
      std::lock_guard lk(mu);
      waiters[size_t(i)] = std::move(w);
    });
  go.set_value();
  ASSERT_TRUE(clock->wait_deadlines(5s, 2));
  ASSERT_TRUE(clock->wait_deadline(7s));
  ASSERT_TRUE(clock->wait_pending(3));
  EXPECT_EQ(clock->pending_at(5s), 2u);
  EXPECT_FALSE(clock->wait_deadlines(5s, 3, 0ms));
  // A range finds a deadline inside it, bounds included, and none outside.
  EXPECT_TRUE(clock->wait_deadline_within(6s, 7s, 0ms));
  EXPECT_TRUE(clock->wait_deadline_within(4500ms, 5s, 0ms));
  EXPECT_FALSE(clock->wait_deadline_within(5001ms, 6999ms, 0ms));
  EXPECT_FALSE(clock->wait_deadline_within(7001ms, 60s, 0ms));
  EXPECT_FALSE(clock->wait_pending(4, 0ms));
  for (auto& t : tasks) t.join();

  // After the clock moved 5 s, the 7 s task waits 2 s from now.
  ASSERT_TRUE(clock->advance_and_wake(5s));
  EXPECT_TRUE(clock->wait_deadline(2s, 0ms));
  EXPECT_FALSE(clock->wait_deadline(7s, 0ms));
  EXPECT_TRUE(clock->wait_pending(1, 0ms));
  EXPECT_FALSE(clock->wait_pending(2, 0ms));
}

TEST(ManualClock, WaitWokenReturnsOnlyWhenEveryDueWaitHasLeft) {
  ScopedManualClock clock;
  Waiter held(*clock, 1s, /*hold=*/true);
  Waiter other(*clock, 1s);
  Waiter later(*clock, 2s);
  clock->advance(1s);
  // The held task was woken but has not run on: its wait is still due.
  EXPECT_FALSE(clock->wait_woken(20ms));
  EXPECT_EQ(held.wakes(), 1);
  EXPECT_EQ(clock->pending(), 1u);  // only the 2 s wait lies ahead
  held.release();
  ASSERT_TRUE(clock->wait_woken());
  EXPECT_TRUE(held.left());
  EXPECT_TRUE(other.left());
  // A wait not yet due never holds wait_woken up.
  EXPECT_EQ(later.wakes(), 0);
  EXPECT_FALSE(later.left());
}

TEST(ManualClock, RemovingAWaitWaitsForItsRunningWakeToReturn) {
  ScopedManualClock clock;
  std::promise<void> in_wake;
  std::promise<void> let_go;
  auto let_go_f = let_go.get_future();
  std::mutex mu;
  std::vector<std::string> order;
  const auto id = clock->add_sleeper(clock->mono_now() + 1s, [&] {
    in_wake.set_value();
    let_go_f.wait();
    std::lock_guard lk(mu);
    order.push_back("wake returned");
  });
  ASSERT_NE(id, 0u);
  std::thread mover([&] { clock->advance(1s); });
  in_wake.get_future().wait();
  std::promise<void> removing;
  std::thread remover([&] {
    removing.set_value();
    clock->remove_sleeper(id);
    std::lock_guard lk(mu);
    order.push_back("removed");
  });
  removing.get_future().wait();
  let_go.set_value();
  remover.join();
  mover.join();
  EXPECT_EQ(order, (std::vector<std::string>{"wake returned", "removed"}));
  EXPECT_TRUE(clock->wait_woken(0ms));
}

TEST(ManualClock, AdvanceToNextMovesExactlyToTheEarliestDeadline) {
  ScopedManualClock clock;
  // Nothing waits: false, and the clock stays.
  const auto start = clock->mono_now();
  EXPECT_FALSE(clock->advance_to_next());
  EXPECT_EQ(clock->mono_now(), start);

  Waiter a(*clock, 3s);
  Waiter b(*clock, 1500ms);
  Waiter c(*clock, 1500ms);
  ASSERT_TRUE(clock->advance_to_next());
  EXPECT_EQ(clock->mono_now(), start + 1500ms);
  EXPECT_TRUE(b.left());
  EXPECT_TRUE(c.left());
  EXPECT_EQ(a.wakes(), 0);
  ASSERT_TRUE(clock->advance_to_next());
  EXPECT_EQ(clock->mono_now(), start + 3s);
  EXPECT_TRUE(a.left());
  EXPECT_FALSE(clock->advance_to_next());
  EXPECT_EQ(clock->mono_now(), start + 3s);
}

TEST(ManualClock, ReplacingTheClockWakesItsWaitsOnce) {
  ScopedManualClock outer;
  Waiter on_outer(*outer, 1h);
  std::unique_ptr<Waiter> on_inner;
  {
    ScopedManualClock inner;
    // The outer clock left: its waits were woken to look again at the clock in use.
    EXPECT_EQ(on_outer.wakes(), 1);
    EXPECT_EQ(&quil_base::base::clock(), &*inner);
    on_inner = std::make_unique<Waiter>(*inner, 1h);
    EXPECT_EQ(on_inner->wakes(), 0);
  }
  // The inner clock's scope ended: its waits were woken, and the outer clock is back.
  EXPECT_EQ(&quil_base::base::clock(), &*outer);
  EXPECT_EQ(on_inner->wakes(), 1);
  EXPECT_EQ(on_outer.wakes(), 1);
}

}  // namespace

}  // namespace clock_test_file
