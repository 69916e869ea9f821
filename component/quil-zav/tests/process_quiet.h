#pragma once
// Whether this test process has anything left to do before its manual clock moves: the
// socket-side events of in-process stacks that talk over real sockets (datagrams and
// bytes on loopback, relays, fake SNs and PNs) have all happened once every thread but
// the caller sleeps in the kernel and has not run between two looks (its context switch
// counts are the same). A datagram or bytes on their way wake the thread that reads
// them; a handler's post wakes the thread that runs it. Nothing can then move but
// through the clock: a test that moves it only at such a moment never lets a time-out
// overtake what is on its way.
//
// Socket queues are not looked at: a socket nobody reads (a capture's own markers, a
// connection a relay holds) would keep the process from ever being quiet. A test helper
// whose thread polls on a short period of real time (a relay, the fake PN's links) is
// never quiet by its switches: it counts the passes of its loop and says after each
// whether it holds anything (`PollingThread`); it is quiet once a whole pass has found
// nothing since the look before.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "quil_testing/eventually.h"

namespace zav_test {

// The calling thread, for its life, as a polling helper: `pass` after each pass of its
// loop, with whether the helper holds nothing (no datagram or byte taken and not passed
// on, none waiting unread that it would read).
class PollingThread {
 public:
  PollingThread();
  ~PollingThread();
  PollingThread(const PollingThread&) = delete;
  PollingThread& operator=(const PollingThread&) = delete;
  void pass(bool idle) {
    idle_.store(idle);
    passes_.fetch_add(1);
  }
  uint64_t passes() const { return passes_.load(); }
  bool idle() const { return idle_.load(); }

 private:
  std::string tid_;
  std::atomic<uint64_t> passes_{0};
  std::atomic<bool> idle_{false};
};

// Waits (up to `limit`, reached only by a hang) until two looks in a row find the process
// quiet and unchanged. True when so.
bool process_quiet(std::chrono::milliseconds limit = quil_testing::kEventLimit);

}  // namespace zav_test
