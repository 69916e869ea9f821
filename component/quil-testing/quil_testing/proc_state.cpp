#include "quil_testing/proc_state.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace quil_testing {

namespace proc_state {

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The fields of a stat line after the command name (which may hold blanks), the state
// first.
std::string stat_tail(const std::string& stat) {
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2) : std::string();
}

}  // namespace proc_state

int this_thread_tid() { return int(::gettid()); }

char thread_state(int tid) {
  const std::string tail = proc_state::stat_tail(proc_state::read_all("/proc/self/task/" + std::to_string(tid) + "/stat"));
  return tail.empty() ? 0 : tail[0];
}

bool signal_reached(int pid) {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING: past the signal, on its way out
  const std::string dir = "/proc/" + std::to_string(pid);
  std::istringstream stat(proc_state::stat_tail(proc_state::read_all(dir + "/stat")));
  // state ppid pgrp session tty_nr tpgid flags
  std::string state, skip;
  unsigned long flags = 0;
  if (!(stat >> state >> skip >> skip >> skip >> skip >> skip >> flags)) return true;
  if (state == "Z" || state == "X" || (flags & kExiting) != 0) return true;
  std::istringstream status(proc_state::read_all(dir + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    if (std::stoull(line.substr(7), nullptr, 16) != 0) return true;
  }
  return false;
}

}  // namespace quil_testing
