/*
 * Tells a test when its process has gone quiet by comparing two looks at it. A look joins two
 * sources: /proc/self/task gives the state and switch counts of ordinary threads, and a
 * mutex-guarded registry gives the pass counts of threads that hold a PollingThread. The wait loop
 * takes looks until a pair agrees or the limit is reached.
 */
#include "process_quiet.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace zav_test {

namespace quiet_detail {

std::mutex& pollers_mu() {
  static std::mutex mu;
  return mu;
}
// Keyed by kernel thread id, with pointers the map does not own. Hold pollers_mu for each access,
// reads through a pointer included.
std::map<std::string, const PollingThread*>& pollers() {
  static std::map<std::string, const PollingThread*> m;
  return m;
}
std::string own_tid() { return std::to_string(::syscall(SYS_gettid)); }

// A polling helper at one look: its passes so far and whether the last found nothing.
struct PollerLook {
  uint64_t passes = 0;
  bool idle = false;
};

// A thread's state letter and its context switches so far; state 0 when it is gone.
struct ThreadLook {
  char state = 0;
  uint64_t switches = 0;
  bool operator==(const ThreadLook&) const = default;
};

ThreadLook look_at_thread(const std::string& tid) {
  ThreadLook t;
  const std::string dir = "/proc/self/task/" + tid + "/";
  {
    std::ifstream in(dir + "stat");
    std::string line;
    std::getline(in, line);
    // The name in parentheses may itself hold spaces or ')', so the last ')' is the anchor: in "12
    // (a) b) S 1" the state is two characters past it. A thread that has ended leaves the line
    // empty and the state 0.
    const auto paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) return t;
    t.state = line[paren + 2];
  }
  std::ifstream in(dir + "status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
      t.switches += std::stoull(line.substr(line.find(':') + 1));
  return t;
}

struct ProcessLook {
  std::map<std::string, ThreadLook> threads;
  std::map<std::string, PollerLook> pollers;
  bool sleeping = true;
};

ProcessLook look_at_process() {
  ProcessLook p;
  {
    std::lock_guard l(pollers_mu());
    // The count is read before the idle flag, and pass() stores the flag before it counts, so the
    // flag is at least as new as the pass counted.
    for (const auto& [tid, t] : pollers()) p.pollers[tid] = PollerLook{t->passes(), t->idle()};
  }
  const std::string self = own_tid();
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string tid = it->path().filename().string();
    if (tid == self || p.pollers.contains(tid)) continue;
    const ThreadLook t = look_at_thread(tid);
    if (t.state == 0) continue;
    if (t.state != 'S') p.sleeping = false;
    p.threads.emplace(tid, t);
  }
  return p;
}

}  // namespace quiet_detail

PollingThread::PollingThread() : tid_(quiet_detail::own_tid()) {
  std::lock_guard l(quiet_detail::pollers_mu());
  quiet_detail::pollers()[tid_] = this;
}
PollingThread::~PollingThread() {
  std::lock_guard l(quiet_detail::pollers_mu());
  quiet_detail::pollers().erase(tid_);
}

bool process_quiet(std::chrono::milliseconds limit) {
  using namespace quiet_detail;
  const auto end = std::chrono::steady_clock::now() + limit;
  ProcessLook before = look_at_process();
  for (;;) {
    std::this_thread::yield();
    ProcessLook now = look_at_process();
    bool pollers_idle = true, pollers_passed = true;
    for (const auto& [tid, p] : now.pollers) {
      const auto was = before.pollers.find(tid);
      pollers_idle = pollers_idle && p.idle && was != before.pollers.end() && was->second.idle;
      // Two passes: one whole pass began after the look before.
      pollers_passed = pollers_passed && was != before.pollers.end() && p.passes >= was->second.passes + 2;
    }
    const bool threads_quiet = before.sleeping && now.sleeping && now.threads == before.threads;
    if (threads_quiet && pollers_idle && pollers_passed) return true;
    // Checked after a comparison, so even a zero limit gets one pair of looks.
    if (std::chrono::steady_clock::now() >= end) return false;
    // Only the helpers' passes are still to come: the look before stays the reference.
    if (!(threads_quiet && pollers_idle)) before = std::move(now);
  }
}

}  // namespace zav_test
