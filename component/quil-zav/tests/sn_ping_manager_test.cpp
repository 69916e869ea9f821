// The SN client manager and the ping client set, through the stack's dispatch on
// loopback: the timer (first tick at once, then a fixed delay), the routing of the SN
// packages of a box, the nearest SN first, a call relayed by the SN being answered and
// handed to the stack, and answers forged by another peer having no effect.
#include <gtest/gtest.h>

#include <future>

#include "fake_sn.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_testing/eventually.h"
#include "quil_zav/dht/node.h"
#include "quil_zav/sn/client/manager.h"

namespace sn_ping_manager_test {

namespace {
using quil_testing::eventually;
namespace dht = quil_zav::dht;
namespace interface = quil_zav::interface;
namespace sn = quil_zav::sn;
using iface_test::FakeHost;
using iface_test::FakeSn;
using iface_test::Identity;
using iface_test::SnTestStack;
using iface_test::device_id_of;
using quil_base::Result;
using quil_zav::TempSeq;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SnCall;
using quil_zav::protocol::SnCallResp;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::SnPing;
using quil_zav::protocol::SnPingResp;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::sign_package;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::secp_key;
using namespace std::chrono_literals;
using quil_zav::sn::client::ping::PingClients;
using quil_zav::sn::client::ping::PingClientsStatus;
using quil_zav::sn::client::ping::SnStatus;

// A bare peer on loopback: its own interface and recording host.
struct Peer {
  Identity id;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<quil_zav::interface::UdpInterface> iface;
  explicit Peer(Identity i) : id(std::move(i)), host(std::make_shared<FakeHost>(id)) {
    iface = quil_zav::interface::UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {})
                .value();
    iface->start(host);
  }
  ~Peer() { iface->stop(); }
  // A box to `to` (at `at`) under a key of ours, opened by a signed Exchange.
  void send(const Device& to, const Endpoint& at, std::vector<DynamicPackage> packages) {
    const DeviceId to_id = device_id_of(to);
    auto key = id.keystore.create_key(to, true).value();
    PackageBox box(to_id, key.key);
    if (key.encrypted.is_unconfirmed()) {
      auto ex = Exchange::from(SynTunnel{0, 0, TempSeq(9), to_id, id.shared, quil_base::base::time::node_time_now()},
                               key.encrypted.bytes, key.key.mix_key);
      ASSERT_TRUE(sign_package(ex, id.keystore.signer()).has_value());
      box.push(std::move(ex));
    }
    box.append_packages(std::move(packages));
    ASSERT_TRUE(iface->send_box_to({}, box, at).has_value());
  }
};

Endpoint reach_of(const SnTestStack& s) {
  return endpoint("L4udp127.0.0.1:" + std::to_string(s.net_listener()->udp().front()->bound_port()));
}

TEST(SnClientManager, FirstTickAtOnceThenAFixedDelay) {
  quil_base::base::ScopedManualClock clock;
  auto a = SnTestStack::open(Identity::make("sn-mgr-timer", secp_key()));
  const auto& m = a->manager();
  ASSERT_TRUE(eventually([&] { return m->ticks() == 1; }));  // no time has passed
  // The timer waits a full interval for its next tick.
  ASSERT_TRUE(clock->wait_deadline(100ms));
  EXPECT_EQ(m->ticks(), 1u);
  ASSERT_TRUE(clock->advance_and_wake(100ms));
  ASSERT_TRUE(eventually([&] { return m->ticks() == 2; }));
  // A jump of 2.5 intervals gives one tick: the next one waits a full interval after it.
  ASSERT_TRUE(clock->wait_deadline(100ms));
  ASSERT_TRUE(clock->advance_and_wake(250ms));
  ASSERT_TRUE(clock->wait_deadline(100ms));
  EXPECT_EQ(m->ticks(), 3u);
  ASSERT_TRUE(clock->advance_and_wake(100ms));
  ASSERT_TRUE(eventually([&] { return m->ticks() == 4; }));
  // The stack's set is never started: nothing pings.
  EXPECT_EQ(m->ping()->status(), PingClientsStatus::Init);
  EXPECT_TRUE(m->ping()->sn_order().empty());
  a->close();
}

class SnPingSet : public ::testing::Test {
 protected:
  void SetUp() override {
    sn->ping_endpoints = std::vector<Endpoint>{};
    a = SnTestStack::open(a_id);
  }
  void TearDown() override { a->close(); }

  std::shared_ptr<PingClients> start(std::vector<Device> sns) {
    const auto& m = a->manager();
    auto set = PingClients::make(a, m->sequence(), a->net_listener(), m->cache(), std::move(sns), a->local_device());
    m->reset_ping(set);
    set->start();
    return set;
  }
  quil_base::Result<SnStatus> wait_online(const std::shared_ptr<PingClients>& set) {
    auto f = asio::co_spawn(a->executor(), set->wait_online(), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) return std::unexpected(quil_base::Error::from_timeout());
    return f.get();
  }
  SnCalled called_to(const DeviceId& to, uint32_t seq) {
    return SnCalled{.seq = TempSeq(seq),
                    .sn_peer_id = sn_id.id,
                    .to_peer_id = to,
                    .reverse_endpoint_array = {},
                    .active_pn_list = {},
                    .peer_info = b_id.shared,
                    .call_seq = TempSeq(seq),
                    .call_send_time = 1,
                    .payload = {}};
  }
  size_t called_count() {
    std::lock_guard l(a->mu);
    return a->called.size();
  }

  Identity a_id = Identity::make("ping-set-a", fixture_rsa(1024));
  Identity b_id = Identity::make("ping-set-b", fixture_rsa(2048));
  Identity sn_id = Identity::make("ping-set-sn", secp_key());
  std::shared_ptr<FakeSn> sn = FakeSn::start(sn_id);
  std::shared_ptr<SnTestStack> a;
};

TEST_F(SnPingSet, PackagesOfABoxAreRoutedInOrderUntilAForeignKind) {
  auto set = start({sn->device()});
  ASSERT_EQ(wait_online(set).value(), SnStatus::Online);
  ASSERT_TRUE(a->manager()->ping()->is_online());
  const auto key = a->keystore().get_key_by_remote(sn_id.id, false).value().key;
  const auto iface = a->net_listener()->udp().front();
  const SnPingResp stray{TempSeq(3), sn_id.id, 0, std::nullopt, {}, std::nullopt};
  const Exchange ex = Exchange::from(SynTunnel{0, 0, TempSeq(1), a_id.id, sn_id.shared, 1}, {}, key.mix_key);
  const SnPing ping{0, 0, TempSeq(4), sn_id.id, std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt};

  struct Case {
    const char* name;
    std::vector<DynamicPackage> packages;
    const char* error;  // nullptr: Ok
    size_t new_calls;
  };
  std::vector<Case> cases;
  cases.push_back({"resp then called",
                   {DynamicPackage::from(stray), DynamicPackage::from(called_to(a_id.id, 11))}, nullptr, 1});
  cases.push_back({"call resp then ping",
                   {DynamicPackage::from(SnCallResp{TempSeq(5), sn_id.id, 0, std::nullopt}), DynamicPackage::from(ping)},
                   "unkown package(SnPing)", 0});
  cases.push_back({"exchange then called",
                   {DynamicPackage::from(ex), DynamicPackage::from(called_to(a_id.id, 12))}, nullptr, 1});
  cases.push_back({"resp then exchange", {DynamicPackage::from(stray), DynamicPackage::from(ex)},
                   "unkown package(Exchange)", 0});
  cases.push_back({"called before a foreign kind",
                   {DynamicPackage::from(called_to(a_id.id, 13)), DynamicPackage::from(ping),
                    DynamicPackage::from(called_to(a_id.id, 14))},
                   "unkown package(SnPing)", 1});
  cases.push_back({"called for another device", {DynamicPackage::from(called_to(b_id.id, 15))}, nullptr, 0});
  size_t answered = 0;
  for (auto& c : cases) {
    PackageBox box(sn_id.id, key);
    box.append_packages(c.packages);
    const size_t before = called_count();
    auto r = a->manager()->on_udp_package_box(box, iface, sn->reach());
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidData) << c.name;
      EXPECT_EQ(r.error().msg(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name;
    }
    EXPECT_EQ(called_count() - before, c.new_calls) << c.name;
    answered += c.new_calls;
  }
  // Every accepted call was answered before the stack saw it: result 0, its seq.
  ASSERT_TRUE(sn->wait_for([&] { return sn->called_resps.size() >= answered; }));
  std::lock_guard l(sn->mu);
  std::vector<uint32_t> seqs;
  for (const auto& r : sn->called_resps) {
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.sn_peer_id, sn_id.id);
    seqs.push_back(r.seq.value);
  }
  EXPECT_EQ(seqs, (std::vector<uint32_t>{11, 12, 13}));
}

TEST_F(SnPingSet, NearestSnFirstAndARelayedCallReachesTheStack) {
  Identity sn2_id = Identity::make("ping-set-sn2", secp_key());
  auto sn2 = FakeSn::start(sn2_id);
  sn2->ping_endpoints = std::vector<Endpoint>{};
  const bool first_nearer = quil_zav::dht::node_distance(sn_id.id.object_id(), a_id.id.object_id()) <
                            quil_zav::dht::node_distance(sn2_id.id.object_id(), a_id.id.object_id());
  auto& near = first_nearer ? sn : sn2;
  auto& far = first_nearer ? sn2 : sn;
  const DeviceId near_id = first_nearer ? sn_id.id : sn2_id.id;

  auto set = start({sn2->device(), sn->device()});
  ASSERT_EQ(set->sn_order().size(), 2u);
  EXPECT_EQ(set->sn_order().front().second, near_id);
  EXPECT_EQ(set->sn_order().front().first, first_nearer ? 1u : 0u);
  ASSERT_EQ(wait_online(set).value(), SnStatus::Online);
  EXPECT_EQ(set->current_client()->sn_id(), near_id);
  EXPECT_EQ(far->ping_count(), 0u);
  EXPECT_EQ(a->manager()->cache()->get_active(near_id)->remote, near->reach());

  // B calls A through the SN A is online at; the SN relays the call to A.
  Peer b(b_id);
  SnPing b_ping{0, 0, TempSeq(1), near_id, b_id.id, b_id.shared, 1, std::nullopt, std::nullopt};
  b.send(near->device(), near->reach(), {DynamicPackage::from(b_ping)});
  ASSERT_TRUE(near->wait_for([&] { return near->pings.size() >= 2; }));
  SnCall call{.protocol_version = 0,
              .stack_version = 0,
              .seq = TempSeq(77),
              .sn_peer_id = near_id,
              .to_peer_id = a_id.id,
              .from_peer_id = b_id.id,
              .reverse_endpoint_array = std::nullopt,
              .active_pn_list = std::nullopt,
              .peer_info = b_id.shared,
              .send_time = 2,
              .payload = {{1, 2, 3, 4}},
              .extra_flag = false};
  b.send(near->device(), near->reach(), {DynamicPackage::from(call)});
  ASSERT_TRUE(eventually([&] { return called_count() == 1; }));
  {
    std::lock_guard l(a->mu);
    const auto& got = a->called.front();
    EXPECT_EQ(got.called.call_seq, TempSeq(77));
    EXPECT_EQ(got.called.payload.data, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(got.received.remote(), near_id);
  }
  ASSERT_TRUE(near->wait_for([&] { return !near->called_resps.empty(); }));
  EXPECT_EQ(near->called_resps.front().seq, TempSeq(77));
  EXPECT_EQ(set->local_device().desc.calculate_id().value(), a_id.id.object_id());
}

// C holds a session key with A and answers A's ping with the right sequence number in
// the SN's name: neither its answer nor its endpoints count, nor its forged call.
TEST_F(SnPingSet, AnswersForgedByAnotherKeyedPeerHaveNoEffect) {
  // The clock stands still: the SN's ping is neither resent nor timed out while the
  // test forges its answers, however long a loaded machine takes.
  quil_base::base::ScopedManualClock clock;
  sn->answer = FakeSn::Answer::Late;
  auto set = start({sn->device()});
  ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 1; }, 30s));
  const TempSeq seq = sn->seen_pings().front().ping.seq;
  const Endpoint evil = endpoint("W4udp198.51.100.9:9999");

  Peer c(Identity::make("ping-set-c", fixture_rsa(1024)));
  c.send(a->local_device(), reach_of(*a),
         {DynamicPackage::from(SnPingResp{seq, sn_id.id, 0, std::nullopt, {evil}, std::nullopt})});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(a->mu);
    return !a->sn_results.empty();
  }));
  // What the answer woke on A's io thread has run.
  a->run_flushed([] {});
  EXPECT_EQ(set->status(), PingClientsStatus::Connecting);
  for (const auto& ep : a->net_listener()->endpoints()) EXPECT_NE(ep, evil);
  // Even from the SN's own endpoint: a box under C's key is not the SN's answer.
  const auto c_key = a->keystore().get_key_by_remote(c.id.id, false);
  ASSERT_TRUE(c_key);
  PackageBox forged(c.id.id, c_key->key);
  forged.push(SnPingResp{seq, sn_id.id, 0, std::nullopt, {evil}, std::nullopt});
  ASSERT_TRUE(a->manager()->on_udp_package_box(forged, a->net_listener()->udp().front(), sn->reach()).has_value());
  a->run_flushed([] {});
  EXPECT_EQ(set->status(), PingClientsStatus::Connecting);

  // The SN's own (late) answer still brings A online.
  EXPECT_EQ(sn->release_held(1), 1u);
  ASSERT_EQ(wait_online(set).value(), SnStatus::Online);
  // A call in the SN's name from C is neither answered nor handed on.
  c.send(a->local_device(), reach_of(*a), {DynamicPackage::from(called_to(a_id.id, 21))});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(a->mu);
    return a->sn_results.size() >= 2;
  }));
  PackageBox forged_call(c.id.id, c_key->key);
  forged_call.push(called_to(a_id.id, 22));
  ASSERT_TRUE(
      a->manager()->on_udp_package_box(forged_call, a->net_listener()->udp().front(), sn->reach()).has_value());
  // A call B places through the SN comes after both on A's io thread: once it is handed
  // on and answered, the forged ones would have been too.
  Peer b(b_id);
  SnCall call{.protocol_version = 0,
              .stack_version = 0,
              .seq = TempSeq(77),
              .sn_peer_id = sn_id.id,
              .to_peer_id = a_id.id,
              .from_peer_id = b_id.id,
              .reverse_endpoint_array = std::nullopt,
              .active_pn_list = std::nullopt,
              .peer_info = b_id.shared,
              .send_time = 2,
              .payload = {{7}},
              .extra_flag = false};
  b.send(sn->device(), sn->reach(), {DynamicPackage::from(call)});
  ASSERT_TRUE(eventually([&] { return called_count() >= 1; }));
  ASSERT_TRUE(sn->wait_for([&] { return !sn->called_resps.empty(); }, 30s));
  a->run_flushed([] {});
  EXPECT_EQ(called_count(), 1u);
  {
    std::lock_guard l(a->mu);
    EXPECT_EQ(a->called.front().called.call_seq, TempSeq(77));
  }
  {
    std::lock_guard l(sn->mu);
    EXPECT_EQ(sn->called_resps.size(), 1u);
    for (const auto& r : sn->called_resps) EXPECT_NE(r.seq.value, 21u) << "the forged call was answered";
    for (const auto& r : sn->called_resps) EXPECT_NE(r.seq.value, 22u) << "the forged call was answered";
  }
  for (const auto& ep : a->net_listener()->endpoints()) EXPECT_NE(ep, evil);
}

// The ping cycle counts on the monotonic clock, ticked by the manager's own timer: with
// the wall clock stepped an hour ahead the next cycle does not start at the next tick,
// with it stepped an hour back it is not an hour late.
TEST_F(SnPingSet, AWallClockStepDoesNotMoveTheNextPingCycle) {
  quil_base::base::ScopedManualClock clock;
  const auto& m = a->manager();
  const auto interval = quil_zav::sn::client::SnPingConfig{}.ping_interval;
  // The manager's timer began its wait on the real clock: the clock follows the next
  // deadlines until the timer waits its whole interval on this clock.
  ASSERT_TRUE(eventually([&] {
    if (clock->pending_at(100ms) >= 1) return true;
    if (clock->next_deadline()) (void)clock->advance_to_next();
    return false;
  }));
  auto set = start({sn->device()});
  ASSERT_EQ(wait_online(set).value(), SnStatus::Online);
  auto client = set->current_client();
  ASSERT_TRUE(client);
  constexpr size_t kWaiting = 2;  // OnlineState index
  // One tick of the manager's timer, `d` after the last.
  const auto tick_after = [&](std::chrono::milliseconds d) {
    const auto before = m->ticks();
    ASSERT_TRUE(clock->wait_deadline(100ms));
    ASSERT_TRUE(clock->advance_and_wake(d));
    ASSERT_TRUE(eventually([&] { return m->ticks() > before; }));
  };
  size_t pings = 1;
  for (const auto step : {1h, -1h}) {
    SCOPED_TRACE(step.count());
    ASSERT_TRUE(eventually([&] { return client->online_index() == kWaiting; }));
    ASSERT_EQ(sn->ping_count(), pings);
    clock->set_wall(clock->wall_now() + step);
    tick_after(interval - 200ms);
    a->run_flushed([] {});
    EXPECT_EQ(client->online_index(), kWaiting) << "a cycle before the ping interval";
    tick_after(300ms);
    ++pings;
    ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= pings; }, 30s)) << "no cycle after the interval";
  }
  ASSERT_TRUE(eventually([&] { return client->online_index() == kWaiting; }));
}

TEST_F(SnPingSet, WaitOnlineBeforeStartAndAfterStop) {
  const auto& m = a->manager();
  auto set = PingClients::make(a, m->sequence(), a->net_listener(), m->cache(), {sn->device()}, a->local_device());
  auto r = wait_online(set);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::ErrorState);
  EXPECT_EQ(set->local_device().body->update_time, a->local_device().body->update_time);
  sn->silent = true;
  m->reset_ping(set);
  set->start();
  auto f = asio::co_spawn(a->executor(), set->wait_online(), asio::use_future);
  set->stop();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get().error().msg(), "user canceled");
  EXPECT_EQ(set->status(), PingClientsStatus::Stopped);
}

TEST(SnClientConfig, RefusesZeroDurationsAndAKeyResetAtOrAfterTheBudget) {
  using quil_zav::sn::client::SnCallConfig;
  using quil_zav::sn::client::SnPingConfig;
  EXPECT_TRUE(SnPingConfig{}.validate().has_value());
  EXPECT_TRUE(SnCallConfig{}.validate().has_value());
  struct Case {
    SnCallConfig config;
    const char* field;  // nullptr: accepted
  };
  const Case cases[] = {
      {{.session_timeout = 5000ms, .second_stage_delay = 4999ms, .resend_interval = 500ms}, nullptr},
      {{.session_timeout = 5000ms, .second_stage_delay = 5000ms, .resend_interval = 500ms}, "sn_call.second_stage_delay"},
      {{.session_timeout = 2000ms, .second_stage_delay = 3000ms, .resend_interval = 500ms}, "sn_call.second_stage_delay"},
      {{.session_timeout = 0ms, .second_stage_delay = 2000ms, .resend_interval = 500ms}, "sn_call.session_timeout"},
      {{.session_timeout = 5000ms, .second_stage_delay = 2000ms, .resend_interval = 0ms}, "sn_call.resend_interval"},
  };
  for (const auto& c : cases) {
    auto r = c.config.validate();
    if (!c.field) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.field;
    EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidParam);
    EXPECT_EQ(r.error().msg().rfind(c.field, 0), 0u) << r.error().msg();
  }
  SnPingConfig ping;
  ping.resp_timeout = 0ms;
  auto r = ping.validate();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().msg().find("sn_ping.resp_timeout"), std::string::npos);
}

}  // namespace

}  // namespace sn_ping_manager_test
