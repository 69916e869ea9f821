// One SN ping session over UDP against the fake SN on loopback, on the manual clock:
// resend spacing and the time-out, which answers count (sequence range, endpoint
// pinged), what a ping carries (device, a signed Exchange while the key is new), and
// the final states.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_sn.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_testing/command.h"
#include "quil_testing/files.h"
#include "quil_testing/eventually.h"
#include "quil_zav/sn/client/ping/udp.h"
#include "quil_base/async/timer.h"

namespace sn_ping_udp_test {

namespace {
using quil_testing::eventually;
namespace interface = quil_zav::interface;
namespace protocol = quil_zav::protocol;
namespace sn = quil_zav::sn;
namespace tunnel = quil_zav::tunnel;
using iface_test::FakeSn;
using iface_test::Identity;
using iface_test::SnTestStack;
using quil_base::Result;
using quil_zav::TempSeq;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SnPingResp;
using quil_zav::protocol::SnServiceGrade;
using quil_zav::protocol::SnServiceReceipt;
using quil_zav::protocol::sign_hash;
using quil_zav::protocol::verify_package;
using zav_test::Bytes;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::hex;
using zav_test::secp_key;
using namespace std::chrono_literals;
using quil_zav::sn::client::ping::PingSession;
using quil_zav::sn::client::ping::PingSessionResp;
using quil_zav::sn::client::ping::UdpSession;
using quil_zav::sn::client::ping::UdpSessionParams;
using quil_zav::sn::client::ping::temp_seq_in_range;
using quil_zav::sn::client::ping::temp_seq_less;
using quil_zav::tunnel::TempSeqGenerator;

TEST(SnPingSeq, RangeFollowsWrapAroundOrder) {
  struct Case {
    uint32_t first, last, seq;
    bool in;
  };
  const Case cases[] = {
      {10, 14, 12, true},                   // an earlier resend's number
      {10, 14, 10, true},   {10, 14, 14, true},
      {10, 14, 9, false},                   // before the first ping
      {10, 14, 15, false},                  // after the latest ping
      {0xFFFFFFFEu, 3, 1, true},            // wrapped past 0 (which is never issued)
      {0xFFFFFFFEu, 3, 0xFFFFFFFFu, true},
      {0xFFFFFFFEu, 3, 4, false},
      {0xFFFFFFFEu, 3, 0xFFFFFFFDu, false},
      {0xFFFFFFFEu, 3, 0x80000000u, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(temp_seq_in_range(TempSeq(c.seq), TempSeq(c.first), TempSeq(c.last)), c.in)
        << c.first << ".." << c.last << " seq " << c.seq;
  EXPECT_TRUE(temp_seq_less(TempSeq(0), TempSeq(0xFFFFFFFFu)));  // 0 compares plainly
  EXPECT_TRUE(temp_seq_less(TempSeq(0xFFFFFFF0u), TempSeq(5)));
}

class SnPingUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    a = SnTestStack::open(a_id);
    a->sn_tap = [this](const PackageBox& box, const std::shared_ptr<quil_zav::interface::UdpInterface>&,
                       const Endpoint& from) {
      std::lock_guard l(tap_mu);
      for (const auto& p : box.packages_after_exchange())
        if (p.is<SnPingResp>() && current) current->on_ping_resp(p.as_ref<SnPingResp>(), from);
      ++tapped;
    };
  }
  void TearDown() override { a->close(); }

  std::shared_ptr<PingSession> make(std::vector<Endpoint> eps, bool with_device = true) {
    auto s = UdpSession::make(a, a->net_listener()->udp().front(),
                              UdpSessionParams{.gen_seq = gen,
                                               .sn_desc = sn->device().desc,
                                               .resend_interval = 500ms,
                                               .resp_timeout = 5s,
                                               .sn_endpoints = std::move(eps),
                                               .local_device = a->local_device(),
                                               .with_device = with_device});
    EXPECT_TRUE(s.has_value());
    set_current(*s);
    return *s;
  }
  void set_current(std::shared_ptr<PingSession> s) {
    std::lock_guard l(tap_mu);
    current = std::move(s);
  }

  // Runs `f` on the stack's io thread, then lets what it queued (sends) run too.
  template <class F>
  void on_io(F f) {
    a->run_flushed(f);
  }

  std::future<quil_base::Result<PingSessionResp>> start_wait(const std::shared_ptr<PingSession>& s) {
    std::future<quil_base::Result<PingSessionResp>> f;
    on_io([&] { f = asio::co_spawn(a->executor(), s->wait(), asio::use_future); });
    return f;
  }
  void ticks(const std::shared_ptr<PingSession>& s, int n) {
    for (int i = 0; i < n; ++i) {
      clock->advance(100ms);
      on_io([&] { s->on_time_escape(quil_base::async::mono_now_us()); });
    }
  }
  static bool ready(std::future<quil_base::Result<PingSessionResp>>& f, std::chrono::milliseconds d = 2000ms) {
    return f.wait_for(d) == std::future_status::ready;
  }

  quil_base::base::ScopedManualClock clock;
  Identity a_id = Identity::make("ping-udp-a", fixture_rsa(1024));
  Identity sn_id = Identity::make("ping-udp-sn", secp_key());
  std::shared_ptr<FakeSn> sn = FakeSn::start(sn_id);
  std::shared_ptr<SnTestStack> a;
  std::shared_ptr<TempSeqGenerator> gen = std::make_shared<TempSeqGenerator>(1000);
  std::mutex tap_mu;
  std::shared_ptr<PingSession> current;
  std::atomic<int> tapped{0};
};

TEST_F(SnPingUdp, SilentSnGetsNinePings600msApartThenTimeout) {
  sn->silent = true;
  auto s = make({sn->reach()});
  auto result = start_wait(s);
  ticks(s, 50);  // 5.0 s: not yet over the limit
  EXPECT_FALSE(ready(result, 0ms));
  ticks(s, 1);
  ASSERT_TRUE(ready(result));
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::Timeout);
  EXPECT_EQ(r.error().msg(), "sn server no response");

  ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 9; }));
  ticks(s, 10);  // a timed-out session sends nothing more
  auto pings = sn->seen_pings();
  ASSERT_EQ(pings.size(), 9u);
  for (size_t i = 1; i < pings.size(); ++i) {
    EXPECT_EQ(pings[i].ping.send_time - pings[i - 1].ping.send_time, 600000u) << i;
    EXPECT_NE(pings[i].ping.seq, pings[i - 1].ping.seq);
    // The key stays unconfirmed: every ping opens it again with a signed Exchange.
    EXPECT_TRUE(pings[i].with_exchange);
  }
  EXPECT_EQ(pings[0].ping.sn_peer_id, sn_id.id);
  EXPECT_EQ(pings[0].ping.from_peer_id, a_id.id);
  ASSERT_TRUE(pings[0].ping.peer_info);
  EXPECT_EQ(pings[0].ping.peer_info->id(), a_id.id);
}

TEST_F(SnPingUdp, AnswerWithEndpointsAndReceiptEndsTheSessionForEveryWaiter) {
  sn->ping_endpoints = std::vector<Endpoint>{endpoint("W4udp203.0.113.7:40000")};
  quil_zav::protocol::SnServiceReceipt receipt;
  receipt.grade = quil_zav::protocol::SnServiceGrade::Fine;
  receipt.ping_count = 3;
  receipt.start_time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  sn->receipt = receipt;
  auto s = make({sn->reach()});
  auto w1 = start_wait(s);
  auto w2 = start_wait(s);
  ASSERT_TRUE(ready(w1));
  ASSERT_TRUE(ready(w2));
  auto r1 = w1.get(), r2 = w2.get();
  ASSERT_TRUE(r1.has_value()) << r1.error().to_string();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(r1->from, sn->reach());
  EXPECT_EQ(r1->err, quil_base::ErrorCode::Ok);
  EXPECT_EQ(r1->endpoints, std::vector<Endpoint>{endpoint("W4udp203.0.113.7:40000")});
  EXPECT_EQ(sn->ping_count(), 1u);  // the second waiter sent nothing

  // Final: a later wait answers at once, ticks send nothing, a stop changes nothing.
  ticks(s, 20);
  s->stop();
  auto w3 = start_wait(s);
  ASSERT_TRUE(ready(w3));
  EXPECT_EQ(*w3.get(), *r1);
  EXPECT_EQ(sn->ping_count(), 1u);
  EXPECT_EQ(std::static_pointer_cast<UdpSession>(s)->state_index(), 2u);  // Responded

  // The answer confirmed the key: the next session's ping needs no Exchange, and a
  // reset without a device does not carry the device.
  auto next = s->reset(std::nullopt, std::nullopt);
  set_current(next);
  auto w4 = start_wait(next);
  ASSERT_TRUE(ready(w4));
  ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 2; }));
  auto pings = sn->seen_pings();
  EXPECT_TRUE(pings[0].with_exchange);
  EXPECT_FALSE(pings[1].with_exchange);
  EXPECT_TRUE(pings[0].ping.peer_info);
  EXPECT_FALSE(pings[1].ping.peer_info);
  // A reset with a device carries it.
  auto with_dev = next->reset(a->local_device(), sn->reach());
  set_current(with_dev);
  auto w5 = start_wait(with_dev);
  ASSERT_TRUE(ready(w5));
  ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 3; }));
  EXPECT_TRUE(sn->seen_pings()[2].ping.peer_info);
}

TEST_F(SnPingUdp, OnlyAnswersInRangeFromAPingedEndpointCount) {
  sn->answer = FakeSn::Answer::Late;
  auto s = make({sn->reach()});
  auto w = start_wait(s);
  ticks(s, 6);  // one resend at 600 ms
  ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 2; }));
  auto pings = sn->seen_pings();
  const TempSeq first = pings[0].ping.seq, last = pings[1].ping.seq;
  auto answer = [&](TempSeq seq) { return SnPingResp{seq, sn_id.id, 0, std::nullopt, {}, std::nullopt}; };
  on_io([&] {
    s->on_ping_resp(answer(TempSeq(first.value - 1)), sn->reach());  // before the first
    s->on_ping_resp(answer(TempSeq(last.value + 1)), sn->reach());   // not sent yet
    s->on_ping_resp(answer(first), endpoint("L4udp127.0.0.1:9"));    // never pinged there
  });
  EXPECT_FALSE(ready(w, 50ms));
  // The held answer to the first ping (an earlier number) still counts.
  EXPECT_EQ(sn->release_held(2), 2u);
  ASSERT_TRUE(ready(w));
  auto r = w.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->from, sn->reach());
}

TEST_F(SnPingUdp, ErrorAnswerCarriesItsCode) {
  sn->answer = FakeSn::Answer::Error;
  auto s = make({sn->reach()});
  auto w = start_wait(s);
  ASSERT_TRUE(ready(w));
  auto r = w.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->err, quil_base::ErrorCode::NotFound);
  EXPECT_TRUE(r->endpoints.empty());
}

TEST_F(SnPingUdp, StopWakesWaitersWithUserCanceled) {
  sn->silent = true;
  auto s = make({sn->reach()});
  auto w = start_wait(s);
  ticks(s, 3);
  s->stop();
  ASSERT_TRUE(ready(w));
  auto r = w.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::Interrupted);
  EXPECT_EQ(r.error().msg(), "user canceled");
  // A stopped session neither times out nor resends.
  ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 1; }));
  const size_t sent = 1;
  ticks(s, 60);
  EXPECT_EQ(sn->ping_count(), sent);
}

TEST_F(SnPingUdp, TickNotAfterTheFirstSendDoesNothing) {
  sn->silent = true;
  auto s = make({sn->reach()});
  auto w = start_wait(s);
  const uint64_t t0 = quil_base::async::mono_now_us();
  on_io([&] {
    s->on_time_escape(t0);
    s->on_time_escape(t0 - 10'000'000);  // a clock behind the first send
  });
  EXPECT_FALSE(ready(w, 30ms));
  ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 1; }));
  EXPECT_FALSE(sn->wait_for([&] { return sn->pings.size() >= 2; }, 100ms));
  s->stop();
}

TEST_F(SnPingUdp, Ipv6OnlySnFromIpv4InterfaceSendsNothingAndTimesOut) {
  auto s = make({endpoint("L6udp[::1]:4000")});
  auto udp = std::static_pointer_cast<UdpSession>(s);
  auto sent = udp->send_ping(TempSeq(77));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 0u);
  auto w = start_wait(s);
  ticks(s, 51);
  ASSERT_TRUE(ready(w));
  EXPECT_EQ(w.get().error().msg(), "sn server no response");
  EXPECT_EQ(sn->ping_count(), 0u);
}

// The Exchange in front of the first ping: its signature verifies for the SN, and its
// sign hash is SHA-256 over sequence, receiver, send time and key block as python
// computes it.
TEST_F(SnPingUdp, ExchangeSignHashMatchesHashlib) {
  if (!std::filesystem::exists(QUIL_PYTHON)) GTEST_SKIP() << "needs " << QUIL_PYTHON;
  sn->silent = true;
  auto s = make({sn->reach()});
  auto w = start_wait(s);
  ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 1; }));
  s->stop();
  auto seen = sn->seen_pings().front();
  ASSERT_TRUE(seen.exchange);
  Exchange ex = *seen.exchange;
  EXPECT_EQ(ex.sequence, seen.ping.seq);
  EXPECT_EQ(ex.to_device_id, sn_id.id);
  EXPECT_EQ(ex.from_device_desc.id(), a_id.id);
  EXPECT_EQ(ex.send_time, seen.ping.send_time);
  ASSERT_FALSE(ex.key_encrypted.empty());
  EXPECT_TRUE(verify_package(ex, sn_id.id));

  // The signed fields: sequence (4 bytes, big-endian), the receiver's id, send time (8
  // bytes, big-endian), the encrypted key. Laid out in a vector sized once: g++ 12 -O2
  // took an insert after a few push_backs for a write past the first allocation.
  auto to = ex.to_device_id.object_id().as_slice();
  Bytes msg(4 + to.size() + 8);
  for (int i = 0; i < 4; ++i) msg[i] = uint8_t(ex.sequence.value >> (8 * (3 - i)));
  std::copy(to.begin(), to.end(), msg.begin() + 4);
  for (int i = 0; i < 8; ++i) msg[4 + to.size() + i] = uint8_t(ex.send_time >> (8 * (7 - i)));
  msg.insert(msg.end(), ex.key_encrypted.begin(), ex.key_encrypted.end());
  auto py = quil_testing::command_output(std::string(QUIL_PYTHON) +
                                         " -c \"import hashlib,sys; print(hashlib.sha256(bytes.fromhex(sys.argv[1]))"
                                         ".hexdigest())\" " + hex(msg));
  ASSERT_TRUE(py);
  EXPECT_EQ(py->substr(0, 64), hex(sign_hash(ex).as_slice()));
}

// A signer that fails (an RSA key of a size signatures do not support): the ping that
// would open the key is not sent at all, never with an unsigned Exchange.
TEST_F(SnPingUdp, SignerFailureSendsNothing) {
  const quil_testing::TempDir dir("sn_ping_rsa_");
  const std::string der = (dir.path() / "rsa1536.der").string();
  if (quil_testing::run("openssl genrsa 1536 2>/dev/null | openssl rsa -outform DER -traditional -out " + der +
                        " 2>/dev/null") != 0)
    GTEST_SKIP() << "needs openssl";
  std::ifstream in(der, std::ios::binary);
  Bytes raw(std::istreambuf_iterator<char>(in), {});
  Bytes form = {0, uint8_t(raw.size() >> 8), uint8_t(raw.size())};
  form.insert(form.end(), raw.begin(), raw.end());
  auto odd = quil_base::crypto::PrivateKey::raw_decode(form);
  if (!odd) GTEST_SKIP() << "the key codec refuses a 1536-bit key";
  a->signer_ = quil_base::crypto::Signer(odd->first.public_key(), odd->first);

  auto s = make({sn->reach()});
  auto udp = std::static_pointer_cast<UdpSession>(s);
  auto sent = udp->send_ping(TempSeq(5));
  ASSERT_FALSE(sent.has_value());
  auto w = start_wait(s);
  ticks(s, 12);
  EXPECT_FALSE(sn->wait_for([&] { return !sn->pings.empty(); }, 100ms));
  EXPECT_EQ(sn->ping_count(), 0u);
  s->stop();
}

// What reaches the wire, seen by tcpdump on lo: exactly nine ping datagrams to the SN
// for one silent session, each opening the key (same size, larger than a bare ping).
TEST_F(SnPingUdp, CaptureOnLoopbackShowsNinePings) {
  if (quil_testing::run("command -v tcpdump >/dev/null && [ \"$(id -u)\" = 0 ]") != 0)
    GTEST_SKIP() << "needs tcpdump as root";
  const quil_testing::TempDir tmp("sn_ping_lo_");
  const std::string dir = tmp.path().string();
  const std::string pcap = dir + "/lo.pcap", log = dir + "/lo.log";
  const std::string port = std::to_string(sn->iface()->bound_port());
  ASSERT_EQ(quil_testing::run("rm -f " + pcap + " " + log + "; (timeout 10 tcpdump -i lo -n -U -c 9 -w " + pcap +
                              " 'udp and dst port " + port + "' > " + log + " 2>&1 &)"),
            0);
  if (!eventually([&] { return quil_testing::run("grep -q 'listening on' " + log) == 0; }, 3000ms))
    GTEST_SKIP() << "tcpdump did not start on lo";
  sn->silent = true;
  auto s = make({sn->reach()});
  auto w = start_wait(s);
  ticks(s, 51);
  ASSERT_TRUE(ready(w));
  ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 9; }));
  // tcpdump reports on exit, after its ninth packet.
  ASSERT_TRUE(eventually([&] { return quil_testing::run("grep -q 'packets captured' " + log) == 0; }, 5000ms));
  // pcap: 24-byte header, then per packet 16 bytes (ts, incl_len, orig_len) and data.
  auto py = quil_testing::command_output(
      std::string(QUIL_PYTHON) +
      " -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); o=24; n=[]\n"
      "while o+16<=len(d):\n"
      "    il,ol=struct.unpack('<II',d[o+8:o+16]); n.append(ol); o+=16+il\n"
      "print(len(n), min(n), max(n))\" " + pcap);
  ASSERT_TRUE(py);
  int count = 0, lo = 0, hi = 0;
  ASSERT_EQ(std::sscanf(py->c_str(), "%d %d %d", &count, &lo, &hi), 3) << *py;
  EXPECT_EQ(count, 9);
  EXPECT_EQ(lo, hi);
  // A key block of A's 1024-bit key alone is 128 bytes.
  EXPECT_GT(lo, 128 + 40);
}

}  // namespace

}  // namespace sn_ping_udp_test
