// A real stack met by a peer of its own (a plain UDP interface that signs its first
// box) and by strangers on loopback: the peer's captured first box replayed from
// thousands of other ports opens no second tunnel endpoint, while the peer's resends
// are answered and its tunnel keeps working; boxes and raw data under the peer's known
// key replayed from a thousand ports move and multiply none of its tunnels, while a new
// endpoint of the peer's own is taken once the peer answered a ping there; a captured
// TCP first box replayed on other connections, while the sender is connected and after
// it left, is refused without an answer; the peer's one first box on several pairs (two
// source addresses and a TCP connection) is answered on each; a real peer's first box
// right after a stranger's record flood is answered at once; the peer's device, learned
// from its first box, reaches the stack's outer device store.
//
// On the manual clock (the budget of sends to unproven addresses refills only as the
// test moves it): a PingTunnel box of the peer's replayed from 1,001 sockets on other
// loopback addresses brings each no more bytes than it sent, and all of them no more
// than the budget's burst; after the stack let the peer's container go, a replayed
// SynTunnel under the known key brings no container back, while the peer itself, still
// holding its tunnel, gets it back by answering the stack's ping; 3,000 signed devices
// of a stranger's making, each opening a tunnel and each let go, cost the log a bounded
// number of lines.
//
// Every case runs with the stack as one of ours and as an end that does what the rules
// promise and no more (`promised_only`): the guards rest on nothing of our own extras.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>

#include "clock_support.h"
#include "iface_support.h"
#include "outer_store.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/tcp_box.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/manager.h"
#include "stack_support.h"
#include "tunnel_support.h"

namespace stack_hostile_test {

namespace {
using quil_testing::eventually;
using namespace stack_test;
using namespace std::chrono_literals;
using iface_test::FakeHost;
using iface_test::Heard;
using iface_test::hear;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using outer_test::MapOuter;
using outer_test::MapStore;
using quil_zav::interface::UdpInterface;
namespace qp = quil_zav::protocol;
using Bytes = std::vector<uint8_t>;
using qp::PackageBox;

// The datagram a box becomes: what a listener on the path captures.
Bytes datagram_of(const PackageBox& box) {
  Bytes buf(quil_zav::interface::kBoxBufferSize);
  buf.resize(buf.size() - quil_zav::interface::encode_udp_box(box, buf).value().size());
  return buf;
}

// A first box as a TCP frame, as it crosses the wire.
Bytes tcp_first_frame(const PackageBox& box) {
  Bytes frame(quil_zav::interface::kBoxBufferSize);
  frame.resize(frame.size() - quil_zav::interface::encode_tcp_first_box(box, frame).value().size());
  return frame;
}

class StackHostile : public ::testing::TestWithParam<tunnel_test::PeerKind> {
 protected:
  void SetUp() override {
    auto params = StackOpenParams::make();
    if (GetParam() == tunnel_test::PeerKind::PromisedOnly) promised_only(params.config);
    params.outer_cache = std::make_shared<MapOuter>(store);
    auto g = open_stack(me, std::move(params));
    ASSERT_TRUE(g) << g.error().to_string();
    guard.emplace(std::move(*g));
    stack = guard->stack();
    stack_port = stack->net_listener()->udp().front()->bound_port();
    peer_host = std::make_shared<FakeHost>(peer);
    peer_iface = UdpInterface::bind(zav_test::endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
    peer_iface->start(peer_host);
  }
  void TearDown() override {
    if (peer_iface) peer_iface->stop();
  }

  quil_base::base::Endpoint stack_ep() const {
    return zav_test::endpoint("L4udp127.0.0.1:" + std::to_string(stack_port));
  }
  quil_base::base::Endpoint peer_ep() const {
    return zav_test::endpoint("L4udp127.0.0.1:" + std::to_string(peer_iface->bound_port()));
  }
  // The boxes the stack has answered the peer with.
  size_t answers() {
    std::lock_guard l(peer_host->mu);
    return peer_host->udp_boxes.size();
  }
  bool wait_answers(size_t n) {
    return peer_host->wait_for([&] { return peer_host->udp_boxes.size() >= n; });
  }
  std::vector<quil_zav::tunnel::DynamicTunnel> tunnels_to_peer() const {
    auto c = stack->tunnel_manager()->container_of(peer.id);
    return c ? (*c)->tunnels() : std::vector<quil_zav::tunnel::DynamicTunnel>{};
  }

  std::shared_ptr<MapStore> store = std::make_shared<MapStore>();
  LocalIdentity me = LocalIdentity::make("hostile-stack");
  std::optional<StackGuard> guard;
  std::shared_ptr<ZavStack> stack;
  uint16_t stack_port = 0;
  iface_test::Identity peer = iface_test::signed_identity("hostile-peer");
  std::shared_ptr<FakeHost> peer_host;
  std::shared_ptr<UdpInterface> peer_iface;
};

TEST_P(StackHostile, ReplaysFromManyPortsOpenNoSecondTunnel) {
  ScopedCapture cap(Level::Warn);
  auto key = peer.keystore.create_key(stack->local_device(), true).value();
  // The peer's first box as it goes on the wire, which a listener on the path captures.
  Bytes first(quil_zav::interface::kBoxBufferSize);
  first.resize(first.size() -
               quil_zav::interface::encode_udp_box(iface_test::syn_box(peer, me.id, key), first).value().size());
  ASSERT_TRUE(peer_iface->send_to(first, stack_ep()).has_value());
  ASSERT_TRUE(wait_answers(1)) << "the stack answers the first box";
  ASSERT_EQ(tunnels_to_peer().size(), 1u);

  // 3000 replays from as many ports, in batches; after each batch the peer re-sends its
  // first box, as a peer does while its tunnel connects. The stack's receive thread
  // takes datagrams in order, so the answer to a resend comes after the batch before it
  // was judged.
  asio::io_context io;
  const auto to = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), stack_port);
  size_t expected = 1;
  for (int batch = 0; batch < 12; ++batch) {
    for (int i = 0; i < 250; ++i) {
      asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      s.send_to(asio::buffer(first), to);
    }
    ASSERT_TRUE(peer_iface->send_to(first, stack_ep()).has_value());
    ASSERT_TRUE(wait_answers(++expected)) << "batch " << batch;
  }

  const auto tunnels = tunnels_to_peer();
  ASSERT_EQ(tunnels.size(), 1u) << "one tunnel endpoint for one first box";
  EXPECT_EQ(tunnels[0]->remote(), peer_ep());
  EXPECT_TRUE(tunnels[0]->state().is_active());
  EXPECT_EQ(stack->tunnel_manager()->container_count(), 1u);
  EXPECT_EQ(cap.capture().count("drop replayed exchange from"), 1u) << "logged once";
  {
    std::lock_guard l(peer_host->mu);
    for (const auto& a : peer_host->udp_boxes) EXPECT_EQ(a.from, stack_ep());
  }

  // The peer's tunnel still works: a ping under the key is answered.
  PackageBox ping(me.id, key.key);
  ping.push(qp::PingTunnel{7, quil_base::base::time::node_time_now(), 0});
  ASSERT_TRUE(peer_iface->send_box_to({}, ping, stack_ep()).has_value());
  ASSERT_TRUE(peer_host->wait_for([&] {
    for (const auto& a : peer_host->udp_boxes)
      if (a.box.packages().front().is<qp::PingTunnelResp>()) return true;
    return false;
  }));
  std::lock_guard l(peer_host->mu);
  EXPECT_EQ(peer_host->udp_boxes.back().box.packages().front().as_ref<qp::PingTunnelResp>().ack_package_id, 7u);
}

TEST_P(StackHostile, ReplaysUnderAKnownKeyMoveAndMultiplyNoTunnel) {
  auto key = peer.keystore.create_key(stack->local_device(), true).value();
  ASSERT_TRUE(peer_iface->send_box_to({}, iface_test::syn_box(peer, me.id, key), stack_ep()).has_value());
  ASSERT_TRUE(wait_answers(1));
  ASSERT_EQ(tunnels_to_peer().size(), 1u);
  size_t answered = 1;
  auto settle = [&] {
    PackageBox ping(me.id, key.key);
    ping.push(qp::PingTunnel{uint32_t(1000 + answered), quil_base::base::time::node_time_now(), 0});
    EXPECT_TRUE(peer_iface->send_box_to({}, ping, stack_ep()).has_value());
    EXPECT_TRUE(wait_answers(++answered));
  };

  // A second SynTunnel under the now known key (no Exchange), as the peer sends it; a
  // listener on the path captures it.
  PackageBox syn(me.id, key.key);
  syn.push(iface_test::make_syn(peer, me.id, 8));
  const Bytes captured = datagram_of(syn);
  ASSERT_TRUE(peer_iface->send_to(captured, stack_ep()).has_value());
  ASSERT_TRUE(wait_answers(++answered)) << "the peer's own SynTunnel is answered";

  asio::io_context io;
  const auto to = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), stack_port);
  auto from_many = [&](const Bytes& datagram, int n) {
    for (int i = 0; i < n; ++i) {
      asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      s.send_to(asio::buffer(datagram), to);
      if ((i + 1) % 250 == 0) settle();
    }
    settle();
  };
  auto container = stack->tunnel_manager()->container_of(peer.id);
  ASSERT_TRUE(container);
  const size_t probe_cap = quil_zav::tunnel::PathCheck::Config{}.probes;

  // The SynTunnel from 1,001 other addresses.
  from_many(captured, 1001);
  auto tunnels = tunnels_to_peer();
  ASSERT_EQ(tunnels.size(), 1u) << "replayed SynTunnels opened tunnels";
  EXPECT_EQ(tunnels[0]->remote(), peer_ep());
  EXPECT_TRUE(tunnels[0]->state().is_active());
  EXPECT_LE((*container)->probe_count(), probe_cap);

  // Raw data under the key, as the peer sends it, from 1,000 ports.
  Bytes raw(64, 0x61);
  ASSERT_TRUE(quil_zav::history::minute_mix_hash(key.key).raw_encode(raw).has_value());
  raw[0] |= 0x80;
  raw[8] = uint8_t(qp::PackageCommand::Datagram);
  from_many(raw, 1000);
  tunnels = tunnels_to_peer();
  ASSERT_EQ(tunnels.size(), 1u) << "raw data opened connecting tunnels";
  EXPECT_EQ(tunnels[0]->remote(), peer_ep());
  EXPECT_TRUE(tunnels[0]->state().is_active());
  EXPECT_LE((*container)->probe_count(), probe_cap);
  EXPECT_EQ((*container)->default_tunnel().value()->remote(), peer_ep()) << "the default moved";
  std::printf("[stack hostile] after 1001 SynTunnel and 1000 raw-data replays under the known key: %zu tunnels, "
              "%zu endpoints being proven\n",
              tunnels.size(), (*container)->probe_count());
  std::lock_guard l(peer_host->mu);
  for (const auto& a : peer_host->udp_boxes) EXPECT_EQ(a.from, stack_ep());
}

TEST_P(StackHostile, ANewEndpointOfAKnownPeerIsTakenOnceThePeerAnswersThere) {
  auto key = peer.keystore.create_key(stack->local_device(), true).value();
  ASSERT_TRUE(peer_iface->send_box_to({}, iface_test::syn_box(peer, me.id, key), stack_ep()).has_value());
  ASSERT_TRUE(wait_answers(1));
  ASSERT_EQ(tunnels_to_peer().size(), 1u);

  // The peer's second interface: a SynTunnel under the known key from a port the stack
  // has not seen.
  auto second_host = std::make_shared<FakeHost>(peer);
  auto second = UdpInterface::bind(zav_test::endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
  second->start(second_host);
  PackageBox syn(me.id, key.key);
  syn.push(iface_test::make_syn(peer, me.id, 9));
  ASSERT_TRUE(second->send_box_to({}, syn, stack_ep()).has_value());

  // The stack pings the new endpoint first, and takes nothing there yet.
  ASSERT_TRUE(second_host->wait_for([&] { return !second_host->udp_boxes.empty(); }));
  qp::PingTunnel ping;
  {
    std::lock_guard l(second_host->mu);
    ASSERT_EQ(second_host->udp_boxes.size(), 1u);
    const auto& pkgs = second_host->udp_boxes[0].box.packages();
    ASSERT_EQ(pkgs.size(), 1u);
    ASSERT_TRUE(pkgs[0].is<qp::PingTunnel>());
    ping = pkgs[0].as_ref<qp::PingTunnel>();
  }
  EXPECT_NE(ping.package_id, 0u);
  EXPECT_EQ(tunnels_to_peer().size(), 1u);

  // A wrong answer proves nothing; the peer's answer takes the endpoint, and the
  // SynTunnel it held is answered there.
  PackageBox wrong(me.id, key.key);
  wrong.push(qp::PingTunnelResp{ping.package_id + 1, quil_base::base::time::node_time_now(), 0});
  ASSERT_TRUE(second->send_box_to({}, wrong, stack_ep()).has_value());
  PackageBox resp(me.id, key.key);
  resp.push(qp::PingTunnelResp{ping.package_id, quil_base::base::time::node_time_now(), 0});
  ASSERT_TRUE(second->send_box_to({}, resp, stack_ep()).has_value());
  ASSERT_TRUE(second_host->wait_for([&] {
    for (const auto& b : second_host->udp_boxes)
      if (b.box.packages().front().is<qp::AckTunnel>()) return true;
    return false;
  }));
  {
    std::lock_guard l(second_host->mu);
    const auto& ack = second_host->udp_boxes.back().box.packages().front();
    ASSERT_TRUE(ack.is<qp::AckTunnel>());
    EXPECT_EQ(ack.as_ref<qp::AckTunnel>().sequence, quil_zav::TempSeq(9));
  }
  auto tunnels = tunnels_to_peer();
  ASSERT_EQ(tunnels.size(), 2u);
  for (const auto& t : tunnels) EXPECT_TRUE(t->state().is_active()) << t->to_string();
  second->stop();
}

TEST_P(StackHostile, ACapturedTcpFirstBoxIsRefusedOnEveryOtherConnection) {
  ScopedCapture cap(Level::Warn);
  const auto tcp_port = stack->net_listener()->tcp().front()->bound_port();
  const auto to = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcp_port);
  auto key = peer.keystore.create_key(stack->local_device(), true).value();
  Bytes frame = tcp_first_frame(iface_test::syn_box(peer, me.id, key));

  asio::io_context io;
  asio::ip::tcp::socket sender(io);
  sender.connect(to);
  asio::write(sender, asio::buffer(frame));
  const Heard answer = hear(sender, 2);
  ASSERT_GE(answer.bytes, 2u) << "the sender's first box is answered";
  ASSERT_FALSE(answer.closed);
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : tunnels_to_peer())
      if (t->state().is_active()) return true;
    return false;
  }));

  auto replay = [&] {
    asio::ip::tcp::socket s(io);
    s.connect(to);
    asio::write(s, asio::buffer(frame));
    return hear(s, 1);
  };
  // While the sender is connected.
  for (int i = 0; i < 5; ++i) {
    const Heard h = replay();
    EXPECT_EQ(h.bytes, 0u) << "replay " << i << " was answered";
    EXPECT_TRUE(h.closed) << "replay " << i;
  }
  // After it left.
  sender.close();
  const Heard after = replay();
  EXPECT_EQ(after.bytes, 0u) << "the replay after the sender left was answered";
  EXPECT_TRUE(after.closed);
  EXPECT_EQ(cap.capture().count("drop replayed exchange from"), 1u) << "logged once";

  // A first box under the key the stack knows now (no Exchange in front), and its replay
  // on another connection while the first one is open.
  PackageBox known(me.id, key.key);
  known.push(iface_test::make_syn(peer, me.id, 21));
  frame = tcp_first_frame(known);
  asio::ip::tcp::socket again(io);
  again.connect(to);
  asio::write(again, asio::buffer(frame));
  const Heard second = hear(again, 2);
  ASSERT_GE(second.bytes, 2u) << "the sender's first box under its known key is answered";
  const Heard replayed = replay();
  EXPECT_EQ(replayed.bytes, 0u) << "the replay under the known key was answered";
  EXPECT_TRUE(replayed.closed);
}

// A builder sends its one first box on every endpoint pair at once: here from two
// interfaces of its own (two source addresses) and on a TCP connection. Each copy is the
// same connect: the stack answers every one, and the peer has a tunnel on each pair
// (only the first was answered while any copy from a second address was a replay).
TEST_P(StackHostile, OneFirstBoxOnSeveralPairsOpensEachOfThem) {
  auto key = peer.keystore.create_key(stack->local_device(), true).value();
  const PackageBox box = iface_test::syn_box(peer, me.id, key);
  auto second_host = std::make_shared<FakeHost>(peer);
  auto second = UdpInterface::bind(zav_test::endpoint("L4udp127.0.0.2:0"), std::nullopt, std::nullopt, {}).value();
  second->start(second_host);
  const Bytes datagram = datagram_of(box);
  ASSERT_TRUE(peer_iface->send_to(datagram, stack_ep()).has_value());
  ASSERT_TRUE(second->send_to(datagram, stack_ep()).has_value());
  auto acked = [](FakeHost& host) {
    return host.wait_for([&] {
      for (const auto& b : host.udp_boxes)
        if (b.box.packages().front().is<qp::AckTunnel>()) return true;
      return false;
    });
  };
  EXPECT_TRUE(acked(*peer_host)) << "the first pair was not answered";
  EXPECT_TRUE(acked(*second_host)) << "the pair from the second address was not answered";
  EXPECT_TRUE(eventually([&] {
    size_t active = 0;
    for (const auto& t : tunnels_to_peer()) active += t->state().is_active();
    return active == 2;
  })) << "the stack holds no active tunnel on each pair";

  // The same box as the first box of a TCP connection.
  const auto tcp_port = stack->net_listener()->tcp().front()->bound_port();
  asio::io_context io;
  asio::ip::tcp::socket conn(io);
  conn.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcp_port));
  asio::write(conn, asio::buffer(tcp_first_frame(box)));
  const Heard h = hear(conn, 2);
  EXPECT_GE(h.bytes, 2u) << "the TCP pair was not answered";
  EXPECT_FALSE(h.closed);
  second->stop();
}

// A stranger's flood of signed first boxes, from one identity or from many, fills the
// record; a real peer's first box right after it is answered at once (it was refused as
// long as the flood's entries lived, 32 minutes), and a copy of the peer's box or of the
// flood's from another port is still refused.
TEST(StackRecordFlood, ARealPeerConnectsAtOnceAfterARecordFlood) {
  constexpr size_t kCap = 16;
  struct Case {
    const char* name;
    size_t identities;
    size_t each;
  };
  const Case cases[] = {
      {"one identity", 1, 20 * kCap},
      {"many identities", 8, 4 * kCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalIdentity me = LocalIdentity::make("flood-stack");
    auto params = StackOpenParams::make();
    params.config.interface.exchange_record_cap = kCap;
    auto guard = open_stack(me, std::move(params));
    ASSERT_TRUE(guard) << guard.error().to_string();
    auto stack = guard->stack();
    const auto port = stack->net_listener()->udp().front()->bound_port();
    const auto to = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);

    // The flood: first boxes that differ in their sequence, signed by self-made devices.
    asio::io_context io;
    asio::ip::udp::socket flooder(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<iface_test::Identity> ids;
    for (size_t i = 0; i < c.identities; ++i)
      ids.push_back(iface_test::Identity::make("flooder-" + std::to_string(i), zav_test::secp_key()));
    std::vector<Bytes> flood;
    for (size_t k = 0; k < c.each; ++k) {
      for (auto& id : ids) {
        auto key = id.keystore.create_key(stack->local_device(), true).value();
        flood.push_back(datagram_of(iface_test::syn_box(id, me.id, key, uint32_t(1000 + k))));
      }
    }
    for (const auto& d : flood) flooder.send_to(asio::buffer(d), to);

    // The real peer's first box, sent once after the flood.
    const auto peer = iface_test::signed_identity("flood-real-peer");
    auto peer_host = std::make_shared<FakeHost>(peer);
    auto peer_iface =
        UdpInterface::bind(zav_test::endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
    peer_iface->start(peer_host);
    const auto stack_at = zav_test::endpoint("L4udp127.0.0.1:" + std::to_string(port));
    auto key = peer.keystore.create_key(stack->local_device(), true).value();
    const Bytes first = datagram_of(iface_test::syn_box(peer, me.id, key));
    ASSERT_TRUE(peer_iface->send_to(first, stack_at).has_value());
    EXPECT_TRUE(peer_host->wait_for([&] {
      for (const auto& b : peer_host->udp_boxes)
        if (b.box.packages().front().is<qp::AckTunnel>()) return true;
      return false;
    })) << "the real peer's first box was not answered after the flood";

    // Copies of the peer's box and of the flood's, from another port of the same
    // addresses; then a new peer's first box, which is answered once every copy before
    // it was judged.
    asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    stranger.send_to(asio::buffer(first), to);
    for (const auto& d : flood) stranger.send_to(asio::buffer(d), to);
    const auto marker = iface_test::signed_identity("flood-marker");
    auto marker_host = std::make_shared<FakeHost>(marker);
    auto marker_iface =
        UdpInterface::bind(zav_test::endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
    marker_iface->start(marker_host);
    auto marker_key = marker.keystore.create_key(stack->local_device(), true).value();
    ASSERT_TRUE(marker_iface->send_box_to({}, iface_test::syn_box(marker, me.id, marker_key), stack_at).has_value());
    EXPECT_TRUE(marker_host->wait_for([&] { return !marker_host->udp_boxes.empty(); }));
    stranger.non_blocking(true);
    std::array<uint8_t, 2048> buf{};
    asio::ip::udp::endpoint sender;
    std::error_code ec;
    const size_t heard = stranger.receive_from(asio::buffer(buf), sender, 0, ec);
    EXPECT_TRUE(ec == asio::error::would_block || ec == asio::error::try_again)
        << "a copy was answered (" << heard << " bytes)";
    peer_iface->stop();
    marker_iface->stop();
  }
}

// A peer's SynTunnel under the key it shares with the stack, on a connection of its own,
// each time with a new sequence: taken whether its clock is on time or a few minutes
// off; copies of one (the stack forgot them in the container's list of the last SynTunnels
// long ago) and boxes whose mix hash or send time lies out of the window open nothing and
// hear nothing.
TEST_P(StackHostile, AKnownKeySynTunnelIsTakenOncePerConnection) {
  const auto tcp_port = stack->net_listener()->tcp().front()->bound_port();
  const auto to = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcp_port);
  auto key = peer.keystore.create_key(stack->local_device(), true).value();
  asio::io_context io;
  auto dial = [&](const Bytes& frame) {
    asio::ip::tcp::socket s(io);
    s.connect(to);
    asio::write(s, asio::buffer(frame));
    return hear(s, 2);
  };
  ASSERT_GE(dial(tcp_first_frame(iface_test::syn_box(peer, me.id, key))).bytes, 2u) << "the Exchange's connection";
  // A first box under the known key as the peer makes it with its clock `skew` off:
  // the SynTunnel's send time and the minute its mix hash is made for.
  uint32_t next_seq = 300;
  auto known_frame = [&](std::chrono::seconds send_skew, std::chrono::minutes hash_skew) {
    auto syn = iface_test::make_syn(peer, me.id, next_seq++);
    syn.send_time = uint64_t(int64_t(syn.send_time) + send_skew.count() * 1000000);
    PackageBox box(me.id, key.key);
    box.push(std::move(syn));
    Bytes frame = tcp_first_frame(box);
    const auto hash = key.key.mix_key.mix_hash(quil_zav::history::current_minute() + hash_skew.count());
    std::copy(hash.as_slice().begin(), hash.as_slice().end(), frame.begin() + 2);
    return frame;
  };
  struct Case {
    const char* what;
    std::chrono::seconds send_skew;
    std::chrono::minutes hash_skew;
    bool answered;
  };
  const Case cases[] = {
      {"on time", 0s, 0min, true},
      {"a clock 5 minutes behind", -300s, -5min, true},
      {"a clock 5 minutes ahead", 300s, 5min, true},
      {"a mix hash of 20 minutes ago", 0s, -20min, false},
      {"a mix hash 20 minutes ahead", 0s, 20min, false},
      {"a send time 20 minutes old", -1200s, 0min, false},
  };
  std::vector<Bytes> taken;
  for (const auto& c : cases) {
    const Bytes frame = known_frame(c.send_skew, c.hash_skew);
    const Heard h = dial(frame);
    if (c.answered) {
      EXPECT_GE(h.bytes, 2u) << c.what;
      taken.push_back(frame);
    } else {
      EXPECT_EQ(h.bytes, 0u) << c.what;
      EXPECT_TRUE(h.closed) << c.what;
    }
  }
  // Many connections one after another, each taken; then copies of the first ones.
  for (int i = 0; i < 40; ++i) ASSERT_GE(dial(known_frame(0s, 0min)).bytes, 2u) << "connection " << i;
  ASSERT_EQ(taken.size(), 3u);
  for (size_t i = 0; i < taken.size(); ++i) {
    const Heard h = dial(taken[i]);
    EXPECT_EQ(h.bytes, 0u) << "the replay of " << cases[i].what << " was answered";
    EXPECT_TRUE(h.closed) << cases[i].what;
  }
}

// A peer whose connection ended dials again at once, as a peer does: the stack may
// still be ending the former connection's tunnel when the new first box arrives, and
// the new connection is answered all the same (it was refused while the dead tunnel
// still stood in the table, its death not yet reported).
TEST_P(StackHostile, APeerThatRedialsAtOnceIsAnsweredOnEveryConnection) {
  const auto tcp_port = stack->net_listener()->tcp().front()->bound_port();
  const auto to = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcp_port);
  auto key = peer.keystore.create_key(stack->local_device(), true).value();
  asio::io_context io;
  auto dial = [&](const Bytes& frame) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->connect(to);
    asio::write(*s, asio::buffer(frame));
    return s;
  };
  auto conn = dial(tcp_first_frame(iface_test::syn_box(peer, me.id, key)));
  ASSERT_GE(hear(*conn, 2).bytes, 2u) << "the first connection is answered";
  for (uint32_t round = 0; round < 100; ++round) {
    conn->close();
    PackageBox known(me.id, key.key);
    known.push(iface_test::make_syn(peer, me.id, 100 + round));
    conn = dial(tcp_first_frame(known));
    const Heard h = hear(*conn, 2);
    ASSERT_GE(h.bytes, 2u) << "connection " << round + 2 << " was not answered";
    ASSERT_FALSE(h.closed) << "connection " << round + 2;
  }
}

TEST_P(StackHostile, DeviceLearnedFromTrafficReachesTheOuterStore) {
  auto key = peer.keystore.create_key(stack->local_device(), true).value();
  ASSERT_TRUE(peer_iface->send_box_to({}, iface_test::syn_box(peer, me.id, key), stack_ep()).has_value());
  ASSERT_TRUE(store->wait_for(peer.id)) << "the peer's device never reached the outer store";
  std::lock_guard l(store->mu);
  EXPECT_EQ(quil_base::objects::object_impl::device_id(store->devices.at(peer.id).desc).value(), peer.id);
}


// The fixture on the manual clock, installed before the stack opens.
class StackHostileClock : public StackHostile {
 protected:
  void TearDown() override {
    StackHostile::TearDown();
    // The stack's tasks wait on this clock: they end before it goes.
    peer_iface.reset();
    stack.reset();
    guard.reset();
  }

  // The peer's tunnel to the stack, opened by its first box.
  quil_zav::history::FoundKey open_peer_tunnel() {
    auto key = peer.keystore.create_key(stack->local_device(), true).value();
    EXPECT_TRUE(peer_iface->send_box_to({}, iface_test::syn_box(peer, me.id, key), stack_ep()).has_value());
    EXPECT_TRUE(wait_answers(1));
    EXPECT_EQ(tunnels_to_peer().size(), 1u);
    return key;
  }
  // A ping of the peer's from its own endpoint, answered: the stack's receive thread has
  // handled every datagram sent before it (it takes them in order).
  void settle(const quil_zav::history::FoundKey& key) {
    PackageBox ping(me.id, key.key);
    ping.push(qp::PingTunnel{next_ping_, quil_base::base::time::node_time_now(), 0});
    const uint32_t id = next_ping_++;
    ASSERT_TRUE(peer_iface->send_box_to({}, ping, stack_ep()).has_value());
    ASSERT_TRUE(peer_host->wait_for([&] {
      for (const auto& a : peer_host->udp_boxes)
        for (const auto& p : a.box.packages())
          if (p.is<qp::PingTunnelResp>() && p.as_ref<qp::PingTunnelResp>().ack_package_id == id) return true;
      return false;
    }));
  }

  // Moves the clock until the stack let every container go.
  bool let_all_go() {
    clock_test::SettledClock idle{*clock, 1s, 400};
    const bool gone = idle.until([&] { return stack->tunnel_manager()->container_count() == 0; });
    if (!gone) ADD_FAILURE() << stack->tunnel_manager()->container_count() << " containers left";
    return gone;
  }
  // The lines captured, by the place that wrote them.
  struct Lines {
    size_t total = 0;
    size_t most = 0;  // at one place
    std::string text;
  };
  static Lines lines_by_site(const quil_base::log::CaptureSink& sink) {
    std::map<std::string, size_t> sites;
    const auto entries = sink.entries();
    for (const auto& e : entries) sites[e.file.substr(e.file.rfind('/') + 1) + ":" + std::to_string(e.line)]++;
    Lines out;
    out.total = entries.size();
    for (const auto& [site, n] : sites) {
      out.text += " " + site + " x" + std::to_string(n);
      out.most = std::max(out.most, n);
    }
    return out;
  }

  quil_base::base::ScopedManualClock clock;
  uint32_t next_ping_ = 5000;
};

// What a forged address receives, read from the socket the test bound there.
struct ForgedSocket {
  std::unique_ptr<asio::ip::udp::socket> socket;
  size_t sent = 0, datagrams = 0, bytes = 0;

  void drain() {
    socket->non_blocking(true);
    std::array<uint8_t, 2048> buf{};
    for (;;) {
      std::error_code ec;
      const size_t n = socket->receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      ++datagrams;
      bytes += n;
    }
  }
};

TEST_P(StackHostileClock, ReplayedPingsFromForgedAddressesGetNoMoreThanTheySent) {
  ScopedCapture cap(Level::Info);
  const auto key = open_peer_tunnel();
  // A ping of the peer's as it crosses the wire, which a listener on the path captures.
  PackageBox ping(me.id, key.key);
  ping.push(qp::PingTunnel{41, quil_base::base::time::node_time_now(), 0});
  const Bytes captured = datagram_of(ping);

  // Replayed from 1,001 sockets on eleven other loopback addresses.
  asio::io_context io;
  const auto to = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), stack_port);
  constexpr size_t kReplays = 1001;
  std::vector<ForgedSocket> forged(kReplays);
  for (size_t i = 0; i < kReplays; ++i) {
    const auto addr = asio::ip::make_address("127.0.0." + std::to_string(2 + i % 11));
    forged[i].socket = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(addr, 0));
    forged[i].sent = forged[i].socket->send_to(asio::buffer(captured), to);
  }
  settle(key);

  size_t datagrams = 0, bytes = 0, over = 0;
  for (auto& f : forged) {
    f.drain();
    datagrams += f.datagrams;
    bytes += f.bytes;
    if (f.bytes > f.sent) ++over;
  }
  std::printf("[stack hostile] a %zu-byte ping replayed from %zu forged addresses: %zu datagrams, %zu bytes went "
              "towards them\n",
              captured.size(), kReplays, datagrams, bytes);
  EXPECT_EQ(over, 0u) << "a forged address got more bytes than it sent";
  const quil_zav::tunnel::TunnelConfig defaults;
  EXPECT_LE(bytes, defaults.unproven_send_burst) << "the clock did not move: no more than the burst";
  EXPECT_GT(datagrams, 0u) << "a path check of the remote's own from a new endpoint is answered";
  const size_t refused = cap.capture().count("to unproven");
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, size_t(stack->tunnel_manager()->log_limit()->config().total_burst))
      << "refusals are logged limited";
  EXPECT_EQ(tunnels_to_peer().size(), 1u);
}

// After the stack let the peer's container go, a replay of the peer's SynTunnel under the
// key both still hold creates nothing: the stack pings where it came from; the peer,
// which still holds its tunnel, answers, and only then its container comes back.
TEST_P(StackHostileClock, AReplayedSynTunnelAfterRecycleCreatesNoContainerUntilThePeerAnswers) {
  const auto key = open_peer_tunnel();
  PackageBox syn(me.id, key.key);
  syn.push(iface_test::make_syn(peer, me.id, 8));
  const Bytes captured = datagram_of(syn);
  ASSERT_TRUE(peer_iface->send_to(captured, stack_ep()).has_value());
  ASSERT_TRUE(wait_answers(2)) << "the peer's own SynTunnel is answered";

  clock_test::SettledClock idle{*clock, 1s, 400};
  ASSERT_TRUE(idle.until([&] { return stack->tunnel_manager()->container_count() == 0; }))
      << "the stack kept the peer's container";
  const size_t heard = answers();

  // The replay from another address and from the peer's own.
  asio::io_context io;
  asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  stranger.send_to(asio::buffer(captured), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), stack_port));
  ASSERT_TRUE(peer_iface->send_to(captured, stack_ep()).has_value());
  // The stack pings the peer's endpoint (and takes the stranger's box before it).
  ASSERT_TRUE(wait_answers(heard + 1));
  qp::PingTunnel asked;
  {
    std::lock_guard l(peer_host->mu);
    const auto& pkgs = peer_host->udp_boxes.back().box.packages();
    ASSERT_TRUE(pkgs.front().is<qp::PingTunnel>()) << peer_host->udp_boxes.back().box.to_string();
    asked = pkgs.front().as_ref<qp::PingTunnel>();
  }
  EXPECT_FALSE(stack->tunnel_manager()->container_of(peer.id)) << "a replayed SynTunnel brought the container back";
  EXPECT_EQ(stack->tunnel_manager()->container_count(), 0u);

  // The peer answers the ping: its container comes back at once, the SynTunnel answered.
  PackageBox resp(me.id, key.key);
  resp.push(qp::PingTunnelResp{asked.package_id, quil_base::base::time::node_time_now(), 0});
  ASSERT_TRUE(peer_iface->send_box_to({}, resp, stack_ep()).has_value());
  ASSERT_TRUE(peer_host->wait_for([&] {
    for (size_t i = heard; i < peer_host->udp_boxes.size(); ++i)
      if (peer_host->udp_boxes[i].box.packages().front().is<qp::AckTunnel>()) return true;
    return false;
  }));
  auto tunnels = tunnels_to_peer();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0]->remote(), peer_ep());
  EXPECT_TRUE(tunnels[0]->state().is_active());
  // The stranger's address got the stack's ping at most, no more than it sent.
  ForgedSocket at{std::make_unique<asio::ip::udp::socket>(std::move(stranger)), captured.size()};
  at.drain();
  EXPECT_LE(at.datagrams, 1u);
  EXPECT_LE(at.bytes, at.sent);
}

// A stranger may make as many devices as it likes, each signed: 3,000 of them, each
// opening a tunnel with a fresh first box, then all let go. What the stack logs at info
// and above for them is bounded: each kind of line by the shared limiter's budget per
// period, whatever the number of devices.
TEST_P(StackHostileClock, ThreeThousandSignedDevicesCostTheLogABoundedNumberOfLines) {
  constexpr size_t kDevices = 3000;
  std::vector<Bytes> first_boxes;
  first_boxes.reserve(kDevices);
  for (size_t i = 0; i < kDevices; ++i) {
    auto fake = iface_test::signed_identity("fake-" + std::to_string(i));
    auto key = fake.keystore.create_key(stack->local_device(), true).value();
    first_boxes.push_back(datagram_of(iface_test::syn_box(fake, me.id, key)));
  }
  ScopedCapture cap(Level::Info);
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  const auto to = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), stack_port);
  // In batches the stack's socket holds, each taken before the next.
  constexpr size_t kBatch = 100;
  for (size_t i = 0; i < kDevices; i += kBatch) {
    for (size_t j = i; j < i + kBatch && j < kDevices; ++j) s.send_to(asio::buffer(first_boxes[j]), to);
    const size_t want = std::min(i + kBatch, kDevices);
    ASSERT_TRUE(eventually([&] { return stack->tunnel_manager()->container_count() >= want; }))
        << "batch " << i / kBatch << ": " << stack->tunnel_manager()->container_count() << " containers";
  }
  ASSERT_TRUE(let_all_go());
  const auto lines = lines_by_site(cap.capture());
  std::printf("[stack hostile] %zu signed devices opened and let go: %zu lines at info and above:%s\n", kDevices,
              lines.total, lines.text.c_str());
  // A place writes at most the shared budget of its kind in each period the test took
  // (a few minutes), and the summaries of what was held back: far fewer lines than
  // devices, at each place and in all.
  EXPECT_LE(lines.most, kDevices / 30);
  EXPECT_LT(lines.total, kDevices / 10);
}


// The same over TCP: each self-made device dials, opens a TCP tunnel with a fresh first
// box, is answered and hangs up. The tunnels' lines go through the node's limiter too.
TEST_P(StackHostileClock, SignedDevicesOverTcpCostTheLogABoundedNumberOfLines) {
  constexpr size_t kDevices = 1000;
  std::vector<Bytes> frames;
  for (size_t i = 0; i < kDevices; ++i) {
    auto fake = iface_test::signed_identity("tcp-fake-" + std::to_string(i));
    auto key = fake.keystore.create_key(stack->local_device(), true).value();
    frames.push_back(tcp_first_frame(iface_test::syn_box(fake, me.id, key)));
  }
  ScopedCapture cap(Level::Info);
  const auto tcp_port = stack->net_listener()->tcp().front()->bound_port();
  const auto to = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcp_port);
  asio::io_context io;
  for (size_t i = 0; i < kDevices; ++i) {
    asio::ip::tcp::socket s(io);
    s.connect(to);
    asio::write(s, asio::buffer(frames[i]));
    ASSERT_GE(hear(s, 2).bytes, 2u) << "device " << i << " was not answered";
  }
  ASSERT_TRUE(let_all_go());
  const auto lines = lines_by_site(cap.capture());
  std::printf("[stack hostile] %zu signed devices over TCP: %zu lines at info and above:%s\n", kDevices, lines.total,
              lines.text.c_str());
  // Each place within its kind's budget for the periods the test took: far fewer lines
  // than devices.
  EXPECT_LE(lines.most, kDevices / 20);
  EXPECT_LT(lines.total, kDevices / 2);
}

INSTANTIATE_TEST_SUITE_P(Ends, StackHostile,
                         ::testing::Values(tunnel_test::PeerKind::Ours, tunnel_test::PeerKind::PromisedOnly),
                         [](const ::testing::TestParamInfo<tunnel_test::PeerKind>& i) {
                           return tunnel_test::peer_kind_name(i.param);
                         });
INSTANTIATE_TEST_SUITE_P(Ends, StackHostileClock,
                         ::testing::Values(tunnel_test::PeerKind::Ours, tunnel_test::PeerKind::PromisedOnly),
                         [](const ::testing::TestParamInfo<tunnel_test::PeerKind>& i) {
                           return tunnel_test::peer_kind_name(i.param);
                         });

}  // namespace

}  // namespace stack_hostile_test
