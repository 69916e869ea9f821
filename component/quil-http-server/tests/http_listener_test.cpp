#include <future>
#include "quil_http_server/http_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <array>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "http_test_support.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_platform/platform.h"
#include "quil_testing/eventually.h"

namespace http_listener_test {

using namespace quil_http_server;
using namespace std::chrono_literals;
using asio::ip::tcp;
using quil_async_h1::Body;
using quil_base::log::Level;

namespace {

// Answers with what the application saw of the request.
std::shared_ptr<const HttpServer> test_app() {
  HttpServer app = HttpServer::new_server();
  auto describe = [](RouteRequest rr) -> asio::awaitable<HttpResult<Response>> {
    std::string device;
    if (const auto* v = rr.request().headers().get(kRemoteDeviceHeader))
      for (const auto& d : *v) device += (device.empty() ? "" : ",") + d;
    Response res(200);
    res.set_body(Body::from_string("path=" + std::string(rr.request().url().path()) + " device=" + device + "\n"));
    co_return res;
  };
  app.get("/echo", describe);
  app.get("/echo2", describe);
  app.post("/upload", [](RouteRequest rr) -> asio::awaitable<HttpResult<Response>> {
    auto body = co_await rr.request().body().read_to_string(1 << 24);
    if (!body) co_return quil_async_h1::http_fail(body.error().text, 400);
    Response res(200);
    res.set_body(Body::from_string("got " + std::to_string(body->size()) + " bytes\n"));
    co_return res;
  });
  // Refuses at once without reading the body, as a route behind a token check does.
  app.post("/refuse", [](RouteRequest) -> asio::awaitable<HttpResult<Response>> {
    Response res(403);
    res.set_body(Body::from_string("no token\n"));
    co_return res;
  });
  app.get("/big", [](RouteRequest) -> asio::awaitable<HttpResult<Response>> {
    Response res(200);
    res.set_body(Body::from_string(std::string(100000, 'b')));
    co_return res;
  });
  return std::make_shared<const HttpServer>(std::move(app));
}

// Reads from `s` until `done(got)` holds, the stream ends or `limit` passes; never hangs.
std::string read_until(tcp::socket& s, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit, std::error_code* end = nullptr) {
  auto& io = static_cast<asio::io_context&>(asio::query(s.get_executor(), asio::execution::context));
  std::string got;
  std::array<char, 1024> buf;
  std::error_code last;
  std::function<void()> next = [&] {
    s.async_read_some(asio::buffer(buf), [&](std::error_code ec, size_t n) {
      got.append(buf.data(), n);
      last = ec;
      if (!ec && !done(got)) next();
    });
  };
  next();
  io.restart();
  io.run_for(limit);
  if (!io.stopped()) {
    s.cancel();
    io.run();
  }
  if (end) *end = last;
  return got;
}

std::string exchange(tcp::socket& s) {
  std::string req = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(req));
  return read_until(s, [](const std::string& g) { return g.find("device=127.0.0.1\n") != std::string::npos; }, 5s);
}

class HttpListenerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& l : listeners_) l.stop();
  }

  // Starts a listener; its bound port in `port`.
  quil_base::Result<void> start(HttpTcpListener l) {
    auto r = rt_.await(l.start());
    if (r) listeners_.push_back(l);
    return r;
  }
  // A started listener on 127.0.0.1 with a port of the system's choice.
  HttpTcpListener start_listener(ListenerOptions opts = {}) {
    HttpTcpListener l({asio::ip::make_address("127.0.0.1"), 0}, test_app(), std::move(opts));
    auto r = start(l);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return l;
  }
  uint16_t start_local(ListenerOptions opts = {}) { return start_listener(std::move(opts)).local_addr().port(); }
  static std::string url(uint16_t port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  http_test::Runtime rt_;
  std::vector<HttpTcpListener> listeners_;
};

}  // namespace

TEST_F(HttpListenerTest, BindsPortZeroAndLogsTheRealAddress) {
  quil_base::log::ScopedCapture cap;
  HttpTcpListener l({asio::ip::make_address("127.0.0.1"), 0}, test_app());
  ASSERT_TRUE(start(l));
  uint16_t port = l.local_addr().port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(cap.capture().count("will update tcp listener local addr: 127.0.0.1:0 -> 127.0.0.1:" + std::to_string(port),
                                Level::Info),
            1u);
  EXPECT_TRUE(quil_testing::eventually([&] { return cap.capture().count("http listener at ") != 0; }));
  EXPECT_EQ(cap.capture().count("http listener at http://127.0.0.1:" + std::to_string(port), Level::Info), 1u);

  auto again = rt_.await(l.start());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), quil_base::ErrorCode::ErrorState);
}

TEST_F(HttpListenerTest, RefusesAnAddressInUse) {
  uint16_t port = start_local();
  quil_base::log::ScopedCapture cap;
  HttpTcpListener second({asio::ip::make_address("127.0.0.1"), port}, test_app());
  auto r = rt_.await(second.start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::Unknown);
  std::string prefix = "tcp listener bind addr failed! addr=127.0.0.1:" + std::to_string(port) + ", err=";
  EXPECT_TRUE(r.error().msg().starts_with(prefix)) << r.error().msg();
  EXPECT_EQ(cap.capture().count(prefix, Level::Error), 1u);
}

// The peer's address replaces every client copy of the header, whatever its case.
TEST_F(HttpListenerTest, TagsRequestsWithThePeerAddress) {
  if (!http_test::have_curl()) GTEST_SKIP() << "curl is missing";
  uint16_t port = start_local();
  auto r = http_test::run_command("curl -sS --max-time 10 -H 'QUIL-Remote-Device: 1.2.3.4' -H 'quil-remote-device: 5.6.7.8' '" +
                                  url(port, "/echo") + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "path=/echo device=127.0.0.1\n");
}

TEST_F(HttpListenerTest, TagsIpv6RequestsWithoutBrackets) {
  if (!http_test::have_curl()) GTEST_SKIP() << "curl is missing";
  HttpTcpListener l({asio::ip::make_address("::1"), 0}, test_app());
  auto started = start(l);
  if (!started) GTEST_SKIP() << "no IPv6 loopback: " << started.error().msg();
  auto r = http_test::run_command("curl -sS -g --max-time 10 'http://[::1]:" + std::to_string(l.local_addr().port()) +
                                  "/echo'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "path=/echo device=::1\n");
}

// curl reuses the connection across --next, and both requests reach the application.
TEST_F(HttpListenerTest, KeepsConnectionsAliveAcrossCurlNext) {
  if (!http_test::have_curl()) GTEST_SKIP() << "curl is missing";
  quil_base::log::ScopedCapture cap(Level::Debug);
  uint16_t port = start_local();
  auto r = http_test::run_command("curl -sS -v --max-time 10 '" + url(port, "/echo") + "' --next -sS -v --max-time 10 '" +
                                  url(port, "/echo2") + "' --next -sS -I --max-time 10 '" + url(port, "/big") +
                                  "' --next -sS --max-time 10 '" + url(port, "/echo") + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("path=/echo device=127.0.0.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("path=/echo2 device=127.0.0.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
  // -I: the head announces the length, and no body follows to spoil the next answer
  EXPECT_NE(r.out.find("content-length: 100000"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("bbbb"), std::string::npos);
  EXPECT_EQ(cap.capture().count("tcp recv new connection from Ok(127.0.0.1:", Level::Debug), 1u);
  EXPECT_EQ(cap.capture().count("recv tcp http request: ", Level::Info), 4u);
}

TEST_F(HttpListenerTest, AnswersExpectContinue) {
  if (!http_test::have_curl()) GTEST_SKIP() << "curl is missing";
  uint16_t port = start_local();
  auto dir = std::filesystem::temp_directory_path() / ("http_listener_" + std::to_string(quil_platform::current_pid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "body.bin") << std::string(200000, 'x');
  auto start = std::chrono::steady_clock::now();
  auto r = http_test::run_command("curl -sS -v --max-time 120 --expect100-timeout 60 -H 'Expect: 100-continue' --data-binary @" +
                                  (dir / "body.bin").string() + " '" + url(port, "/upload") + "'");
  auto took = std::chrono::steady_clock::now() - start;
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("got 200000 bytes"), std::string::npos) << r.out;
  // curl went on at our "100 Continue", not at its own 60 s time-out
  EXPECT_LT(took, 50s);
}

// A request's log line is one short line: method, path, peer, length and status. No
// query (the access token travels there), no header at all (an "access-token" header,
// user info, cookies, a referring URL), in no form. A refused request (status 400 and
// above) is logged at debug only.
TEST_F(HttpListenerTest, RequestLogsAreShortAndHideSecrets) {
  if (!http_test::have_curl()) GTEST_SKIP() << "curl is missing";
  quil_base::log::ScopedCapture cap;
  uint16_t port = start_local();
  const std::string secrets = "-u 'alice:pw0rd' -H 'Cookie: sid=COOKIE77' -H 'access-token: TOKEN456' "
                              "-H 'X-Access-Token: TOKEN789' -H 'Referer: http://app/?access_token=SECRET123' ";
  auto r = http_test::run_command("curl -sS --max-time 10 " + secrets + "'" + url(port, "/echo?access_token=SECRET123") +
                                  "' --next -sS --max-time 10 " + secrets + "'" + url(port, "/missing?access_token=SECRET123") +
                                  "'");
  EXPECT_EQ(r.status, 0) << r.out;
  std::string lines;
  for (const auto& e : cap.capture().entries()) lines += e.message + "\n";
  EXPECT_EQ(cap.capture().count("recv tcp http request: GET /echo from 127.0.0.1, len=Some(0), status=200", Level::Info), 1u)
      << lines;
  EXPECT_EQ(cap.capture().count("recv tcp http request: GET /missing from 127.0.0.1, len=Some(0), status=404", Level::Debug),
            1u);
  EXPECT_EQ(cap.capture().count("/missing", Level::Info), 0u);
  for (const char* secret : {"SECRET123", "alice", "pw0rd", "YWxpY2U6cHcwcmQ=", "COOKIE77", "TOKEN456", "TOKEN789",
                             "VE9LRU40NTY", "sid="})
    EXPECT_EQ(cap.capture().count(secret), 0u) << secret;
}

// A connection that sends no head for 60 seconds (on the process clock) is ended; the
// listener and a connection that sent a request in between go on.
TEST_F(HttpListenerTest, EndsConnectionsThatSendNoHead) {
  quil_base::log::ScopedCapture cap(Level::Debug);
  quil_base::base::ScopedManualClock clock;
  uint16_t port = start_local();
  asio::io_context cio;
  tcp::socket idle(cio), busy(cio);
  idle.connect({asio::ip::make_address("127.0.0.1"), port});
  busy.connect({asio::ip::make_address("127.0.0.1"), port});
  // The clock moves only once both connections wait for their heads (each wait has taken
  // its 60 s deadline): on a loaded machine that can take a while.
  ASSERT_TRUE(clock->wait_deadlines(60s, 2));
  ASSERT_TRUE(clock->advance_and_wake(30s));
  EXPECT_NE(exchange(busy).find("HTTP/1.1 200 OK"), std::string::npos);
  // busy waits for its next head under a deadline 60 s from now, idle still for its
  // first one, 30 s from now
  ASSERT_TRUE(clock->wait_deadlines(60s, 1));
  ASSERT_TRUE(clock->wait_deadlines(30s, 1));
  ASSERT_TRUE(clock->advance_and_wake(31s));
  // the idle connection is closed by the server: the read sees the end
  std::error_code ec;
  read_until(idle, [](const std::string&) { return false; }, 5s, &ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_NE(exchange(busy).find("HTTP/1.1 200 OK"), std::string::npos);
  // new connections are still served
  tcp::socket fresh(cio);
  fresh.connect({asio::ip::make_address("127.0.0.1"), port});
  EXPECT_NE(exchange(fresh).find("HTTP/1.1 200 OK"), std::string::npos);
}

// On an io_context made for one thread (concurrency hint 1), as the installer's bind
// mode runs with one worker, the connections share the context's executor instead of a
// strand each: keep-alive connections served side by side get every answer, and the
// head time-out (on the process clock) still ends a silent one.
TEST(HttpListenerOneThread, ServesInterleavedConnectionsAndEndsSilentOnes) {
  quil_base::log::ScopedCapture cap(Level::Info);
  quil_base::base::ScopedManualClock clock;
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // A failed assertion returns early: the runner still ends and is joined.
  struct Joiner {
    asio::io_context& io;
    std::thread& t;
    ~Joiner() {
      io.stop();
      if (t.joinable()) t.join();
    }
  } joiner{io, runner};
  ListenerOptions opts;
  opts.server.head_timeout = std::chrono::milliseconds(300);
  HttpTcpListener l({asio::ip::make_address("127.0.0.1"), 0}, test_app(), opts);
  auto started = asio::co_spawn(io, l.start(), asio::use_future).get();
  ASSERT_TRUE(started) << started.error().to_string();
  const uint16_t port = l.local_addr().port();
  asio::io_context cio;
  std::vector<tcp::socket> socks;
  for (int i = 0; i < 3; ++i) {
    socks.emplace_back(cio);
    socks.back().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  for (int round = 0; round < 3; ++round)
    for (auto& s : socks) EXPECT_NE(exchange(s).find("path=/echo device=127.0.0.1\n"), std::string::npos);
  EXPECT_EQ(
      cap.capture().count("recv tcp http request: GET /echo from 127.0.0.1, len=Some(0), status=200", Level::Info), 9u);
  // Silent from now on: each is ended once its head time-out has passed. The clock moves
  // once all three wait for their next head.
  ASSERT_TRUE(clock->wait_deadlines(300ms, 3));
  ASSERT_TRUE(clock->advance_and_wake(301ms));
  for (auto& s : socks) {
    std::error_code ec;
    read_until(s, [](const std::string&) { return false; }, 10s, &ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  tcp::socket fresh(cio);
  fresh.connect({asio::ip::make_address("127.0.0.1"), port});
  EXPECT_NE(exchange(fresh).find("HTTP/1.1 200 OK"), std::string::npos);
  l.stop();
  fresh.close();
  work.reset();
}

// A connection from `source` (any 127.x.y.z routes over loopback) to the listener.
tcp::socket connect_from(asio::io_context& io, std::string_view source, uint16_t port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind({asio::ip::make_address(source), 0});
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  return s;
}

// Whether the request sent on `s` is answered, the answer naming the address the
// application saw.
bool answer_comes(tcp::socket& s, std::string_view device) {
  std::string want = "device=" + std::string(device) + "\n";
  auto got = read_until(s, [&](const std::string& g) { return g.find(want) != std::string::npos; }, 5s);
  return got.starts_with("HTTP/1.1 200 OK") && got.find(want) != std::string::npos;
}

// One request and its answer.
bool answered(tcp::socket& s, std::string_view device) {
  std::string req = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  std::error_code ec;
  asio::write(s, asio::buffer(req), ec);
  return !ec && answer_comes(s, device);
}

// Whether the server has closed `s` (its read sees the end) within `limit`.
bool closed_by_server(tcp::socket& s, std::chrono::milliseconds limit) {
  std::error_code ec;
  read_until(s, [](const std::string&) { return false; }, limit, &ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Whether the listener serves `n` connections within a bound that only a hang reaches.
bool wait_for_active(const HttpTcpListener& l, size_t n) {
  return quil_testing::eventually([&] { return l.active_connections() == n; });
}

// At its cap, a peer address makes room the way the listener does at its own cap: its
// connection that has waited longest for a complete head is closed, and the new one is
// served. Only when all of them are in the middle of a request is the new one closed
// at once. Other addresses are not affected.
TEST_F(HttpListenerTest, AtThePerPeerCapClosesThatPeersOldestWaitingConnection) {
  quil_base::log::ScopedCapture cap(Level::Debug);
  ListenerOptions opts;
  opts.max_connections_per_peer = 2;
  HttpTcpListener l = start_listener(opts);
  uint16_t port = l.local_addr().port();
  asio::io_context cio;
  tcp::socket a1 = connect_from(cio, "127.0.0.2", port);
  tcp::socket a2 = connect_from(cio, "127.0.0.2", port);
  ASSERT_TRUE(wait_for_active(l, 2));
  ASSERT_TRUE(answered(a2, "127.0.0.2"));  // a2 now waits for its next head: newer than a1
  tcp::socket a3 = connect_from(cio, "127.0.0.2", port);
  EXPECT_TRUE(answered(a3, "127.0.0.2"));
  EXPECT_TRUE(closed_by_server(a1, 2s));
  EXPECT_TRUE(answered(a2, "127.0.0.2"));
  tcp::socket b1 = connect_from(cio, "127.0.0.3", port);
  EXPECT_TRUE(answered(b1, "127.0.0.3"));

  // a2 and a3 in the middle of an upload: a new connection from their address is closed.
  const std::string upload = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc";
  asio::write(a2, asio::buffer(upload));
  asio::write(a3, asio::buffer(upload));
  // both heads have reached the application
  EXPECT_TRUE(quil_testing::eventually([&] { return cap.capture().count("recv tcp http request head: POST /upload") >= 2; }));
  ASSERT_EQ(cap.capture().count("recv tcp http request head: POST /upload"), 2u);
  tcp::socket a4 = connect_from(cio, "127.0.0.2", port);
  EXPECT_TRUE(closed_by_server(a4, 2s));
  EXPECT_TRUE(answered(b1, "127.0.0.3"));
}

// At the connection cap a new connection makes room: the connection that has waited
// longest for a complete head is closed, not simply the one accepted first.
TEST_F(HttpListenerTest, AtTheCapClosesTheConnectionWaitingLongestForAHead) {
  ListenerOptions opts;
  opts.max_connections = 2;
  HttpTcpListener l = start_listener(opts);
  uint16_t port = l.local_addr().port();
  asio::io_context cio;
  tcp::socket first = connect_from(cio, "127.0.0.1", port);
  tcp::socket second = connect_from(cio, "127.0.0.1", port);
  ASSERT_TRUE(wait_for_active(l, 2));
  // `first` is kept alive after a request: it waits for its next head since now
  ASSERT_TRUE(answered(first, "127.0.0.1"));
  tcp::socket third = connect_from(cio, "127.0.0.1", port);
  EXPECT_TRUE(answered(third, "127.0.0.1"));
  EXPECT_TRUE(closed_by_server(second, 2s));
  EXPECT_TRUE(answered(first, "127.0.0.1"));
  EXPECT_EQ(l.active_connections(), 2u);
}

// Filling the cap in one burst closes nothing: a served connection goes only for one
// that really waits in the queue, never at a stale wake-up of the accept loop (one for a
// connection that the last accept already took).
TEST_F(HttpListenerTest, FillingTheCapInOneBurstClosesNothing) {
  constexpr size_t kCap = 16;
  ListenerOptions opts;
  opts.max_connections = kCap;
  HttpTcpListener l = start_listener(opts);
  uint16_t port = l.local_addr().port();
  asio::io_context cio;
  std::vector<tcp::socket> conns;
  for (size_t i = 0; i < kCap; ++i) conns.push_back(connect_from(cio, "127.0.0.1", port));
  ASSERT_TRUE(wait_for_active(l, kCap));
  for (size_t i = 0; i < kCap; ++i) EXPECT_TRUE(answered(conns[i], "127.0.0.1")) << "connection " << i;
  EXPECT_EQ(l.active_connections(), kCap);
}

// Connections that the listening socket on `port` holds and the server has not
// accepted yet, as ss shows them (the Recv-Q of a listening socket).
int accept_queue(uint16_t port) {
  auto r = http_test::run_command("ss -ltnH '( sport = :" + std::to_string(port) + " )'");
  if (r.status != 0) return -1;
  std::istringstream lines(r.out);
  int queued = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cols(line);
    std::string state;
    int recv_q = 0;
    if (cols >> state >> recv_q) queued += recv_q;
  }
  return queued;
}

// Whether ss shows `n` connections in the accept queue within a bound only a hang reaches.
bool wait_for_accept_queue(uint16_t port, int n) {
  return quil_testing::eventually([&] { return accept_queue(port) == n; });
}

// Sends a request on `s`, connected while the listener at its cap has no room, and
// tells whether it waits unanswered in the listening socket's queue on `port`.
bool waits_in_queue(tcp::socket& s, uint16_t port) {
  asio::write(s, asio::buffer(std::string("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")));
  return wait_for_accept_queue(port, 1) && s.available() == 0;
}

// A connection in the middle of a request is never closed to make room: at the cap,
// a new connection waits in the kernel's queue until there is some.
TEST_F(HttpListenerTest, AtTheCapKeepsConnectionsInTheMiddleOfARequest) {
  quil_base::log::ScopedCapture cap(Level::Debug);
  ListenerOptions opts;
  opts.max_connections = 1;
  HttpTcpListener l = start_listener(opts);
  uint16_t port = l.local_addr().port();
  asio::io_context cio;
  tcp::socket uploading = connect_from(cio, "127.0.0.1", port);
  std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc";
  asio::write(uploading, asio::buffer(head));
  // its head has reached the application
  ASSERT_TRUE(quil_testing::eventually([&] { return cap.capture().count("recv tcp http request head: ") != 0; }));
  tcp::socket waiting = connect_from(cio, "127.0.0.1", port);  // completes in the kernel's queue
  std::string req = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(waiting, asio::buffer(req));
  // Not served: it stays in the listening socket's queue, where ss sees it (a listener
  // that took it, or closed the uploading connection for it, would have emptied the queue).
  ASSERT_TRUE(wait_for_accept_queue(port, 1));
  EXPECT_EQ(waiting.available(), 0u);
  asio::write(uploading, asio::buffer(std::string("defghij")));
  auto done = read_until(uploading, [](const std::string& g) { return g.find("got 10 bytes") != std::string::npos; }, 5s);
  EXPECT_NE(done.find("got 10 bytes"), std::string::npos) << done;
  auto got = read_until(waiting, [](const std::string& g) { return g.find("device=") != std::string::npos; }, 5s);
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos);
}

namespace {

// Runs a python client script against the listener on `port` (a process of its own,
// with its own sockets; `args` follow the port) and reads its "key value" output lines.
std::map<std::string, std::string> run_flood(const std::string& script, uint16_t port, std::string* raw,
                                             const std::string& args = "") {
  auto dir = std::filesystem::temp_directory_path() /
             ("http_flood_" + std::to_string(quil_platform::current_pid()) + "_" + std::to_string(port));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "flood.py") << script;
  auto r = http_test::run_command("python3 " + (dir / "flood.py").string() + " " + std::to_string(port) + " " + args);
  std::filesystem::remove_all(dir);
  *raw = r.out;
  std::map<std::string, std::string> v;
  if (r.status != 0) return v;
  std::istringstream lines(r.out);
  for (std::string key, value; lines >> key >> value;) v[key] = value;
  return v;
}

// What the flood scripts share: the port; waiting on the sockets' own events (a close by
// the server, a reply) until a state holds, within a bound that only a hang reaches;
// whether the server has closed a socket; what ss shows of the server's side; and a real
// request from a given address: answered or not, and its time.
constexpr const char* kFloodHelpers = R"PY(
import select, socket, subprocess, sys, threading, time
port = int(sys.argv[1])
HANG = 60.0

def watch(socks, on_readable, until, recheck=None, bound=HANG):
    """Waits for the sockets' events: on_readable(i, s) is called for each socket that
    turns readable and says whether it is settled (then it is watched no more). Ends once
    until(settled) holds, looked at after each event (and every `recheck` seconds, for a
    state that no socket event shows), or after `bound`. Returns (settled, whether
    until held)."""
    settled = set()
    poller = select.poll()
    index = {}
    for i, s in enumerate(socks):
        poller.register(s.fileno(), select.POLLIN)
        index[s.fileno()] = i
    deadline = time.monotonic() + bound
    while not until(settled):
        left = deadline - time.monotonic()
        if left <= 0:
            return settled, False
        wait = left if recheck is None else min(left, recheck)
        for fd, _ in poller.poll(wait * 1000):
            i = index[fd]
            if on_readable(i, socks[i]):
                settled.add(i)
                poller.unregister(fd)
    return settled, True

def server_closed(i, s):
    """On a readable socket: whether its read sees the server's end (or a reset)."""
    try:
        return s.recv(4096, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True

def server_side(state, opts=""):
    out = subprocess.run(["ss", "-tnH" + opts, "state", state, "( sport = :%d )" % port],
                         capture_output=True, text=True, check=True).stdout
    return [l.split() for l in out.splitlines() if l.strip()]

def server_side_established():
    return len(server_side("established"))

def accept_queue():
    """Connections the listening socket holds that the server has not accepted yet."""
    return sum(int(cols[0]) for cols in server_side("listening", "l"))

def real(source, tag):
    start = time.monotonic()
    answer = b""
    try:
        r = socket.socket()
        r.bind((source, 0))
        r.settimeout(30)
        r.connect(("127.0.0.1", port))
        r.sendall(b"GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        while True:
            chunk = r.recv(4096)
            if not chunk:
                break
            answer += chunk
        r.close()
    except OSError:
        pass
    took = time.monotonic() - start
    want = ("device=%s\n" % source).encode()
    print("answered_" + tag, answer.startswith(b"HTTP/1.1 200 OK") and want in answer)
    print("took_ms_" + tag, int(took * 1000))
)PY";

}  // namespace

// One host holds 600 silent sockets and 50 that stopped in the middle of a body, more
// than the listener serves at once. Once the server has taken them all in (its accept
// queue is empty and it is down to its cap, having closed silent ones to make room), a
// real request is still answered well before the stalled bodies' 20 s idle time-out (a
// listener locked out by them would answer only after it), the stalled bodies are
// ended by their idle time-out, and ss sees the server's side of every closed socket go.
TEST_F(HttpListenerTest, ALoopbackFloodDoesNotLockOutARealClient) {
  ListenerOptions opts;
  opts.max_connections_per_peer = 100000;  // all of loopback is one peer here
  // Long enough that no loaded machine makes the real request wait for it: an answer
  // within it came from the room the flood's closing made, not from this time-out.
  opts.server.body_idle_timeout = 20000ms;
  HttpTcpListener l = start_listener(opts);
  uint16_t port = l.local_addr().port();
  std::string script = std::string(kFloodHelpers) + R"PY(
cap = int(sys.argv[2])
slow = []
for _ in range(50):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc")
    slow.append(s)
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(600)]
flood = slow + idle
# The flood stands: the server has accepted every socket and closed enough to be at its cap.
_, stood = watch(flood, server_closed, lambda gone: len(flood) - len(gone) <= cap and accept_queue() == 0,
                 recheck=0.05)
start = time.monotonic()
r = socket.create_connection(("127.0.0.1", port))
r.settimeout(30)
r.sendall(b"GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
answer = b""
while True:
    chunk = r.recv(4096)
    if not chunk:
        break
    answer += chunk
took = time.monotonic() - start
r.close()
peak = server_side_established()
# the stalled bodies end by their idle time-out
closed_slow, _ = watch(slow, server_closed, lambda done: len(done) == len(slow))
# the server's closes reach both ends a little apart: look until both sides agree
state = {}
def sides_agree(gone):
    state["idle_open"] = len(idle) - len(gone)
    state["established"] = server_side_established()
    return state["established"] == state["idle_open"]
watch(idle, server_closed, sides_agree, recheck=0.05)
print("stood", stood)
print("answered", answer.startswith(b"HTTP/1.1 200 OK") and b"connection: close" in answer)
print("took_ms", int(took * 1000))
print("peak", peak)
print("slow_closed", len(closed_slow))
print("idle_open", state["idle_open"])
print("established", state["established"])
)PY";
  std::string raw;
  auto v = run_flood(script, port, &raw, std::to_string(opts.max_connections));
  ASSERT_FALSE(v.empty()) << raw;
  ASSERT_EQ(v["stood"], "True") << raw;
  EXPECT_EQ(v["answered"], "True") << raw;
  EXPECT_LT(std::stoi(v["took_ms"]), 20000) << raw;
  // never more than the cap on the server's side, once the queue has been worked off
  EXPECT_LE(std::stoi(v["peak"]), 512 + 1) << raw;
  EXPECT_EQ(v["slow_closed"], "50") << raw;
  // room was made by closing silent sockets, and the rest are served still
  int idle_open = std::stoi(v["idle_open"]);
  EXPECT_LE(idle_open, 512 - 1) << raw;
  EXPECT_GT(idle_open, 400) << raw;
  // ss sees exactly the sockets the client still holds open
  EXPECT_EQ(std::stoi(v["established"]), idle_open) << raw;
}


// With the shipped settings, one host holding 600 silent sockets (far beyond its cap of
// 256) locks out neither itself nor anyone else: at its cap each new connection of the
// address closes that address's oldest silent one, so once the server has taken the
// flood in, exactly the cap's worth is open; a real request from the same host is
// answered at once (closing one more silent socket), as is one from another host.
TEST_F(HttpListenerTest, AnIdleFloodFromOneAddressLocksOutNobody) {
  HttpTcpListener l = start_listener();  // shipped ListenerOptions
  uint16_t port = l.local_addr().port();
  std::string script = std::string(kFloodHelpers) + R"PY(
cap = int(sys.argv[2])
idle = []
for _ in range(600):
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.connect(("127.0.0.1", port))
    idle.append(s)
# The flood stands once the server has taken in every socket: each one past the
# address's cap closed the oldest silent one, so the cap's worth stays open (while any
# socket waits in the accept queue, more than that are open).
gone, stood = watch(idle, server_closed, lambda gone: len(idle) - len(gone) <= cap)
print("stood", stood)
print("idle_open_before", len(idle) - len(gone))
real("127.0.0.2", "same")
real("127.0.0.3", "other")
gone, _ = watch(idle, server_closed, lambda gone: len(idle) - len(gone) <= cap - 1)
print("idle_open_after", len(idle) - len(gone))
)PY";
  std::string raw;
  const int cap = int(ListenerOptions{}.max_connections_per_peer);
  auto v = run_flood(script, port, &raw, std::to_string(cap));
  ASSERT_FALSE(v.empty()) << raw;
  ASSERT_EQ(v["stood"], "True") << raw;
  EXPECT_EQ(std::stoi(v["idle_open_before"]), cap) << raw;
  EXPECT_EQ(v["answered_same"], "True") << raw;
  EXPECT_EQ(v["answered_other"], "True") << raw;
  // the same-address request took the place of the oldest silent socket
  EXPECT_EQ(std::stoi(v["idle_open_after"]), cap - 1) << raw;
  // The goal for a flooded node is an answer within a second (a few ms here when idle);
  // the figures are printed, since a loaded machine can stretch them: the count above
  // shows the answer came from the room the flood's own socket made.
  std::cout << "idle flood (600 sockets from one address): same-address request " << v["took_ms_same"]
            << " ms, other-address request " << v["took_ms_other"] << " ms\n";
}

// With the shipped settings and the server's time-outs frozen (its clock is the test's
// manual clock, so no time-out can come to the rescue): 560 sockets from 20 addresses
// each send a POST head without a token for a body of 1000000000 bytes and then trickle
// one byte at a time. Each is refused at once with "connection: close" and counts as
// answered from then on (what the server still reads of it is only discarded), so the
// connection cap closes the oldest of them to make room: the server holds exactly its
// cap of them, and real requests from a flooding address and from another are answered
// at once, in place of trickling sockets.
TEST_F(HttpListenerTest, TricklingRefusedBodiesLockOutNobody) {
  quil_base::base::ScopedManualClock clock;
  const ListenerOptions shipped;
  HttpTcpListener l = start_listener(shipped);
  uint16_t port = l.local_addr().port();
  std::string script = std::string(kFloodHelpers) + R"PY(
cap = int(sys.argv[2])
head = b"POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\nx"
slow = []
for i in range(560):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (10 + i % 20), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(head)
    slow.append(s)
stop = threading.Event()
def trickle():
    while not stop.wait(0.5):
        for s in slow:
            try:
                s.send(b"y")
            except OSError:
                pass
t = threading.Thread(target=trickle, daemon=True)
t.start()
# What each socket got; settled once the server closed it.
refusal = b"HTTP/1.1 403 Forbidden\r\nconnection: close\r\n"
got = [b""] * len(slow)
def read_to_end(i, s):
    try:
        chunk = s.recv(4096, socket.MSG_DONTWAIT)
    except BlockingIOError:
        return False
    except OSError:
        return True
    got[i] += chunk
    return not chunk
# The flood stands once every socket has its refusal (or was closed unanswered) and the
# server is down to its cap: the trickle goes on meanwhile.
def stands(closed):
    return len(closed) >= len(slow) - cap and all(got[i].startswith(refusal) or i in closed for i in range(len(slow)))
closed, stood = watch(slow, read_to_end, stands)
print("stood", stood)
print("closed", len(closed))
print("refused", sum(g.startswith(refusal) for g in got))
print("silent", sum(g == b"" for g in got))
real("127.0.0.15", "flooder")
real("127.0.0.100", "other")
rest = [s for i, s in enumerate(slow) if i not in closed]
made_room, _ = watch(rest, server_closed, lambda done: len(done) >= 1)
print("closed_for_real", len(made_room))
stop.set()
)PY";
  std::string raw;
  auto v = run_flood(script, port, &raw, std::to_string(shipped.max_connections));
  ASSERT_FALSE(v.empty()) << raw;
  ASSERT_EQ(v["stood"], "True") << raw;
  // Each trickling socket got its refusal, or was closed to make room before its head
  // was read: that can only be one beyond the cap.
  const int excess = 560 - int(shipped.max_connections);
  const int refused = std::stoi(v["refused"]), silent = std::stoi(v["silent"]);
  EXPECT_EQ(refused + silent, 560) << raw;
  EXPECT_LE(silent, excess) << raw;
  // The server holds its cap of them, no more: the rest were closed to make room.
  EXPECT_EQ(std::stoi(v["closed"]), excess) << raw;
  EXPECT_EQ(v["answered_flooder"], "True") << raw;
  EXPECT_EQ(v["answered_other"], "True") << raw;
  // (The server's time-outs are frozen, so an answer at all came from the room made for
  // it; the times are printed below.)
  // The first real request took the place of one more of them (the second one too,
  // when it came before the first one's connection had let go of its room).
  const int closed_for_real = std::stoi(v["closed_for_real"]);
  EXPECT_GE(closed_for_real, 1) << raw;
  EXPECT_LE(closed_for_real, 2) << raw;
  std::cout << "trickle flood (560 refused bodies from 20 addresses): " << silent
            << " closed before their head was read; flooding-address request " << v["took_ms_flooder"]
            << " ms, other-address request " << v["took_ms_other"] << " ms\n";
}

// The listener's summary line as it reads with the given counts (the others 0).
std::string summary_line(int refused, int at_peer_cap, int routine = 0) {
  return "since the last summary: " + std::to_string(refused) +
         " requests refused, 0 connections closed at the connection cap, " + std::to_string(at_peer_cap) +
         " at the per-peer cap, 0 refused at the per-peer cap, 0 cut for a slow or silent body, 0 closed with a "
         "reply left unread, 0 ended by the peer during an exchange, 0 other failed exchanges not logged one by "
         "one, " + std::to_string(routine) + " routine requests answered (CORS preflights, polls) not logged one by one";
}

// What a flood would write line by line is summed up in one info line at most once a
// minute (on the process clock): the first event opens a period, and the period's line
// is written by the listener's own timer when it ends, a minute later, whether or not
// anything comes after it; a quiet minute writes nothing. (Before, the line waited for
// the first event a minute on, so a flood that had ended left none.)
TEST_F(HttpListenerTest, RefusalsAreSummedUpOnceAMinuteByTheirOwnTimer) {
  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture cap;
  ListenerOptions opts;
  opts.max_connections_per_peer = 1;
  HttpTcpListener l = start_listener(opts);
  uint16_t port = l.local_addr().port();
  asio::io_context cio;
  // A request the application refuses (404) on a connection that closes after it.
  auto refuse = [&] {
    tcp::socket s = connect_from(cio, "127.0.0.3", port);
    asio::write(s, asio::buffer(std::string("GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::error_code end;
    auto got = read_until(s, [](const std::string&) { return false; }, 5s, &end);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found")) << got;
    EXPECT_EQ(end, asio::error::eof);
    // its slot is free again (and its head time-out gone from the clock)
    EXPECT_TRUE(wait_for_active(l, 0));
  };
  const std::string summary = "since the last summary: ";
  struct Step {
    std::chrono::seconds advance;  // before the refusals
    int refusals;
    std::optional<std::string> line;  // the summary line that the step's move of the clock writes
  };
  const Step steps[] = {
      {0s, 1, std::nullopt},              // opens the period
      {59s, 2, std::nullopt},             // still within it
      {1s, 0, summary_line(3, 0)},        // a minute on: the three, with nothing after them
      {30s, 1, std::nullopt},             // the next period opens 90 s in
      {59s, 0, std::nullopt},
      {1s, 0, summary_line(1, 0)},
      {60s, 0, std::nullopt},             // a quiet minute: no line
  };
  size_t lines = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.advance.count());
    ASSERT_TRUE(clock->advance_and_wake(step.advance));
    for (int i = 0; i < step.refusals; ++i) refuse();
    // The period's timer has taken its deadline before the clock moves on (nothing else
    // waits on the clock here).
    if (step.refusals > 0) {
      ASSERT_TRUE(clock->wait_pending(1));
    }
    if (step.line) {
      ++lines;
      EXPECT_EQ(cap.capture().count(*step.line, Level::Info), 1u);
    }
    EXPECT_EQ(cap.capture().count(summary), lines);
  }
  EXPECT_EQ(clock->pending(), 0u);

  // A connection closed at the address's cap counts too.
  tcp::socket first = connect_from(cio, "127.0.0.2", port);
  ASSERT_TRUE(wait_for_active(l, 1));
  tcp::socket second = connect_from(cio, "127.0.0.2", port);
  ASSERT_TRUE(closed_by_server(first, 5s));  // closed after it was counted
  EXPECT_TRUE(answered(second, "127.0.0.2"));
  second.close();
  ASSERT_TRUE(wait_for_active(l, 0));
  ASSERT_TRUE(clock->wait_deadline(60s));
  ASSERT_TRUE(clock->advance_and_wake(60s));
  EXPECT_EQ(cap.capture().count(summary_line(0, 1), Level::Info), 1u);
  EXPECT_EQ(cap.capture().count(summary), lines + 1);
}

// CORS preflights and requests of routine routes (polls) that come by the thousand
// write a few lines of their own in each minute, and the rest into the summary line,
// which the period's timer writes once the flood has ended: 40 s of them (on the
// process clock) write a bounded number of bytes, whatever their number. Requests of
// other routes keep a line each. (Before, each preflight wrote an info line: 4.43 M
// preflights in a minute wrote 102 MB.)
TEST_F(HttpListenerTest, PreflightsAndPollsAreSummedUpWithinTheirBudget) {
  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture cap(Level::Info);
  HttpServer app = HttpServer::new_server();
  auto ok = [](RouteRequest) -> asio::awaitable<HttpResult<Response>> {
    Response res(200);
    res.set_body(Body::from_string("ok\n"));
    co_return res;
  };
  app.get("/poll", ok, RouteLog::Routine);
  app.post("/act", ok);
  HttpTcpListener l({asio::ip::make_address("127.0.0.1"), 0}, std::make_shared<const HttpServer>(std::move(app)));
  ASSERT_TRUE(start(l));
  const uint16_t port = l.local_addr().port();
  asio::io_context cio;
  tcp::socket s = connect_from(cio, "127.0.0.2", port);
  const std::string preflight =
      "OPTIONS /poll HTTP/1.1\r\nHost: x\r\nOrigin: http://app.example\r\nAccess-Control-Request-Method: GET\r\n\r\n";
  const std::string poll = "GET /poll HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string act = "POST /act HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  // Sends `req` and reads its whole answer (each ends in "ok\n" or, for a preflight, at
  // the end of its head: its body is empty).
  auto ask = [&](const std::string& req, std::string_view end) {
    asio::write(s, asio::buffer(req));
    auto got = read_until(s, [&](const std::string& g) { return g.ends_with(end); }, 5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  };
  constexpr int kSeconds = 40, kPreflights = 40, kPolls = 10, kActs = 3;
  for (int second = 0; second < kSeconds; ++second) {
    for (int i = 0; i < kPreflights; ++i) ask(preflight, "\r\n\r\n");
    for (int i = 0; i < kPolls; ++i) ask(poll, "ok\n");
    if (second < kActs) ask(act, "ok\n");
    // The connection waits for its next head: its 60 s time-out and the period's timer.
    ASSERT_TRUE(clock->wait_pending(2));
    ASSERT_TRUE(clock->advance_and_wake(1s));
  }
  size_t bytes = 0;
  for (const auto& e : cap.capture().entries()) bytes += e.message.size() + 1;
  const size_t budget = 10;  // routine lines of their own in a period
  EXPECT_EQ(cap.capture().count("recv tcp http request: OPTIONS /poll", Level::Info) +
                cap.capture().count("recv tcp http request: GET /poll", Level::Info),
            budget);
  EXPECT_EQ(cap.capture().count("recv tcp http request: POST /act", Level::Info), size_t(kActs));
  // The start lines, the budget's lines and the three others: far less than one line
  // for each of the 2,000 requests.
  EXPECT_LT(bytes, 4096u) << bytes;
  EXPECT_EQ(cap.capture().count("since the last summary: "), 0u);
  // The flood has ended: the period's timer writes its line when the minute is over.
  ASSERT_TRUE(clock->wait_deadline(std::chrono::seconds(60 - kSeconds)));
  ASSERT_TRUE(clock->advance_and_wake(std::chrono::seconds(60 - kSeconds)));
  const int routine = kSeconds * (kPreflights + kPolls) - int(budget);
  EXPECT_EQ(cap.capture().count(summary_line(0, 0, routine), Level::Info), 1u);
}

namespace {

// A connection from `source` whose receive buffer is small and stays so: a peer that
// does not read closes its window for good after a few KiB.
tcp::socket connect_small_from(asio::io_context& io, std::string_view source, uint16_t port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  s.bind({asio::ip::make_address(source), 0});
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  return s;
}

// Sends `n` pipelined requests for `path` and reads nothing: the server's write waits
// once the socket holds what it may.
void pipeline(tcp::socket& s, int n, std::string_view path = "/big") {
  std::string reqs;
  for (int i = 0; i < n; ++i) reqs += "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(reqs));
}

}  // namespace

// A connection whose peer pipelines requests and reads none of the answers: once the
// reply that does not fit has waited the write time-out (30 s, on the process clock),
// the server closes the connection. Meanwhile it counts as waiting for its peer: at the
// connection cap a new connection takes its place. (Before, its write waited for ever
// and the connection counted as busy, so nobody else got in.)
TEST_F(HttpListenerTest, APeerThatDoesNotReadIsClosedAfterTheWriteTimeout) {
  quil_base::base::ScopedManualClock clock;
  struct Case {
    const char* name;
    size_t cap;
  };
  for (const Case& c : {Case{"closed by the time-out", 512}, Case{"closed to make room", 1}}) {
    SCOPED_TRACE(c.name);
    ListenerOptions opts;
    opts.max_connections = c.cap;
    HttpTcpListener l = start_listener(opts);
    uint16_t port = l.local_addr().port();
    asio::io_context cio;
    tcp::socket silent = connect_small_from(cio, "127.0.0.2", port);
    pipeline(silent, 100);
    // The reply that does not fit waits under the write time-out.
    ASSERT_TRUE(clock->wait_deadline(30s));
    if (c.cap == 1) {
      tcp::socket fresh = connect_from(cio, "127.0.0.3", port);
      EXPECT_TRUE(answered(fresh, "127.0.0.3"));
      EXPECT_TRUE(closed_by_server(silent, 5s));
      continue;
    }
    ASSERT_TRUE(clock->advance_and_wake(29s));
    EXPECT_EQ(l.active_connections(), 1u);
    ASSERT_TRUE(clock->advance_and_wake(1s));
    EXPECT_TRUE(wait_for_active(l, 0));
    EXPECT_TRUE(closed_by_server(silent, 5s));
  }
}

// A request whose head came before the reply to the one before it went out (the peer
// pipelines) does not make its connection busy: at the connection cap a new connection
// takes its place even while that request is being answered. One that sent its head on
// its own keeps its place (AtTheCapKeepsConnectionsInTheMiddleOfARequest).
TEST_F(HttpListenerTest, APipeliningConnectionCountsAsWaiting) {
  HttpServer app = HttpServer::new_server();
  std::atomic<int> holding{0};
  std::promise<void> first_held;
  auto held = first_held.get_future();
  auto release = std::make_shared<asio::steady_timer>(rt_.io(), asio::steady_timer::time_point::max());
  app.get("/echo", [](RouteRequest) -> asio::awaitable<HttpResult<Response>> {
    Response res(200);
    res.set_body(Body::from_string("echo\n"));
    co_return res;
  });
  // Answers once the test lets it (at its end).
  app.get("/hold", [&holding, &first_held, release](RouteRequest) -> asio::awaitable<HttpResult<Response>> {
    if (++holding == 1) first_held.set_value();
    std::error_code ec;
    co_await release->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return Response(200);
  });
  ListenerOptions opts;
  opts.max_connections = 1;
  HttpTcpListener l({asio::ip::make_address("127.0.0.1"), 0}, std::make_shared<const HttpServer>(std::move(app)), opts);
  ASSERT_TRUE(start(l));
  uint16_t port = l.local_addr().port();
  asio::io_context cio;
  tcp::socket pipelining = connect_from(cio, "127.0.0.2", port);
  asio::write(pipelining, asio::buffer(std::string("GET /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /hold HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready) << "the held request never came";
  ASSERT_EQ(holding.load(), 1);
  tcp::socket fresh = connect_from(cio, "127.0.0.3", port);
  std::string req = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(fresh, asio::buffer(req));
  auto got = read_until(fresh, [](const std::string& g) { return g.find("echo\n") != std::string::npos; }, 5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  EXPECT_TRUE(closed_by_server(pipelining, 5s));
  asio::post(rt_.io(), [release] { release->cancel(); });
}

// At the connection cap, room is made across the whole listener from the connection
// that has waited longest: first of those with no answer below 400 behind them (silent
// ones here), whatever address holds the most, then of those kept alive after an
// answer, but only once the grace after their answer has passed. One just answered is
// never closed: a new connection waits in the kernel's queue meanwhile. (Before, the
// listener scanned every connection under its lock for the address holding the most,
// and closed a kept-alive connection the moment its answer was out: 1,024 keep-alive
// load clients churned each other's connections.)
TEST_F(HttpListenerTest, AtTheCapMakesRoomFromTheLongestWaitingAcrossTheListener) {
  quil_base::base::ScopedManualClock clock;
  ListenerOptions opts;
  opts.max_connections = 3;
  HttpTcpListener l = start_listener(opts);
  uint16_t port = l.local_addr().port();
  asio::io_context cio;
  // Each connection waits for its head once its 60 s head time-out is on the clock.
  tcp::socket a1 = connect_from(cio, "127.0.0.2", port);
  ASSERT_TRUE(clock->wait_pending(1));
  tcp::socket b1 = connect_from(cio, "127.0.0.3", port);
  ASSERT_TRUE(clock->wait_pending(2));
  tcp::socket b2 = connect_from(cio, "127.0.0.3", port);
  ASSERT_TRUE(clock->wait_pending(3));
  ASSERT_TRUE(answered(b2, "127.0.0.3"));  // kept alive
  // b2 has its answer before its task lists it as kept (a busy machine may run c1's
  // whole exchange in between, and c1 would then be the older kept one): once its next
  // head time-out is on the clock, it is listed.
  ASSERT_TRUE(clock->wait_pending(3));
  // Silent ones go once silent for their grace: the one that has waited longest, not
  // one of the address holding most.
  clock->advance(opts.first_head_grace);
  tcp::socket c1 = connect_from(cio, "127.0.0.4", port);
  EXPECT_TRUE(answered(c1, "127.0.0.4"));
  EXPECT_TRUE(closed_by_server(a1, 5s));
  tcp::socket d1 = connect_from(cio, "127.0.0.5", port);
  EXPECT_TRUE(answered(d1, "127.0.0.5"));
  EXPECT_TRUE(closed_by_server(b1, 5s));
  // Left: three kept alive, just answered (the clock has not moved). A new one waits.
  tcp::socket e1 = connect_from(cio, "127.0.0.6", port);
  ASSERT_TRUE(waits_in_queue(e1, port));
  // Once their grace has passed, the one answered longest ago makes room.
  clock->advance(opts.keep_alive_grace);
  EXPECT_TRUE(answer_comes(e1, "127.0.0.6"));
  EXPECT_TRUE(closed_by_server(b2, 5s));
  EXPECT_TRUE(answered(c1, "127.0.0.4"));
  EXPECT_TRUE(answered(d1, "127.0.0.5"));
}

// At the connection cap a connection that has sent nothing since it was accepted is not
// closed for a queued one until it has been silent for the first-head grace: clients
// send their request right after connecting. (Before, a queued connection closed a
// served one whose request had not come yet; its client reconnected, was accepted
// before it had written, and was closed for the next queued one: 1,024 keep-alive
// clients with a cap of 512 closed 5-17k of each other's connections in 5 s.)
TEST_F(HttpListenerTest, AtTheCapANewSilentConnectionHasItsGrace) {
  quil_base::base::ScopedManualClock clock;
  ListenerOptions opts;
  opts.max_connections = 1;
  HttpTcpListener l = start_listener(opts);
  uint16_t port = l.local_addr().port();
  asio::io_context cio;
  tcp::socket silent = connect_from(cio, "127.0.0.2", port);
  ASSERT_TRUE(clock->wait_pending(1));  // it waits for its first head
  tcp::socket queued = connect_from(cio, "127.0.0.3", port);
  ASSERT_TRUE(waits_in_queue(queued, port));
  clock->advance(opts.first_head_grace);
  EXPECT_TRUE(answer_comes(queued, "127.0.0.3"));
  EXPECT_TRUE(closed_by_server(silent, 5s));
}

// At an address's cap only its connections with no answer below 400 behind them make
// room: ones kept alive after their answers stay however long they have waited, and a
// new connection is closed at once when the address holds nothing else; one whose last
// request was refused goes like a silent one. (Before, the address's connection that
// had waited longest went, which was the owner's poll between two requests.)
TEST_F(HttpListenerTest, AtThePerPeerCapConnectionsKeptAliveStay) {
  quil_base::base::ScopedManualClock clock;
  ListenerOptions opts;
  opts.max_connections_per_peer = 2;
  HttpTcpListener l = start_listener(opts);
  uint16_t port = l.local_addr().port();
  asio::io_context cio;
  tcp::socket k1 = connect_from(cio, "127.0.0.2", port);
  ASSERT_TRUE(answered(k1, "127.0.0.2"));
  tcp::socket k2 = connect_from(cio, "127.0.0.2", port);
  ASSERT_TRUE(answered(k2, "127.0.0.2"));
  ASSERT_TRUE(clock->wait_pending(2));
  // Long past the grace, within the head time-out.
  ASSERT_TRUE(clock->advance_and_wake(50s));
  tcp::socket n1 = connect_from(cio, "127.0.0.2", port);
  EXPECT_TRUE(closed_by_server(n1, 5s));
  EXPECT_TRUE(answered(k1, "127.0.0.2"));
  EXPECT_TRUE(answered(k2, "127.0.0.2"));
  // k2's last request refused: it goes for the next one.
  asio::write(k2, asio::buffer(std::string("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto refused = read_until(k2, [](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; }, 5s);
  ASSERT_TRUE(refused.starts_with("HTTP/1.1 404 Not Found")) << refused;
  // k2 waits for its next head once its time-out is on the clock (it is listed as
  // untrusted before). Its deadline lies as far ahead as k1's and as that of the
  // summary's minute, which n1's refusal opened (the clock has not moved since): only
  // the third of them says k2 waits.
  ASSERT_TRUE(clock->wait_deadlines(*opts.server.head_timeout, 3));
  tcp::socket n2 = connect_from(cio, "127.0.0.2", port);
  EXPECT_TRUE(answered(n2, "127.0.0.2"));
  EXPECT_TRUE(closed_by_server(k2, 5s));
  EXPECT_TRUE(answered(k1, "127.0.0.2"));
  tcp::socket other = connect_from(cio, "127.0.0.3", port);
  EXPECT_TRUE(answered(other, "127.0.0.3"));
}

// An owner's keep-alive poll from an address where a crowd opens connections as fast
// as it can (silent ones, far past the address's cap): with the shipped settings every
// poll is answered on the owner's one connection, while the crowd's own connections
// are closed to make room for its newer ones. Between two polls the crowd has had
// connections closed by the server (so the owner's connection waited through the
// churn), or the owner's poll interval has passed: a poller comes back well within the
// server's 60 s head time-out, which closes a kept-alive connection idle longer, as
// any server does. The owner on the crowded address and on another one. (Before, each
// new connection past the cap closed the address's connection that had waited longest:
// the owner's, between two polls.)
TEST_F(HttpListenerTest, AnOwnersPollOutlastsACrowdOnItsAddress) {
  HttpTcpListener l = start_listener();  // shipped ListenerOptions
  uint16_t port = l.local_addr().port();
  std::string script = std::string(kFloodHelpers) + R"PY(
owner_source, crowd_source, polls, churn = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
# What only a hang reaches beside a crowd of this size on a loaded machine (the server
# and the crowd sharing two cores in a sanitized build): for the crowd's churn, and for
# an answer to the owner's poll. A slow answer still counts; a closed connection fails.
LOADED_HANG = 300.0
# The owner's poll interval when the churn is slow: a third of the server's head
# time-out.
POLL_EVERY = 20.0
done = threading.Event()
changed = threading.Condition()
state = {"closed": 0, "opened": 0, "error": "", "last_close": time.monotonic()}

def crowd():
    held = {}
    poller = select.poll()
    try:
        while not done.is_set():
            for _ in range(20):
                s = socket.socket()
                # the port is chosen at connect, by the whole address pair: thousands of
                # connections closed by either side leave no port in use for long
                s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
                s.bind((crowd_source, 0))
                s.connect(("127.0.0.1", port))
                held[s.fileno()] = s
                poller.register(s.fileno(), select.POLLIN)
            closed = 0
            for fd, _ in poller.poll(0):
                if server_closed(0, held[fd]):
                    poller.unregister(fd)
                    held.pop(fd).close()
                    closed += 1
            # keep the crowd's own count bounded: its oldest go, uncounted
            while len(held) > 1500:
                fd = next(iter(held))
                poller.unregister(fd)
                held.pop(fd).close()
            with changed:
                state["closed"] += closed
                state["opened"] += 20
                if closed:
                    state["last_close"] = time.monotonic()
                changed.notify_all()
    except OSError as e:
        state["error"] = str(e)
        with changed:
            changed.notify_all()
    for s in held.values():
        s.close()

def connect_owner():
    o = socket.socket()
    o.bind((owner_source, 0))
    o.settimeout(LOADED_HANG)
    o.connect(("127.0.0.1", port))
    return o

failures = []  # why each failed poll failed, and when
idle = [0.0, 0.0]  # the owner connection's idle time before this poll, and the longest

def poll(o):
    start = time.monotonic()
    def failed(why):
        failures.append("%s_after_%.1fs_idle_%.1fs_at_poll_%d" % (why, time.monotonic() - start, idle[0],
                                                                ok + len(failures)))
        return False
    try:
        o.sendall(b"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = b""
        want = ("device=%s\n" % owner_source).encode()
        while want not in answer:
            chunk = o.recv(4096)
            if not chunk:
                return failed("closed_by_the_server")
            answer += chunk
        return answer.startswith(b"HTTP/1.1 200 OK") or failed(answer.split(b"\r\n")[0].decode().replace(" ", "_"))
    except socket.timeout:
        return failed("no_answer")
    except OSError as e:
        return failed(type(e).__name__)

ok = 0
owner = connect_owner()
ok = 1 if poll(owner) else 0
failed = 1 - ok
answered_at = time.monotonic()
t = threading.Thread(target=crowd)
t.start()
churned = True
for _ in range(polls - 1):
    with changed:
        start = state["closed"]
        changed.wait_for(lambda: state["closed"] >= start + churn or state["error"], timeout=POLL_EVERY)
        # The crowd's connects block while the server's accept queue is full, and a SYN
        # the kernel dropped is sent again after 1, 2, 4 ... 64 s: on a loaded machine the
        # churn stops for a minute and more without anything hanging.
        churned = time.monotonic() - state["last_close"] < LOADED_HANG
    if not churned or state["error"]:
        break
    if owner is None:
        # A new connection sends its request at once, as a client does.
        owner = connect_owner()
    idle[0] = time.monotonic() - answered_at
    idle[1] = max(idle[1], idle[0])
    if poll(owner):
        ok += 1
    else:
        failed += 1
        owner.close()
        owner = None
    answered_at = time.monotonic()
done.set()
t.join()
print("churned", bool(churned) and not state["error"])
print("crowd_error", repr(state["error"]).replace(" ", "_"))
print("polls_ok", ok)
print("polls_failed", failed)
print("poll_failures", ",".join(failures) or "none")
print("longest_idle", "%.1f" % idle[1])
print("crowd_closed", state["closed"])
print("crowd_opened", state["opened"])
)PY";
  constexpr int kPolls = 100;
  struct Case {
    const char* owner;
    const char* crowd;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"127.0.0.9", "127.0.0.1"}}) {
    SCOPED_TRACE(c.owner);
    std::string raw;
    auto v = run_flood(script, port, &raw, std::string(c.owner) + " " + c.crowd + " " + std::to_string(kPolls) + " 10");
    ASSERT_FALSE(v.empty()) << raw;
    ASSERT_EQ(v["churned"], "True") << raw;
    EXPECT_EQ(std::stoi(v["polls_ok"]), kPolls) << raw;
    EXPECT_EQ(std::stoi(v["polls_failed"]), 0) << raw;
    EXPECT_GE(std::stoi(v["crowd_closed"]), 10 * (kPolls - 1)) << raw;
    std::cout << "owner " << c.owner << " beside a crowd on " << c.crowd << ": " << v["polls_ok"] << " of " << kPolls
              << " polls answered (the longest idle " << v["longest_idle"] << " s); the crowd opened "
              << v["crowd_opened"] << " connections, " << v["crowd_closed"] << " closed by the server\n";
    ASSERT_TRUE(wait_for_active(l, 0));
  }
}

// Exchanges that strangers make fail are summed up, not logged one by one: peers that
// reset their connections in the middle of an exchange write no line at all, and of
// other failures (here malformed heads) only the first few of a period have a warning
// line; the summary line counts the rest. (Before, each reset wrote "accept error ...
// Connection reset by peer" at warn, and a flood of them rotated the service's own
// records out of its log.)
TEST_F(HttpListenerTest, ExchangeFailuresAreSummedUp) {
  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture cap(Level::Info);
  HttpTcpListener l = start_listener();
  uint16_t port = l.local_addr().port();
  asio::io_context cio;
  constexpr int kResets = 200, kMalformed = 30;
  // Token-less heads (refused, as strangers' are), then a reset while the server
  // writes the answers.
  for (int i = 0; i < kResets; ++i) {
    tcp::socket s = connect_small_from(cio, "127.0.0.2", port);
    pipeline(s, 500, "/missing");
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  }
  for (int i = 0; i < kMalformed; ++i) {
    tcp::socket s = connect_from(cio, "127.0.0.3", port);
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.7\r\nHost: x\r\n\r\n")));
    std::error_code end;
    read_until(s, [](const std::string&) { return false; }, 5s, &end);
  }
  ASSERT_TRUE(wait_for_active(l, 0));
  const size_t budget = 10;  // warning lines per period
  EXPECT_EQ(cap.capture().count("accept error", Level::Warn), budget);
  EXPECT_EQ(cap.capture().count("reset by peer"), 0u);
  // A minute on, the period's timer writes its summary.
  ASSERT_TRUE(clock->wait_deadline(60s));
  ASSERT_TRUE(clock->advance_and_wake(60s));
  const std::string rest = ", " + std::to_string(kMalformed - int(budget)) + " other failed exchanges not logged one by one";
  EXPECT_EQ(cap.capture().count(rest, Level::Info), 1u);
  // Every line there is: the listener's start, the warnings, the summary.
  EXPECT_LE(cap.capture().entries().size(), budget + 4);
}

TEST_F(HttpListenerTest, StopEndsTheAcceptLoop) {
  quil_base::log::ScopedCapture cap;
  HttpTcpListener l({asio::ip::make_address("127.0.0.1"), 0}, test_app());
  ASSERT_TRUE(start(l));
  uint16_t port = l.local_addr().port();
  l.stop();
  EXPECT_TRUE(quil_testing::eventually([&] { return cap.capture().count("tcp http finished! listen=127.0.0.1:") != 0; }));
  EXPECT_EQ(cap.capture().count("tcp http finished! listen=127.0.0.1:" + std::to_string(port), Level::Info), 1u);
  asio::io_context cio;
  tcp::socket s(cio);
  std::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(HttpListenerTest, CurlSeesTheCorsDefaults) {
  if (!http_test::have_curl()) GTEST_SKIP() << "curl is missing";
  uint16_t port = start_local();
  auto pre = http_test::run_command("curl -sS -i --max-time 10 -X OPTIONS -H 'Origin: http://app.example' "
                                    "-H 'Access-Control-Request-Method: POST' '" + url(port, "/upload") + "'");
  EXPECT_EQ(pre.status, 0);
  for (const char* line : {"HTTP/1.1 200 OK", "access-control-allow-origin: *", "access-control-allow-methods: GET, POST, OPTIONS",
                           "access-control-allow-headers: *", "access-control-allow-credentials: true",
                           "access-control-max-age: 86400"})
    EXPECT_NE(pre.out.find(line), std::string::npos) << line << "\n" << pre.out;
  auto missing = http_test::run_command("curl -sS -i --max-time 10 -H 'Origin: http://app.example' '" +
                                        url(port, "/none") + "'");
  EXPECT_NE(missing.out.find("HTTP/1.1 404 Not Found"), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("access-control-allow-origin: *"), std::string::npos) << missing.out;
}

}  // namespace http_listener_test
