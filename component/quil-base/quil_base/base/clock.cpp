#include "quil_base/base/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace quil_base::base {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono_now() const override { return std::chrono::steady_clock::now(); }
};

std::shared_ptr<const Clock> real_clock() {
  static std::shared_ptr<const Clock> c = std::make_shared<RealClock>();
  return c;
}

std::mutex g_mu;

// The installed clock, read without a lock: every thread asks for the time, often.
std::atomic<const Clock*>& current() {
  static std::atomic<const Clock*> c{real_clock().get()};
  return c;
}

}  // namespace

const Clock& clock() { return *current().load(std::memory_order_acquire); }

std::shared_ptr<const Clock> set_clock(std::shared_ptr<const Clock> c) {
  if (!c) c = real_clock();
  std::shared_ptr<const Clock> previous;
  {
    std::lock_guard lk(g_mu);
    // clock() hands out plain references (a timer thread may be reading one right now),
    // so every clock that was ever installed is kept until exit. Only tests swap clocks.
    // The last one is the clock in use.
    static std::vector<std::shared_ptr<const Clock>> installed{real_clock()};
    previous = installed.back();
    installed.push_back(c);
    current().store(c.get(), std::memory_order_release);
  }
  // Waits registered on the clock that left would otherwise wait for a move that never
  // comes: they look again at the clock now in use.
  if (auto* m = previous->manual(); m && m != c->manual()) m->wake_all();
  return previous;
}

struct ManualClock::State {
  struct Sleeper {
    TimePoint deadline;
    std::function<void()> wake;
    bool woken = false;
  };

  std::mutex mu;
  std::condition_variable changed;
  std::chrono::system_clock::time_point wall;
  TimePoint mono;
  std::map<uint64_t, Sleeper> sleepers;
  uint64_t next_id = 1;

  // Marks the due waits not yet woken and hands back their wakes (run without the lock).
  std::vector<std::function<void()>> take_due() {
    std::vector<std::function<void()>> wakes;
    for (auto& [id, s] : sleepers)
      if (!s.woken && s.deadline <= mono) {
        s.woken = true;
        wakes.push_back(s.wake);
      }
    return wakes;
  }
  size_t pending() const {
    return size_t(std::count_if(sleepers.begin(), sleepers.end(), [&](auto& e) { return e.second.deadline > mono; }));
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
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lk(state_->mu);
    state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    state_->mono += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    wakes = state_->take_due();
  }
  state_->changed.notify_all();
  for (auto& w : wakes) w();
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
  {
    std::lock_guard lk(state_->mu);
    state_->sleepers.erase(id);
  }
  state_->changed.notify_all();
}
void ManualClock::wake_all() const {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lk(state_->mu);
    for (auto& [id, s] : state_->sleepers)
      if (!s.woken) {
        s.woken = true;
        wakes.push_back(s.wake);
      }
  }
  for (auto& w : wakes) w();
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
  return state_->wait(limit, [&] {
    const auto at = state_->mono + std::chrono::duration_cast<std::chrono::steady_clock::duration>(from_now);
    return std::any_of(state_->sleepers.begin(), state_->sleepers.end(),
                       [&](auto& e) { return e.second.deadline == at; });
  });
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

ScopedManualClock::ScopedManualClock() : clock_(std::make_shared<ManualClock>()), previous_(set_clock(clock_)) {}
ScopedManualClock::~ScopedManualClock() { set_clock(previous_); }

}  // namespace quil_base::base
