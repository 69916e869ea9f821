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
  void fire() {
    {
      std::lock_guard l(mu);
      set = true;
    }
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return set; });
  }
  bool is_set() {
    std::lock_guard l(mu);
    return set;
  }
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
inline SocketPair socket_pair(asio::io_context& io_a, asio::io_context& io_b, const std::string& address = "127.0.0.1",
                              const Where& in_a = {}, const Where& in_b = {}) {
  auto here = [](const std::function<void()>& f) { f(); };
  const Where run_a = in_a ? in_a : Where(here);
  const Where run_b = in_b ? in_b : Where(here);
  SocketPair p{std::make_shared<Socket>(io_a), std::make_shared<Socket>(io_b), {}};
  std::unique_ptr<asio::ip::tcp::acceptor> acc;
  std::error_code ec;
  run_b([&] {
    acc = std::make_unique<asio::ip::tcp::acceptor>(io_b);
    const asio::ip::tcp::endpoint at(asio::ip::make_address(address), 0);
    acc->open(at.protocol(), ec);
    if (!ec) acc->bind(at, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  });
  if (ec) {
    p.error = "listen: " + ec.message();
    return p;
  }
  run_a([&] { p.a->connect(acc->local_endpoint(), ec); });
  if (ec) {
    p.error = "connect: " + ec.message();
    return p;
  }
  acc->accept(*p.b, ec);
  if (ec) p.error = "accept: " + ec.message();
  return p;
}

}  // namespace tcp_stream_test
