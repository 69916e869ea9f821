// A UDP interface under traffic from strangers, on loopback: a captured first box
// replayed from other sockets is not delivered (and logged once) while the sender's own
// resends are; an Exchange sent too long ago or too far ahead is refused; garbage from
// one address writes a few lines and then a summary, and another address still gets
// its own first lines.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "iface_support.h"
#include "udp_side.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_zav/interface/exchange_record.h"
#include "quil_zav/types/log_limit.h"

namespace interface_udp_hostile_test {

namespace {
using namespace iface_test;
using namespace std::chrono_literals;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_base::crypto::AesKey;

using Side = LoopbackSide;

size_t boxes(Side& s) {
  std::lock_guard l(s.host->mu);
  return s.host->udp_boxes.size();
}

// The datagram a box becomes: what a listener on the path would capture.
Bytes datagram_of(const PackageBox& box) {
  Bytes buf(quil_zav::interface::kBoxBufferSize);
  auto rest = quil_zav::interface::encode_udp_box(box, buf).value();
  buf.resize(buf.size() - rest.size());
  return buf;
}

// A plain socket of the test's own, on `ip` and a port of the system's choice.
struct Stranger {
  asio::io_context io;
  asio::ip::udp::socket socket{io};
  explicit Stranger(const std::string& ip = "127.0.0.1") {
    socket.open(asio::ip::udp::v4());
    socket.bind(asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
  }
  void send(const Bytes& data, const Side& to) {
    socket.send_to(asio::buffer(data),
                   asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), to.iface->bound_port()));
  }
};

// Polls in real time until `pred` holds, bounded by a limit only a hang reaches (for
// events that leave nothing but a log line).
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The record alone: an Exchange belongs to its first address, the record keeps at
// most its cap (oldest out first), and entries leave once no copy could be fresh.
TEST(ExchangeRecord, BoundedByCapAndTime) {
  using quil_zav::interface::ExchangeRecord;
  quil_base::base::ScopedManualClock clock;
  ExchangeRecord record(ExchangeRecord::Config{10min, 3});
  const auto me = Identity::make("record-a", secp_key());
  const auto to = synthetic_id(5);
  auto exchange = [&](uint8_t n) { return Exchange::from(make_syn(me, to), Bytes{n}, AesKey::random()); };
  const auto first = endpoint("L4udp127.0.0.1:1000");
  const auto other = endpoint("L4udp127.0.0.1:2000");

  const auto e1 = exchange(1);
  EXPECT_EQ(record.check(e1, first).verdict, ExchangeRecord::Verdict::Pass);
  EXPECT_EQ(record.check(e1, other).verdict, ExchangeRecord::Verdict::Pass) << "checks record nothing";
  EXPECT_EQ(record.admit(e1, first).verdict, ExchangeRecord::Verdict::Pass);
  EXPECT_EQ(record.admit(e1, first).verdict, ExchangeRecord::Verdict::Pass) << "a resend";
  const auto replay = record.check(e1, other);
  EXPECT_EQ(replay.verdict, ExchangeRecord::Verdict::Replay);
  EXPECT_TRUE(replay.first_refusal);
  EXPECT_EQ(replay.owner, first);
  EXPECT_FALSE(record.admit(e1, other).first_refusal) << "logged once";

  for (uint8_t n = 2; n <= 5; ++n) EXPECT_EQ(record.admit(exchange(n), first).verdict, ExchangeRecord::Verdict::Pass);
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record.check(e1, other).verdict, ExchangeRecord::Verdict::Pass) << "the oldest left for the cap";

  // Two windows on, every entry is gone (a copy of any of them is stale by now).
  const auto e6 = exchange(6);
  EXPECT_EQ(record.admit(e6, first).verdict, ExchangeRecord::Verdict::Pass);
  clock->advance(20min);
  EXPECT_EQ(record.check(e6, other).verdict, ExchangeRecord::Verdict::Stale);
  EXPECT_EQ(record.admit(exchange(7), first).verdict, ExchangeRecord::Verdict::Pass);
  EXPECT_EQ(record.size(), 1u);
}

TEST(UdpHostile, ReplayedFirstBoxFromOtherSocketsIsDroppedAndResendsPass) {
  ScopedCapture cap(Level::Warn);
  Side a(Identity::make("hostile-replay-a", secp_key()));
  Side b(Identity::make("hostile-replay-b", fixture_rsa(1024)));
  auto key = a.id.keystore.create_key(b.id.device, true).value();
  const Bytes first = datagram_of(syn_box(a.id, b.id.id, key));

  ASSERT_TRUE(a.iface->send_to(first, b.reach()).has_value());
  ASSERT_TRUE(b.host->wait_for([&] { return b.host->udp_boxes.size() == 1; }));

  // The same bytes from 200 other sockets, then the sender's own resend: the receive
  // thread takes them in order, so once the resend is delivered every replay has been
  // judged.
  for (int i = 0; i < 200; ++i) Stranger().send(first, b);
  ASSERT_TRUE(a.iface->send_to(first, b.reach()).has_value());
  auto from_sender = [&] {
    size_t n = 0;
    for (const auto& got : b.host->udp_boxes) n += got.from.addr().port() == a.iface->bound_port();
    return n;
  };
  ASSERT_TRUE(b.host->wait_for([&] { return from_sender() == 2; }));

  std::lock_guard l(b.host->mu);
  EXPECT_EQ(b.host->udp_boxes.size(), 2u) << "replays delivered";
  EXPECT_EQ(cap.capture().count("it came from L4udp127.0.0.1:" + std::to_string(a.iface->bound_port()) + " first"),
            1u);
  EXPECT_EQ(cap.capture().count("drop replayed exchange from"), 1u);
}

TEST(UdpHostile, ExchangeOutsideTheTimeWindowIsRefused) {
  ScopedCapture cap(Level::Warn);
  quil_base::base::ScopedManualClock clock;
  Side a(Identity::make("hostile-stale-a", secp_key()));
  Side b(Identity::make("hostile-stale-b", secp_key()));
  struct Case {
    const char* name;
    std::chrono::microseconds sent_from_now;  // the Exchange's send time, from node time
    std::chrono::minutes receiver_step;       // the receiver's wall clock steps this far before it arrives
    bool delivered;
  };
  const Case cases[] = {
      {"sent 11 min ago", -11min, 0min, false},
      {"sent 11 min ahead", 11min, 0min, false},
      {"receiver's clock stepped 11 min on", 0min, 11min, false},
      {"receiver's clock stepped 11 min back", 0min, -11min, false},
      {"sent 9 min ago", -9min, 0min, true},
      {"sent 9 min ahead", 9min, 0min, true},
  };
  size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = a.id.keystore.create_key(b.id.device, true).value();
    PackageBox box(b.id.id, key.key);
    auto syn = make_syn(a.id, b.id.id);
    syn.send_time = uint64_t(int64_t(syn.send_time) + c.sent_from_now.count());
    auto ex = Exchange::from(syn, key.encrypted.bytes, key.key.mix_key);
    ASSERT_TRUE(sign_package(ex, a.id.keystore.signer()).has_value());
    box.push(std::move(ex));
    box.push(std::move(syn));
    const auto wall = clock->wall_now();
    clock->set_wall(wall + c.receiver_step);
    const size_t refusals = cap.capture().count("more than 600 s from node time");
    ASSERT_TRUE(a.iface->send_box_to({}, box, b.reach()).has_value());
    if (c.delivered) {
      ++delivered;
      EXPECT_TRUE(b.host->wait_for([&] { return b.host->udp_boxes.size() == delivered; }));
    } else {
      EXPECT_TRUE(eventually([&] { return cap.capture().count("more than 600 s from node time") == refusals + 1; }));
    }
    clock->set_wall(wall);
  }
  EXPECT_EQ(boxes(b), delivered);
}

TEST(UdpHostile, GarbageFromOneAddressWritesAFewLinesThenASummary) {
  quil_base::base::ScopedManualClock clock;
  ScopedCapture cap(Level::Error);
  Side a(Identity::make("hostile-garbage-a", secp_key()));
  Side b(Identity::make("hostile-garbage-b", secp_key()));
  // Neither a known mix hash nor a key block this side can open.
  const Bytes garbage(300, 0x41);
  Stranger first("127.0.0.1");
  Stranger second("127.0.0.2");
  const auto first_from = "L4udp127.0.0.1:" + std::to_string(first.socket.local_endpoint().port());
  const auto second_from = "L4udp127.0.0.2:" + std::to_string(second.socket.local_endpoint().port());
  // A marker: raw data from `a` under a key `b` knows. The receive thread takes
  // datagrams in order, so once the marker arrives every datagram before it has been
  // handled (and its lines written). Sent after each batch of 100, so the socket buffer
  // drops none of them.
  const auto key = random_session_key();
  b.id.keystore.add_key(key, a.id.id);
  size_t markers = 0;
  auto send_and_wait = [&](Stranger& s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      s.send(garbage, b);
      if ((i + 1) % 100 != 0 && i + 1 != n) continue;
      Bytes raw(12, 0);
      ASSERT_TRUE(a.iface->send_raw_data(key, raw, b.reach()).has_value());
      ++markers;
      ASSERT_TRUE(b.host->wait_for([&] { return b.host->raws.size() == markers; }));
    }
  };
  send_and_wait(first, 4000);
  const size_t burst = quil_zav::types::LogLimiter::Config{}.burst;
  EXPECT_EQ(cap.capture().count("decode failed, from=" + first_from), burst);
  EXPECT_EQ(cap.capture().count("decrypt aeskey err="), burst);

  // Another address is counted on its own.
  send_and_wait(second, 3);
  EXPECT_EQ(cap.capture().count("decode failed, from=" + second_from), 3u);

  // A period later the first address's next line brings the count held back.
  clock->advance(60s);
  send_and_wait(first, 1);
  EXPECT_EQ(cap.capture().count("suppressed 3995 \"decode failed\" lines from 127.0.0.1 in 60 s"), 1u);
  EXPECT_EQ(cap.capture().count("suppressed 3995 \"decrypt aeskey\" lines from 127.0.0.1 in 60 s"), 1u);
  size_t errors = 0;
  std::string sample;
  for (const auto& e : cap.capture().entries())
    if (e.level == Level::Error && ++errors % 500 == 0) sample += e.target + ": " + e.message + "\n";
  // Per kind: the first address's burst, the summary and the first line of its next
  // period; the second address's three lines.
  EXPECT_EQ(errors, 2 * (burst + 1 + 1 + 3)) << sample;
}

}  // namespace

}  // namespace interface_udp_hostile_test
