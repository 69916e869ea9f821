// A UDP interface under traffic from strangers, on loopback: a captured first box
// replayed from other sockets is not delivered (and logged once) while the sender's own
// resends are; an Exchange sent too long ago or too far ahead is refused; a copy that
// comes after the wall clock stepped back, when the Exchange is fresh again, is refused;
// garbage from one address writes a few lines and then a summary, and another address
// still gets its own first lines. The Exchange record alone: floods, clock steps and a
// builder's several roads.
#include <gtest/gtest.h>

#include <cstdio>

#include <asio/ip/udp.hpp>

#include "iface_support.h"
#include "quil_testing/eventually.h"
#include "udp_side.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_zav/interface/exchange_record.h"
#include "quil_zav/types/log_limit.h"

namespace interface_udp_hostile_test {

namespace {
using quil_testing::eventually;
namespace interface = quil_zav::interface;
namespace types = quil_zav::types;
using iface_test::Identity;
using iface_test::LoopbackSide;
using iface_test::make_syn;
using iface_test::random_session_key;
using iface_test::syn_box;
using iface_test::synthetic_id;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::sign_package;
using zav_test::Bytes;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::secp_key;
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

// The record alone, on the manual clock: what it takes, what it refuses, and what it
// keeps when floods outgrow it or the wall clock steps.
using quil_zav::interface::ExchangeRecord;
using Verdict = ExchangeRecord::Verdict;

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Pass:
      return "Pass";
    case Verdict::Stale:
      return "Stale";
    case Verdict::Replay:
      return "Replay";
    case Verdict::Behind:
      return "Behind";
  }
  return "?";
}

// An unsigned Exchange from `from` (the record judges what the signature check lets
// through; it checks no signature itself), sent `offset` after node time.
Exchange exchange_of(const Identity& from, uint32_t seq, std::chrono::microseconds offset = {}) {
  auto syn = make_syn(from, synthetic_id(5), seq);
  syn.send_time = uint64_t(int64_t(syn.send_time) + offset.count());
  return Exchange::from(syn, Bytes{1, 2, 3}, AesKey{});
}

// A fresh Exchange is taken whatever a flood did before it, and no copy of any Exchange
// the flood or a peer sent passes from another address, whether the record still holds
// it or let it go. The flood comes from one identity (first boxes that differ only in
// their sequence, or in their send times too) or from many; a peer that connected before
// the flood, and one that connects after it, are both served.
TEST(ExchangeRecord, FloodsLeaveRoomForANewPeerAndRefuseEveryReplay) {
  constexpr size_t kCap = 16;
  struct Case {
    const char* name;
    size_t identities;
    size_t each;
    // The flood's send times step by this much (0: one send time for all).
    std::chrono::microseconds step;
    // The flood holds more senders than the record does: the peer that connected before
    // it is let go of too (its own resend is then behind, its tunnel being up already).
    bool peer_let_go;
  };
  const Case cases[] = {
      {"one identity, one send time", 1, 20 * kCap, 0us, false},
      {"one identity, send times apart", 1, 20 * kCap, 1us, false},
      {"many identities, each over its share", 6, 10 * kCap, 1us, false},
      {"many identities, one send time each", 6, 10 * kCap, 0us, false},
      {"more identities than the record holds senders", 4 * kCap, 1, 0us, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quil_base::base::ScopedManualClock clock;
    ExchangeRecord record(ExchangeRecord::Config{10min, kCap});
    const auto peer_ep = endpoint("L4udp10.0.0.1:1000");
    const auto stranger = endpoint("L4udp10.0.0.1:2000");
    const auto local = endpoint("L4udp127.0.0.1:5000");
    const auto peer = Identity::make("record-peer", secp_key());
    const auto before = exchange_of(peer, 1);
    ASSERT_EQ(record.admit(before, peer_ep, local).verdict, Verdict::Pass);

    // The flood: every Exchange of it that is new to its sender's horizon is taken.
    clock->advance(1ms);
    std::vector<Exchange> flood;
    std::vector<Identity> flooders;
    for (size_t i = 0; i < c.identities; ++i)
      flooders.push_back(Identity::make("flood-" + std::to_string(i), secp_key()));
    for (size_t k = 0; k < c.each; ++k)
      for (size_t i = 0; i < c.identities; ++i)
        flood.push_back(exchange_of(flooders[i], uint32_t(100 + k), c.step * int64_t(k)));
    const auto flood_ep = endpoint("L4udp10.9.9.9:9000");
    size_t taken = 0;
    for (const auto& e : flood) {
      const auto v = record.admit(e, flood_ep, local).verdict;
      ASSERT_TRUE(v == Verdict::Pass || v == Verdict::Behind) << verdict_name(v);
      taken += v == Verdict::Pass;
      if (c.step != 0us) {
        ASSERT_EQ(v, Verdict::Pass) << "an Exchange newer than all its sender sent was refused";
      }
    }
    EXPECT_LE(record.size(), kCap);
    EXPECT_LE(record.senders(), kCap);
    EXPECT_GE(taken, std::min(flood.size(), kCap));

    // A peer new to the record connects at once; the peer of before connects again.
    clock->advance(1ms);
    const auto newcomer = Identity::make("record-newcomer", secp_key());
    EXPECT_EQ(record.admit(exchange_of(newcomer, 1), endpoint("L4udp10.0.0.2:1000"), local).verdict, Verdict::Pass);
    EXPECT_EQ(record.admit(exchange_of(peer, 2), peer_ep, local).verdict, Verdict::Pass);
    EXPECT_EQ(record.admit(before, peer_ep, local).verdict, c.peer_let_go ? Verdict::Behind : Verdict::Pass)
        << "the peer's own resend";

    // No copy passes from another address, once the span in which a copy on another road
    // is the same connect is over: neither the peer's nor any of the flood's.
    clock->advance(record.config().road_span + 1s);
    const auto replay = record.admit(before, stranger, local).verdict;
    EXPECT_TRUE(replay == Verdict::Replay || replay == Verdict::Behind) << verdict_name(replay);
    size_t replays_taken = 0;
    for (const auto& e : flood) replays_taken += record.admit(e, stranger, local).verdict == Verdict::Pass;
    EXPECT_EQ(replays_taken, 0u);
  }
}

// Entries are kept in node time: however the wall clock moves, an Exchange the record
// took never passes from another address again, while its sender's resends and newer
// Exchanges do. (Kept in monotonic time instead, an entry left after two windows, and a
// wall clock stepped back by more than a window made its Exchange fresh again.)
TEST(ExchangeRecord, EntriesOutliveABackwardClockStep) {
  struct Step {
    // Wall clock step (only the wall clock), then time passing (both clocks).
    std::chrono::minutes wall;
    std::chrono::minutes on;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Verdict replay;
    Verdict resend;
  };
  const Case cases[] = {
      {"back 20 min, then 35 min on", {{-20min, 35min}}, Verdict::Replay, Verdict::Pass},
      {"40 min on, then back 40 min", {{0min, 40min}, {-40min, 0min}}, Verdict::Behind, Verdict::Behind},
      {"17 min on, then back 10 min", {{0min, 17min}, {-10min, 0min}}, Verdict::Behind, Verdict::Behind},
      {"back 30 min, then 25 min on", {{-30min, 25min}}, Verdict::Replay, Verdict::Pass},
      {"forward 2 h and back again", {{120min, 0min}, {-120min, 0min}}, Verdict::Behind, Verdict::Behind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quil_base::base::ScopedManualClock clock;
    ExchangeRecord record(ExchangeRecord::Config{16min, 64});
    const auto me = Identity::make("record-clock", secp_key());
    const auto first = endpoint("L4udp127.0.0.1:1000");
    const auto other = endpoint("L4udp127.0.0.2:1000");
    const auto local = endpoint("L4udp127.0.0.1:5000");
    const auto e = exchange_of(me, 1);
    ASSERT_EQ(record.admit(e, first, local).verdict, Verdict::Pass);
    for (const auto& s : c.steps) {
      clock->set_wall(clock->wall_now() + s.wall);
      clock->advance(s.on);
      // Looked at on the way, as a receiver does with whatever arrives.
      (void)record.check(exchange_of(me, 99), first, local);
    }
    ASSERT_TRUE(record.fresh(e.send_time)) << "the case must end with the Exchange fresh again";
    EXPECT_EQ(verdict_name(record.admit(e, other, local).verdict), std::string(verdict_name(c.replay)));
    EXPECT_EQ(verdict_name(record.admit(e, first, local).verdict), std::string(verdict_name(c.resend)));
    // The sender's next Exchange, sent now, is taken; so is another peer's.
    clock->advance(1ms);
    EXPECT_EQ(record.admit(exchange_of(me, 2), first, local).verdict, Verdict::Pass);
    EXPECT_EQ(record.admit(exchange_of(Identity::make("record-clock-2", secp_key()), 1), other, local).verdict,
              Verdict::Pass);
  }
}

// A builder sends its one first box on every endpoint pair at once: each copy on a road
// of its own (another protocol, another source address, another local endpoint) is the
// same connect, up to the bound and within the span of the first arrival; a copy from
// another port on a road already taken is a replay however soon it comes, and so is one
// on a new road after the span or beyond the bound.
TEST(ExchangeRecord, OneExchangeOpensABuildersSeveralRoads) {
  quil_base::base::ScopedManualClock clock;
  ExchangeRecord record(ExchangeRecord::Config{16min, 64});
  const auto me = Identity::make("record-roads", secp_key());
  const auto udp1 = endpoint("L4udp127.0.0.1:5000"), udp2 = endpoint("L4udp127.0.0.1:5001");
  const auto tcp1 = endpoint("L4tcp127.0.0.1:6000"), tcp2 = endpoint("L4tcp127.0.0.1:6001");
  const auto e = exchange_of(me, 1);
  struct Arrival {
    const char* name;
    const char* from;
    quil_base::base::Endpoint to;
    std::chrono::milliseconds after;  // time passing before it arrives
    Verdict verdict;
  };
  const Arrival arrivals[] = {
      {"first", "L4udp10.0.0.1:1000", udp1, 0ms, Verdict::Pass},
      {"the same source to another endpoint of ours", "L4udp10.0.0.1:1000", udp2, 0ms, Verdict::Pass},
      {"the builder's second interface", "L4udp10.0.0.2:1000", udp1, 5ms, Verdict::Pass},
      {"a TCP pair", "L4tcp10.0.0.1:40001", tcp1, 20ms, Verdict::Pass},
      {"a TCP pair to another listener", "L4tcp10.0.0.1:40002", tcp2, 20ms, Verdict::Pass},
      {"a relay", "L4udp10.7.7.7:2000", udp1, 2s, Verdict::Pass},
      {"another port on the first road", "L4udp10.0.0.1:1001", udp1, 0ms, Verdict::Replay},
      {"another connection to the first listener", "L4tcp10.0.0.1:40003", tcp1, 0ms, Verdict::Replay},
      {"a resend on the second interface", "L4udp10.0.0.2:1000", udp1, 200ms, Verdict::Pass},
      {"a new road after the span", "L4udp10.0.0.3:1000", udp1, 8s, Verdict::Replay},
      {"the first source's resend after the span", "L4udp10.0.0.1:1000", udp1, 0ms, Verdict::Pass},
      {"the relay's resend after the span", "L4udp10.7.7.7:2000", udp1, 0ms, Verdict::Pass},
  };
  for (const auto& a : arrivals) {
    SCOPED_TRACE(a.name);
    clock->advance(a.after);
    const auto from = endpoint(a.from);
    EXPECT_EQ(verdict_name(record.check(e, from, a.to).verdict), std::string(verdict_name(a.verdict)));
    EXPECT_EQ(verdict_name(record.admit(e, from, a.to).verdict), std::string(verdict_name(a.verdict)));
  }

  // The bound: a second Exchange on as many roads as the record allows, then one more.
  const auto e2 = exchange_of(me, 2);
  const size_t roads = record.config().roads;
  for (size_t i = 0; i < roads; ++i)
    EXPECT_EQ(record.admit(e2, endpoint("L4udp10.1.0." + std::to_string(i + 1) + ":1000"), udp1).verdict,
              Verdict::Pass)
        << "road " << i;
  const auto over = record.admit(e2, endpoint("L4udp10.1.1.1:1000"), udp1);
  EXPECT_EQ(over.verdict, Verdict::Replay);
  EXPECT_TRUE(over.first_refusal);
  EXPECT_EQ(over.owner, endpoint("L4udp10.1.0.1:1000"));
  EXPECT_FALSE(record.admit(e2, endpoint("L4udp10.1.1.2:1000"), udp1).first_refusal) << "logged once";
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

// The replay the receive target found: a first box from one address, the wall clock
// stepped back 20 minutes, and 2,100 s later the same bytes from another address, when
// the Exchange is fresh again in node time. The record still holds it, so the copy is
// dropped, while the sender's own resend is delivered.
TEST(UdpHostile, ReplayAfterTheClockStepsBackIsRefused) {
  ScopedCapture cap(Level::Warn);
  quil_base::base::ScopedManualClock clock;
  Side a(Identity::make("hostile-step-a", secp_key()));
  Side b(Identity::make("hostile-step-b", secp_key()));
  auto key = a.id.keystore.create_key(b.id.device, true).value();
  const Bytes first = datagram_of(syn_box(a.id, b.id.id, key));
  ASSERT_TRUE(a.iface->send_to(first, b.reach()).has_value());
  ASSERT_TRUE(b.host->wait_for([&] { return b.host->udp_boxes.size() == 1; }));

  clock->set_wall(clock->wall_now() - 20min);
  clock->advance(2100s);
  // The copy, then the sender's resend: the receive thread takes them in order, so once
  // the resend is delivered the copy has been judged.
  Stranger("127.0.0.2").send(first, b);
  ASSERT_TRUE(a.iface->send_to(first, b.reach()).has_value());
  ASSERT_TRUE(b.host->wait_for([&] { return b.host->udp_boxes.size() >= 2; }));
  std::lock_guard l(b.host->mu);
  ASSERT_EQ(b.host->udp_boxes.size(), 2u) << "the copy from 127.0.0.2 was delivered";
  EXPECT_EQ(b.host->udp_boxes[1].from.addr().port(), a.iface->bound_port());
  EXPECT_EQ(cap.capture().count("drop replayed exchange from L4udp127.0.0.2:"), 1u);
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
