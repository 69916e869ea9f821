#include <gtest/gtest.h>

#include <thread>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/tunnel/address_budget.h"
#include "tunnel_support.h"

namespace tunnel_manager_test {

namespace {
using quil_testing::eventually;
using namespace tunnel_test;
namespace history = quil_zav::history;
namespace interface = quil_zav::interface;
using iface_test::random_session_key;
using iface_test::synthetic_id;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using quil_zav::protocol::Datagram;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::PingTunnel;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::TcpSynConnection;
using zav_test::Bytes;
using zav_test::endpoint;
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using quil_base::base::ScopedManualClock;

constexpr std::string_view kFirstNotSyn = "tunnel's first package shoud be SynTunnel";
constexpr std::string_view kTcpFirstNotSyn =
    "tunnel's tcp interface's first package shoud be SynTunnel or TcpSynConnection";

using Peer = SilentPeer;

SynTunnel syn_of(const SharedDevice& from, const DeviceId& to) { return SynTunnel{0, 0, TempSeq(7), to, from, 1}; }

// A box that opens a session key: an Exchange (its signature is the interface's to
// check) in front of a SynTunnel. Without the Exchange, the key would be one known
// already, and a new endpoint would first have to be proven.
PackageBox opening_box(const SharedDevice& from, const DeviceId& to) {
  PackageBox b(from.id(), random_session_key());
  auto syn = syn_of(from, to);
  b.push(Exchange::from(syn, Bytes(32, 1), b.key().mix_key));
  b.push(std::move(syn));
  return b;
}

// The recycle task's passes, counted by the manager: the keep-alives and the fragment
// expiry sleep on the same one-second grid, so a deadline one interval ahead proves
// nothing about which task took it.
// Waits until the task has finished its first pass.
bool first_recycle_pass(const TunnelManager& m) {
  return eventually([&] { return m.task_passes() >= 1; });
}
// Moves the clock one recycle interval and waits until the task has run the pass that
// falls due then. False on a hang.
bool recycle_pass(quil_base::base::ManualClock& clock, const TunnelManager& m) {
  const uint64_t before = m.task_passes();
  clock.advance(qt::kRecycleInterval);
  return eventually([&] { return m.task_passes() > before; });
}

class TunnelManagerTest : public ::testing::Test {
 protected:
  // The tests drive `recycle` by hand with their own times: the real task stays off.
  StackHandle a = TestStack::open("m-a", [] {
    TestStack::Options o;
    o.recycle = false;
    return o;
  }());
  Peer peer = Peer::make("m-peer");
  Peer other = Peer::make("m-other");
  const Endpoint from = endpoint("L4udp127.0.0.1:9");
};

struct FirstCase {
  const char* name;
  std::function<PackageBox(const Peer& peer, const Peer& other, const DeviceId& local)> box;
  const char* error;  // nullptr: a container is created
  // With an error: the container is made all the same (the box was refused inside it).
  bool container_despite_error = false;
};

class TunnelFirstPackage : public TunnelManagerTest, public ::testing::WithParamInterface<FirstCase> {};

// Only a box whose first package (after an Exchange) is a SynTunnel of the box's own
// sender opens a container.
TEST_P(TunnelFirstPackage, DecidesWhetherAContainerIsCreated) {
  const auto& k = GetParam();
  auto box = k.box(peer, other, a->id());
  auto r = a->manager->on_udp_package_box(box, a->udp_interface(), from);
  if (k.error) {
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput) << k.name;
    EXPECT_EQ(r.error().msg(), k.error) << k.name;
    EXPECT_EQ(a->manager->container_count(), k.container_despite_error ? 1u : 0u) << k.name;
  } else {
    EXPECT_TRUE(r.has_value()) << k.name << ": " << r.error().to_string();
    ASSERT_EQ(a->manager->container_count(), 1u) << k.name;
    auto c = a->manager->container_of(peer.id.id);
    ASSERT_TRUE(c.has_value()) << k.name;
    EXPECT_EQ((*c)->remote(), peer.id.id);
    EXPECT_TRUE((*c)->tunnel_of(EndpointPair(a->udp_interface()->local(), from))) << k.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TunnelFirstPackage,
    ::testing::Values(
        // Under a key known already, from an endpoint no tunnel uses: nothing tells it
        // from a replay. The endpoint is pinged first, and no container made until the
        // answer.
        FirstCase{"syn tunnel under a known key",
                  [](const Peer& p, const Peer&, const DeviceId& to) {
                    PackageBox b(p.id.id, random_session_key());
                    b.push(syn_of(p.shared, to));
                    return b;
                  },
                  "endpoint not proven"},
        FirstCase{"exchange then syn tunnel",
                  [](const Peer& p, const Peer&, const DeviceId& to) {
                    PackageBox b(p.id.id, random_session_key());
                    auto syn = syn_of(p.shared, to);
                    b.push(Exchange::from(syn, Bytes(32, 1), b.key().mix_key));
                    b.push(syn);
                    return b;
                  },
                  nullptr},
        FirstCase{"ping tunnel",
                  [](const Peer& p, const Peer&, const DeviceId&) {
                    PackageBox b(p.id.id, random_session_key());
                    b.push(PingTunnel{1, 2, 3});
                    return b;
                  },
                  kFirstNotSyn.data()},
        FirstCase{"exchange alone",
                  [](const Peer& p, const Peer&, const DeviceId& to) {
                    PackageBox b(p.id.id, random_session_key());
                    b.push(Exchange::from(syn_of(p.shared, to), Bytes(32, 1), b.key().mix_key));
                    return b;
                  },
                  kFirstNotSyn.data()},
        FirstCase{"empty box",
                  [](const Peer& p, const Peer&, const DeviceId&) { return PackageBox(p.id.id, random_session_key()); },
                  kFirstNotSyn.data()},
        // A sender must not open a container in another device's name.
        FirstCase{"syn tunnel of another device",
                  [](const Peer& p, const Peer& o, const DeviceId& to) {
                    PackageBox b(p.id.id, random_session_key());
                    b.push(syn_of(o.shared, to));
                    return b;
                  },
                  "syn tunnel from another device"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(TunnelManagerTest, RawDataNeverCreatesAContainer) {
  quil_zav::history::FoundKey key{random_session_key(), {}, peer.id.id};
  Bytes data = {48, 0, 0};
  auto r = a->manager->on_udp_raw_data(data, key, a->udp_interface(), from);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), kFirstNotSyn);
  EXPECT_EQ(a->manager->container_count(), 0u);
}

TEST_F(TunnelManagerTest, AcceptedConnectionsFirstPackageRules) {
  auto iface = [&](const DeviceId& id) {
    return std::make_shared<quil_zav::interface::AcceptInterface>(nullptr, endpoint("L4tcp127.0.0.1:5000"),
                                                                   endpoint("L4tcp127.0.0.1:5001"), id,
                                                                   random_session_key());
  };
  struct Case {
    const char* name;
    DeviceId iface_remote;
    std::function<void(PackageBox&)> fill;
    std::string_view error;
  };
  const Case cases[] = {
      {"ping tunnel", peer.id.id, [](PackageBox& b) { b.push(PingTunnel{1, 2, 3}); }, kTcpFirstNotSyn},
      {"connection of another remote", other.id.id, [&](PackageBox& b) { b.push(syn_of(peer.shared, a->id())); },
       "connection from another remote"},
      {"tcp syn connection of another device", peer.id.id,
       [&](PackageBox& b) {
         TcpSynConnection s{TempSeq(1), 0, 80, IncreaseId(1), a->id(), other.shared, std::nullopt, {}};
         b.push(std::move(s));
       },
       "first package from another device"},
  };
  for (const auto& k : cases) {
    PackageBox box(peer.id.id, random_session_key());
    k.fill(box);
    auto r = a->manager->on_tcp_interface(iface(k.iface_remote), std::move(box));
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput) << k.name;
    EXPECT_EQ(r.error().msg(), k.error) << k.name;
  }
  EXPECT_EQ(a->manager->container_count(), 0u);
}

SnCalled called_of(const SharedDevice& peer_info, const DeviceId& to) {
  return SnCalled{.seq = TempSeq(1), .sn_peer_id = iface_test::synthetic_id(900), .to_peer_id = to,
                  .peer_info = peer_info};
}

TEST_F(TunnelManagerTest, SnCallsAreCheckedBeforeAnyContainerIsTouched) {
  // A call whose box does not start with a SynTunnel is refused even when the remote
  // has a container.
  auto existing = a->manager->create_container(peer.shared);
  PackageBox ping(peer.id.id, random_session_key());
  ping.push(PingTunnel{1, 2, 3});
  auto r = a->manager->on_called(called_of(peer.shared, a->id()), ping);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), kFirstNotSyn);
  EXPECT_FALSE(existing->builder_kind().has_value());

  struct Case {
    const char* name;
    SharedDevice peer_info;
    SharedDevice syn_device;
    std::string_view error;
  };
  auto unsigned_device = SharedDevice::make(other.id.device).value();
  {
    auto d = other.id.device;
    d.body->update_time += 5;  // the signature no longer covers the body
    unsigned_device = SharedDevice::make(d).value();
  }
  const Case cases[] = {
      {"peer_info of another device", other.shared, peer.shared, "sn called sender unmatch"},
      {"body that does not verify", unsigned_device, unsigned_device, "caller device has no verified body"},
  };
  for (const auto& k : cases) {
    PackageBox box(k.syn_device.id(), random_session_key());
    box.push(syn_of(k.syn_device, a->id()));
    auto bad = a->manager->on_called(called_of(k.peer_info, a->id()), box);
    ASSERT_FALSE(bad.has_value()) << k.name;
    EXPECT_EQ(bad.error().msg(), k.error) << k.name;
  }
  EXPECT_EQ(a->manager->container_count(), 1u);

  // A sound call for a tunnel creates the container under an accept tunnel builder.
  PackageBox box(other.id.id, random_session_key());
  box.push(syn_of(other.shared, a->id()));
  ASSERT_TRUE(a->manager->on_called(called_of(other.shared, a->id()), box).has_value());
  auto c = a->manager->container_of(other.id.id);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->builder_kind(), BuilderKind::AcceptTunnel);
}

TEST_F(TunnelManagerTest, ConcurrentSynTunnelsFromANewRemoteCreateOneContainer) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      PackageBox box = opening_box(peer.shared, a->id());
      while (!go.load()) std::this_thread::yield();
      if (a->manager->on_udp_package_box(box, a->udp_interface(), from)) ++ok;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(a->manager->container_count(), 1u);
  auto c = a->manager->container_of(peer.id.id);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->tunnels().size(), 1u);
}

TEST_F(TunnelManagerTest, RecycleRemovesContainersNobodyHoldsAfterTheIdleDelay) {
  const auto t0 = quil_base::async::mono_now();
  auto kept = a->manager->create_container(other.shared);
  std::weak_ptr<TunnelContainer> idle;
  {
    auto g = a->manager->create_container(peer.shared);
    idle = g.container();
  }
  a->manager->recycle(t0);        // marks the idle one, expiring at t0 + 60 s
  a->manager->recycle(t0 + 60s);  // not yet earlier than now
  EXPECT_TRUE(a->manager->container_of(peer.id.id).has_value());
  auto user = a->manager->container_of(peer.id.id);  // taken again: the mark is cleared
  a->manager->recycle(t0 + 61s);
  user.reset();
  a->manager->recycle(t0 + 62s);  // marked anew
  a->manager->recycle(t0 + 121s);
  EXPECT_TRUE(a->manager->container_of(peer.id.id).has_value());
  a->manager->recycle(t0 + 123s);
  EXPECT_FALSE(a->manager->container_of(peer.id.id).has_value());
  // The removed container was released; a holder of the container itself sees it Dead.
  auto c = idle.lock();
  if (c) {
    EXPECT_TRUE(c->state().is_dead());
  }
  // The one held all along stays.
  a->manager->recycle(t0 + 500s);
  EXPECT_TRUE(a->manager->container_of(other.id.id).has_value());
  EXPECT_EQ(a->manager->statistic(), "TunnelCount: 1");
}

TEST(TunnelManagerTask, RecycleTaskRunsOnTheProjectClock) {
  ScopedManualClock clock;
  auto a = TestStack::open("m-task");
  auto peer = Peer::make("m-task-peer");
  // The task's first pass is done (it waits a second for the next) before the container
  // exists, so the pass that first finds it unused is known: the next one.
  ASSERT_TRUE(first_recycle_pass(*a->manager));
  std::weak_ptr<TunnelContainer> weak;
  {
    auto g = a->manager->create_container(peer.shared);
    weak = g.container();
  }
  // That pass gives it the idle delay from then; it goes at the first pass after it ran
  // out (later than, not at, the expiry).
  const auto idle = a->tunnel_config().idle_recycle_delay;
  const auto last_kept = idle + qt::kRecycleInterval;
  for (auto moved = qt::kRecycleInterval; moved <= last_kept; moved += qt::kRecycleInterval) {
    ASSERT_TRUE(recycle_pass(*clock, *a->manager)) << moved.count() << ": the pass ran";
    ASSERT_EQ(a->manager->container_count(), 1u) << moved.count();
  }
  ASSERT_TRUE(recycle_pass(*clock, *a->manager));
  EXPECT_EQ(a->manager->container_count(), 0u);
  // The pass drops the manager's guard after its lock; the container goes with it.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// Datagram senders hold no guard between their sends: traffic through a container is
// what keeps it from the recycle. A container that carried datagrams (received, or sent
// over its active tunnel) within the idle delay survives every pass; one beside it that
// carried none goes as before; the busy one goes once the delay has passed since its
// last datagram.
struct TrafficCase {
  const char* name;
  // Carries one datagram through the container of `peer`; false when it did not go.
  std::function<bool(TestStack& a, const Peer& peer, const Endpoint& from)> carry;
};

class TunnelManagerTraffic : public ::testing::TestWithParam<TrafficCase> {};

Datagram datagram() {
  Datagram d{.to_vport = 40000, .from_vport = 5};
  d.data.data = {1, 2, 3};
  return d;
}

TEST_P(TunnelManagerTraffic, ContainerWithTrafficInsideTheIdleDelaySurvivesTheRecycle) {
  const auto& k = GetParam();
  ScopedManualClock clock;
  auto a = TestStack::open("m-traffic");
  a->set_datagrams(std::make_shared<DatagramRecorder>());
  auto busy = Peer::make("m-traffic-busy");
  auto idle = Peer::make("m-traffic-idle");
  const Endpoint from = endpoint("L4udp127.0.0.1:9");
  ASSERT_TRUE(first_recycle_pass(*a->manager));
  {
    // A SynTunnel from the busy peer opens its container and brings its tunnel up.
    PackageBox syn = opening_box(busy.shared, a->id());
    ASSERT_TRUE(a->manager->on_udp_package_box(syn, a->udp_interface(), from).has_value());
    (void)a->manager->create_container(idle.shared);
  }
  ASSERT_EQ(a->manager->container_count(), 2u);
  const auto delay = a->tunnel_config().idle_recycle_delay;
  // A datagram at every pass, for longer than the idle one lives.
  const auto traffic_for = delay + 5 * qt::kRecycleInterval;
  for (auto moved = qt::kRecycleInterval; moved <= traffic_for; moved += qt::kRecycleInterval) {
    ASSERT_TRUE(k.carry(*a, busy, from)) << k.name << " " << moved.count();
    ASSERT_TRUE(recycle_pass(*clock, *a->manager)) << moved.count() << ": the pass ran";
    ASSERT_TRUE(a->manager->container_of(busy.id.id).has_value()) << k.name << ": recycled with traffic at "
                                                                  << moved.count() << " ms";
  }
  EXPECT_FALSE(a->manager->container_of(idle.id.id).has_value()) << "the idle one is recycled as before";
  // Quiet from here: kept until the idle delay has passed since the last datagram (one
  // pass before the last pass above), then removed.
  const auto last_kept = delay - qt::kRecycleInterval;
  for (auto quiet = qt::kRecycleInterval; quiet <= last_kept; quiet += qt::kRecycleInterval) {
    ASSERT_TRUE(recycle_pass(*clock, *a->manager)) << quiet.count() << ": the pass ran";
    ASSERT_TRUE(a->manager->container_of(busy.id.id).has_value()) << quiet.count();
  }
  ASSERT_TRUE(recycle_pass(*clock, *a->manager));
  EXPECT_EQ(a->manager->container_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TunnelManagerTraffic,
    ::testing::Values(TrafficCase{"received",
                                  [](TestStack& a, const Peer& peer, const Endpoint& from) {
                                    PackageBox box(peer.id.id, random_session_key());
                                    box.push(datagram());
                                    return a.manager->on_udp_package_box(box, a.udp_interface(), from).has_value();
                                  }},
                      TrafficCase{"sent",
                                  [](TestStack& a, const Peer& peer, const Endpoint&) {
                                    auto guard = a.manager->container_of(peer.id.id);
                                    if (!guard || !(*guard)->state().is_active()) return false;
                                    return (*guard)->send_package(DynamicPackage::from(datagram())).has_value();
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// An end that lets containers go on its own recycle time (`recycle_follows_use` off, as
// one built to the rules alone does): traffic does not move the removal, and the
// container goes on the first pass past the delay from when it was found unheld.
TEST(TunnelManagerOwnRecycleTime, TrafficDoesNotMoveTheRemoval) {
  ScopedManualClock clock;
  TestStack::Options o;
  o.tunnel.recycle_follows_use = false;
  auto a = TestStack::open("m-own", o);
  a->set_datagrams(std::make_shared<DatagramRecorder>());
  auto busy = Peer::make("m-own-busy");
  const Endpoint from = endpoint("L4udp127.0.0.1:9");
  ASSERT_TRUE(first_recycle_pass(*a->manager));
  PackageBox syn = opening_box(busy.shared, a->id());
  ASSERT_TRUE(a->manager->on_udp_package_box(syn, a->udp_interface(), from).has_value());
  const auto delay = a->tunnel_config().idle_recycle_delay;
  auto moved = std::chrono::milliseconds(0);
  while (a->manager->container_of(busy.id.id).has_value() && moved <= delay + 2 * qt::kRecycleInterval) {
    PackageBox box(busy.id.id, random_session_key());
    box.push(datagram());
    ASSERT_TRUE(a->manager->on_udp_package_box(box, a->udp_interface(), from).has_value()) << moved.count();
    ASSERT_TRUE(recycle_pass(*clock, *a->manager)) << moved.count() << ": the pass ran";
    moved += qt::kRecycleInterval;
  }
  EXPECT_FALSE(a->manager->container_of(busy.id.id).has_value()) << "traffic kept it";
  EXPECT_GT(moved, delay) << "it went before its time";
}

TEST_F(TunnelManagerTest, CreateContainerReturnsTheExistingOneAndStatisticCounts) {
  auto log = std::make_shared<quil_base::log::CaptureSink>();
  auto old_sink = quil_base::log::set_sink(log);
  auto old_level = quil_base::log::max_level();
  quil_base::log::set_max_level(quil_base::log::Level::Debug);
  auto first = a->manager->create_container(peer.shared);
  auto again = a->manager->create_container(peer.shared);
  quil_base::log::set_max_level(old_level);
  quil_base::log::set_sink(old_sink);
  EXPECT_EQ(first.container(), again.container());
  EXPECT_EQ(log->count("create new tunnel container of remote " + peer.id.id.to_string()), 2u);
  auto third = a->manager->create_container(other.shared);
  auto fourth = a->manager->create_container(Peer::make("m-third").shared);
  EXPECT_EQ(a->manager->statistic(), "TunnelCount: 3");
  EXPECT_EQ(a->manager->to_string(), "TunnelManager{local:" + a->id().to_string() + "}");
  EXPECT_EQ(first->to_string(),
            "TunnelContainer{local:" + a->id().to_string() + ", remote:" + peer.id.id.to_string() + "}");
}


// What the node may send to unproven addresses: per address no more than it sent, and
// all of them together within one token bucket (burst 100 bytes, 10 bytes a second
// here), the credit of two addresses kept.
struct BudgetStep {
  enum Kind { Receive, Spend, Refused, Advance, Forget, Credit } kind;
  char address = 'a';
  uint64_t n = 0;  // bytes; milliseconds for Advance
};
struct BudgetCase {
  const char* name;
  std::vector<BudgetStep> steps;
};

TEST(AddressBudget, SendsToUnprovenAddresses) {
  using S = BudgetStep;
  const BudgetCase cases[] = {
      {"an address is sent no more than it sent",
       {{S::Receive, 'a', 50}, {S::Spend, 'a', 40}, {S::Refused, 'a', 20}, {S::Spend, 'a', 10}, {S::Credit, 'a', 0}}},
      {"nothing to an address never heard from", {{S::Refused, 'a', 1}, {S::Receive, 'b', 10}, {S::Refused, 'a', 1}}},
      {"one bucket for all addresses",
       {{S::Receive, 'a', 80},
        {S::Receive, 'b', 80},
        {S::Spend, 'a', 60},
        {S::Refused, 'b', 60},
        {S::Credit, 'b', 80},
        {S::Advance, 'a', 2000},
        {S::Spend, 'b', 60}}},
      {"the bucket refills up to its burst only",
       {{S::Receive, 'a', 100},
        {S::Spend, 'a', 100},
        {S::Advance, 'a', 100000},
        {S::Receive, 'a', 100},
        {S::Receive, 'b', 100},
        {S::Spend, 'a', 100},
        {S::Refused, 'b', 1}}},
      {"credit stops at the burst", {{S::Receive, 'a', 1000}, {S::Credit, 'a', 100}}},
      {"beyond the table the address heard from longest ago is forgotten",
       {{S::Receive, 'a', 10},
        {S::Receive, 'b', 10},
        {S::Receive, 'a', 10},
        {S::Receive, 'c', 10},
        {S::Credit, 'b', 0},
        {S::Refused, 'b', 10},
        {S::Spend, 'a', 20},
        {S::Spend, 'c', 10}}},
      {"a proven address needs no credit", {{S::Receive, 'a', 10}, {S::Forget, 'a'}, {S::Refused, 'a', 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedManualClock clock;
    qt::AddressBudget budget({.burst = 100, .rate = 10, .addresses = 2}, nullptr);
    auto at = [](char a) { return endpoint(std::string("L4udp127.0.0.") + std::to_string(int(a - 'a') + 2) + ":9"); };
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (st.kind) {
        case S::Receive: budget.received(at(st.address), st.n); break;
        case S::Spend: EXPECT_TRUE(budget.spend(at(st.address), st.n, "test")); break;
        case S::Refused: EXPECT_FALSE(budget.spend(at(st.address), st.n, "test")); break;
        case S::Advance: clock->advance(std::chrono::milliseconds(st.n)); break;
        case S::Forget: budget.forget(at(st.address)); break;
        case S::Credit: EXPECT_EQ(budget.credit(at(st.address)), st.n); break;
      }
    }
    EXPECT_LE(budget.address_count(), 2u);
  }
}

// A probe whose ping the budget refused is due again at the next thing from its
// endpoint, under the same id; one pinged waits out the gap.
TEST(AddressBudget, AProbeWhosePingWasRefusedIsDueAtOnce) {
  ScopedManualClock clock;
  qt::PathCheck paths;
  const auto pair = EndpointPair(endpoint("L4udp127.0.0.1:1"), endpoint("L4udp127.0.0.2:9"));
  const auto id = paths.probe(pair, std::nullopt);
  ASSERT_TRUE(id);
  EXPECT_FALSE(paths.probe(pair, std::nullopt)) << "pinged a moment ago";
  paths.unping(pair);
  EXPECT_EQ(paths.probe(pair, std::nullopt), id);
  EXPECT_FALSE(paths.probe(pair, std::nullopt));
}

}  // namespace

}  // namespace tunnel_manager_test
