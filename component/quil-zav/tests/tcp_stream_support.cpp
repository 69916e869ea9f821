#include "tcp_stream_support.h"

namespace tcp_stream_test {

void Flag::fire() {
  {
    std::lock_guard l(mu);
    set = true;
  }
  cv.notify_all();
}

bool Flag::wait(std::chrono::milliseconds limit) {
  std::unique_lock l(mu);
  return cv.wait_for(l, limit, [&] { return set; });
}

bool Flag::is_set() {
  std::lock_guard l(mu);
  return set;
}

SocketPair socket_pair(asio::io_context& io_a, asio::io_context& io_b, const std::string& address, const Where& in_a,
                       const Where& in_b) {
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
