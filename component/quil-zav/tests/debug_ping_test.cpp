// The ping responder on datagram vport 3: B answers A's pings with the same bytes and the
// same send options (encrypted stays encrypted, plaintext stays plaintext), batch
// datagrams in arrival order, a send failure logged per datagram while the rest of the
// batch is answered; the loop ends once told to. A capture on lo shows a plaintext
// ping's text on the wire and not an encrypted one's.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "lo_capture.h"
#include "quil_base/log/log.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/debug/ping.h"
#include "quil_base/async/timer.h"
#include "stack_support.h"
#include "tunnel_support.h"
#include "udp_link_support.h"
#include "zav_test_util.h"

namespace debug_ping_test {

namespace {

using namespace std::chrono_literals;
using quil_zav::datagram::DatagramOptions;
using quil_zav::datagram::DatagramSource;
using quil_zav::datagram::DatagramTunnelGuard;
using quil_zav::datagram::ReceivedDatagram;
using quil_zav::debug::DebugPing;
using quil_zav::debug::kPingVport;
using quil_zav::types::Waiter;
using quil_zav::types::WaiterSignal;
using tunnel_test::Bytes;
using tunnel_test::TestStack;
namespace qlog = quil_base::log;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Keeps the responder running until the waiter fires.
asio::awaitable<bool> until_fired(Waiter stop) {
  co_await stop.wait();
  co_return false;
}

std::vector<ReceivedDatagram> collect(TestStack& s, const DatagramTunnelGuard& g, size_t count,
                                      std::chrono::milliseconds limit = 5000ms) {
  std::vector<ReceivedDatagram> got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < count && std::chrono::steady_clock::now() < end) {
    auto r = s.spawn(quil_base::async::with_timeout(g.recv_v(), 200ms)).get();
    if (r)
      for (auto& d : *r) got.push_back(std::move(d));
  }
  return got;
}

// A pings B's vport 3 over a UDP tunnel; B's responder loop runs on B's executor over
// the vport bound the way the stack binds it.
class DebugPingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = TestStack::open("ping-a");
    b = TestStack::open("ping-b");
    link = tunnel_test::bring_up_udp(*a, *b);
    ASSERT_TRUE(link);
    auto bound = b->datagram_manager->bind_reserved(kPingVport);
    ASSERT_TRUE(bound) << bound.error().to_string();
    responder = *bound;
    auto [signal, waiter] = WaiterSignal::make();
    stop.emplace(std::move(signal));
    served = b->spawn(DebugPing::serve(*responder, [waiter] { return until_fired(waiter); }));
    auto mine = a->datagram_manager->bind(0);
    ASSERT_TRUE(mine);
    port = *mine;
  }
  void TearDown() override { end_responder(); }
  void end_responder() {
    if (stop) {
      stop->signal();
      stop.reset();
      EXPECT_EQ(served.wait_for(5s), std::future_status::ready) << "the responder loop did not end";
    }
  }
  // One ping from A; its answer (nullopt when none came).
  std::optional<ReceivedDatagram> ping(const Bytes& data, DatagramOptions options) {
    auto sent = port->send_to(data, options, b->id(), kPingVport);
    if (!sent) {
      ADD_FAILURE() << "send: " << sent.error().text;
      return std::nullopt;
    }
    auto got = collect(*a, *port, 1);
    if (got.size() != 1) return std::nullopt;
    return std::move(got[0]);
  }

  tunnel_test::StackHandle a, b;
  std::optional<tunnel_test::UdpLink> link;
  std::optional<DatagramTunnelGuard> responder, port;
  std::optional<WaiterSignal> stop;
  std::future<void> served;
};

TEST_F(DebugPingTest, EchoesDataAndOptionsEncryptedAndPlaintext) {
  qlog::ScopedCapture cap(qlog::Level::Debug);
  struct Case {
    const char* name;
    size_t len;
    bool plaintext;
  };
  const Case cases[] = {{"0 bytes", 0, false}, {"small boxed", 40, false}, {"small plaintext", 40, true},
                        {"0 bytes plaintext", 0, true}, {"in pieces", 5000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(c.len);
    for (size_t i = 0; i < c.len; ++i) data[i] = uint8_t(i * 7 + c.plaintext);
    DatagramOptions o;
    o.plaintext = c.plaintext;
    o.create_time = 1234;
    o.sequence = quil_zav::TempSeq(0);  // a fresh one is drawn
    auto back = ping(data, o);
    ASSERT_TRUE(back) << "no answer";
    EXPECT_EQ(back->data, data);
    EXPECT_EQ(back->source, (DatagramSource{b->id(), kPingVport}));
    EXPECT_EQ(back->options.plaintext, c.plaintext);
    EXPECT_EQ(back->options.create_time, 1234u);
    const std::string line = "ping from remote=" + a->id().to_string() + " vport=" + std::to_string(port->vport()) +
                             " len=" + std::to_string(c.len);
    EXPECT_TRUE(tunnel_test::eventually([&] { return cap.capture().count(line, qlog::Level::Debug) >= 1; }))
        << line;
    cap.capture().clear();
  }
}

TEST_F(DebugPingTest, PingsAreAnsweredInArrivalOrder) {
  const int n = 5;
  for (int i = 0; i < n; ++i) {
    DatagramOptions o;
    ASSERT_TRUE(port->send_to(text_bytes("ping-" + std::to_string(i)), o, b->id(), kPingVport));
  }
  auto got = collect(*a, *port, n);
  ASSERT_EQ(got.size(), size_t(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(got[i].data, text_bytes("ping-" + std::to_string(i)));
}

// One batch as `recv_v` hands it over: answered in order; a datagram whose answer cannot
// be sent is logged and the next one is still answered.
TEST_F(DebugPingTest, OneBatchInOrderAndASendFailureDoesNotStopTheBatch) {
  qlog::ScopedCapture cap(qlog::Level::Debug);
  const auto nowhere = zav_test::device_id("ping-nowhere");  // no container, not cached
  std::vector<ReceivedDatagram> batch;
  batch.push_back({{a->id(), port->vport()}, {}, text_bytes("first")});
  batch.push_back({{nowhere, 9}, {}, text_bytes("lost")});
  DatagramOptions plain;
  plain.plaintext = true;
  batch.push_back({{a->id(), port->vport()}, plain, text_bytes("third")});
  EXPECT_EQ(DebugPing::answer(*responder, std::move(batch)), 2u);
  auto got = collect(*a, *port, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, text_bytes("first"));
  EXPECT_FALSE(got[0].options.plaintext);
  EXPECT_EQ(got[1].data, text_bytes("third"));
  EXPECT_TRUE(got[1].options.plaintext);
  const std::string failed = "ping from remote=" + nowhere.to_string() + " vport=9 len=4 resp err=";
  EXPECT_EQ(cap.capture().count(failed, qlog::Level::Error), 1u) << failed;
}

TEST_F(DebugPingTest, TheLoopEndsWhenToldAndThenAnswersNothing) {
  ASSERT_TRUE(ping(text_bytes("before"), {}));
  end_responder();
  DatagramOptions o;
  ASSERT_TRUE(port->send_to(text_bytes("after"), o, b->id(), kPingVport));
  EXPECT_TRUE(collect(*a, *port, 1, 500ms).empty());
}

// On the wire: the plaintext ping's text is in the UDP payloads (both ways), the
// encrypted ping's is in none.
TEST_F(DebugPingTest, CaptureShowsPlaintextPingTextOnlyWhenPlaintext) {
  if (auto why = iface_test::LoCapture::unavailable()) GTEST_SKIP() << *why;
  const uint16_t pa = a->udp_endpoint()->port(), pb = b->udp_endpoint()->port();
  iface_test::LoCapture cap("udp and (port " + std::to_string(pa) + " or port " + std::to_string(pb) + ")");
  ASSERT_TRUE(cap.ready()) << cap.log_text();
  const Bytes plain = text_bytes("debug ping in the clear 0123456789");
  const Bytes boxed = text_bytes("debug ping under the key 9876543210");
  DatagramOptions po;
  po.plaintext = true;
  ASSERT_TRUE(ping(plain, po));
  ASSERT_TRUE(ping(boxed, {}));
  cap.stop();
  const auto packets = cap.read_udp();
  ASSERT_FALSE(packets.empty()) << "scapy read nothing";
  auto holds = [](const Bytes& payload, const Bytes& text) {
    return std::search(payload.begin(), payload.end(), text.begin(), text.end()) != payload.end();
  };
  const Bytes word = text_bytes("debug");
  int plain_seen = 0, word_seen = 0;
  for (const auto& p : packets) {
    if (holds(p.payload, plain)) ++plain_seen;
    if (holds(p.payload, word)) ++word_seen;
    EXPECT_FALSE(holds(p.payload, boxed)) << "encrypted ping text on the wire";
  }
  EXPECT_EQ(plain_seen, 2) << "the plaintext ping and its answer";
  EXPECT_EQ(word_seen, 2) << "\"debug\" only in the plaintext ping and its answer";
}

// Whether a stack's published device carries the ports it bound (a peer can dial it).
inline bool publishes_bound_ports(const quil_base::objects::Device& d) {
  if (!d.body) return false;
  for (const auto& ep : d.body->content.endpoints())
    if (ep.port() == 0) return false;
  return true;
}

// Opened stacks A and B, A knowing B's published device, and a datagram port on A.
struct PingStacks {
  std::optional<quil_zav::stack::StackGuard> ga, gb;
  std::optional<DatagramTunnelGuard> port;
  const std::shared_ptr<quil_zav::stack::ZavStack>& a() const { return ga->stack(); }
  const std::shared_ptr<quil_zav::stack::ZavStack>& b() const { return gb->stack(); }

  // Fails the test (and returns false) where a step fails.
  bool open(const char* name_a, const char* name_b) {
    auto ib = stack_test::LocalIdentity::make(name_b), ia = stack_test::LocalIdentity::make(name_a);
    auto b = stack_test::open_stack(ib);
    if (!b) return fail("open B: " + b.error().to_string());
    gb.emplace(std::move(*b));
    // A peer can dial only what the published device names.
    if (!publishes_bound_ports((*gb)->local_device())) return fail("the opened stack publishes port 0");
    auto params = quil_zav::stack::StackOpenParams::make();
    params.known_device = std::vector<quil_base::objects::Device>{(*gb)->local_device()};
    auto a = stack_test::open_stack(ia, std::move(params));
    if (!a) return fail("open A: " + a.error().to_string());
    ga.emplace(std::move(*a));
    auto bound = (*ga)->datagram_manager()->bind(0);
    if (!bound) return fail("bind: " + bound.error().to_string());
    port.emplace(std::move(*bound));
    return true;
  }
  static bool fail(const std::string& why) {
    ADD_FAILURE() << why;
    return false;
  }
};

// The same through opened stacks: B's own responder (started by open) answers A's
// encrypted and plaintext pings in kind; the first send builds A's tunnel to B.
TEST(DebugPingStacks, AnOpenedStackAnswersEncryptedAndPlaintextPings) {
  PingStacks t;
  ASSERT_TRUE(t.open("ping-sa", "ping-sb"));
  const auto& a = t.a();
  const auto& b = t.b();
  ASSERT_TRUE(b->datagram_manager()->is_bound(kPingVport));
  // The bind is where a responder can fail; its start then has nothing to serve.
  auto second = quil_zav::debug::DebugPing::create(b);
  auto taken = second->bind();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), b->datagram_manager()->bind_reserved(kPingVport).error().code());
  second->start();
  auto& port = t.port;
  for (bool plaintext : {false, true}) {
    SCOPED_TRACE(plaintext ? "plaintext" : "encrypted");
    const Bytes data = text_bytes(plaintext ? "stack ping clear" : "stack ping boxed");
    std::vector<ReceivedDatagram> got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.empty() && std::chrono::steady_clock::now() < end) {
      DatagramOptions o;
      o.plaintext = plaintext;
      (void)port->send_to(data, o, b->local_device_id(), kPingVport);
      auto r = stack_test::run_on(*a, quil_base::async::with_timeout(port->recv_v(), 200ms), 2000ms);
      // A loaded machine can answer a repeated ping of the round before late: only this
      // round's answers count.
      if (r && *r)
        for (auto& d : **r)
          if (d.data == data) got.push_back(std::move(d));
    }
    ASSERT_FALSE(got.empty()) << "no answer from B";
    EXPECT_EQ(got[0].data, data);
    EXPECT_EQ(got[0].source, (DatagramSource{b->local_device_id(), kPingVport}));
    EXPECT_EQ(got[0].options.plaintext, plaintext);
  }
}

// A flood of pings at an opened stack: every answered batch cancels the responder's
// keep-running wait (a sleep raced against the stack's stop) while the stack's two
// threads run its other half, so the race must be cancelled on its own strand. Under
// the sanitizers a cancellation that crosses threads shows as a use after free.
TEST(DebugPingStacks, AnOpenedStackKeepsAnsweringAFloodOfPings) {
  PingStacks t;
  ASSERT_TRUE(t.open("ping-fa", "ping-fb"));
  const auto& a = t.a();
  const auto& b = t.b();
  auto& port = t.port;
  const Bytes data = text_bytes("flood");
  const auto ping = [&] {
    DatagramOptions o;
    (void)port->send_to(data, o, b->local_device_id(), kPingVport);
  };
  // The answers A has received; a short poll, so the flood goes on while they arrive.
  const auto take_answers = [&] {
    auto r = stack_test::run_on(*a, quil_base::async::with_timeout(port->recv_v(), 20ms));
    return r && *r ? (*r)->size() : size_t(0);
  };
  // A fixed flood (not a fixed time): a slow machine sends as many pings as a fast one.
  size_t answered = 0;
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 20; ++i) ping();
    answered += take_answers();
  }
  EXPECT_GT(answered, 0u) << "B never answered the flood";
  // After the flood B still answers: a ping gets its answer (a loaded machine may drop
  // datagrams, so it is sent again until one comes back).
  bool still_answers = false;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!still_answers && std::chrono::steady_clock::now() < end) {
    while (take_answers() > 0) {
    }
    ping();
    auto r = stack_test::run_on(*a, quil_base::async::with_timeout(port->recv_v(), 500ms));
    still_answers = r && *r && !(*r)->empty();
  }
  EXPECT_TRUE(still_answers) << "B stopped answering";
  EXPECT_EQ(b->state(), quil_zav::stack::StackState::Open);
}

}  // namespace

}  // namespace debug_ping_test
