// Where a reverse connect tells the remote to connect back: the reverse endpoints of the
// SN call A's accepting TCP tunnel places, for stacks with two TCP listeners and
// different outer (mapped) endpoints. Per listener, in order: its outer endpoint when it
// or the listener belongs to the tunnel's local endpoint, nothing for another listener's
// outer, and the tunnel's local endpoint for a listener without one. The list goes out
// even when it ends empty.
#include <gtest/gtest.h>

#include "fake_sn.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_zav/sn/client/manager.h"
#include "quil_zav/tunnel/tcp.h"
#include "builder_support.h"
#include "tunnel_support.h"

namespace tunnel_reverse_endpoints_test {

namespace {

using namespace tunnel_test;
using iface_test::Identity;
using quil_testing::eventually;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::SharedDevice;
using tunnel_test::eventually;
using zav_test::endpoint;
using zav_test::secp_key;
using namespace std::chrono_literals;
using builder_test::SnSide;
using iface_test::FakeSn;
using qt::TcpTunnel;
using qt::TcpTunnelStateKind;

// A remote that is reachable only through the SN: no TCP endpoint, the SN as its first.
Device remote_behind(const Identity& who, const DeviceId& sn) {
  Device d = who.device;
  d.body->content.mut_endpoints().clear();
  d.body->content.mut_sn_list() = {sn};
  return sign_device_body(std::move(d), who.key);
}

TEST(TunnelReverseEndpoints, EachListenerContributesByItsOuterEndpoint) {
  enum class Local { First, Elsewhere };
  struct Case {
    const char* name;
    Local tunnel_local;
    std::optional<std::string> outer1, outer2;
    std::vector<std::string> want;  // "T" stands for the tunnel's local endpoint
  };
  const std::string x = "L4tcp198.51.100.7:8000", y = "L4tcp198.51.100.8:8001";
  const std::vector<Case> cases = {
      {"two listeners without outer name the tunnel's endpoint twice", Local::First, {}, {}, {"T", "T"}},
      {"another listener's outer adds nothing", Local::First, {}, y, {"T"}},
      {"the tunnel's own listener gives its outer instead", Local::First, x, {}, {x, "T"}},
      {"both outers, the tunnel's listener's only", Local::First, x, y, {x}},
      {"no listener of the tunnel's and every one mapped: an empty list", Local::Elsewhere, x, y, {}},
  };

  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture logs{quil_base::log::Level::Debug};
  Identity sn_id = Identity::make("rev-ep-sn", secp_key());
  auto sn = FakeSn::start(sn_id);
  const Identity b = Identity::make("rev-ep-b", secp_key());
  const Device b_view = remote_behind(b, sn_id.id);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stack per case: a listener's outer endpoint can be replaced but not removed.
    TestStack::Options opts;
    opts.endpoints = {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0", "L4tcp127.0.0.1:0"};
    StackHandle a = TestStack::open("rev-ep-a", opts);
    const auto tcp = a->listener->tcp();
    ASSERT_EQ(tcp.size(), 2u);
    auto a_sn = std::make_shared<SnSide>(a.get());
    a_sn->attach();
    a->device_cache()->add(sn_id.id, sn->device());
    a->device_cache()->add(b.id, b_view);
    std::vector<Endpoint> bound;
    for (const auto& l : tcp) {
      auto ep = l->local();
      ep.set_port(l->bound_port());
      bound.push_back(ep);
    }
    if (c.outer1) tcp[0]->update_outer(endpoint(*c.outer1));
    if (c.outer2) tcp[1]->update_outer(endpoint(*c.outer2));

    const Endpoint local = c.tunnel_local == Local::First ? bound[0] : endpoint("L4tcp127.0.0.1:1");
    std::optional<TunnelGuard> container = a->manager->create_container(SharedDevice::make(b_view).value());
    auto tunnel = (*container)
                      ->create_tunnel_as<TcpTunnel>(EndpointPair(local, Endpoint::default_tcp(local)),
                                                    ProxyType::none())
                      .value()
                      .first;
    ASSERT_TRUE(tunnel->pre_active(b_view.body->update_time).has_value());
    size_t before;
    {
      std::lock_guard l(sn->mu);
      before = sn->calls.size();
    }
    ASSERT_TRUE(tunnel->connect().has_value());
    ASSERT_TRUE(tunnel_test::eventually([&] {
      std::lock_guard l(sn->mu);
      return sn->calls.size() > before;
    })) << "the call reached the SN";

    std::vector<Endpoint> want;
    for (const auto& w : c.want) want.push_back(w == "T" ? local : endpoint(w));
    {
      std::lock_guard l(sn->mu);
      const auto& call = sn->calls.back().call;
      EXPECT_EQ(call.to_peer_id, b.id);
      ASSERT_TRUE(call.reverse_endpoint_array.has_value()) << "the list is always given";
      EXPECT_EQ(*call.reverse_endpoint_array, want);
    }
    // The SN does not know B: the call fails and ends the tunnel.
    EXPECT_TRUE(tunnel_test::eventually([&] { return tunnel->state_kind() == TcpTunnelStateKind::Dead; }));
    a_sn->manager->stop();
    tunnel->reset();
    tunnel.reset();
    container.reset();
  }
}

}  // namespace

}  // namespace tunnel_reverse_endpoints_test
