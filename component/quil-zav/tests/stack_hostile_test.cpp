// A real stack met by a peer of its own (a plain UDP interface that signs its first
// box) and by strangers on loopback: the peer's captured first box replayed from
// thousands of other ports opens no second tunnel endpoint, while the peer's resends
// are answered and its tunnel keeps working; the peer's device, learned from its first
// box, reaches the stack's outer device store.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "iface_support.h"
#include "outer_store.h"
#include "quil_base/log/log.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/manager.h"
#include "stack_support.h"

namespace stack_hostile_test {

namespace {
using namespace stack_test;
using iface_test::FakeHost;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using outer_test::MapOuter;
using outer_test::MapStore;
using quil_zav::interface::UdpInterface;
namespace qp = quil_zav::protocol;
using Bytes = std::vector<uint8_t>;
using qp::PackageBox;

class StackHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto params = StackOpenParams::make();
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

TEST_F(StackHostile, ReplaysFromManyPortsOpenNoSecondTunnel) {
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

TEST_F(StackHostile, DeviceLearnedFromTrafficReachesTheOuterStore) {
  auto key = peer.keystore.create_key(stack->local_device(), true).value();
  ASSERT_TRUE(peer_iface->send_box_to({}, iface_test::syn_box(peer, me.id, key), stack_ep()).has_value());
  ASSERT_TRUE(store->wait_for(peer.id)) << "the peer's device never reached the outer store";
  std::lock_guard l(store->mu);
  EXPECT_EQ(quil_base::objects::object_impl::device_id(store->devices.at(peer.id).desc).value(), peer.id);
}

}  // namespace

}  // namespace stack_hostile_test
