// Heap allocations of the HTTP-over-TCP listener's fast path: kept-alive requests
// answered from memory, counted by the executable's own operator new and aligned_alloc
// (`quil_testing/counted_allocations.h`). Only the server's thread is counted; the client
// runs on the test's thread with an io_context of its own.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "quil_base/log/log.h"
#include "quil_http_server/http_listener.h"
#include "quil_testing/counted_allocations.h"
#include "quil_testing/eventually.h"

namespace serve_alloc_test {
namespace {

using asio::ip::tcp;
using quil_async_h1::Body;
using quil_async_h1::HttpResult;
using quil_async_h1::Response;
using quil_http_server::HttpServer;
using quil_http_server::RouteRequest;
namespace counted_allocations = quil_testing::counted_allocations;
using counted_allocations::g_allocations;
using counted_allocations::g_runtime_allocations;

constexpr std::string_view kHello = "Hello, World!";

// The listener with the bind service's CORS layer and one route, "/" answering 13
// bytes from memory, on a thread of its own (an io_context for one thread, as the
// bind service runs with one worker).
class Server {
 public:
  Server() : work_(asio::make_work_guard(io_)) {
    HttpServer app = HttpServer::new_server();
    app.get("/", [](RouteRequest) -> asio::awaitable<HttpResult<Response>> {
      Response res(200);
      res.set_body(Body::from_string(std::string(kHello)));
      co_return res;
    });
    listener_.emplace(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                      std::make_shared<const HttpServer>(std::move(app)));
    asio::post(io_, [] { quil_testing::counted_allocations::count_this_thread(); });
    thread_ = std::thread([this] { io_.run(); });
    auto started = asio::co_spawn(io_, listener_->start(), asio::use_future).get();
    EXPECT_TRUE(started) << (started ? "" : started.error().to_string());
  }
  ~Server() {
    listener_->stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return listener_->local_addr().port(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<quil_http_server::HttpTcpListener> listener_;
  std::thread thread_;
};

// Kept-alive connections of a client on the test's thread: a round sends a head on
// each of them at once, then reads every answer whole.
class Client {
 public:
  Client(uint16_t port, size_t connections) {
    for (size_t i = 0; i < connections; ++i) {
      conns_.push_back(std::make_unique<Conn>(io_));
      conns_.back()->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
  }
  // The answers to `head`, each read until its head and `body_size` bytes have come
  // (or the wait ends, which only a hang reaches).
  std::vector<std::string> round(const std::string& head, size_t body_size) {
    for (auto& c : conns_) asio::write(c->socket, asio::buffer(head));
    for (auto& c : conns_) {
      c->got.clear();
      c->want = 0;
      c->failed = false;
      read(*c, body_size);
    }
    io_.restart();
    io_.run_for(quil_testing::kEventLimit);
    if (!io_.stopped()) {
      for (auto& c : conns_) c->socket.cancel();
      io_.run();
    }
    std::vector<std::string> answers;
    for (auto& c : conns_) {
      if (c->failed || c->want == 0 || c->got.size() != c->want) ADD_FAILURE() << "incomplete answer: " << c->got;
      answers.push_back(c->got);
    }
    return answers;
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::array<char, 4096> buf{};
    std::string got;
    size_t want = 0;
    bool failed = false;
  };
  static void read(Conn& c, size_t body_size) {
    c.socket.async_read_some(asio::buffer(c.buf), [&c, body_size](std::error_code ec, size_t n) {
      c.got.append(c.buf.data(), n);
      if (ec) {
        c.failed = true;
        return;
      }
      if (c.want == 0) {
        size_t end = c.got.find("\r\n\r\n");
        if (end != std::string::npos) c.want = end + 4 + body_size;
      }
      if (c.want == 0 || c.got.size() < c.want) read(c, body_size);
    });
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

struct HeadCase {
  const char* name;
  // "{host}" stands for the listener's address.
  std::string head;
  // The answer carries a body.
  bool body = true;
};
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

std::string with_host(std::string head, uint16_t port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (size_t at; (at = head.find("{host}")) != std::string::npos;) head.replace(at, 6, host);
  return head;
}

// The heads that real clients send for "/" on a kept-alive connection: a load tool's
// bare one, a command-line client's with a query, a browser's with many long fields
// and an Origin (the CORS layer marks the answer), and HEAD (answered by the GET route).
const HeadCase kHeads[] = {
    {"LoadTool", "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n"},
    {"CommandLineWithQuery",
     "GET /?access_token=0123456789abcdef0123456789abcdef&x=1 HTTP/1.1\r\nHost: {host}\r\n"
     "User-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"},
    {"BrowserWithOrigin",
     "GET / HTTP/1.1\r\nHost: {host}\r\nConnection: keep-alive\r\n"
     "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
     "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
     "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: en-US,en;q=0.9,de;q=0.8\r\n"
     "Origin: http://app.example.test:8080\r\nSec-Fetch-Mode: cors\r\nCache-Control: no-cache\r\n\r\n"},
    {"Head", "HEAD / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: curl/7.88.1\r\n\r\n", false},
};

// Each head on one connection, and on 32 at once (as a load tool keeps them: the
// connections' reads, writes and handlers interleave on the server's thread).
class ServeAllocTest : public ::testing::TestWithParam<std::tuple<HeadCase, size_t>> {
 protected:
  // The log stays at warnings, as a loaded service runs: every request's info line is
  // written text, not the serving path.
  void SetUp() override { quil_base::log::set_max_level(quil_base::log::Level::Warn); }
  void TearDown() override { quil_base::log::set_max_level(saved_); }
  quil_base::log::Level saved_ = quil_base::log::max_level();
};

// After a warm-up that sizes what the connections keep, a thousand more exchanges of
// the same head allocate nothing on the server's thread.
TEST_P(ServeAllocTest, KeptAliveExchangesAllocateNothing) {
  const auto& [c, connections] = GetParam();
  Server server;
  Client client(server.port(), connections);
  const std::string head = with_host(c.head, server.port());
  const size_t body_size = c.body ? kHello.size() : 0;
  for (int i = 0; i < 50; ++i) client.round(head, body_size);
  for (const auto& answer : client.round(head, body_size)) {
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    if (c.body) {
      EXPECT_TRUE(answer.ends_with(kHello)) << answer;
    }
  }

  const size_t exchanges = 1000 / connections * connections;
  counted_allocations::arm();
  for (size_t i = 0; i < exchanges / connections; ++i) client.round(head, body_size);
  counted_allocations::disarm();
  // The count's edges may take in what one exchange leaves to do after its answer has
  // gone out; per request, it is nothing.
  EXPECT_LT(g_allocations.load(), uint64_t(exchanges / 100))
      << double(g_allocations.load()) / double(exchanges) << " allocations per request";
  // On one connection the exchanges follow each other in a fixed order, and the
  // runtime's cache serves every frame and operation. On many, how many operations
  // wait at once (each connection's turn of the executor after its answer) depends on
  // when the heads arrive: a timing, shown but no verdict.
  const double runtime_per_request = double(g_runtime_allocations.load()) / double(exchanges);
  if (connections == 1) {
    EXPECT_LT(g_runtime_allocations.load(), uint64_t(exchanges / 100))
        << runtime_per_request << " runtime allocations per request";
  } else {
    std::cout << "runtime allocations per request on " << connections << " connections: " << runtime_per_request
              << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Heads, ServeAllocTest, ::testing::Combine(::testing::ValuesIn(kHeads), ::testing::Values(size_t(1), size_t(32))),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "On" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace serve_alloc_test
