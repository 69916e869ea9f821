#include "quil_base/base/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace quil_base::base {
namespace base_clock {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono_now() const override { return std::chrono::steady_clock::now(); }
};

// The clocks and the list that keeps them are never destroyed: a thread still running
// while statics are torn down at exit (a detached worker ending its last object) may
// ask for the time.
std::shared_ptr<const Clock> real_clock() {
  static const auto* c = new std::shared_ptr<const Clock>(std::make_shared<RealClock>());
  return *c;
}

std::mutex g_mu;

// The installed clock, read without a lock: every thread asks for the time, often.
std::atomic<const Clock*>& current() {
  static std::atomic<const Clock*> c{real_clock().get()};
  return c;
}

// Set once a ManualClock exists: only then can the clock be replaced under a waiting task.
std::atomic<bool> g_replaceable{false};

// The real-timer waits to wake when the clock is replaced. Its lock is a leaf: the wakes
// run under it and only hand the wake-up on.
struct ReplaceWakers {
  std::mutex mu;
  std::condition_variable taken;
  std::map<uint64_t, std::function<void()>> wakes;
  uint64_t next_id = 1;
  // Woken by a swap and not yet looked at the new clock.
  size_t owed = 0;
};
ReplaceWakers& replace_wakers() {
  static auto* w = new ReplaceWakers;
  return *w;
}

}  // namespace
}  // namespace base_clock

bool clock_replaceable() { return base_clock::g_replaceable.load(std::memory_order_acquire); }
void expect_clock_replacement() { base_clock::g_replaceable.store(true, std::memory_order_release); }

uint64_t add_replace_waker(std::function<void()> wake) {
  auto& w = base_clock::replace_wakers();
  std::lock_guard lk(w.mu);
  const uint64_t id = w.next_id++;
  w.wakes.emplace(id, std::move(wake));
  return id;
}

void remove_replace_waker(uint64_t id) {
  auto& w = base_clock::replace_wakers();
  std::lock_guard lk(w.mu);
  w.wakes.erase(id);
}

void replace_wake_taken() {
  auto& w = base_clock::replace_wakers();
  {
    std::lock_guard lk(w.mu);
    if (w.owed > 0) --w.owed;
  }
  w.taken.notify_all();
}

const Clock& clock() { return *base_clock::current().load(std::memory_order_acquire); }

std::shared_ptr<const Clock> set_clock(std::shared_ptr<const Clock> c) {
  if (!c) c = base_clock::real_clock();
  std::shared_ptr<const Clock> previous;
  {
    std::lock_guard lk(base_clock::g_mu);
    // clock() hands out plain references (a timer thread may be reading one right now),
    // so every clock that was ever installed is kept until exit. Only tests swap clocks.
    // The last one is the clock in use.
    static auto* installed = new std::vector<std::shared_ptr<const Clock>>{base_clock::real_clock()};
    previous = installed->back();
    installed->push_back(c);
    base_clock::current().store(c.get(), std::memory_order_release);
  }
  // Waits registered on the clock that left would otherwise wait for a move that never
  // comes: they look again at the clock now in use.
  if (auto* m = previous->manual(); m && m != c->manual()) m->wake_all();
  // And so do the waits on real timers that asked to hear of it.
  {
    auto& w = base_clock::replace_wakers();
    std::lock_guard lk(w.mu);
    auto wakes = std::exchange(w.wakes, {});
    w.owed += wakes.size();
    for (auto& [id, wake] : wakes) wake();
  }
  return previous;
}

struct ManualClock::State {
  struct Sleeper {
    TimePoint deadline;
    std::function<void()> wake;
    bool woken = false;
    // Its wake is running (outside the lock): the entry, and what the wake holds, stay
    // until it returns.
    bool running = false;
  };

  std::mutex mu;
  std::condition_variable changed;
  std::chrono::system_clock::time_point wall;
  TimePoint mono;
  std::map<uint64_t, Sleeper> sleepers;
  uint64_t next_id = 1;

  // Marks the chosen waits woken and running, and hands back their ids (run_wakes runs
  // them without the lock).
  template <class Pick>
  std::vector<uint64_t> take(Pick pick) {
    std::vector<uint64_t> ids;
    for (auto& [id, s] : sleepers)
      if (!s.woken && pick(s)) {
        s.woken = true;
        s.running = true;
        ids.push_back(id);
      }
    return ids;
  }
  std::vector<uint64_t> take_due() {
    return take([&](const Sleeper& s) { return s.deadline <= mono; });
  }
  // Runs the wakes `take` chose. A running entry is never erased (remove_sleeper waits
  // for it), so its node is stable while the lock is released.
  void run_wakes(const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
      std::function<void()>* wake = nullptr;
      {
        std::lock_guard lk(mu);
        wake = &sleepers.at(id).wake;
      }
      (*wake)();
      {
        std::lock_guard lk(mu);
        sleepers.at(id).running = false;
      }
      changed.notify_all();
    }
  }
  size_t pending() const {
    return size_t(std::count_if(sleepers.begin(), sleepers.end(), [&](auto& e) { return e.second.deadline > mono; }));
  }
  size_t pending_at(TimePoint at) const {
    return size_t(std::count_if(sleepers.begin(), sleepers.end(), [&](auto& e) { return e.second.deadline == at; }));
  }
  bool any_due() const {
    return std::any_of(sleepers.begin(), sleepers.end(), [&](auto& e) { return e.second.deadline <= mono; });
  }
  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, limit, pred);
  }
};

ManualClock::ManualClock() : state_(std::make_unique<State>()) {
  base_clock::g_replaceable.store(true, std::memory_order_release);
  state_->wall = std::chrono::system_clock::now();
  state_->mono = std::chrono::steady_clock::now();
}
ManualClock::~ManualClock() = default;

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lk(state_->mu);
  return state_->wall;
}
std::chrono::steady_clock::time_point ManualClock::mono_now() const {
  std::lock_guard lk(state_->mu);
  return state_->mono;
}
void ManualClock::advance(std::chrono::nanoseconds d) {
  std::vector<uint64_t> due;
  {
    std::lock_guard lk(state_->mu);
    state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    state_->mono += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    due = state_->take_due();
  }
  state_->changed.notify_all();
  state_->run_wakes(due);
}
void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(state_->mu);
  state_->wall = t;
}

uint64_t ManualClock::add_sleeper(TimePoint deadline, std::function<void()> wake) const {
  uint64_t id = 0;
  {
    std::lock_guard lk(state_->mu);
    if (deadline <= state_->mono) return 0;
    id = state_->next_id++;
    state_->sleepers.emplace(id, State::Sleeper{deadline, std::move(wake)});
  }
  state_->changed.notify_all();
  return id;
}
void ManualClock::remove_sleeper(uint64_t id) const {
  if (id == 0) return;
  decltype(state_->sleepers)::node_type gone;
  {
    std::unique_lock lk(state_->mu);
    // A wake running on another thread may still use what it holds (the waiting task's
    // channel): the registration ends only after it returned.
    state_->changed.wait(lk, [&] {
      auto it = state_->sleepers.find(id);
      return it == state_->sleepers.end() || !it->second.running;
    });
    gone = state_->sleepers.extract(id);
  }
  state_->changed.notify_all();
  // `gone` (the wake and what it holds) is destroyed here, without the lock.
}
void ManualClock::wake_all() const {
  std::vector<uint64_t> ids;
  {
    std::lock_guard lk(state_->mu);
    ids = state_->take([](const State::Sleeper&) { return true; });
  }
  state_->run_wakes(ids);
}

size_t ManualClock::pending() const {
  std::lock_guard lk(state_->mu);
  return state_->pending();
}
std::optional<ManualClock::TimePoint> ManualClock::next_deadline() const {
  std::lock_guard lk(state_->mu);
  std::optional<TimePoint> next;
  for (auto& [id, s] : state_->sleepers)
    if (s.deadline > state_->mono && (!next || s.deadline < *next)) next = s.deadline;
  return next;
}
bool ManualClock::wait_pending(size_t n, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->pending() >= n; });
}
bool ManualClock::wait_deadline(std::chrono::nanoseconds from_now, std::chrono::milliseconds limit) const {
  return wait_deadlines(from_now, 1, limit);
}
bool ManualClock::wait_deadlines(std::chrono::nanoseconds from_now, size_t n, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] {
    return state_->pending_at(state_->mono + std::chrono::duration_cast<std::chrono::steady_clock::duration>(from_now)) >= n;
  });
}
bool ManualClock::wait_deadline_within(std::chrono::nanoseconds lo, std::chrono::nanoseconds hi,
                                       std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] {
    const auto from = state_->mono + std::chrono::duration_cast<std::chrono::steady_clock::duration>(lo);
    const auto to = state_->mono + std::chrono::duration_cast<std::chrono::steady_clock::duration>(hi);
    return std::any_of(state_->sleepers.begin(), state_->sleepers.end(),
                       [&](auto& e) { return e.second.deadline >= from && e.second.deadline <= to; });
  });
}
size_t ManualClock::pending_at(std::chrono::nanoseconds from_now) const {
  std::lock_guard lk(state_->mu);
  return state_->pending_at(state_->mono + std::chrono::duration_cast<std::chrono::steady_clock::duration>(from_now));
}
bool ManualClock::wait_woken(std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return !state_->any_due(); });
}
bool ManualClock::advance_and_wake(std::chrono::nanoseconds d, std::chrono::milliseconds limit) {
  advance(d);
  return wait_woken(limit);
}
bool ManualClock::advance_to_next(std::chrono::milliseconds limit) {
  auto next = next_deadline();
  if (!next) return false;
  advance(*next - mono_now());
  return wait_woken(limit);
}

ScopedManualClock::ScopedManualClock() : clock_(std::make_shared<ManualClock>()), previous_(set_clock(clock_)) {
  // The tasks that slept on real timers move to this clock before the test moves it
  // (bounded: a task that never runs again is the test's hang to report).
  auto& w = base_clock::replace_wakers();
  std::unique_lock lk(w.mu);
  w.taken.wait_for(lk, ManualClock::kWaitLimit, [&] { return w.owed == 0; });
  w.owed = 0;
}
ScopedManualClock::~ScopedManualClock() { set_clock(previous_); }

}  // namespace quil_base::base
