// The console's transport handlers on real stacks A and B: test's two pieces, ping
// lines against B's responder on vport 3 (and time-outs to a device that is nowhere),
// bench_datagram's header, its lines and a responder that corrupts one echo, and
// sn_conn_status against the fake SN (online at once; silent: five checks on the
// manual clock, then the time-out).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <regex>
#include <set>
#include <thread>

#include "fake_sn.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/debug/stub.h"
#include "quil_zav/debug/transport.h"
#include "quil_zav/sn/client/manager.h"
#include "quil_base/async/timer.h"
#include "clock_support.h"
#include "debug_support.h"
#include "stack_support.h"
#include "zav_test_util.h"

namespace debug_transport_test {

namespace {

using namespace std::chrono_literals;
namespace qd = quil_zav::debug;
namespace qlog = quil_base::log;
namespace snc = quil_zav::sn::client;
using debug_test::Console;
using debug_test::DebugStacks;
using quil_base::objects::Device;

using stack_test::ping_sn;
using stack_test::StackSnHost;

TEST(DebugTransportText, ElapsedAndDurationTexts) {
  const std::pair<uint64_t, const char*> ms[] = {{1234, "1.2"}, {0, "0.0"}, {999, "1.0"}, {123456, "123.5"},
                                                 {5000000, "5000.0"}};
  for (const auto& [us, text] : ms) EXPECT_EQ(qd::elapsed_ms_text(us), text) << us;
  EXPECT_EQ(qd::seconds_text(5), "5s");
  EXPECT_EQ(qd::seconds_text(0), "0ns");
  EXPECT_EQ(qd::seconds_text(120), "120s");
}

TEST(DebugTransportHelpers, RandomDataInRunsOfTenAndRandomTextLetters) {
  const auto d = qd::random_data(25);
  ASSERT_EQ(d.size(), 25u);
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(d[i], d[i - i % 10]) << i;
  // Over many runs, runs differ from each other (a fresh draw per run).
  const auto big = qd::random_data(10000);
  size_t changes = 0;
  for (size_t i = 10; i < big.size(); i += 10) changes += big[i] != big[i - 10];
  EXPECT_GT(changes, 900u);
  const auto t = qd::random_text(5000);
  std::set<uint8_t> seen(t.begin(), t.end());
  for (uint8_t c : seen) EXPECT_TRUE(c >= 'a' && c <= 'z') << int(c);
  EXPECT_EQ(seen.size(), 26u);
  EXPECT_TRUE(qd::random_data(0).empty());
}

class DebugTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t.open());
    // A knows B as B published itself.
    t.A()->device_cache()->add(t.B()->local_device_id(), t.B()->local_device());
  }
  Console console() { return Console(t.A(), t.store_a, folder.dir); }
  DebugStacks t;
  debug_test::ConsoleFolder folder{"dbg-transport"};
};

TEST_F(DebugTransport, TestWritesHelloThenZav) {
  auto c = console();
  EXPECT_EQ(c.run(&qd::handle_test, qd::cmd::Test{}), std::nullopt);
  EXPECT_EQ(c.conn->pieces(), (std::vector<std::string>{"hello\r\n", "zav\r\n"}));
}

TEST_F(DebugTransport, PingLines) {
  // A device that is nowhere: its probes time out.
  auto nowhere_id = stack_test::LocalIdentity::make("ping-nowhere", {"L4udp127.0.0.1:9"});
  const Device nowhere = stack_test::signed_device(nowhere_id);
  t.A()->device_cache()->add(nowhere_id.id, nowhere);
  const std::string echo = "send ping\\.\r\nrespose\\. time: [0-9]+\\.[0-9] ms\r\n";
  struct Case {
    const char* name;
    Device remote;
    uint32_t count;
    uint64_t timeout;
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {"two echoes", t.B()->local_device(), 2, 5, "(" + echo + "){2}"},
      {"count 0", t.B()->local_device(), 0, 5, ""},
      {"nowhere, timeout 0", nowhere, 2, 0, "(send ping\\.\r\ntimeout\r\n){2}"},
      {"nowhere, timeout 1", nowhere, 1, 1, "send ping\\.\r\ntimeout\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = console();
    EXPECT_EQ(c.run(&qd::handle_ping, qd::cmd::Ping{k.remote, k.count, k.timeout}), std::nullopt);
    EXPECT_TRUE(std::regex_match(c.conn->text(), std::regex(k.pattern))) << c.conn->text();
  }
}

// What a bench responder on B saw of one datagram.
struct Seen {
  size_t size;
  quil_zav::datagram::DatagramOptions options;
};

// Echoes every datagram on `tunnel` with its options, flipping a byte of the one of
// `flip_size` bytes; ends once `stop` is set.
asio::awaitable<void> flipping_responder(quil_zav::datagram::DatagramTunnelGuard tunnel, size_t flip_size,
                                         std::shared_ptr<std::atomic<bool>> stop,
                                         std::shared_ptr<std::vector<Seen>> seen, std::shared_ptr<std::mutex> mu) {
  while (!stop->load()) {
    auto next = quil_base::async::with_timeout(tunnel.recv_v(), 50ms);
    auto batch = co_await std::move(next);
    if (!batch) continue;
    for (auto& d : *batch) {
      {
        std::lock_guard l(*mu);
        seen->push_back(Seen{d.data.size(), d.options});
      }
      if (d.data.size() == flip_size) d.data[0] ^= 0x01;
      auto options = d.options;
      (void)tunnel.send_to(d.data, options, d.source.remote, d.source.vport);
    }
  }
}

std::string bench_line(bool plaintext, uint64_t success, uint64_t total) {
  return std::string("respose: plaintext: ") + (plaintext ? "true" : "false") +
         " time: [0-9]+\\.[0-9] ms, success " + std::to_string(success) + "/" + std::to_string(total) + ", fail " +
         std::to_string(total - success) + "\r\n";
}

TEST_F(DebugTransport, BenchCountsACorruptedEchoAsAFailure) {
  auto bound = t.B()->datagram_manager()->bind(3001);
  ASSERT_TRUE(bound) << bound.error().to_string();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto seen = std::make_shared<std::vector<Seen>>();
  auto mu = std::make_shared<std::mutex>();
  auto serving = asio::co_spawn(t.B()->executor(), flipping_responder(*bound, 7, stop, seen, mu), asio::use_future);
  auto c = console();
  auto r = stack_test::run_on(*t.A(),
                              qd::bench_datagram(c.cx, qd::cmd::BenchDatagram{t.B()->local_device(), true, 5},
                                                 qd::BenchRange{1, 11, 3001}),
                              60000ms);
  stop->store(true);
  EXPECT_EQ(serving.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(r) << "bench did not end";
  EXPECT_EQ(*r, std::nullopt);
  const auto pieces = c.conn->pieces();
  ASSERT_EQ(pieces.size(), 1u + 2 * 10) << c.conn->text();
  EXPECT_EQ(pieces[0], "bench_datagram: plaintext:true timeout:5s from:1 to:11\r\n");
  for (uint64_t size = 1; size <= 10; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(pieces[2 * size - 1], "send data.\r\n");
    const uint64_t success = size < 7 ? size : size - 1;
    EXPECT_TRUE(std::regex_match(pieces[2 * size], std::regex(bench_line(true, success, size)))) << pieces[2 * size];
  }
  // The options each size is sent with.
  std::lock_guard l(*mu);
  ASSERT_EQ(seen->size(), 10u);
  for (const auto& s : *seen) {
    SCOPED_TRACE(s.size);
    EXPECT_TRUE(s.options.plaintext);
    EXPECT_TRUE(s.options.sequence);
    EXPECT_EQ(s.options.create_time.has_value(), s.size % 2 == 0);
    EXPECT_EQ(s.options.send_time.has_value(), s.size % 4 == 0);
    EXPECT_EQ(s.options.author_id.has_value(), s.size % 8 == 0);
    if (s.options.author_id) {
      EXPECT_EQ(*s.options.author_id, t.B()->local_device_id());
    }
  }
}

TEST_F(DebugTransport, BenchAgainstTheStacksResponderInPieces) {
  auto c = console();
  auto r = stack_test::run_on(*t.A(),
                              qd::bench_datagram(c.cx, qd::cmd::BenchDatagram{t.B()->local_device(), false, 5},
                                                 qd::BenchRange{4999, 5002, 3}),
                              60000ms);
  ASSERT_TRUE(r);
  const auto pieces = c.conn->pieces();
  ASSERT_EQ(pieces.size(), 7u) << c.conn->text();
  EXPECT_EQ(pieces[0], "bench_datagram: plaintext:false timeout:5s from:4999 to:5002\r\n");
  for (uint64_t n = 1; n <= 3; ++n)
    EXPECT_TRUE(std::regex_match(pieces[2 * n], std::regex(bench_line(false, n, n)))) << pieces[2 * n];
}

TEST_F(DebugTransport, BenchDatagramCommandStartsWithItsHeader) {
  auto c = console();
  auto running = asio::co_spawn(t.A()->executor(),
                                qd::handle_bench_datagram(c.cx, qd::cmd::BenchDatagram{t.B()->local_device(), false, 5}),
                                asio::use_future);
  ASSERT_TRUE(stack_test::eventually([&] { return c.conn->pieces().size() >= 5; }, 20000ms));
  const auto pieces = c.conn->pieces();
  EXPECT_EQ(pieces[0], "bench_datagram: plaintext:false timeout:5s from:1 to:65535\r\n");
  EXPECT_EQ(pieces[1], "send data.\r\n");
  EXPECT_TRUE(std::regex_match(pieces[2], std::regex(bench_line(false, 1, 1)))) << pieces[2];
  EXPECT_EQ(pieces[3], "send data.\r\n");
  EXPECT_TRUE(std::regex_match(pieces[4], std::regex(bench_line(false, 2, 2)))) << pieces[4];
  // Closing the stacks ends the command (its context is still alive here).
  t.b.reset();
  t.a.reset();
}

TEST_F(DebugTransport, SnConnStatusOnlineAnswersAtOnce) {
  auto sn_id = iface_test::Identity::make("dbg-sn-online", zav_test::secp_key());
  auto sn = iface_test::FakeSn::start(sn_id);
  auto host = std::make_shared<StackSnHost>(t.A());
  auto set = ping_sn(host, t.A(), sn->device());
  ASSERT_TRUE(stack_test::eventually([&] { return set->is_online(); }, 10000ms)) << "A online at the SN";
  qlog::ScopedCapture cap(qlog::Level::Debug);
  auto c = console();
  EXPECT_EQ(c.run(&qd::handle_sn_conn_status, qd::cmd::SnConnStatus{1}), std::nullopt);
  EXPECT_EQ(c.conn->pieces(), std::vector<std::string>{"Ok: sn connected\r\n"});
  EXPECT_EQ(cap.capture().count("sn_conn_status check"), 0u);
  t.A()->sn_client()->reset_ping(nullptr);
}

// A silent SN and a timeout of 1 s: five checks 200 ms apart on the manual clock, then
// the time-out line.
TEST(DebugTransportTimer, SilentSnTimesOutAfterFiveChecks) {
  quil_base::base::ScopedManualClock clock;
  qlog::ScopedCapture cap(qlog::Level::Debug);
  auto me = stack_test::LocalIdentity::make("dbg-sn-silent-a");
  auto g = stack_test::open_stack(me);
  ASSERT_TRUE(g) << g.error().to_string();
  auto stack = g->stack();
  auto sn_id = iface_test::Identity::make("dbg-sn-silent", zav_test::secp_key());
  auto sn = iface_test::FakeSn::start(sn_id);
  sn->silent = true;
  auto host = std::make_shared<StackSnHost>(stack);
  auto set = ping_sn(host, stack, sn->device());
  Console c(stack, nullptr, {});
  auto running = asio::co_spawn(stack->executor(), qd::handle_sn_conn_status(c.cx, qd::cmd::SnConnStatus{1}),
                                asio::use_future);
  auto advanced = 0ms;
  std::chrono::milliseconds err_after{-1};
  const auto failed = [&] { return c.conn->text() == "Err: sn connect timeout\r\n"; };
  while (advanced < 5000ms) {
    // The handler checks, then pauses 200 ms on the clock, or has written its verdict.
    ASSERT_TRUE(clock_test::eventually([&] { return failed() || clock->wait_deadline(200ms, 0ms); })) << advanced.count();
    if (failed()) {
      err_after = advanced;
      break;
    }
    ASSERT_TRUE(clock->advance_and_wake(200ms));
    advanced += 200ms;
  }
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(c.conn->pieces(), std::vector<std::string>{"Err: sn connect timeout\r\n"});
  EXPECT_GE(err_after, 800ms) << "four sleeps of 200 ms";
  EXPECT_EQ(cap.capture().count("sn_conn_status check"), 5u);
  EXPECT_EQ(cap.capture().count("sn_conn_status check 5: not connected"), 1u);
  EXPECT_FALSE(set->is_online());
  stack->sn_client()->reset_ping(nullptr);
}

}  // namespace

}  // namespace debug_transport_test
