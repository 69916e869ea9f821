#pragma once
// Driving a TcpStream from a test thread: a one-shot flag that a waker sets, a loop that
// polls a step until it is ready (waiting for its waker in between), and a connected TCP
// socket pair whose two ends may live on different executors (and, through `in_a` and
// `in_b`, in different network namespaces).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "quil_zav/stream/tcp.h"

namespace tcp_stream_test {

using Socket = asio::ip::tcp::socket;

// A one-shot flag a waker sets.
struct Flag {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void fire();
  bool wait(std::chrono::milliseconds limit);
  bool is_set();
};

// Polls `step` (a `Poll<T>(const Waker&)`) until it is ready, waiting for its waker in
// between; a wait longer than `limit` ends it with a TimedOut error.
template <class T, class F>
quil_zav::stream::IoResult<T> block(F&& step, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (;;) {
    auto flag = std::make_shared<Flag>();
    quil_zav::stream::Waker w = [flag] { flag->fire(); };
    quil_zav::stream::Poll<T> r = step(w);
    if (r) return std::move(*r);
    if (!flag->wait(limit))
      return std::unexpected(quil_zav::stream::tcp_io_failure(quil_base::IoErrorKind::TimedOut, "test wait"));
  }
}

// Runs a step where a socket must be made (a network namespace); by default, right here.
using Where = std::function<void(const std::function<void()>&)>;

struct SocketPair {
  std::shared_ptr<Socket> a;  // the connecting end, on `io_a`
  std::shared_ptr<Socket> b;  // the accepted end, on `io_b`
  std::string error;          // empty once connected
};

// A connected pair: B listens on `address` (port 0) and accepts what A dials.
SocketPair socket_pair(asio::io_context& io_a, asio::io_context& io_b, const std::string& address = "127.0.0.1",
                       const Where& in_a = {}, const Where& in_b = {});

}  // namespace tcp_stream_test
