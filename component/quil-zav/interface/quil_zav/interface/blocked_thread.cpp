#include "quil_zav/interface/blocked_thread.h"

#include <cstdlib>
#include <vector>

#include "quil_platform/socket.h"

namespace quil_zav::interface {

namespace blocked_thread_cpp {

struct Ending {
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu;
  std::vector<Entry> entries;
};

// Never destroyed: a thread may still hand itself over while the statics go.
Ending& ending() {
  static Ending* const e = new Ending;
  return *e;
}

}  // namespace blocked_thread_cpp

void EndingThreads::hand_over(std::thread t, std::shared_ptr<std::atomic<bool>> ended) {
  if (!t.joinable()) return;
  // Registered at the first hand-over, so it runs before the statics that exist by now.
  static const bool joined_at_exit = (std::atexit([] { EndingThreads::join_all(); }), true);
  (void)joined_at_exit;
  std::vector<blocked_thread_cpp::Ending::Entry> done;
  {
    auto& e = blocked_thread_cpp::ending();
    std::lock_guard lock(e.mu);
    for (auto it = e.entries.begin(); it != e.entries.end();) {
      if (it->ended && it->ended->load()) {
        done.push_back(std::move(*it));
        it = e.entries.erase(it);
      } else {
        ++it;
      }
    }
    e.entries.push_back({std::move(t), std::move(ended)});
  }
  // Each of these takes moments: its flag is up.
  for (auto& entry : done) entry.thread.join();
}

void EndingThreads::join_all() {
  auto& e = blocked_thread_cpp::ending();
  for (;;) {
    std::vector<blocked_thread_cpp::Ending::Entry> taken;
    {
      std::lock_guard lock(e.mu);
      taken.swap(e.entries);
    }
    if (taken.empty()) return;
    for (auto& entry : taken) {
      if (entry.thread.get_id() == std::this_thread::get_id())
        entry.thread.detach();  // a thread handed over may be the one that exits
      else
        entry.thread.join();
    }
  }
}

bool BlockedThread::stop(int fd) {
  if (stopped_.exchange(true)) return false;
  quil_platform::socket::shutdown_both(fd);
  std::thread t;
  std::shared_ptr<std::atomic<bool>> ended;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
    ended = std::move(ended_);
  }
  if (!t.joinable()) return true;
  if (t.get_id() != std::this_thread::get_id()) {
    t.join();
    return true;
  }
  // This thread cannot join itself.
  EndingThreads::hand_over(std::move(t), std::move(ended));
  return false;
}

}  // namespace quil_zav::interface
