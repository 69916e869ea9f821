// The net listener: which entries bind (mapped pairs, port mappings, failures), what
// it publishes, how an outer endpoint reported for UDP reaches the TCP listeners, and
// that stopping it frees every port.
#include <gtest/gtest.h>

#include "iface_support.h"
#include "quil_zav/interface/manager.h"

namespace net_listener_test {

namespace {
using iface_test::FakeHost;
using iface_test::Identity;
using iface_test::ipv6_loopback_available;
using iface_test::synthetic_id;
using quil_zav::protocol::Endpoint;
using zav_test::endpoint;
using zav_test::secp_key;
using quil_base::ErrorCode;
using namespace quil_zav::interface;

// The tests bind listeners from lists of endpoint texts, and the order of a list matters: a mapped
// entry (M) belongs to the entry right after it. Most use loopback with port 0, so the system
// picks free ports, and a listener is then looked up by the endpoint it was given, not by the port
// it got. Outer endpoints are reported through update_outer on the UDP side, and the tests read
// back what the TCP listeners and the published list made of them.
std::vector<Endpoint> eps(std::initializer_list<const char*> texts) {
  std::vector<Endpoint> out;
  for (auto t : texts) out.push_back(endpoint(t));
  return out;
}

TEST(NetListener, NothingToBindIsNoEndpoint) {
  const auto id = synthetic_id(1);
  // Three ways to end up with nothing: an empty list, an address this host does not own with a
  // mapped entry that has no partner, and a pair of IPv4 with IPv6. A failed entry is skipped, so
  // the error tells only that none was left.
  for (const auto& list : {std::vector<Endpoint>{}, eps({"L4udp192.0.2.1:0", "M4udp1.2.3.4:5"}),
                           eps({"M4udp1.2.3.4:5", "L6udp[::1]:0"})}) {
    auto r = NetListener::bind(id, {}, list, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
    EXPECT_EQ(r.error().msg(), "no endpoint");
  }
}

TEST(NetListener, MappedPairsAndRejectedPairs) {
  auto l = NetListener::bind(synthetic_id(2), {},
                             eps({"M4udp1.2.3.4:5000", "L4udp127.0.0.1:0",     // valid pair
                                  "M4udp1.2.3.4:5001", "L4tcp127.0.0.1:0",     // other protocol
                                  "M4udp1.2.3.4:5002", "W4udp127.0.0.1:0",     // static wan behind
                                  "L4tcp127.0.0.1:0", "M4tcp1.2.3.4:5003"}),  // last entry mapped
                             std::nullopt)
               .value();
  ASSERT_EQ(l->udp().size(), 1u);
  // A rejected pair loses both entries: the TCP one behind 5001 is not bound by itself, and the
  // one listener here is the seventh entry.
  ASSERT_EQ(l->tcp().size(), 1u);
  EXPECT_EQ(l->udp()[0]->local(), endpoint("L4udp127.0.0.1:0"));
  EXPECT_EQ(*l->udp()[0]->outer(), endpoint("M4udp1.2.3.4:5000"));
  // The outer address follows its own listener, and UDP comes before TCP.
  EXPECT_EQ(l->endpoints(), eps({"L4udp127.0.0.1:0", "M4udp1.2.3.4:5000", "L4tcp127.0.0.1:0"}));
}

TEST(NetListener, OuterReportReachesTcpListenersWithMappingPort) {
  // Two equal TCP entries and one mapping pair (matching despite the area): only the
  // first gets the mapping port.
  PortMapping mapping{{endpoint("D4tcp127.0.0.1:0"), 7000}, {endpoint("L4tcp10.9.9.9:1"), 1}};
  auto l = NetListener::bind(synthetic_id(3), {}, eps({"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0", "L4tcp127.0.0.1:0"}),
                             mapping)
               .value();
  ASSERT_EQ(l->tcp().size(), 2u);
  EXPECT_EQ(l->tcp()[0]->mapping_port(), std::optional<uint16_t>(7000));
  EXPECT_FALSE(l->tcp()[1]->mapping_port());

  const auto local = endpoint("L4udp127.0.0.1:0");
  // No listener has this local endpoint, so the report is ignored.
  EXPECT_EQ(l->update_outer(endpoint("L4udp10.0.0.1:1"), endpoint("W4udp5.6.7.8:1")), UpdateOuterResult::None);
  EXPECT_EQ(l->update_outer(local, endpoint("W4udp5.6.7.8:9999")), UpdateOuterResult::Update);
  EXPECT_EQ(*l->tcp()[0]->outer(), endpoint("W4tcp5.6.7.8:7000"));
  EXPECT_FALSE(l->tcp()[1]->outer());
  EXPECT_EQ(l->update_outer(local, endpoint("W4udp5.6.7.8:9999")), UpdateOuterResult::None);
  // Repeating a known outer endpoint is None, while replacing it with a different one is Reset,
  // not Update.
  EXPECT_EQ(l->update_outer(local, endpoint("W4udp5.6.7.9:9999")), UpdateOuterResult::Reset);
  EXPECT_EQ(*l->tcp()[0]->outer(), endpoint("W4tcp5.6.7.9:7000"));
}

TEST(NetListener, Ipv6PublishedOnlyThroughOuter) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no ::1";
  auto l = NetListener::bind(synthetic_id(4), {}, eps({"L6udp[::1]:0", "L6tcp[::1]:0"}), std::nullopt).value();
  EXPECT_TRUE(l->endpoints().empty());
  EXPECT_EQ(l->update_outer(endpoint("L6udp[::1]:0"), endpoint("W6udp[2001:db8::1]:4000")), UpdateOuterResult::Update);
  // With no mapping port, an IPv6 TCP listener is published under its own local port.
  const uint16_t tcp_port = l->tcp()[0]->local().addr().port();
  EXPECT_EQ(l->endpoints(), (std::vector<Endpoint>{endpoint("W6udp[2001:db8::1]:4000"),
                                                   endpoint("W6tcp[2001:db8::1]:" + std::to_string(tcp_port))}));
}

TEST(NetListener, StartedListenerStopsAndPortsRebind) {
  Identity me = Identity::make("netl-stop", secp_key());
  auto host = std::make_shared<FakeHost>(me);
  auto manager = NetManager::open(me.id, {}, eps({"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"}), std::nullopt).value();
  auto l = manager.listener();
  l->start(host);
  // The real ports have to be read while the listener still exists.
  const uint16_t up = l->udp()[0]->bound_port();
  const uint16_t tp = l->tcp()[0]->bound_port();
  l->stop();
  l.reset();
  std::vector<Endpoint> same{endpoint("L4udp127.0.0.1:" + std::to_string(up)),
                             endpoint("L4tcp127.0.0.1:" + std::to_string(tp))};
  auto rebound = NetListener::bind(me.id, {}, same, std::nullopt);
  ASSERT_TRUE(rebound.has_value());
  // bind succeeds when just one entry does, so both counts are needed to show that each port was
  // free again.
  EXPECT_EQ((*rebound)->udp().size(), 1u);
  EXPECT_EQ((*rebound)->tcp().size(), 1u);
}

}  // namespace

}  // namespace net_listener_test
