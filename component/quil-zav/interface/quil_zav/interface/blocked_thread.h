#pragma once
// `BlockedThread`: the one thread of an interface or listener, blocked in a socket call,
// and how it is stopped: set the flag, shut the socket down to wake the call, join.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "quil_base/crypto/thread_state.h"

namespace quil_zav::interface {

// Threads that let go of their own owner, which then cannot join them. Each is joined
// once it has ended: by a later hand-over once its `ended` flag (set by the thread as
// the last thing it does) is up, or by `join_all`, which runs at exit before the statics
// that existed at the first hand-over (the crypto library's, the log's) are torn down;
// a thread still ending then would use what they free.
class EndingThreads {
 public:
  struct Started {
    std::thread thread;
    // Set by the thread as the last thing it does.
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Runs `body` on a new thread that frees its crypto library state when `body` returns
  // and then sets its `ended` flag, so that it can be handed over.
  template <class F>
  static Started start(F&& body) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread t([body = std::forward<F>(body), ended]() mutable {
      body();
      quil_base::crypto::release_thread_state();
      ended->store(true);
    });
    return {std::move(t), std::move(ended)};
  }
  static void hand_over(std::thread t, std::shared_ptr<std::atomic<bool>> ended = nullptr);
  // Joins every thread handed over, also those handed over meanwhile.
  static void join_all();
};

class BlockedThread {
 public:
  bool stopped() const { return stopped_.load(); }

  // Runs `body` on a new thread unless one was started or stop was called. The thread
  // frees its crypto library state when `body` returns.
  template <class F>
  void start(F&& body) {
    std::lock_guard lock(mu_);
    if (thread_.joinable() || stopped_) return;
    auto started = EndingThreads::start(std::forward<F>(body));
    thread_ = std::move(started.thread);
    ended_ = std::move(started.ended);
  }

  // Sets the flag, wakes the thread blocked on `fd` and waits for it to end. Returns
  // true when the caller may close the socket now; false when called a second time or
  // from the thread itself, which cannot wait for itself: it ends when it next looks at
  // the flag, leaving the socket to whoever owns it last, and is handed over to
  // `EndingThreads`.
  bool stop(int fd);

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

}  // namespace quil_zav::interface
