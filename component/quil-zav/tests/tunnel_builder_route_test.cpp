// Two test stacks that cannot reach each other directly, on the simulated link: each
// announces (to the SN, in its SynTunnel) a UDP endpoint that is a relay towards it and a
// TCP port that refuses, so every direct datagram goes through a UdpRelay the test
// partitions. An SN (a fake on loopback) reaches both and relays calls; a PN (a fake that
// relays UDP between its two callers) reaches both.
//  - A cannot reach B (B's relay partitioned), B can reach A: the connect builder's SN
//    call makes B answer, and the tunnel comes up on the path B opened.
//  - Neither reaches the other: both ask the PN, and the proxied tunnel comes up and
//    carries data both ways through the PN's relay.
//  - The direct path comes back while the first boxes are still being resent: the direct
//    tunnel comes up and becomes the default on both sides.
// Every case runs with B as one of ours and as an end that does what the rules promise
// and no more: A may need nothing more of B.
#include <gtest/gtest.h>

#include "builder_support.h"
#include "fake_pn.h"
#include "fake_sn.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/tunnel/builder/common.h"
#include "tunnel_support.h"

namespace tunnel_builder_route_test {

namespace {

using namespace tunnel_test;
namespace tunnel = quil_zav::tunnel;
using iface_test::Identity;
using quil_base::Result;
using quil_zav::protocol::Datagram;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::SharedDevice;
using zav_test::Bytes;
using zav_test::secp_key;
using namespace std::chrono_literals;
using quil_testing::eventually;
using builder_test::RouteSide;
using iface_test::FakePn;
using iface_test::FakeSn;
namespace qb = quil_zav::tunnel::builder;
using quil_base::log::Level;

class TunnelBuilderRoute : public ::testing::TestWithParam<PeerKind> {
 protected:
  void SetUp() override {
    a.open("route-a", 101);
    b.open("route-b", 202, false, GetParam() == PeerKind::PromisedOnly ? promised_only() : TunnelConfig{});
    for (auto* s : {&a, &b}) s->use_sn(sn_id.id, sn->device());
    // B is online at the SN, announcing what it announces.
    auto set = b.sn->ping({sn->device()});
    ASSERT_TRUE(eventually([&] { return set->is_online(); })) << "B online at the SN";
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& e : logs.capture().entries()) std::cerr << e.target << ": " << e.message.substr(0, 300) << "\n";
    a.close();
    b.close();
  }

  // A sends a datagram to B: the connect builder starts.
  quil_base::Result<void> start() {
    auto guard = a.stack->manager->create_container(SharedDevice::make(b.seen).value());
    container = guard.container();
    qb::BuildTunnelParams params{b.seen.desc, std::vector<DeviceId>{sn_id.id}, b.seen};
    return guard->build_send(DynamicPackage::from(Datagram{.to_vport = 9, .from_vport = 9}), params, false);
  }
  bool active_both() {
    auto cb = b.stack->manager->container_of(a.stack->id());
    return container->state().is_active() && cb && (*cb)->state().is_active();
  }
  quil_base::log::ScopedCapture logs{Level::Debug};
  Identity sn_id = Identity::make("route-sn", secp_key());
  std::shared_ptr<FakeSn> sn = FakeSn::start(sn_id);
  RouteSide a, b;
  std::shared_ptr<TunnelContainer> container;
};

TEST_P(TunnelBuilderRoute, SnCallBringsTheTunnelUpWhereAOnlyCannotReachB) {
  b.inbound->partition(true);
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return active_both(); })) << container->state().to_string();
  EXPECT_EQ(logs.capture().count("call nearest sn, sn="), 1u);
  EXPECT_EQ(b.sn->handed.load(), 1) << "the SN relayed A's first box to B";
  // The path B opened towards A carries the tunnel on both sides.
  auto ta = a.default_of(*b.stack);
  ASSERT_TRUE(ta);
  EXPECT_TRUE(ta->local().is_udp());
  EXPECT_TRUE(ta->proxy().is_none());
  EXPECT_EQ(ta->remote().port(), a.inbound->b_port()) << ta->to_string();
  auto tb = b.default_of(*a.stack);
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->remote().port(), a.inbound->a_port()) << tb->to_string();
  // Nothing of A's reached B directly. (Whether A dialled what B announces, from B's
  // device in the SN's answer, depends on whether that answer beat B's: once the tunnel
  // is up the call stops.)
  EXPECT_EQ(b.inbound->stats(true).sent, 0u);
}

TEST_P(TunnelBuilderRoute, ProxiedTunnelCarriesBothWaysThenTheDirectPathBecomesTheDefault) {
  a.inbound->partition(true);
  b.inbound->partition(true);
  auto pn_id = Identity::make("route-pn", secp_key());
  auto pn = FakePn::start(pn_id, true);
  for (auto* s : {&a, &b}) ASSERT_TRUE(s->use_pn(pn->device()));
  a.seam->active = {pn_id.id};
  b.seam->passive = {pn_id.id};
  auto a_dg = std::make_shared<DatagramRecorder>();
  auto b_dg = std::make_shared<DatagramRecorder>();
  a.stack->set_datagrams(a_dg);
  b.stack->set_datagrams(b_dg);

  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return active_both(); })) << container->state().to_string();
  auto ta = a.default_of(*b.stack);
  auto tb = b.default_of(*a.stack);
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(ta->proxy(), qt::ProxyType::active(pn_id.id)) << ta->to_string();
  EXPECT_EQ(tb->proxy(), qt::ProxyType::passive(pn_id.id)) << tb->to_string();
  auto link = pn->link(a.stack->id(), b.stack->id());
  ASSERT_TRUE(link);
  EXPECT_EQ(ta->remote().port(), link->port());
  EXPECT_EQ(tb->remote().port(), link->port());
  EXPECT_EQ(a.inbound->stats(true).sent + b.inbound->stats(true).sent, 0u) << "nothing passed directly";

  // Data both ways, through the relay.
  const uint64_t from_a = link->forwarded_from(a.stack->id()), from_b = link->forwarded_from(b.stack->id());
  Datagram d;
  d.to_vport = 7;
  d.from_vport = 8;
  d.data.data = Bytes{1, 2, 3};
  ASSERT_TRUE(container->send_package(DynamicPackage::from(d), false));
  auto cb = b.stack->manager->container_of(a.stack->id());
  ASSERT_TRUE(cb);
  d.data.data = Bytes{4, 5};
  ASSERT_TRUE((*cb)->send_package(DynamicPackage::from(d), false));
  auto got = [](DatagramRecorder& r, const Bytes& data) {
    std::lock_guard l(r.mu);
    return std::any_of(r.received.begin(), r.received.end(), [&](const auto& s) { return s.pkg.data.data == data; });
  };
  EXPECT_TRUE(eventually([&] { return got(*b_dg, Bytes{1, 2, 3}); }));
  EXPECT_TRUE(eventually([&] { return got(*a_dg, Bytes{4, 5}); }));
  EXPECT_GT(link->forwarded_from(a.stack->id()), from_a);
  EXPECT_GT(link->forwarded_from(b.stack->id()), from_b);

  // The direct path comes back while the direct first boxes are still resent: the direct
  // tunnel comes up and replaces the proxied default on both sides.
  a.inbound->partition(false);
  b.inbound->partition(false);
  ASSERT_TRUE(eventually(
      [&] {
        auto x = a.default_of(*b.stack), y = b.default_of(*a.stack);
        return x && y && x->proxy().is_none() && y->proxy().is_none();
      }));
  EXPECT_TRUE(a.default_of(*b.stack)->local().is_udp());
  EXPECT_GE(logs.capture().count("change default from"), 2u);
  EXPECT_GT(a.inbound->stats(true).sent + b.inbound->stats(true).sent, 0u);
  pn->stop();
}

INSTANTIATE_TEST_SUITE_P(Peers, TunnelBuilderRoute, ::testing::Values(PeerKind::Ours, PeerKind::PromisedOnly),
                         [](const ::testing::TestParamInfo<PeerKind>& i) { return peer_kind_name(i.param); });

}  // namespace

}  // namespace tunnel_builder_route_test
