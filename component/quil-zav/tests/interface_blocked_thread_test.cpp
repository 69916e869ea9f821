// An interface's thread stopped from another thread is joined there. Stopped from
// itself (its owner let go on it) it cannot be: it is joined later, by the next thread
// that hands itself over once it has ended, or by `EndingThreads::join_all` at exit, so
// that no such thread is still ending while the process's statics are torn down.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>

#include "quil_zav/interface/blocked_thread.h"

namespace interface_blocked_thread_test {

namespace {

using quil_zav::interface::BlockedThread;

// Its destructor runs as the thread that set it finishes: the thread has ended.
struct ExitMark {
  std::atomic<bool>* gone = nullptr;
  ~ExitMark() {
    if (gone) gone->store(true);
  }
};
thread_local ExitMark exit_mark;

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) ::close(f);
  }
};

TEST(BlockedThread, StoppedFromItselfIsJoinedOnceItHasEnded) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SocketPair sockets;
    auto thread = std::make_shared<BlockedThread>();
    std::atomic<bool> gone{false};
    std::promise<bool> stopped;
    auto stop_result = stopped.get_future();
    thread->start([owner = std::weak_ptr<BlockedThread>(thread), fd = sockets.fd[0], &gone, &stopped] {
      exit_mark.gone = &gone;
      auto self = owner.lock();
      stopped.set_value(self && self->stop(fd));
    });
    EXPECT_FALSE(stop_result.get()) << "a thread cannot wait for itself";
    EXPECT_FALSE(thread->stop(sockets.fd[0])) << "a second stop does nothing";
    quil_zav::interface::EndingThreads::join_all();
    EXPECT_TRUE(gone.load()) << "join_all returned before the thread had ended";
  }
}

TEST(BlockedThread, StoppedFromAnotherThreadIsJoinedThere) {
  SocketPair sockets;
  BlockedThread thread;
  std::atomic<bool> gone{false};
  std::promise<void> running;
  thread.start([&, fd = sockets.fd[0]] {
    exit_mark.gone = &gone;
    running.set_value();
    char c;
    (void)::recv(fd, &c, 1, 0);  // woken by the shutdown stop does
  });
  running.get_future().wait();
  EXPECT_TRUE(thread.stop(sockets.fd[0]));
  EXPECT_TRUE(gone.load());
  thread.start([] {});
  EXPECT_FALSE(thread.stop(sockets.fd[0])) << "no thread starts once stopped";
}

}  // namespace

}  // namespace interface_blocked_thread_test
