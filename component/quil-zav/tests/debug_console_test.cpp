// The debug console server of a real stack: one command per connection read to the
// client's end of sending, replies checked with nc, socat, xxd and ss; loopback only;
// at most 16 connections at once; input capped at 64 KiB; the 30 s read limit on the
// manual clock; a closed stack ends every connection and frees its port.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <regex>
#include <thread>

#include "quil_base/base/clock.h"
#include "quil_base/base/encoding.h"
#include "quil_base/log/log.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_zav/debug/stub.h"
#include "quil_zav/utils/ndn/mem_store.h"
#include "debug_support.h"
#include "stack_support.h"

namespace debug_console_test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace qd = quil_zav::debug;
namespace qlog = quil_base::log;
using quil_base::ErrorCode;
using stack_test::StackGuard;
using stack_test::StackOpenParams;

std::string hex_of(std::string_view s) { return quil_base::base::hex_encode(s); }

// A blocking loopback client.
class Client {
 public:
  bool connect(uint16_t port) {
    std::error_code ec;
    sock_.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    return !ec;
  }
  void send(std::string_view text) {
    std::error_code ec;
    asio::write(sock_, asio::buffer(text.data(), text.size()), ec);
  }
  void end_sending() {
    std::error_code ec;
    sock_.shutdown(asio::socket_base::shutdown_send, ec);
  }
  // What arrives until the server closes (`closed`) or `limit` passes.
  struct Got {
    std::string text;
    bool closed = false;
  };
  // What arrives until the server closes, or until `limit` (real time) passed.
  Got read(std::chrono::milliseconds limit = 30000ms) {
    Got got;
    sock_.non_blocking(true);
    char buf[4096];
    (void)quil_testing::eventually(
        [&] {
          std::error_code ec;
          const size_t n = sock_.read_some(asio::buffer(buf), ec);
          if (n > 0) got.text.append(buf, n);
          return got.closed = ec && ec != asio::error::would_block;
        },
        limit);
    sock_.non_blocking(false);
    return got;
  }
  void close() {
    std::error_code ec;
    sock_.close(ec);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_{io_};
};

// One command over a fresh connection.
Client::Got ask(uint16_t port, std::string_view text, std::chrono::milliseconds limit = 30000ms) {
  Client c;
  if (!c.connect(port)) return {"<no connect>", true};
  c.send(text);
  c.end_sending();
  return c.read(limit);
}

StackOpenParams with_console(std::string host, const fs::path& files, uint16_t port = 0) {
  auto params = StackOpenParams::make();
  params.config.debug =
      quil_zav::stack::StackDebugConfig{std::move(host), quil_zav::utils::ndn::MemChunkStore::create(), port, files};
  return params;
}

// B, then A with the console on 127.0.0.1 port 0 and B in its device cache.
class DebugConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gb = stack_test::open_stack(ib);
    ASSERT_TRUE(gb) << gb.error().to_string();
    b.emplace(std::move(*gb));
    auto params = with_console("127.0.0.1", folder.dir);
    params.known_device = std::vector<stack_test::Device>{(*b)->local_device()};
    auto ga = stack_test::open_stack(ia, std::move(params));
    ASSERT_TRUE(ga) << ga.error().to_string();
    a.emplace(std::move(*ga));
    stub = (*a)->debug_stub();
    ASSERT_TRUE(stub);
    port = stub->port();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    a.reset();
    b.reset();
  }

  debug_test::ConsoleFolder folder{"dbg-console"};
  stack_test::LocalIdentity ia = stack_test::LocalIdentity::make("console-a"),
                            ib = stack_test::LocalIdentity::make("console-b");
  std::optional<StackGuard> a, b;
  std::shared_ptr<qd::DebugStub> stub;
  uint16_t port = 0;
};

TEST(DebugConsoleOpen, ThePortIsLoggedAndOnlyLoopbackHostsOpen) {
  debug_test::ConsoleFolder folder("dbg-open");
  {
    qlog::ScopedCapture cap(qlog::Level::Info);
    auto me = stack_test::LocalIdentity::make("console-open");
    auto g = stack_test::open_stack(me, with_console("127.0.0.2", folder.dir));
    ASSERT_TRUE(g) << g.error().to_string();
    const auto p = (*g)->debug_stub()->port();
    EXPECT_EQ(cap.capture().count("debug console listening on 127.0.0.2:" + std::to_string(p), qlog::Level::Info), 1u);
  }
  for (const char* host : {"0.0.0.0", "10.0.0.1", "192.168.1.1", "255.255.255.255", "127.0.0.1 ", "localhost", ""}) {
    SCOPED_TRACE(host);
    const auto before = stack_test::bound_sockets();
    auto me = stack_test::LocalIdentity::make("console-bad-host");
    auto g = stack_test::open_stack(me, with_console(host, folder.dir));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().code(), ErrorCode::InvalidParam);
    EXPECT_NE(g.error().msg().find("debug.host"), std::string::npos) << g.error().to_string();
    EXPECT_EQ(stack_test::bound_sockets(), before);
  }
}

TEST_F(DebugConsole, TestCommandOverNcAndXxd) {
  const auto out = quil_testing::trimmed_output("printf 'zav-debug test' | nc -N 127.0.0.1 " + std::to_string(port) +
                                                " | xxd -p");
  EXPECT_EQ(out, "68656c6c6f0d0a7a61760d0a");
}

TEST_F(DebugConsole, RefusalsOverSocat) {
  const std::string b_id = (*b)->local_device_id().to_string();
  struct Case {
    std::string text;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"", "no subcommand\r\n"},
      {"zav-debug", "no subcommand\r\n"},
      {"zav-debug ping x 1 1", "load remote desc x failed for err: (NotFound, not found, None)\r\n"},
      {"zav-debug nc " + b_id + " 99999", "invalid argument 99999\r\n"},
      {"zav-debug test\n", "The following argument was not expected: test\n\nRun with --help for more information.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto out = quil_testing::trimmed_output("printf '%s' '" + c.text + "' | socat -t 5 - TCP:127.0.0.1:" +
                                                  std::to_string(port) + " | xxd -p | tr -d '\\n'");
    EXPECT_EQ(out, hex_of(c.reply));
  }
}

TEST_F(DebugConsole, ListensOnlyOnLoopback) {
  const auto lines = quil_testing::trimmed_output("ss -ltnH | awk '{print $4}' | grep ':" + std::to_string(port) + "$'");
  EXPECT_EQ(lines, "127.0.0.1:" + std::to_string(port));
}

TEST_F(DebugConsole, PingOfBThroughTheConsole) {
  const auto got = ask(port, "zav-debug ping " + (*b)->local_device_id().to_string() + " 2 5", 30000ms);
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(std::regex_match(got.text, std::regex("(send ping\\.\r\nrespose\\. time: [0-9]+\\.[0-9] ms\r\n){2}")))
      << got.text;
}

TEST_F(DebugConsole, EmptyAndNonUtf8InputIsNoSubcommand) {
  EXPECT_EQ(ask(port, "").text, "no subcommand\r\n");
  EXPECT_EQ(ask(port, "zav-debug \xff\xfe test").text, "no subcommand\r\n");
}

TEST_F(DebugConsole, InputIsCappedAt64KiB) {
  const auto too_long = ask(port, std::string(100 * 1024, 'a'));
  EXPECT_TRUE(too_long.closed);
  EXPECT_EQ(too_long.text, "command too long\r\n");
  // Exactly the cap is a command text (refused by the parser, not for its length).
  const auto at_cap = ask(port, "zav-debug test " + std::string(qd::kMaxCommandLen - 15, 'a'));
  EXPECT_TRUE(at_cap.text.starts_with("The following argument was not expected")) << at_cap.text.substr(0, 80);
  EXPECT_EQ(ask(port, "zav-debug test").text, "hello\r\nzav\r\n");
}

TEST_F(DebugConsole, TheSeventeenthConnectionIsClosed) {
  std::vector<std::unique_ptr<Client>> held;
  for (size_t i = 0; i < qd::kMaxConnections; ++i) {
    held.push_back(std::make_unique<Client>());
    ASSERT_TRUE(held.back()->connect(port));
  }
  ASSERT_TRUE(stack_test::eventually([&] { return stub->connections() == qd::kMaxConnections; }));
  Client extra;
  ASSERT_TRUE(extra.connect(port));
  const auto refused = extra.read();
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.text, "");
  EXPECT_EQ(stub->connections(), qd::kMaxConnections);
  // The held ones are still served.
  held[3]->send("zav-debug test");
  held[3]->end_sending();
  EXPECT_EQ(held[3]->read().text, "hello\r\nzav\r\n");
  ASSERT_TRUE(stack_test::eventually([&] { return stub->connections() == qd::kMaxConnections - 1; }));
  EXPECT_EQ(ask(port, "zav-debug test").text, "hello\r\nzav\r\n");
  held.clear();
  EXPECT_TRUE(stack_test::eventually([&] { return stub->connections() == 0; }));
}

TEST_F(DebugConsole, TwoClientsAreServedIndependently) {
  // A slow command (25 status checks, about 5 s) does not hold up a quick one.
  Client slow;
  ASSERT_TRUE(slow.connect(port));
  slow.send("zav-debug sn_conn_status 5");
  slow.end_sending();
  EXPECT_EQ(ask(port, "zav-debug test").text, "hello\r\nzav\r\n");
  const auto meanwhile = slow.read(0ms);
  EXPECT_FALSE(meanwhile.closed);
  EXPECT_EQ(meanwhile.text, "");
  EXPECT_EQ(slow.read().text, "Err: sn connect timeout\r\n");
}

TEST_F(DebugConsole, CloseEndsConnectionsAndFreesThePort) {
  {
    // While A listens, a second console on its port fails the whole open.
    const auto before = stack_test::bound_sockets();
    auto me = stack_test::LocalIdentity::make("console-taken");
    auto taken = stack_test::open_stack(me, with_console("127.0.0.1", folder.dir, port));
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().to_string().find("ddress"), std::string::npos) << taken.error().to_string();
    EXPECT_EQ(stack_test::bound_sockets(), before);
  }
  Client idle;
  ASSERT_TRUE(idle.connect(port));
  idle.send("zav-debug test");  // sending side kept open
  ASSERT_TRUE(stack_test::eventually([&] { return stub->connections() == 1; }));
  a.reset();
  const auto got = idle.read();
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.text, "");
  // A connection to the port now fails, and a new console binds the same port.
  Client late;
  EXPECT_FALSE(late.connect(port));
  auto me = stack_test::LocalIdentity::make("console-again");
  auto again = stack_test::open_stack(me, with_console("127.0.0.1", folder.dir, port));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ((*again)->debug_stub()->port(), port);
  EXPECT_EQ(ask(port, "zav-debug test").text, "hello\r\nzav\r\n");
}

TEST_F(DebugConsole, AStubWhoseStackClosedAnswersStackClosed) {
  a.reset();
  auto conn = std::make_shared<debug_test::RecordingConn>();
  asio::io_context io;
  auto f = asio::co_spawn(io, stub->handle_command("zav-debug test", conn), asio::use_future);
  io.run();
  f.get();
  EXPECT_EQ(conn->text(), "stack closed\r\n");
}

// The 30 s read limit on the manual clock: a client that never ends its sending side
// gets nothing and a closed connection.
TEST(DebugConsoleTimer, ReadCmdTimeoutAfter30s) {
  quil_base::base::ScopedManualClock clock;
  qlog::ScopedCapture cap(qlog::Level::Debug);
  debug_test::ConsoleFolder folder("dbg-timer");
  auto me = stack_test::LocalIdentity::make("console-timer");
  auto g = stack_test::open_stack(me, with_console("127.0.0.1", folder.dir));
  ASSERT_TRUE(g) << g.error().to_string();
  const auto port = (*g)->debug_stub()->port();
  Client c;
  ASSERT_TRUE(c.connect(port));
  c.send("zav-debug test");
  ASSERT_TRUE(stack_test::eventually([&] { return cap.capture().count("reading a command") == 1; }));
  // The read waits its 30 s on the clock.
  ASSERT_TRUE(clock->wait_deadline(30s));
  ASSERT_TRUE(clock->advance_and_wake(29s));
  ASSERT_TRUE(clock->wait_deadline(1s));  // still waiting
  auto early = c.read(0ms);
  EXPECT_FALSE(early.closed);
  EXPECT_EQ(early.text, "");
  EXPECT_EQ(cap.capture().count("read cmd timeout!"), 0u);
  ASSERT_TRUE(clock->advance_and_wake(1001ms));
  auto late = c.read();
  EXPECT_TRUE(late.closed);
  EXPECT_EQ(late.text, "");
  size_t logged = 0;
  for (const auto& e : cap.capture().entries())
    if (e.message == "read cmd timeout!" && e.level == qlog::Level::Error && e.target == "quil_zav::debug::stub")
      ++logged;
  EXPECT_EQ(logged, 1u);
}

}  // namespace

}  // namespace debug_console_test
