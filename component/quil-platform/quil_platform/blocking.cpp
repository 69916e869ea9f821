/*
 * Runs blocking jobs on a few shared threads. post queues a job under the mutex, adds a thread if
 * none is idle and the limit is not reached, and wakes one waiter; the threads loop taking jobs
 * from the front.
 */
#include "quil_platform/blocking.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quil_platform::blocking {
namespace {

constexpr unsigned kThreads = 4;

class Pool {
 public:
  void post(std::move_only_function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
      if (threads_.size() < kThreads && idle_ == 0) threads_.emplace_back([this] { run(); });
    }
    cv_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lk(mu_);
        ++idle_;
        cv_.wait(lk, [&] { return !jobs_.empty(); });
        --idle_;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock so other threads can queue and take jobs meanwhile. A job must not
      // throw: nothing here catches it, and the process would end.
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::jthread> threads_;
  unsigned idle_ = 0;
};

// Never destroyed: its threads may still run at exit, and static destruction must not
// join them.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void post(std::move_only_function<void()> job) { pool().post(std::move(job)); }

}  // namespace quil_platform::blocking
