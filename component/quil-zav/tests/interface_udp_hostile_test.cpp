// A UDP interface under traffic from strangers, on loopback: a captured first box
// replayed from other sockets is not delivered (and logged once) while the sender's own
// resends are; an Exchange sent too long ago or too far ahead is refused; garbage from
// one address writes a few lines and then a summary, and another address still gets
// its own first lines.
#include <gtest/gtest.h>

#include <cstdio>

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
using namespace zav_test;
using namespace quil_zav;
using namespace quil_zav::protocol;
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
// most its cap, a flood of new Exchanges never pushes out a live one (they are refused
// instead, so the real one's replay still is too), and entries leave once no copy
// could be fresh.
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

  for (uint8_t n = 2; n <= 3; ++n) EXPECT_EQ(record.admit(exchange(n), first).verdict, ExchangeRecord::Verdict::Pass);
  for (uint8_t n = 4; n <= 50; ++n) {
    EXPECT_EQ(record.check(exchange(n), other).verdict, ExchangeRecord::Verdict::Full);
    EXPECT_EQ(record.admit(exchange(n), other).verdict, ExchangeRecord::Verdict::Full);
  }
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record.check(e1, other).verdict, ExchangeRecord::Verdict::Replay) << "the flood pushed the first out";
  EXPECT_EQ(record.admit(e1, first).verdict, ExchangeRecord::Verdict::Pass) << "its own resend still passes";

  // Once the live entries have aged out, new Exchanges are taken again.
  clock->advance(20min);

  // Two windows on, every entry is gone (a copy of any of them is stale by now).
  const auto e6 = exchange(6);
  EXPECT_EQ(record.admit(e6, first).verdict, ExchangeRecord::Verdict::Pass);
  EXPECT_EQ(record.size(), 1u);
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
      {"sent 17 min ago", -17min, 0min, false},
      {"sent 17 min ahead", 17min, 0min, false},
      {"receiver's clock stepped 17 min on", 0min, 17min, false},
      {"receiver's clock stepped 17 min back", 0min, -17min, false},
      // A sender whose clock is up to 15 minutes off: the key store still finds its
      // mix hashes, and the window takes its Exchange.
      {"sent 15 min ago", -15min, 0min, true},
      {"sent 15 min ahead", 15min, 0min, true},
      {"sent 12 min ago", -12min, 0min, true},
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
    const size_t refusals = cap.capture().count("more than 960 s from node time");
    ASSERT_TRUE(a.iface->send_box_to({}, box, b.reach()).has_value());
    if (c.delivered) {
      ++delivered;
      EXPECT_TRUE(b.host->wait_for([&] { return b.host->udp_boxes.size() == delivered; }));
    } else {
      EXPECT_TRUE(eventually([&] { return cap.capture().count("more than 960 s from node time") == refusals + 1; }));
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

  // Another address shares the budget the first one spent: nothing more this period.
  send_and_wait(second, 3);
  EXPECT_EQ(cap.capture().count("decode failed, from=" + second_from), 0u);

  // A period later the first address's next line brings the count held back, and the
  // kind's summary the lines the shared budget held back.
  clock->advance(60s);
  send_and_wait(first, 1);
  EXPECT_EQ(cap.capture().count("suppressed 3995 \"decode failed\" lines from 127.0.0.1 in 60 s"), 1u);
  EXPECT_EQ(cap.capture().count("suppressed 3995 \"decrypt aeskey\" lines from 127.0.0.1 in 60 s"), 1u);
  EXPECT_EQ(cap.capture().count("suppressed 3 \"decode failed\" lines from * in 60 s"), 1u);
  size_t errors = 0;
  std::string sample;
  for (const auto& e : cap.capture().entries())
    if (e.level == Level::Error && ++errors % 500 == 0) sample += e.target + ": " + e.message + "\n";
  // Per kind: the first address's burst; then its summary, the shared summary and the
  // first line of its next period.
  EXPECT_EQ(errors, 2 * (burst + 1 + 1 + 1)) << sample;
}

// A thousand addresses cost no more lines than one: 4,000 garbage datagrams, four from
// each of 1,000 loopback addresses, write the same few lines as 4,000 from one.
TEST(UdpHostile, GarbageFromAThousandAddressesWritesNoMoreThanFromOne) {
  quil_base::base::ScopedManualClock clock;
  Side a(Identity::make("hostile-many-a", secp_key()));
  Side b(Identity::make("hostile-many-b", secp_key()));
  const Bytes garbage(300, 0x41);
  const auto key = random_session_key();
  b.id.keystore.add_key(key, a.id.id);
  size_t markers = 0;
  auto errors_for = [&](size_t addresses) {
    ScopedCapture cap(Level::Error);
    size_t sent = 0;
    for (size_t i = 0; i < addresses; ++i) {
      Stranger from("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
      for (size_t k = 0; k < 4000 / addresses; ++k) {
        from.send(garbage, b);
        if (++sent % 100 != 0) continue;
        Bytes raw(12, 0);
        EXPECT_TRUE(a.iface->send_raw_data(key, raw, b.reach()).has_value());
        ++markers;
        EXPECT_TRUE(b.host->wait_for([&] { return b.host->raws.size() == markers; }));
      }
    }
    size_t errors = 0;
    for (const auto& e : cap.capture().entries()) errors += e.level == Level::Error;
    // The next period starts afresh for the next round.
    clock->advance(120s);
    return errors;
  };
  const size_t one = errors_for(1);
  const size_t many = errors_for(1000);
  std::printf("[udp hostile] 4000 garbage datagrams: %zu error lines from one address, %zu from 1000\n", one, many);
  EXPECT_LE(many, one) << "one address: " << one << " lines, a thousand: " << many;
  EXPECT_LE(one, 2 * quil_zav::types::LogLimiter::Config{}.total_burst);
}

}  // namespace

}  // namespace interface_udp_hostile_test
