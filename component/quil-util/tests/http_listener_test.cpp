#include "quil_util/http_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <array>
#include <fstream>
#include <functional>
#include <thread>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "http_test_support.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_platform/platform.h"

using namespace quil_util;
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
  uint16_t start_local(ListenerOptions opts = {}) {
    HttpTcpListener l({asio::ip::make_address("127.0.0.1"), 0}, test_app(), std::move(opts));
    auto r = start(l);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return l.local_addr().port();
  }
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
  for (int i = 0; i < 100 && cap.capture().count("http listener at ") == 0; ++i) std::this_thread::sleep_for(5ms);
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
  quil_base::log::ScopedCapture cap(Level::Info);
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
  EXPECT_EQ(cap.capture().count("tcp recv new connection from Ok(127.0.0.1:", Level::Info), 1u);
  EXPECT_EQ(cap.capture().count("recv tcp http request: ", Level::Info), 4u);
}

TEST_F(HttpListenerTest, AnswersExpectContinue) {
  if (!http_test::have_curl()) GTEST_SKIP() << "curl is missing";
  uint16_t port = start_local();
  auto dir = std::filesystem::temp_directory_path() / ("http_listener_" + std::to_string(quil_platform::current_pid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "body.bin") << std::string(200000, 'x');
  auto start = std::chrono::steady_clock::now();
  auto r = http_test::run_command("curl -sS -v --max-time 10 --expect100-timeout 5 -H 'Expect: 100-continue' --data-binary @" +
                                  (dir / "body.bin").string() + " '" + url(port, "/upload") + "'");
  auto took = std::chrono::steady_clock::now() - start;
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("got 200000 bytes"), std::string::npos) << r.out;
  // curl went on at our "100 Continue", not at its own 5 s time-out
  EXPECT_LT(took, 4s);
}

// Request logs show method and path only: no query (the access token travels there),
// no user info, no credentials.
TEST_F(HttpListenerTest, RequestLogsHideSecrets) {
  if (!http_test::have_curl()) GTEST_SKIP() << "curl is missing";
  quil_base::log::ScopedCapture cap;
  uint16_t port = start_local();
  auto r = http_test::run_command("curl -sS --max-time 10 -u 'alice:pw0rd' -H 'Cookie: sid=COOKIE77' "
                                  "-H 'Referer: http://app/?access_token=SECRET123' '" +
                                  url(port, "/echo?access_token=SECRET123") + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(cap.capture().count("recv tcp http request: Request { method: GET, url: http://127.0.0.1:" +
                                    std::to_string(port) + "/echo,",
                                Level::Info),
            1u);
  for (const char* secret : {"SECRET123", "alice", "pw0rd", "YWxpY2U6cHcwcmQ=", "COOKIE77"})
    EXPECT_EQ(cap.capture().count(secret), 0u) << secret;
}

// A connection that sends no head for 60 seconds (on the process clock) is ended; the
// listener and a connection that sent a request in between go on.
TEST_F(HttpListenerTest, EndsConnectionsThatSendNoHead) {
  quil_base::base::ScopedManualClock clock;
  uint16_t port = start_local();
  asio::io_context cio;
  tcp::socket idle(cio), busy(cio);
  idle.connect({asio::ip::make_address("127.0.0.1"), port});
  busy.connect({asio::ip::make_address("127.0.0.1"), port});
  std::this_thread::sleep_for(50ms);
  clock->advance(30s);
  EXPECT_NE(exchange(busy).find("HTTP/1.1 200 OK"), std::string::npos);
  clock->advance(31s);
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

// At the connection cap a new connection waits until a served one ends.
TEST_F(HttpListenerTest, CapsConcurrentConnections) {
  ListenerOptions opts;
  opts.max_connections = 1;
  HttpTcpListener l({asio::ip::make_address("127.0.0.1"), 0}, test_app(), opts);
  ASSERT_TRUE(start(l));
  uint16_t port = l.local_addr().port();
  asio::io_context cio;
  tcp::socket first(cio), second(cio);
  first.connect({asio::ip::make_address("127.0.0.1"), port});
  for (int i = 0; i < 100 && l.active_connections() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(l.active_connections(), 1u);
  second.connect({asio::ip::make_address("127.0.0.1"), port});  // completes in the kernel's queue
  std::string req = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(second, asio::buffer(req));
  auto early = read_until(second, [](const std::string& g) { return !g.empty(); }, 150ms);
  EXPECT_EQ(early, "");  // not served yet
  EXPECT_EQ(l.active_connections(), 1u);
  first.close();
  auto got = read_until(second, [](const std::string& g) { return g.find("device=") != std::string::npos; }, 5s);
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(HttpListenerTest, StopEndsTheAcceptLoop) {
  quil_base::log::ScopedCapture cap;
  HttpTcpListener l({asio::ip::make_address("127.0.0.1"), 0}, test_app());
  ASSERT_TRUE(start(l));
  uint16_t port = l.local_addr().port();
  l.stop();
  for (int i = 0; i < 200 && cap.capture().count("tcp http finished! listen=127.0.0.1:") == 0; ++i)
    std::this_thread::sleep_for(5ms);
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
