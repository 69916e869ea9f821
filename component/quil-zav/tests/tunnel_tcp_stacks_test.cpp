// TCP tunnels between two test stacks on loopback through their tunnel managers: a
// forward connect answered by the remote's accepting tunnel, and a reverse connect whose
// SN call a test relay hands to the remote's `on_called`, so the remote dials back.
#include <gtest/gtest.h>

#include "quil_testing/eventually.h"
#include "quil_zav/tunnel/tcp.h"
#include "tunnel_support.h"

namespace tunnel_tcp_stacks_test {

namespace {
using quil_testing::eventually;
using namespace tunnel_test;
namespace protocol = quil_zav::protocol;
using iface_test::synthetic_id;
using quil_base::Result;
using quil_zav::TempSeq;
using quil_zav::protocol::Datagram;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::verify_package;
using zav_test::Bytes;
using namespace std::chrono_literals;
using qt::TcpTunnel;
using qt::TcpTunnelStateKind;

// Gives the first TCP tunnel whose connection is up. It asks `state_kind()` because a PreActive
// tunnel also reports an active `state()`. Null means none yet, so callers poll it.
std::shared_ptr<TcpTunnel> active_tcp_of(const TunnelGuard& c) {
  for (auto& t : c->tunnels())
    if (auto tcp = qt::clone_as<TcpTunnel>(t); tcp && tcp->state_kind() == TcpTunnelStateKind::Active) return tcp;
  return nullptr;
}

// `tag` becomes the first payload byte; the ports are fixed, as nothing here routes by them.
DynamicPackage datagram(uint8_t tag) {
  Datagram d;
  d.to_vport = 7;
  d.from_vport = 8;
  d.data.data = Bytes{tag, 1, 2};
  return DynamicPackage::from(std::move(d));
}

TEST(TcpTunnelStacks, ManagersCarryAForwardConnectBothWays) {
  auto a = TestStack::open("tcp-fwd-a");
  auto b = TestStack::open("tcp-fwd-b");
  auto a_dg = std::make_shared<DatagramRecorder>();
  auto b_dg = std::make_shared<DatagramRecorder>();
  a->set_datagrams(a_dg);
  b->set_datagrams(b_dg);

  auto ca = a->container_for(*b);
  auto ta = ca->create_tunnel_as<TcpTunnel>(a->tcp_pair_to(*b), ProxyType::none()).value().first;
  ASSERT_TRUE(ta->connect().has_value());
  // `connect()` only starts the attempt, so its outcome has to be polled.
  ASSERT_TRUE(eventually([&] { return ta->state_kind() == TcpTunnelStateKind::Active; }));
  // An active state carries the update time of the remote's device: A's tunnel shows B's, and
  // further down B's tunnel shows A's.
  EXPECT_EQ(ta->state(), TunnelState::active(b->device().body->update_time));
  EXPECT_TRUE(eventually([&] { return ca->state().is_active(); }));

  std::optional<TunnelGuard> cb;
  // B has no container for A until A's first box arrives, so each poll looks it up again; once
  // this passes, `cb` is set for the rest of the test.
  ASSERT_TRUE(eventually([&] {
    cb = b->manager->container_of(a->id());
    return cb && active_tcp_of(*cb);
  }));
  auto tb = active_tcp_of(*cb);
  EXPECT_EQ(tb->remote().port(), 0) << "accepted on the pair (local, unspecified:0)";
  EXPECT_EQ(tb->state(), TunnelState::active(a->device().body->update_time));

  ASSERT_TRUE(ca->send_package(datagram(1)).has_value());
  ASSERT_TRUE(eventually([&] { return b_dg->count() == 1; }));
  EXPECT_EQ(b_dg->received[0].remote, a->id());
  // The way back uses the connection B accepted: its tunnel's remote port is 0, which leaves
  // nothing to dial.
  ASSERT_TRUE((*cb)->send_package(datagram(2)).has_value());
  ASSERT_TRUE(eventually([&] { return a_dg->count() == 1; }));
  EXPECT_FALSE(a_dg->received[0].plaintext);
  EXPECT_TRUE(a->errors().empty());
  EXPECT_TRUE(b->errors().empty());
}

TEST(TcpTunnelStacks, ReverseConnectThroughARelayedSnCall) {
  auto a = TestStack::open("tcp-rev-a");
  auto b = TestStack::open("tcp-rev-b");
  // A knows B with an SN in its signed body: what a reverse connect needs.
  auto b_dev = b->device();
  b_dev.body->content.mut_sn_list() = {synthetic_id(5)};
  // The SN list is part of the signed body, so changing it calls for a new signature with B's own
  // key.
  b_dev = sign_device_body(b_dev, b->identity().key);
  // A reverse connect reads the remote from this cache: without the entry it fails with "device
  // not cached", with an empty SN list with "device no sn".
  a->device_cache()->add(b->id(), b_dev);

  // The relay plays the SN: it checks the caller's Exchange as B's SN client would,
  // gives B the key and hands the call to B's manager.
  std::atomic<int> relayed{0};
  TestStack* bp = b.get();
  const SharedDevice a_dev = a->shared_device();
  TcpTunnel::set_reverse_call([&relayed, bp, a_dev](std::shared_ptr<TunnelContainer>, qt::ReverseConnectCall call)
                                  -> asio::awaitable<quil_base::Result<void>> {
    // Same key and packages, in the same order, but with A as the remote, since on B's side the
    // box comes from A.
    PackageBox caller(a_dev.id(), call.box.key());
    for (const auto& p : call.box.packages()) caller.push_dynamic(p);
    if (caller.starts_with_exchange()) {
      EXPECT_TRUE(quil_zav::protocol::verify_package(caller.packages().front().as_ref<Exchange>(), bp->id()));
      // The key must be in B's store under A's id before `on_called`, which makes B dial back with
      // it.
      bp->keystore().add_key(caller.key(), caller.remote());
    }
    SnCalled called{TempSeq(3), call.sn, call.remote, call.reverse_endpoints, {}, a_dev, TempSeq(3), 0, {}};
    ++relayed;
    co_return bp->manager->on_called(called, caller);
  });

  auto ca = a->container_for(*b);
  // The remote is unspecified with port 0, which makes this the accepting tunnel: its `connect()`
  // asks for a reverse call instead of dialling.
  auto accepting = EndpointPair(*a->tcp_endpoint(), Endpoint::default_tcp(*a->tcp_endpoint()));
  auto ta = ca->create_tunnel_as<TcpTunnel>(accepting, ProxyType::none()).value().first;
  ASSERT_EQ(ta->remote().port(), 0);
  // A port-0 tunnel that is still Connecting refuses `connect()` with ErrorState, so it has to be
  // PreActive first.
  ASSERT_TRUE(ta->pre_active(b->device().body->update_time).has_value());
  ASSERT_TRUE(ta->connect().has_value());
  ASSERT_TRUE(eventually([&] { return ta->state_kind() == TcpTunnelStateKind::Active; }))
      << "B dialled back and the connection was taken";
  EXPECT_EQ(relayed.load(), 1);
  EXPECT_EQ(ta->connector_kind(), qt::TcpConnectorKind::None) << "the reverse connect ended with the connection";

  // B dialled from this container, so it exists once A is Active; its tunnel may turn Active a
  // little later and is polled.
  auto cb = b->manager->container_of(a->id());
  ASSERT_TRUE(cb);
  std::shared_ptr<TcpTunnel> tb;
  ASSERT_TRUE(eventually([&] { return (tb = active_tcp_of(*cb)) != nullptr; }));
  EXPECT_EQ(tb->remote(), *a->tcp_endpoint()) << "B's tunnel dials the endpoint A named";

  auto b_dg = std::make_shared<DatagramRecorder>();
  b->set_datagrams(b_dg);
  ASSERT_TRUE(ta->send_package(datagram(9)).has_value());
  EXPECT_TRUE(eventually([&] { return b_dg->count() == 1; }));
  // The hook is static and captures `relayed` and B's raw pointer, which end with this test.
  TcpTunnel::set_reverse_call(nullptr);
}

}  // namespace

}  // namespace tunnel_tcp_stacks_test
