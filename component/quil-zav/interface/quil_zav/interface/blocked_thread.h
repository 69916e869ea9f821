#pragma once
// `BlockedThread`: the one thread of an interface or listener, blocked in a socket call,
// and how it is stopped: set the flag, shut the socket down to wake the call, join.
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "quil_base/crypto/thread_state.h"

namespace quil_zav::interface {

class BlockedThread {
 public:
  bool stopped() const { return stopped_.load(); }

  // Runs `body` on a new thread unless one was started or stop was called. The thread
  // frees its crypto library state when `body` returns: stopped from itself, it is
  // detached and may still be ending when the process exits.
  template <class F>
  void start(F&& body) {
    std::lock_guard lock(mu_);
    if (thread_.joinable() || stopped_) return;
    thread_ = std::thread([body = std::forward<F>(body)]() mutable {
      body();
      quil_base::crypto::release_thread_state();
    });
  }

  // Sets the flag, wakes the thread blocked on `fd` and waits for it to end. Returns
  // true when the caller may close the socket now; false when called a second time or
  // from the thread itself (which is detached and ends when it next looks at the flag,
  // leaving the socket to whoever owns it last).
  bool stop(int fd);

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::thread thread_;
};

}  // namespace quil_zav::interface
