// The SN ping client against the fake SN on loopback, on the manual clock: the first
// cycle, the 25 s cycles, the second try under reset keys, Offline, the cached pair,
// a NotFound answer that re-announces the device, and outer endpoints (policy, then the
// re-signed device in the next ping).
#include <gtest/gtest.h>

#include <future>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_sn.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_testing/eventually.h"
#include "quil_zav/sn/client/ping/client.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_base/async/timer.h"

namespace sn_ping_client_test {

namespace {
using quil_testing::eventually;
namespace interface = quil_zav::interface;
namespace sn = quil_zav::sn;
namespace tunnel = quil_zav::tunnel;
using iface_test::FakeSn;
using iface_test::Identity;
using iface_test::SnTestStack;
using iface_test::ipv6_loopback_available;
using iface_test::signed_device;
using quil_base::Result;
using quil_zav::TempSeq;
using quil_zav::protocol::Device;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SnCalledResp;
using quil_zav::protocol::SnPingResp;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::secp_key;
using namespace std::chrono_literals;
using quil_zav::sn::client::EndpointPair;
using quil_zav::sn::client::SnCache;
using quil_zav::sn::client::ping::PingClient;
using quil_zav::sn::client::ping::PingClientParams;
using quil_zav::sn::client::ping::SnStatus;
using quil_zav::sn::client::ping::outer_endpoint_acceptable;
using quil_zav::tunnel::TempSeqGenerator;

// PingState indices.
constexpr size_t kConnecting = 1, kOnline = 2, kOffline = 3, kStopped = 4;
// OnlineState indices.
constexpr size_t kFirstTry = 0, kSecondTry = 1, kWaiting = 2;

class SnPingClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // No outer endpoints unless a test asks for them.
    sn->ping_endpoints = std::vector<Endpoint>{};
    a = SnTestStack::open(a_id);
    a->sn_tap = [this](const PackageBox& box, const std::shared_ptr<quil_zav::interface::UdpInterface>& iface,
                       const Endpoint& from) {
      std::shared_ptr<PingClient> c;
      {
        std::lock_guard l(mu);
        c = client;
      }
      for (const auto& p : box.packages_after_exchange())
        if (p.is<SnPingResp>() && c) c->on_ping_resp(p.as_ref<SnPingResp>(), from, iface);
    };
  }
  void TearDown() override {
    if (client) client->stop();
    a->close();
  }

  std::shared_ptr<PingClient> make(const Device& sn_device) {
    auto c = PingClient::make(a, PingClientParams{.gen_seq = gen,
                                                  .net_listener = a->net_listener(),
                                                  .cache = cache,
                                                  .sn = sn_device,
                                                  .local = a->local_device(),
                                                  .resend_interval = 500ms,
                                                  .resp_timeout = 5s,
                                                  .ping_interval = 25s});
    EXPECT_TRUE(c.has_value());
    std::lock_guard l(mu);
    client = *c;
    return client;
  }
  template <class F>
  void on_io(F f) {
    a->run_flushed(f);
  }

  std::future<quil_base::Result<SnStatus>> start_wait() {
    std::future<quil_base::Result<SnStatus>> f;
    on_io([&] { f = asio::co_spawn(a->executor(), client->wait_online(), asio::use_future); });
    return f;
  }
  void ticks(int n, std::chrono::milliseconds step = 100ms) {
    for (int i = 0; i < n; ++i) {
      clock->advance(step);
      on_io([&] { client->on_time_escape(quil_base::async::mono_now_us()); });
    }
  }
  // A marker box from A's UDP interface to the SN (under the key the pings use), then a
  // wait until the SN has it: what A sent the SN before has arrived too (one socket pair
  // keeps the order). Pings that open a key are checked on the SN's executor after the
  // receive thread handed them on, so the marker (no Exchange) can overtake them: the SN
  // is settled before anything is counted.
  void flush_to_sn() {
    const auto key = a->keystore().get_key_by_remote(sn_id.id, false);
    ASSERT_TRUE(key) << "A has no key for the SN yet";
    size_t before;
    {
      std::lock_guard l(sn->mu);
      before = sn->called_resps.size();
    }
    PackageBox marker(sn_id.id, key->key);
    marker.push(SnCalledResp{TempSeq(1), sn_id.id, 0});
    ASSERT_TRUE(a->net_listener()->udp().front()->send_box_to({}, marker, sn->reach()).has_value());
    ASSERT_TRUE(sn->wait_for([&] { return sn->called_resps.size() > before; }, 30s));
    ASSERT_TRUE(sn->settle());
  }
  // Reaches Online through one answered first cycle.
  void go_online() {
    make(sn->device());
    auto w = start_wait();
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    auto r = w.get();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(*r, SnStatus::Online);
    ASSERT_TRUE(eventually([&] { return client->online_index() == kWaiting; }));
  }
  // Runs the clock past the ping interval: the next cycle's first ping goes out.
  void next_cycle() {
    clock->advance(25s);
    ticks(1);
  }

  quil_base::base::ScopedManualClock clock;
  Identity a_id = Identity::make("ping-client-a", fixture_rsa(1024));
  Identity sn_id = Identity::make("ping-client-sn", secp_key());
  std::shared_ptr<FakeSn> sn = FakeSn::start(sn_id);
  std::shared_ptr<SnTestStack> a;
  std::shared_ptr<TempSeqGenerator> gen = std::make_shared<TempSeqGenerator>(5000);
  std::shared_ptr<SnCache> cache = std::make_shared<SnCache>();
  std::mutex mu;
  std::shared_ptr<PingClient> client;
};

TEST_F(SnPingClient, CycleEvery25sThenSecondTryUnderResetKeysThenOffline) {
  go_online();
  const auto iface = a->net_listener()->udp().front();
  EXPECT_EQ(cache->get_active(sn_id.id), (EndpointPair{iface->local(), sn->reach()}));
  ASSERT_EQ(sn->ping_count(), 1u);

  // Not before the interval has passed.
  sn->answer = FakeSn::Answer::Late;
  clock->advance(24900ms);
  ticks(1);
  EXPECT_EQ(client->online_index(), kWaiting);
  ticks(1);
  EXPECT_EQ(client->online_index(), kFirstTry);
  ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 2; }));
  EXPECT_EQ(sn->release_held(1), 1u);
  sn->answer = FakeSn::Answer::Normal;
  ASSERT_TRUE(eventually([&] { return client->online_index() == kWaiting; }));
  auto second = sn->seen_pings()[1];
  EXPECT_FALSE(second.with_exchange);  // the key is known to the SN now
  EXPECT_FALSE(second.ping.peer_info);

  sn->silent = true;
  next_cycle();
  ASSERT_EQ(client->online_index(), kFirstTry);
  ticks(51);  // the first try times out
  ASSERT_TRUE(eventually([&] { return client->online_index() == kSecondTry; }));
  ASSERT_TRUE(sn->wait_for([&] {
    return !sn->pings.empty() && sn->pings.back().with_exchange;
  })) << "the second try opens the key again";
  EXPECT_EQ(client->state_index(), kOnline);
  EXPECT_TRUE(cache->get_active(sn_id.id));
  ticks(51);
  ASSERT_TRUE(eventually([&] { return client->state_index() == kOffline; }));
  EXPECT_FALSE(cache->get_active(sn_id.id));

  // Offline is final: ticks send nothing and a late wait answers at once.
  flush_to_sn();  // the pings still in flight have arrived
  const size_t sent = sn->ping_count();
  ticks(300, 100ms);
  flush_to_sn();
  EXPECT_EQ(sn->ping_count(), sent);
  auto w = start_wait();
  ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(*w.get(), SnStatus::Offline);
}

TEST_F(SnPingClient, FirstCycleWithoutAnswerIsOffline) {
  sn->silent = true;
  make(sn->device());
  auto w = start_wait();
  ASSERT_EQ(client->state_index(), kConnecting);
  ticks(51);
  ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(*w.get(), SnStatus::Offline);
  EXPECT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 9; }));
  EXPECT_FALSE(sn->wait_for([&] { return sn->pings.size() > 9; }, 50ms));
  EXPECT_FALSE(cache->get_active(sn_id.id));
}

TEST_F(SnPingClient, SnWithoutReachableEndpointStopsTheClient) {
  Identity other = Identity::make("ping-client-v6-sn", secp_key());
  make(signed_device(other, {endpoint("L6udp[::1]:4000"), endpoint("L4tcp127.0.0.1:4000")}));
  auto w1 = start_wait();
  ASSERT_EQ(w1.wait_for(30s), std::future_status::ready);
  auto r1 = w1.get();
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().code(), quil_base::ErrorCode::Interrupted);
  EXPECT_EQ(r1.error().msg(), "no bound endpoint");
  auto w2 = start_wait();
  ASSERT_EQ(w2.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(w2.get().error().msg(), "user canceled");
  EXPECT_EQ(client->state_index(), kStopped);
}

TEST_F(SnPingClient, NotFoundAnswerIsFollowedByAPingCarryingTheDevice) {
  go_online();
  sn->answer = FakeSn::Answer::Error;  // NotFound, no endpoints
  next_cycle();
  // The answer to the cycle's ping triggers a ping that announces the device.
  ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 3; }));
  auto pings = sn->seen_pings();
  EXPECT_FALSE(pings[1].ping.peer_info);
  ASSERT_TRUE(pings[2].ping.peer_info);
  EXPECT_EQ(pings[2].ping.peer_info->id(), a_id.id);
}

TEST_F(SnPingClient, PingOnceOnlyWhileWaiting) {
  sn->silent = true;
  make(sn->device());
  auto w = start_wait();
  on_io([&] { client->ping_once(); });  // Connecting
  EXPECT_EQ(client->state_index(), kConnecting);
  EXPECT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 1; }));
  EXPECT_FALSE(sn->wait_for([&] { return sn->pings.size() >= 2; }, 50ms));
  ticks(51);
  ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 9; }));
  const size_t sent = 9;
  on_io([&] { client->ping_once(); });  // Offline
  EXPECT_FALSE(sn->wait_for([&] { return sn->pings.size() > sent; }, 50ms));
}

TEST(SnPingOuter, OnlyAPlainEndpointOfTheLocalKindIsApplied) {
  struct Case {
    const char* local;
    const char* outer;
    bool ok;
  };
  const Case cases[] = {
      {"L4udp192.168.1.5:0", "W4udp203.0.113.7:40000", true},
      {"L4udp192.168.1.5:0", "W4tcp203.0.113.7:40000", false},   // another protocol
      {"L4udp192.168.1.5:0", "W6udp[2001:db8::7]:40000", false},  // another IP version
      {"L4udp192.168.1.5:0", "W4udp203.0.113.7:0", false},       // port 0
      {"L4udp192.168.1.5:0", "W4udp0.0.0.0:40000", false},
      {"L4udp192.168.1.5:0", "W4udp224.0.0.1:40000", false},
      {"L4udp192.168.1.5:0", "W4udp255.255.255.255:40000", false},
      {"L4udp192.168.1.5:0", "W4udp127.0.0.1:40000", false},     // loopback for a LAN interface
      {"L4udp127.0.0.1:0", "W4udp127.0.0.1:40000", true},        // loopback where the interface is
  };
  for (const auto& c : cases)
    EXPECT_EQ(outer_endpoint_acceptable(endpoint(c.local), endpoint(c.outer)), c.ok) << c.local << " " << c.outer;
}

TEST_F(SnPingClient, OuterEndpointReSignsTheDeviceAndThePingAnnouncesIt) {
  const Endpoint outer = endpoint("W4udp203.0.113.7:40000");
  sn->ping_endpoints = std::vector<Endpoint>{outer};
  const Device before = a->local_device();
  go_online();
  // The answer's endpoint reached the listener and a re-signed device, whose ping
  // carries it.
  ASSERT_TRUE(sn->wait_for([&] { return sn->pings.size() >= 2; }));
  const Device after = client->local();
  ASSERT_TRUE(after.body);
  EXPECT_GT(after.body->update_time, before.body->update_time);
  EXPECT_TRUE(quil_zav::tunnel::verify_device(after));
  const auto& eps = after.body->content.endpoints();
  EXPECT_NE(std::find(eps.begin(), eps.end(), outer), eps.end());
  auto pings = sn->seen_pings();
  ASSERT_TRUE(pings[1].ping.peer_info);
  EXPECT_EQ(pings[1].ping.peer_info->device().body->update_time, after.body->update_time);

  // The same endpoint again changes nothing and sends nothing.
  ASSERT_TRUE(eventually([&] { return client->online_index() == kWaiting; }));
  const size_t sent = sn->ping_count();
  a->run([&]() -> asio::awaitable<void> { co_await client->update_local(a->net_listener()->udp()[0]->local(), outer); });
  EXPECT_EQ(client->local().body->update_time, after.body->update_time);
  EXPECT_FALSE(sn->wait_for([&] { return sn->pings.size() > sent; }, 50ms));
  // An endpoint the policy refuses never reaches the listener.
  a->run([&]() -> asio::awaitable<void> {
    co_await client->update_local(a->net_listener()->udp()[0]->local(), endpoint("W4udp224.0.0.1:40000"));
  });
  EXPECT_EQ(client->local().body->update_time, after.body->update_time);
  for (const auto& ep : a->net_listener()->endpoints()) EXPECT_NE(ep, endpoint("W4udp224.0.0.1:40000"));
}

// IPv4 decides the status; one IPv6 session keeps its own cycle, without the device.
TEST(SnPingClientV6, Ipv6SessionRunsBesideAndCyclesOnItsOwn) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no ::1";
  quil_base::base::ScopedManualClock clock;
  Identity sn_id = Identity::make("ping-v6-sn", secp_key());
  auto sn4 = FakeSn::start(sn_id);
  auto sn6 = FakeSn::start(sn_id, "L6udp[::1]:0");
  sn4->ping_endpoints = std::vector<Endpoint>{};
  sn6->ping_endpoints = std::vector<Endpoint>{};
  auto a = SnTestStack::open(Identity::make("ping-v6-a", fixture_rsa(1024)), {"L4udp127.0.0.1:0", "L6udp[::1]:0"});
  std::shared_ptr<PingClient> client =
      PingClient::make(a, PingClientParams{.gen_seq = std::make_shared<TempSeqGenerator>(9000),
                                           .net_listener = a->net_listener(),
                                           .cache = std::make_shared<SnCache>(),
                                           .sn = signed_device(sn_id, {sn4->reach(), sn6->reach()}),
                                           .local = a->local_device()})
          .value();
  std::mutex mu;
  a->sn_tap = [&](const PackageBox& box, const std::shared_ptr<quil_zav::interface::UdpInterface>& iface,
                  const Endpoint& from) {
    for (const auto& p : box.packages_after_exchange())
      if (p.is<SnPingResp>()) client->on_ping_resp(p.as_ref<SnPingResp>(), from, iface);
  };
  auto w = asio::co_spawn(a->executor(), client->wait_online(), asio::use_future);
  ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(*w.get(), SnStatus::Online);
  ASSERT_TRUE(eventually([&] { return client->state6_index() == 2; }));  // Waiting
  ASSERT_TRUE(sn6->wait_for([&] { return sn6->pings.size() >= 1; }));
  EXPECT_TRUE(sn4->seen_pings()[0].ping.peer_info);

  clock->advance(25100ms);
  a->run([&]() -> asio::awaitable<void> {
    client->on_time_escape(quil_base::async::mono_now_us());
    co_return;
  });
  ASSERT_TRUE(sn6->wait_for([&] { return sn6->pings.size() >= 2; }));
  ASSERT_TRUE(sn4->wait_for([&] { return sn4->pings.size() >= 2; }));
  ASSERT_TRUE(eventually([&] { return client->state6_index() == 2 && client->online_index() == kWaiting; }));
  // The IPv6 session never announces the device (its first ping's Exchange does).
  auto v6 = sn6->seen_pings()[1];
  EXPECT_FALSE(v6.with_exchange);
  EXPECT_FALSE(v6.ping.peer_info);
  EXPECT_TRUE(v6.from.addr().is_ipv6());
  client->stop();
  a->close();
}

}  // namespace

}  // namespace sn_ping_client_test
