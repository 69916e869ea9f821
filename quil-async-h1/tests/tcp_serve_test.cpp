// The connection loop over real loopback TCP, its stream reading on readiness as the
// listener sets it up: requests that arrive in many small writes, several in one write,
// one after each answer, a client that half-closes, and a silent client ended by the
// head time-out (the readiness wait is interrupted).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quil_async_h1/server/server.h"
#include "quil_async_h1/tcp_stream.h"
#include "quil_base/base/clock.h"
#include "quil_testing/eventually.h"

namespace tcp_serve_test {

using namespace quil_async_h1;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Answers with "<METHOD> <path> <body>", having read the whole body.
server::Endpoint echo() {
  return [](Request& req) -> asio::awaitable<HttpResult<Response>> {
    std::string body;
    std::vector<uint8_t> buf(7);
    for (;;) {
      auto n = co_await req.body().read(buf);
      if (!n) co_return std::unexpected(HttpError::from_io(n.error()));
      if (*n == 0) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    Response res(200);
    res.set_body(Body::from_string(std::string(method_name(req.method())) + " " + std::string(req.url().path()) +
                                   " " + body));
    co_return res;
  };
}

// Waits (a minute at most) until `flag` is set, looking every millisecond.
asio::awaitable<void> wait_for(const std::atomic<bool>& flag) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 60000 && !flag; ++i) {
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// The steps of a request held by its handler: the handler has it, the client has sent
// the next one.
struct Hold {
  std::atomic<bool> started{false};
  std::atomic<bool> sent{false};
};

// An endpoint that, for "/hold", says it has started and waits until the client has
// written its next request, then lets the reactor take one more turn, so that the
// readiness of that request has been reported while no read waited; then answers like
// echo().
server::Endpoint holding(std::shared_ptr<Hold> hold) {
  return [hold, e = echo()](Request& req) -> asio::awaitable<HttpResult<Response>> {
    if (req.url().path() == "/hold") {
      hold->started = true;
      co_await wait_for(hold->sent);
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(0ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return co_await e(req);
  };
}

// A server on 127.0.0.1 that serves one connection with server::accept, its stream
// reading on readiness, on a strand of an io_context run by `threads` threads (one: the
// context's own executor, as the listener does). The client runs on the same context.
struct OneConnection {
  explicit OneConnection(int threads, server::ServerOptions options = {}, server::Endpoint endpoint = echo())
      : io(threads), acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::any_io_executor ex = threads == 1 ? asio::any_io_executor(io.get_executor())
                                            : asio::any_io_executor(asio::make_strand(io));
    asio::co_spawn(
        ex,
        [this, ex, options, endpoint = std::move(endpoint)]() -> asio::awaitable<void> {
          tcp::socket socket(ex);
          std::error_code ec;
          co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          auto stream = std::make_shared<TcpStream>(std::move(socket));
          stream->read_on_readiness();
          result = co_await server::accept(stream, endpoint, options);
          served = true;
        },
        asio::detached);
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~OneConnection() {
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::io_context io;
  tcp::acceptor acceptor;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> pool;
  std::atomic<bool> served{false};
  HttpResult<void> result = http_fail("not finished");
};

// What the client saw: the bodies of the answers in order, and whether the server
// ended the connection after them.
struct Seen {
  std::vector<std::string> bodies;
  bool ended = false;
  std::string error;
};

// Reads one answer; false at the end of the stream.
asio::awaitable<bool> read_answer(tcp::socket& s, std::string& pending, Seen& seen) {
  std::error_code ec;
  char buf[4096];
  for (;;) {
    size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = pending.find("content-length: ");
      size_t len = at < end ? std::stoul(pending.substr(at + 16)) : 0;
      if (pending.size() >= end + 4 + len) {
        seen.bodies.push_back(pending.substr(end + 4, len));
        pending.erase(0, end + 4 + len);
        co_return true;
      }
    }
    size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return false;
    if (ec) {
      seen.error = ec.message();
      co_return false;
    }
    pending.append(buf, n);
  }
}

// A client socket connected to `server`, Nagle off.
asio::awaitable<tcp::socket> connect_to(OneConnection& server) {
  tcp::socket s(server.io);
  std::error_code ec;
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                           asio::redirect_error(asio::use_awaitable, ec));
  s.set_option(tcp::no_delay(true), ec);
  co_return s;
}

// Reads past the last answer: the server ending the connection shows as the end of
// the stream. Then the client is done.
asio::awaitable<void> see_the_end(tcp::socket& s, Seen& seen, std::atomic<bool>& done) {
  char c;
  std::error_code ec;
  co_await s.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
  seen.ended = ec == asio::error::eof;
  done = true;
}

// Both ends finished, within a minute that only a hang reaches.
bool both_ended(const std::atomic<bool>& done, const OneConnection& server) {
  return quil_testing::eventually([&] { return done && server.served; }, 60s);
}

// One client step: its bytes, each piece a write of its own, then the answers awaited.
struct Step {
  std::vector<std::string> writes;
  size_t answers;
};

// Runs `steps` against a fresh server; with `half_close` the client ends its sending
// after the last step's writes. Bounded by a minute, which only a hang reaches; the
// server has no head time-out, so an end of the stream it misses is such a hang.
Seen converse(int threads, const std::vector<Step>& steps, bool half_close) {
  server::ServerOptions options;
  options.head_timeout = std::nullopt;
  OneConnection server(threads, options);
  Seen seen;
  std::atomic<bool> done{false};
  asio::co_spawn(
      server.io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await connect_to(server);
        std::error_code ec;
        std::string pending;
        for (size_t i = 0; i < steps.size(); ++i) {
          for (const auto& w : steps[i].writes)
            co_await asio::async_write(s, asio::buffer(w), asio::redirect_error(asio::use_awaitable, ec));
          if (half_close && i + 1 == steps.size()) s.shutdown(tcp::socket::shutdown_send, ec);
          for (size_t k = 0; k < steps[i].answers; ++k)
            if (!co_await read_answer(s, pending, seen)) break;
        }
        co_await see_the_end(s, seen, done);
      },
      asio::detached);
  both_ended(done, server);
  EXPECT_TRUE(done) << "the client hung";
  EXPECT_TRUE(server.served) << "the server missed the end of its exchanges";
  EXPECT_TRUE(server.result) << "the server did not end quietly";
  return seen;
}

std::vector<std::string> bytes_of(std::string_view text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

constexpr std::string_view kPost = "POST /split HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world";
constexpr std::string_view kClose = "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n"; }
// A request whose head takes most of the 8 KiB head limit.
std::string big_get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n";
}

TEST(TcpServe, ServesWhatArrivesHoweverItIsCut) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool half_close;
    std::vector<std::string> bodies;
  };
  const std::vector<Case> cases = {
      {"a head and body in single bytes, then one that closes",
       {{bytes_of(kPost), 1}, {{std::string(kClose)}, 1}},
       false,
       {"POST /split hello world", "GET /last "}},
      {"three requests in one write", {{{get("/a") + get("/b") + std::string(kClose)}, 3}}, false,
       {"GET /a ", "GET /b ", "GET /last "}},
      {"each request after the answer before it",
       {{{get("/1")}, 1}, {{get("/2")}, 1}, {{get("/3")}, 1}, {{get("/4")}, 1}, {{std::string(kClose)}, 1}},
       false,
       {"GET /1 ", "GET /2 ", "GET /3 ", "GET /4 ", "GET /last "}},
      {"a head cut in the middle of a line, across two writes",
       {{{"GET /cut HTTP/1.1\r\nHo", "st: h\r\n\r\n"}, 1}, {{std::string(kClose)}, 1}},
       false,
       {"GET /cut ", "GET /last "}},
      {"a client that half-closes after its requests", {{{get("/x"), get("/y")}, 2}}, true, {"GET /x ", "GET /y "}},
      // After an answer the socket is looked at once the loop has had its turn; what is
      // there fills the read buffer, and the rest is read without waiting for the socket
      // to become readable again (all of it has come already).
      {"after an answer, more than a read buffer's worth in one write",
       {{{get("/1")}, 1}, {{big_get("/b1") + big_get("/b2") + big_get("/b3") + std::string(kClose)}, 4}},
       false,
       {"GET /1 ", "GET /b1 ", "GET /b2 ", "GET /b3 ", "GET /last "}},
  };
  for (int threads : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      Seen seen = converse(threads, c.steps, c.half_close);
      EXPECT_EQ(seen.error, "");
      EXPECT_EQ(seen.bodies, c.bodies);
      EXPECT_TRUE(seen.ended) << "the server kept the connection open";
    }
  }
}

// A request that comes while the handler works on the one before it, after the read of
// that one drained the socket: its readiness was reported while no read waited, and the
// next head is read anyway. When the client ends its sending right behind that request,
// the end of the stream lies unread behind its bytes once they are read, and no further
// readiness comes: the server still sees the end and ends the connection.
TEST(TcpServe, ReadsWhatCameWhileTheHandlerWorked) {
  for (bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "then a half-close" : "asking to close");
    auto hold = std::make_shared<Hold>();
    server::ServerOptions options;
    options.head_timeout = std::nullopt;
    OneConnection server(1, options, holding(hold));
    Seen seen;
    std::atomic<bool> done{false};
    const std::string second = half_close ? get("/after") : std::string(kClose);
    asio::co_spawn(
        server.io,
        [&]() -> asio::awaitable<void> {
          tcp::socket s = co_await connect_to(server);
          std::error_code ec;
          co_await asio::async_write(s, asio::buffer(get("/hold")), asio::redirect_error(asio::use_awaitable, ec));
          co_await wait_for(hold->started);
          co_await asio::async_write(s, asio::buffer(second), asio::redirect_error(asio::use_awaitable, ec));
          if (half_close) s.shutdown(tcp::socket::shutdown_send, ec);
          hold->sent = true;
          std::string pending;
          for (int k = 0; k < 2; ++k)
            if (!co_await read_answer(s, pending, seen)) break;
          co_await see_the_end(s, seen, done);
        },
        asio::detached);
    ASSERT_TRUE(both_ended(done, server)) << "the server missed the second request or the end of the stream";
    EXPECT_EQ(seen.bodies, (std::vector<std::string>{"GET /hold ", half_close ? "GET /after " : "GET /last "}));
    EXPECT_TRUE(seen.ended);
    EXPECT_TRUE(server.result) << server.result.error().message;
  }
}

// The head time-out ends a connection whose read waits on readiness: the wait is
// interrupted, and the loop ends quietly.
TEST(TcpServe, TheHeadTimeoutEndsAConnectionWaitingOnReadiness) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    quil_base::base::ScopedManualClock clock;
    OneConnection server(threads);
    tcp::socket client(server.io);
    client.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    // The loop has taken its deadline once it waits for the first head.
    ASSERT_TRUE(clock->wait_deadline(server::ServerOptions::default_headers_timeout()));
    clock->advance(server::ServerOptions::default_headers_timeout() + 1s);
    quil_testing::eventually([&] { return server.served.load(); }, 60s);
    ASSERT_TRUE(server.served);
    EXPECT_TRUE(server.result) << server.result.error().message;
    char c;
    std::error_code ec;
    client.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

}  // namespace tcp_serve_test
