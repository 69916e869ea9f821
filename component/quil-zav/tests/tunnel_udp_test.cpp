// The UDP tunnel: its states and timers on the manual clock (connect timeout, keep-alive
// pings and ping timeout, the first-box resend), what each package of an incoming box
// does, boxes that must be refused whole, the owner reports, and what goes on the wire
// (answers decoded by a peer interface, the raw-data mix hash checked by python
// hashlib, the first-box cadence seen by tcpdump on lo). Two test stacks on loopback
// bring a tunnel pair up end to end.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_zav/tunnel/udp.h"
#include "tunnel_support.h"

namespace tunnel_udp_test {

namespace {
using quil_testing::eventually;
using namespace tunnel_test;
namespace history = quil_zav::history;
namespace interface = quil_zav::interface;
namespace tunnel = quil_zav::tunnel;
using iface_test::FakeHost;
using iface_test::Identity;
using iface_test::io_round_trip;
using iface_test::random_session_key;
using quil_base::Result;
using quil_zav::TempSeq;
using quil_zav::protocol::AckAckTunnel;
using quil_zav::protocol::AckTunnel;
using quil_zav::protocol::Datagram;
using quil_zav::protocol::Device;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::PingTunnel;
using quil_zav::protocol::PingTunnelResp;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCalledResp;
using quil_zav::protocol::SynTunnel;
using zav_test::Bytes;
using zav_test::endpoint;
using zav_test::hex;
using zav_test::secp_key;
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using quil_base::base::ScopedManualClock;
using quil_zav::interface::UdpInterface;
using quil_zav::tunnel::TunnelOwner;
using quil_zav::tunnel::UdpTunnel;

// An identity whose device body is signed (update time 100), so its body counts.
Identity signed_identity(std::string_view label, const quil_base::crypto::PrivateKey& key) {
  auto id = Identity::make(label, key);
  id.device = with_update_time(id.device, key, 100);
  id.shared = SharedDevice::make(id.device).value();
  return id;
}

// Records every report a tunnel makes to its owner.
class RecordingOwner : public TunnelOwner, public std::enable_shared_from_this<RecordingOwner> {
 public:
  void sync_tunnel_state(const DynamicTunnel&, TunnelState former, TunnelState now) override {
    std::lock_guard l(mu);
    reports.emplace_back(former, now);
  }
  std::weak_ptr<TunnelOwner> clone_as_tunnel_owner() override { return weak_from_this(); }
  std::vector<std::pair<TunnelState, TunnelState>> snapshot() {
    std::lock_guard l(mu);
    return reports;
  }
  std::mutex mu;
  std::vector<std::pair<TunnelState, TunnelState>> reports;
};

using Report = std::pair<TunnelState, TunnelState>;

// Stack A with one tunnel towards a recording peer interface B (a FakeHost that decodes
// what the tunnel sends); B knows the session key, as after an Exchange.
class UdpTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestStack::Options options;
    options.update_time = 100;
    options.recycle = false;
    a = TestStack::open("udpt-a", options);
    a->set_datagrams(datagrams);
    b_id = std::make_unique<Identity>(signed_identity("udpt-b", secp_key()));
    b_host = std::make_shared<FakeHost>(*b_id);
    b_iface = UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
    b_iface->start(b_host);
    key = random_session_key();
    b_id->keystore.add_key(key, a->id());
    guard = a->manager->create_container(b_id->shared);
    container = guard->container();
  }
  void TearDown() override {
    for (auto& t : tunnels) t->reset();
    tunnels.clear();
    container.reset();
    guard.reset();
    a = StackHandle();
    b_iface->stop();
  }
  Endpoint b_reach() const { return endpoint("L4udp127.0.0.1:" + std::to_string(b_iface->bound_port())); }
  std::shared_ptr<UdpTunnel> make_tunnel(ProxyType proxy = ProxyType::none()) {
    auto t = UdpTunnel::create(container, owner, a->udp_interface(), b_reach(), proxy);
    tunnels.push_back(t);
    return t;
  }
  PackageBox box_of(std::vector<DynamicPackage> pkgs, const SessionKey& k) const {
    PackageBox box(b_id->id, k);
    for (auto& p : pkgs) box.push_dynamic(std::move(p));
    return box;
  }
  SynTunnel syn_from_b(uint32_t seq = 9) const { return SynTunnel{0, 0, TempSeq(seq), a->id(), b_id->shared, 1}; }
  AckTunnel ack_from_b(const Device& d) const {
    return AckTunnel{0, 0, TempSeq(9), 0, 0, 1472, SharedDevice::make(d).value()};
  }
  std::vector<PackageBox> b_received() {
    std::lock_guard l(b_host->mu);
    std::vector<PackageBox> out;
    for (auto& u : b_host->udp_boxes) out.push_back(u.box);
    return out;
  }
  size_t b_count() {
    std::lock_guard l(b_host->mu);
    return b_host->udp_boxes.size();
  }
  // What B has received, once a marker from A's interface has come (A sent nothing
  // more before it).
  size_t b_count_after_marker() { return boxes_after_marker(*b_host, *a->udp_interface(), b_reach(), b_id->id, key); }
  // The state a waiter saw; Connecting when it was not woken in time.
  static TunnelState await_state(std::future<TunnelState>& f) {
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "waiter not woken";
      return TunnelState::connecting();
    }
    return f.get();
  }

  StackHandle a;
  std::shared_ptr<DatagramRecorder> datagrams = std::make_shared<DatagramRecorder>();
  std::unique_ptr<Identity> b_id;
  std::shared_ptr<FakeHost> b_host;
  std::shared_ptr<UdpInterface> b_iface;
  SessionKey key;
  std::optional<TunnelGuard> guard;
  std::shared_ptr<TunnelContainer> container;
  std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
  std::vector<std::shared_ptr<UdpTunnel>> tunnels;
};

TEST_F(UdpTunnelTest, ConnectTimeoutKillsOnlyAConnectingTunnelAndWakesItsWaiters) {
  ScopedManualClock clock;
  const auto limit = a->tunnel_config().udp_connect_timeout;
  auto t = make_tunnel();
  auto waiting = asio::co_spawn(a->executor(), t->wait_active(), asio::use_future);
  EXPECT_EQ(t->to_string(), "UdpTunnel{local:" + a->udp_interface()->local().to_string() + ",remote:" + b_reach().to_string() + "}");
  // The connect time-out waits; a millisecond short of it, it still does.
  ASSERT_TRUE(clock->wait_deadline(limit));
  ASSERT_TRUE(clock->advance_and_wake(limit - 1ms));
  EXPECT_GE(clock->pending_at(1ms), 1u);
  EXPECT_TRUE(t->state().is_connecting());
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  clock->advance(2ms);
  EXPECT_TRUE(await_state(waiting).is_dead());
  EXPECT_TRUE(eventually([&] { return owner->snapshot().size() == 1; }));
  EXPECT_EQ(owner->snapshot(), (std::vector<Report>{{TunnelState::connecting(), TunnelState::dead()}}));
  EXPECT_EQ(t->container(), nullptr);

  // Activated in time: the timeout changes nothing.
  auto u = make_tunnel();
  ASSERT_TRUE(clock->wait_deadline(limit));
  ASSERT_TRUE(u->active(key, false, 100).has_value());
  // Its time-out task saw the activation and ended: its wait is gone.
  ASSERT_TRUE(eventually([&] { return clock->pending_at(limit) == 0; }));
  ASSERT_TRUE(clock->advance_and_wake(6s));
  EXPECT_EQ(u->state(), TunnelState::active(100));
  EXPECT_EQ(owner->snapshot().size(), 2u);
}

TEST_F(UdpTunnelTest, ResetWakesWaitersAndTellsNobody) {
  ScopedManualClock clock;
  auto t = make_tunnel();
  auto w1 = asio::co_spawn(a->executor(), t->wait_active(), asio::use_future);
  auto w2 = asio::co_spawn(a->executor(), t->wait_active(), asio::use_future);
  // Both have run to their wait (a coroutine runs up to it in the step that starts it).
  ASSERT_TRUE(io_round_trip(a->io));
  t->reset();
  EXPECT_TRUE(await_state(w1).is_dead());
  EXPECT_TRUE(await_state(w2).is_dead());
  // The connect time-out task was woken too, found it Dead and ended without a report.
  ASSERT_TRUE(eventually([&] { return clock->pending_at(a->tunnel_config().udp_connect_timeout) == 0; }));
  ASSERT_TRUE(clock->advance_and_wake(6s));
  ASSERT_TRUE(io_round_trip(a->io));
  EXPECT_TRUE(owner->snapshot().empty());
  EXPECT_FALSE(t->active(key, false, 100).has_value());
}

TEST_F(UdpTunnelTest, MarkDeadActsOnlyOnTheStateItWasGiven) {
  struct Case {
    const char* name;
    std::optional<uint64_t> activate;  // none: stays Connecting
    std::optional<uint64_t> then;      // a later activation with this timestamp
    TunnelState former;
    bool dies;
  };
  const Case cases[] = {
      {"connecting", std::nullopt, std::nullopt, TunnelState::connecting(), true},
      {"active same ts", 10, std::nullopt, TunnelState::active(10), true},
      {"active moved on", 10, 20, TunnelState::active(10), false},
      {"connecting given active", std::nullopt, std::nullopt, TunnelState::active(0), false},
      {"active given connecting", 10, std::nullopt, TunnelState::connecting(), false},
      {"given dead", 10, std::nullopt, TunnelState::dead(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owner->reports.clear();
    auto t = make_tunnel();
    if (c.activate) { ASSERT_TRUE(t->active(key, false, *c.activate).has_value()); }
    if (c.then) { ASSERT_TRUE(t->active(key, false, *c.then).has_value()); }
    const auto before = t->state();
    const auto reports_before = owner->snapshot().size();
    t->mark_dead(c.former);
    if (c.dies) {
      EXPECT_TRUE(t->state().is_dead());
      ASSERT_EQ(owner->snapshot().size(), reports_before + 1);
      EXPECT_EQ(owner->snapshot().back(), (Report{c.former, TunnelState::dead()}));
    } else {
      EXPECT_EQ(t->state(), before);
      EXPECT_EQ(owner->snapshot().size(), reports_before);
    }
  }
}

TEST_F(UdpTunnelTest, ActivationTimestampsAndKeys) {
  auto t = make_tunnel();
  EXPECT_EQ(t->active(key, false, std::nullopt).value(), container);  // no timestamp: stays
  EXPECT_TRUE(t->state().is_connecting());
  EXPECT_EQ(t->last_active(), 0u);
  EXPECT_EQ(t->update_key(key).error().msg(), "not active");

  ASSERT_TRUE(t->active(key, false, 100).has_value());
  EXPECT_NE(t->last_active(), 0u);
  for (uint64_t ts : {100u, 50u}) ASSERT_TRUE(t->active(key, false, ts).has_value());  // reports nothing
  ASSERT_TRUE(t->active(key, false, 200).has_value());
  EXPECT_EQ(owner->snapshot(), (std::vector<Report>{{TunnelState::connecting(), TunnelState::active(100)},
                                                    {TunnelState::active(100), TunnelState::active(200)}}));
  EXPECT_EQ(t->state(), TunnelState::active(200));

  // A key of another mix_key replaces the stored one only with the update flag.
  const auto k2 = random_session_key();
  ASSERT_TRUE(t->active(k2, false, std::nullopt).has_value());
  EXPECT_EQ(t->active_key(), key);
  ASSERT_TRUE(t->active(k2, true, std::nullopt).has_value());
  EXPECT_EQ(t->active_key(), k2);
  EXPECT_EQ(t->update_key(k2).error().msg(), "same key");
  EXPECT_EQ(t->update_key(k2).error().code(), ErrorCode::ErrorState);
  EXPECT_TRUE(t->update_key(key).has_value());
  EXPECT_EQ(t->active_key(), key);
}

TEST_F(UdpTunnelTest, OperationsRefusedByState) {
  auto connecting = make_tunnel();
  auto active = make_tunnel();
  ASSERT_TRUE(active->active(key, false, 100).has_value());
  auto dead = make_tunnel();
  dead->reset();
  auto ping = [] { return DynamicPackage::from(PingTunnel{1, 2, 0}); };
  const PackageBox box = box_of({ping()}, key);
  Bytes raw(8 + 4, 0x5a);
  // Two packages sent together: every one counted when they went, none when refused.
  auto send_two = [&](UdpTunnel& t) -> quil_base::Result<void> {
    DynamicPackage two[] = {ping(), ping()};
    size_t sent[2] = {99, 99};
    auto failure = t.send_packages_counted(two, sent);
    if (failure) {
      EXPECT_EQ(sent[0] + sent[1], 0u);
      return std::unexpected(std::move(*failure));
    }
    EXPECT_GT(sent[0], 8u);
    EXPECT_EQ(sent[0], sent[1]);
    return {};
  };

  struct Row {
    const char* op;
    std::shared_ptr<UdpTunnel> t;
    std::function<quil_base::Result<void>(UdpTunnel&)> call;
    const char* error;  // nullptr: succeeds
  };
  const Row rows[] = {
      {"send_package connecting", connecting, [&](UdpTunnel& t) { return t.send_package(ping()); },
       "send packages on tunnel not active"},
      {"send_package dead", dead, [&](UdpTunnel& t) { return t.send_package(ping()); },
       "send packages on tunnel not active"},
      {"send_package active", active, [&](UdpTunnel& t) { return t.send_package(ping()); }, nullptr},
      {"send_packages_counted connecting", connecting, send_two, "send packages on tunnel not active"},
      {"send_packages_counted dead", dead, send_two, "send packages on tunnel not active"},
      {"send_packages_counted active", active, send_two, nullptr},
      {"send_raw connecting", connecting, [&](UdpTunnel& t) { return t.send_raw_data(raw); }, "tunnel not active"},
      {"send_raw dead", dead, [&](UdpTunnel& t) { return t.send_raw_data(raw); }, "tunnel dead"},
      {"send_box connecting", connecting, [&](UdpTunnel& t) { return t.send_box(box); }, nullptr},
      {"send_box dead", dead, [&](UdpTunnel& t) { return t.send_box(box); }, "tunnel dead"},
      {"active dead", dead, [&](UdpTunnel& t) -> quil_base::Result<void> {
         auto r = t.active(key, true, 5);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "tunnel's dead"},
      {"update_key dead", dead, [&](UdpTunnel& t) { return t.update_key(key); }, "not active"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.op);
    auto res = r.call(*r.t);
    if (!r.error) {
      EXPECT_TRUE(res.has_value()) << res.error().to_string();
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().code(), ErrorCode::ErrorState);
      EXPECT_EQ(res.error().msg(), r.error);
    }
  }
  Bytes header_only(8, 0);
  EXPECT_EQ(active->send_raw_data(header_only).error().code(), ErrorCode::InvalidInput);
  EXPECT_EQ(active->mtu(), 1472u);
  EXPECT_EQ(active->raw_data_header_len(), 8u);
  EXPECT_EQ(dead->container(), nullptr);
  EXPECT_EQ(connecting->container(), container);
}

TEST_F(UdpTunnelTest, PackagesOnAConnectingTunnel) {
  // Packages that show the remote alive but carry no device time leave it Connecting;
  // a PingTunnel then gets no answer, a Datagram still reaches the datagram manager.
  auto t = make_tunnel();
  const std::vector<DynamicPackage> quiet = {
      DynamicPackage::from(AckAckTunnel{TempSeq(1)}),
      DynamicPackage::from(PingTunnel{5, 6, 0}),
      DynamicPackage::from(PingTunnelResp{5, 6, 0}),
  };
  for (const auto& p : quiet) {
    SCOPED_TRACE(p.to_string());
    EXPECT_TRUE(t->on_package_box(box_of({p}, key)).has_value());
    EXPECT_TRUE(t->state().is_connecting());
  }
  Datagram dg;
  dg.to_vport = 7;
  dg.data.data = {1, 2, 3};
  EXPECT_TRUE(t->on_package_box(box_of({DynamicPackage::from(dg)}, key)).has_value());
  EXPECT_TRUE(t->state().is_connecting());
  ASSERT_EQ(datagrams->count(), 1u);
  EXPECT_FALSE(datagrams->received[0].plaintext);
  EXPECT_EQ(datagrams->received[0].remote, b_id->id);
  EXPECT_EQ(b_count_after_marker(), 0u) << "no answer from a connecting tunnel";
  EXPECT_TRUE(owner->snapshot().empty());
}

TEST_F(UdpTunnelTest, SynTunnelIsAnsweredWithAckTunnelAndActivates) {
  auto t = make_tunnel();
  auto waiting = asio::co_spawn(a->executor(), t->wait_active(), asio::use_future);
  ASSERT_TRUE(t->on_package_box(box_of({DynamicPackage::from(syn_from_b(42))}, key)).has_value());
  EXPECT_EQ(await_state(waiting), TunnelState::active(100));
  EXPECT_EQ(owner->snapshot(), (std::vector<Report>{{TunnelState::connecting(), TunnelState::active(100)}}));
  ASSERT_TRUE(b_host->wait_for([&] { return b_host->udp_boxes.size() == 1; }));
  const auto got = b_received();
  ASSERT_EQ(got[0].packages().size(), 1u);
  const auto& ack = got[0].packages()[0].as_ref<AckTunnel>();
  EXPECT_EQ(ack.sequence, TempSeq(42));
  EXPECT_EQ(ack.mtu, 1472);
  EXPECT_EQ(ack.result, 0);
  EXPECT_EQ(ack.to_device_desc.id(), a->id());
  EXPECT_TRUE(quil_zav::tunnel::verify_device(ack.to_device_desc.device()));
  EXPECT_EQ(got[0].key(), key);

  // Now active: a PingTunnel is answered with its package id.
  ASSERT_TRUE(t->on_package_box(box_of({DynamicPackage::from(PingTunnel{77, 1, 0})}, key)).has_value());
  ASSERT_TRUE(b_host->wait_for([&] { return b_host->udp_boxes.size() == 2; }));
  EXPECT_EQ(b_received()[1].packages()[0].as_ref<PingTunnelResp>().ack_package_id, 77u);
}

TEST_F(UdpTunnelTest, AckTunnelActivatesAndCachesTheDevice) {
  auto t = make_tunnel();
  const auto newer = with_update_time(b_id->device, secp_key(), 300);
  ASSERT_TRUE(t->on_package_box(box_of({DynamicPackage::from(ack_from_b(newer))}, key)).has_value());
  EXPECT_EQ(t->state(), TunnelState::active(300));
  auto cached = a->device_cache()->get_inner(b_id->id);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->body->update_time, 300u);

  // A box that opens with an Exchange replaces the key; the same package without one does not.
  const auto k2 = random_session_key(), k3 = random_session_key();
  auto ex = Exchange::from(syn_from_b(), {}, k2.mix_key);
  ASSERT_TRUE(t->on_package_box(box_of({DynamicPackage::from(ex), DynamicPackage::from(AckAckTunnel{})}, k2)));
  EXPECT_EQ(t->active_key(), k2);
  ASSERT_TRUE(t->on_package_box(box_of({DynamicPackage::from(AckAckTunnel{})}, k3)));
  EXPECT_EQ(t->active_key(), k2);
}

TEST_F(UdpTunnelTest, BadBoxesAreRefusedWholeAndChangeNothing) {
  auto other = signed_identity("udpt-c", secp_key());
  const auto unsigned_b = [&] {
    auto d = b_id->device;
    d.signs = {};
    return SharedDevice::make(d).value();
  }();
  const auto tampered_b = [&] {
    auto d = b_id->device;
    d.body->update_time = 999999;  // signature over the old body
    return SharedDevice::make(d).value();
  }();
  auto syn_with = [&](SharedDevice d) {
    auto s = syn_from_b();
    s.from_device_desc = std::move(d);
    return DynamicPackage::from(s);
  };
  auto ack_with = [&](SharedDevice d) {
    auto k = ack_from_b(b_id->device);
    k.to_device_desc = std::move(d);
    return DynamicPackage::from(k);
  };
  const SnCalledResp sn_package{TempSeq(1), b_id->id, 0};
  struct Case {
    const char* name;
    std::vector<DynamicPackage> pkgs;
  };
  const Case cases[] = {
      {"syn from another device", {syn_with(other.shared)}},
      {"syn without body signature", {syn_with(unsigned_b)}},
      {"syn with tampered body", {syn_with(tampered_b)}},
      {"ack of another device", {ack_with(other.shared)}},
      {"ack without body signature", {ack_with(unsigned_b)}},
      {"good syn then an sn package", {syn_with(b_id->shared), DynamicPackage::from(sn_package)}},
      {"late exchange",
       {DynamicPackage::from(AckAckTunnel{}), DynamicPackage::from(Exchange::from(syn_from_b(), {}, key.mix_key))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make_tunnel();
    auto r = t->on_package_box(box_of(c.pkgs, key));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput);
    EXPECT_TRUE(t->state().is_connecting());
    EXPECT_EQ(t->last_active(), 0u);
  }
  // A box from another sender than the container's remote.
  auto t = make_tunnel();
  PackageBox foreign(other.id, key);
  foreign.push(SynTunnel{0, 0, TempSeq(1), a->id(), other.shared, 1});
  EXPECT_EQ(t->on_package_box(foreign).error().code(), ErrorCode::InvalidInput);
  EXPECT_TRUE(t->state().is_connecting());
  EXPECT_EQ(b_count_after_marker(), 0u) << "no AckTunnel for a refused box";
  EXPECT_TRUE(owner->snapshot().empty());
  EXPECT_FALSE(a->device_cache()->get_inner(other.id).has_value());
}

TEST_F(UdpTunnelTest, KeepAlivePingsAfterIdleIntervalAndDiesAfterPingTimeout) {
  ScopedManualClock clock;
  auto t = make_tunnel();
  ASSERT_TRUE(t->active(key, false, 100).has_value());
  auto pings = [&] {
    size_t n = 0;
    for (const auto& b : b_received())
      for (const auto& p : b.packages()) n += p.is<PingTunnel>();
    return n;
  };
  t->retain_keeper();
  // A second keeper cycle while the task runs starts no second task.
  t->release_keeper();
  t->retain_keeper();
  EXPECT_EQ(t->keeper_count(), 1u);
  const auto interval = a->tunnel_config().udp_ping_interval;
  // The task's first pass (at 0 s) is done; it sleeps until 30 s.
  ASSERT_TRUE(clock->wait_deadline(interval));
  ASSERT_TRUE(clock->advance_and_wake(interval - 1s));
  EXPECT_EQ(clock->pending_at(1s), 1u) << "one keep-alive task, still asleep";
  b_count_after_marker();
  EXPECT_EQ(pings(), 0u);
  ASSERT_TRUE(clock->advance_and_wake(2s));  // wakes at 31 s, 31 s idle
  // The pass sent its ping before it went to sleep again.
  ASSERT_TRUE(clock->wait_deadline(interval));
  b_count_after_marker();
  EXPECT_EQ(pings(), 1u) << "one keep-alive task";
  const auto ping = [&] {
    for (const auto& b : b_received())
      for (const auto& p : b.packages())
        if (p.is<PingTunnel>()) return p.as_ref<PingTunnel>();
    return PingTunnel{};
  }();
  EXPECT_EQ(ping.package_id, 0u);
  EXPECT_EQ(ping.send_time, quil_base::base::time::node_time_now());

  // Traffic keeps it alive; silence past 180 s kills it and the owner hears.
  ASSERT_TRUE(t->active(key, false, std::nullopt).has_value());
  // Each pass ends by taking the next one's deadline.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(advance_when_due(*clock, interval)) << i;
    ASSERT_TRUE(clock->wait_deadline(interval)) << i;
  }
  EXPECT_TRUE(t->state().is_active()) << "150 s of silence";
  ASSERT_TRUE(advance_when_due(*clock, interval));
  ASSERT_TRUE(clock->wait_deadline(interval));
  EXPECT_TRUE(t->state().is_active()) << "180 s of silence is not more than the timeout";
  ASSERT_TRUE(advance_when_due(*clock, interval));
  ASSERT_TRUE(eventually([&] { return t->state().is_dead(); }));
  EXPECT_TRUE(eventually([&] { return owner->snapshot().size() == 2; }));
  EXPECT_EQ(owner->snapshot().back(), (Report{TunnelState::active(100), TunnelState::dead()}));
}

// The idle time is monotonic: a wall clock stepped an hour ahead is no silence (the
// tunnel stays up) and one stepped an hour back does not hold the pings off.
TEST_F(UdpTunnelTest, WallClockStepsNeitherKillTheTunnelNorStopItsPings) {
  ScopedManualClock clock;
  auto t = make_tunnel();
  ASSERT_TRUE(t->active(key, false, 100).has_value());
  auto pings = [&] {
    b_count_after_marker();
    size_t n = 0;
    for (const auto& b : b_received())
      for (const auto& p : b.packages()) n += p.is<PingTunnel>();
    return n;
  };
  t->retain_keeper();
  const auto interval = a->tunnel_config().udp_ping_interval;
  ASSERT_TRUE(clock->wait_deadline(interval));
  size_t expected = 0;
  for (const auto step : {1h, -1h}) {
    SCOPED_TRACE(step.count());
    clock->set_wall(clock->wall_now() + step);
    // Two passes: 30 s of silence is not more than the interval, 60 s is: one ping.
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_TRUE(advance_when_due(*clock, interval)) << pass;
      ASSERT_TRUE(clock->wait_deadline(interval)) << pass << ": the pass ran";
      EXPECT_TRUE(t->state().is_active()) << pass;
    }
    EXPECT_EQ(pings(), ++expected);
    // The ping is answered: the silence starts again from this pass.
    ASSERT_TRUE(t->active(key, false, std::nullopt).has_value());
  }
  EXPECT_TRUE(t->state().is_active());
  EXPECT_EQ(owner->snapshot().size(), 1u) << "only the activation was reported";
}

TEST_F(UdpTunnelTest, KeptWhileConnectingStartsNoKeepAlive) {
  ScopedManualClock clock;
  auto t = make_tunnel();
  const auto interval = a->tunnel_config().udp_ping_interval;
  t->retain_keeper();
  ASSERT_TRUE(t->active(key, false, 100).has_value());
  // No keep-alive task waits for its first pass.
  ASSERT_TRUE(io_round_trip(a->io));
  EXPECT_EQ(clock->pending_at(interval), 0u);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(clock->advance_and_wake(interval)) << i;
  EXPECT_TRUE(t->state().is_active());
  EXPECT_EQ(b_count_after_marker(), 0u);
  // Released to 0 and kept again while active (and just heard from): now the task runs.
  t->release_keeper();
  ASSERT_TRUE(t->active(key, false, std::nullopt).has_value());
  t->retain_keeper();
  ASSERT_TRUE(clock->wait_deadline(interval));
  ASSERT_TRUE(clock->advance_and_wake(interval + 1s));
  EXPECT_TRUE(b_host->wait_for([&] { return b_host->udp_boxes.size() == 1; }));
}

TEST_F(UdpTunnelTest, FirstBoxResentEvery200msWhileConnecting) {
  ScopedManualClock clock;
  auto t = make_tunnel();
  auto first = box_of({DynamicPackage::from(syn_from_b(5))}, key);
  auto action = t->activate(first, a->tunnel_config().first_box_resend_interval);
  EXPECT_EQ(action->to_string(), "SynUdpTunnel{tunnel:" + t->to_string() + "}");
  const auto interval = a->tunnel_config().first_box_resend_interval;
  ASSERT_TRUE(b_host->wait_for([&] { return b_host->udp_boxes.size() == 1; }));  // at once
  ASSERT_TRUE(clock->wait_deadline(interval));
  ASSERT_TRUE(clock->advance_and_wake(interval - 1ms));
  EXPECT_GE(clock->pending_at(1ms), 1u);
  EXPECT_EQ(b_count_after_marker(), 1u);
  ASSERT_TRUE(clock->advance_and_wake(1ms));
  ASSERT_TRUE(b_host->wait_for([&] { return b_host->udp_boxes.size() == 2; }));
  ASSERT_TRUE(advance_when_due(*clock, interval));
  ASSERT_TRUE(b_host->wait_for([&] { return b_host->udp_boxes.size() == 3; }));
  ASSERT_TRUE(clock->wait_deadline(interval));
  ASSERT_TRUE(t->active(key, false, 100).has_value());
  ASSERT_TRUE(clock->advance_and_wake(1s));
  EXPECT_EQ(b_count_after_marker(), 3u) << "resend stops once active";

  // Active with another key: the key switches, nothing is resent.
  auto k2 = random_session_key();
  auto again = box_of({DynamicPackage::from(syn_from_b(6))}, k2);
  t->activate(again, 200ms);
  EXPECT_EQ(t->active_key(), k2);
  ASSERT_TRUE(clock->advance_and_wake(1s));
  EXPECT_EQ(b_count_after_marker(), 3u);
}

// ---- on the wire ----

// A plain socket of the test's own: sees the datagrams exactly as sent.
struct RawPeer {
  asio::io_context io;
  asio::ip::udp::socket sock{io};
  RawPeer() {
    sock.open(asio::ip::udp::v4());
    sock.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  uint16_t port() const { return sock.local_endpoint().port(); }
  std::optional<Bytes> receive(std::chrono::milliseconds limit = 30000ms) {
    sock.non_blocking(true);
    Bytes buf(65536);
    size_t n = 0;
    const bool got = quil_testing::eventually(
        [&] {
          std::error_code ec;
          asio::ip::udp::endpoint from;
          n = sock.receive_from(asio::buffer(buf), from, 0, ec);
          return !ec;
        },
        limit);
    if (!got) return std::nullopt;
    buf.resize(n);
    return buf;
  }
};

TEST_F(UdpTunnelTest, RawDataHeaderIsTheMinuteMixHashWithTopBitPerPythonHashlib) {
  RawPeer peer;
  auto t = UdpTunnel::create(container, owner, a->udp_interface(), endpoint("L4udp127.0.0.1:" + std::to_string(peer.port())),
                             ProxyType::none());
  tunnels.push_back(t);
  ASSERT_TRUE(t->active(key, false, 100).has_value());
  Bytes buf(8 + 6, 0);
  for (int i = 0; i < 6; ++i) buf[8 + i] = uint8_t(0x30 + i);
  const uint64_t m0 = quil_zav::history::current_minute();
  ASSERT_TRUE(t->send_raw_data(buf).has_value());
  const uint64_t m1 = quil_zav::history::current_minute();
  auto got = peer.receive();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 14u);
  EXPECT_EQ(Bytes(got->begin() + 8, got->end()), Bytes(buf.begin() + 8, buf.end()));
  EXPECT_NE((*got)[0] & 0x80, 0);
  auto py = [&](uint64_t minute) {
    return quil_testing::command_output(std::string(QUIL_PYTHON) +
                                        " -c \"import sys,hashlib\n"
                                        "m=bytes.fromhex(sys.argv[1]); n=int(sys.argv[2])\n"
                                        "h=bytearray(hashlib.sha256(m+n.to_bytes(8,'little')).digest()[:8]); "
                                        "h[0]|=0x80; print(h.hex())\" " +
                                        hex(key.mix_key.as_slice()) + " " + std::to_string(minute));
  };
  const auto want0 = py(m0), want1 = py(m1);
  ASSERT_TRUE(want0.has_value()) << "python3";
  const std::string header = hex(std::span(*got).first(8));
  EXPECT_TRUE(header == want0->substr(0, 16) || header == want1.value_or("").substr(0, 16))
      << header << " vs " << *want0;
}

// tcpdump, an independent observer, sees one first box on the wire per resend interval
// of the project clock: the resend runs on the manual clock, and after each wait is in
// place a one-byte marker from the test goes to the same port. A box sent before the
// marker is captured before it, so the order of boxes and markers on the wire shows
// that no box left early and that each move of the clock sent exactly one.
TEST_F(UdpTunnelTest, TcpdumpOnLoopbackSeesFirstBoxesAbout200msApart) {
  if (std::system("command -v tcpdump > /dev/null 2>&1") != 0) GTEST_SKIP() << "tcpdump not installed";
  ScopedManualClock clock;
  RawPeer peer;
  const auto dir = std::filesystem::temp_directory_path() / ("udpt_cap_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "out", err = dir / "err";
  const std::string cmd = "timeout 120 tcpdump -i lo -n -l -c 7 udp dst port " + std::to_string(peer.port()) +
                          " > " + out.string() + " 2> " + err.string() + " &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto read = [](const std::filesystem::path& f) {
    std::ifstream in(f);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  if (!eventually([&] { return read(err).find("listening on") != std::string::npos; })) {
    const auto why = read(err);
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "tcpdump cannot capture on lo: " << why;
  }
  // What tcpdump saw so far, in order: 'm' for a marker, 'b' for a box.
  auto wire = [&] {
    std::istringstream lines(read(out));
    std::string seen;
    for (std::string line; std::getline(lines, line);)
      if (line.find("length") != std::string::npos)
        seen += line.ends_with("length 1") ? 'm' : 'b';
    return seen;
  };
  asio::io_context io;
  asio::ip::udp::socket marker(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), peer.port());
  const uint8_t one = 0x6d;

  auto t = UdpTunnel::create(container, owner, a->udp_interface(), endpoint("L4udp127.0.0.1:" + std::to_string(peer.port())),
                             ProxyType::none());
  tunnels.push_back(t);
  const auto interval = 200ms;
  t->activate(box_of({DynamicPackage::from(syn_from_b(5))}, key), interval);
  std::string expected = "b";
  for (int i = 0; i < 3; ++i) {
    // The first box went out at once, each resend after one interval.
    ASSERT_TRUE(clock->wait_deadline(interval)) << i;
    marker.send_to(asio::buffer(&one, 1), to);
    expected += 'm';
    ASSERT_TRUE(eventually([&] { return wire().size() >= expected.size(); })) << i << ": " << wire();
    ASSERT_EQ(wire(), expected) << i;
    ASSERT_TRUE(clock->advance_and_wake(interval)) << i;
    expected += 'b';
  }
  ASSERT_TRUE(eventually([&] { return wire().size() >= expected.size(); })) << wire();
  t->reset();
  EXPECT_EQ(wire(), expected);
  std::filesystem::remove_all(dir);
}

// ---- two stacks ----

TEST(UdpTunnelStacks, AToBActiveOverUdpAndDatagramCrosses) {
  auto a = TestStack::open("udps-a");
  auto b = TestStack::open("udps-b");
  auto received = std::make_shared<DatagramRecorder>();
  b->set_datagrams(received);
  auto guard = a->container_for(*b);
  auto c = guard.container();
  auto created = c->create_tunnel_as<UdpTunnel>(a->udp_pair_to(*b), ProxyType::none());
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto tunnel = created->first;
  ASSERT_TRUE(created->second);

  // The builder's part: the first box opens a key with an Exchange before the SynTunnel;
  // it goes out once and is resent until the tunnel comes up.
  auto first = first_box(*a, *b);
  ASSERT_TRUE(first.starts_with_exchange());
  ASSERT_TRUE(tunnel->send_box(first).has_value());
  tunnel->activate(first, 200ms);

  // B answers the SynTunnel with an AckTunnel; each side's tunnel is Active with the
  // other's body update time, and each container took it as its default.
  ASSERT_TRUE(eventually([&] { return tunnel->state().is_active(); })) << tunnel->state().to_string();
  EXPECT_EQ(tunnel->state(), TunnelState::active(b->device().body->update_time));
  EXPECT_TRUE(eventually([&] { return c->state().is_active(); }));
  auto cb = b->manager->container_of(a->id());
  ASSERT_TRUE(cb.has_value());
  auto bc = cb->container();
  EXPECT_TRUE(eventually([&] { return bc->state().is_active(); }));
  auto b_tunnel = bc->default_udp_tunnel();
  ASSERT_TRUE(b_tunnel.has_value());
  EXPECT_EQ((*b_tunnel)->state(), TunnelState::active(a->device().body->update_time));
  EXPECT_EQ((*b_tunnel)->remote().addr().port(), a->udp_interface()->bound_port());
  EXPECT_EQ((*b_tunnel)->active_key(), first.key());
  // The default is kept; B learned A's device from the SynTunnel, A learned B's from
  // the AckTunnel (both just after the activation that the checks above saw).
  EXPECT_TRUE(eventually([&] { return tunnel->keeper_count() == 1; }));
  EXPECT_TRUE(eventually([&] { return a->device_cache()->get_inner(b->id()).has_value(); }));
  EXPECT_TRUE(eventually([&] { return b->device_cache()->get_inner(a->id()).has_value(); }));

  Datagram dg;
  dg.to_vport = 9;
  dg.from_vport = 10;
  dg.data.data = Bytes(1000, 0x77);
  ASSERT_TRUE(c->send_package(DynamicPackage::from(dg)).has_value());
  ASSERT_TRUE(eventually([&] { return received->count() == 1; }));
  {
    std::lock_guard l(received->mu);
    EXPECT_EQ(received->received[0].pkg.data.data, dg.data.data);
    EXPECT_EQ(received->received[0].remote, a->id());
    EXPECT_FALSE(received->received[0].plaintext);
  }
  // Plaintext goes as raw data behind the mix hash.
  ASSERT_TRUE(c->send_package(DynamicPackage::from(dg), true).has_value());
  ASSERT_TRUE(eventually([&] { return received->count() == 2; }));
  std::lock_guard l(received->mu);
  EXPECT_TRUE(received->received[1].plaintext);
  EXPECT_TRUE(a->errors().empty() && b->errors().empty());
}

}  // namespace

}  // namespace tunnel_udp_test
