#include "quil_base/base/clock.h"

#include <atomic>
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
  std::lock_guard lk(g_mu);
  // clock() hands out plain references (a timer thread may be reading one right now),
  // so every clock that was ever installed is kept until exit. Only tests swap clocks.
  // The last one is the clock in use.
  static std::vector<std::shared_ptr<const Clock>> installed{real_clock()};
  auto previous = installed.back();
  installed.push_back(c);
  current().store(c.get(), std::memory_order_release);
  return previous;
}

ManualClock::ManualClock()
    : wall_(std::chrono::system_clock::now()), mono_(std::chrono::steady_clock::now()) {}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lk(mu_);
  return wall_;
}
std::chrono::steady_clock::time_point ManualClock::mono_now() const {
  std::lock_guard lk(mu_);
  return mono_;
}
void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}
void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

ScopedManualClock::ScopedManualClock() : clock_(std::make_shared<ManualClock>()), previous_(set_clock(clock_)) {}
ScopedManualClock::~ScopedManualClock() { set_clock(previous_); }

}  // namespace quil_base::base
