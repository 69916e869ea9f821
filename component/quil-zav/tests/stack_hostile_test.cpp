// A real stack met by a peer of its own (a plain UDP interface that signs its first
// box) and by strangers on loopback: the peer's captured first box replayed from
// thousands of other ports opens no second tunnel endpoint, while the peer's resends
// are answered and its tunnel keeps working; boxes and raw data under the peer's known
// key replayed from a thousand ports move and multiply none of its tunnels, while a new
// endpoint of the peer's own is taken once the peer answered a ping there; a captured
// TCP first box replayed on other connections, while the sender is connected and after
// it left, is refused without an answer; the peer's device, learned from its first
// box, reaches the stack's outer device store.
// Every case runs with the stack as one of ours and as an end that does what the rules
// promise and no more (`promised_only`): the guards rest on nothing of our own extras.
#include <gtest/gtest.h>

#include <cstdio>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>

#include "iface_support.h"
#include "outer_store.h"
#include "quil_base/log/log.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/tcp_box.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/manager.h"
#include "stack_support.h"
#include "tunnel_support.h"

namespace stack_hostile_test {

namespace {
using namespace stack_test;
using namespace std::chrono_literals;
using iface_test::FakeHost;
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

// What the stack sent on a TCP connection: its bytes, and whether it closed it.
struct Heard {
  size_t bytes = 0;
  bool closed = false;
};
// Reads until the stack closed the connection, or sent `enough` bytes (bounded in real
// time by a limit only a hang reaches).
// A first box as a TCP frame, as it crosses the wire.
Bytes tcp_first_frame(const PackageBox& box) {
  Bytes frame(quil_zav::interface::kBoxBufferSize);
  frame.resize(frame.size() - quil_zav::interface::encode_tcp_first_box(box, frame).value().size());
  return frame;
}

Heard hear(asio::ip::tcp::socket& s, size_t enough) {
  Heard h;
  s.non_blocking(true);
  std::array<uint8_t, 4096> buf{};
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && h.bytes < enough) {
    std::error_code ec;
    const size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    h.bytes += n;
    if (ec) {
      h.closed = true;
      break;
    }
  }
  return h;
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

INSTANTIATE_TEST_SUITE_P(Ends, StackHostile,
                         ::testing::Values(tunnel_test::PeerKind::Ours, tunnel_test::PeerKind::PromisedOnly),
                         [](const ::testing::TestParamInfo<tunnel_test::PeerKind>& i) {
                           return tunnel_test::peer_kind_name(i.param);
                         });

}  // namespace

}  // namespace stack_hostile_test
