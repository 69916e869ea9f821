#include "quil_zav/interface/blocked_thread.h"

#include "quil_platform/socket.h"

namespace quil_zav::interface {

bool BlockedThread::stop(int fd) {
  if (stopped_.exchange(true)) return false;
  quil_platform::socket::shutdown_both(fd);
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      return false;
    }
    t.join();
  }
  return true;
}

}  // namespace quil_zav::interface
