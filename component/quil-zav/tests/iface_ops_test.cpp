// The small operations that the transport's interfaces share: a ping session's reset
// and second handles (what a reset copies, shares and leaves behind, seen in the pings
// that reach two SN endpoints), the call carriers' second handles, the tunnels' mtu
// and endpoints, the time-limited activation wait on the manual clock, the first-box
// resend of `activate` on a settled tunnel, and the sequence an accept builder answers.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "builder_support.h"
#include "fake_sn.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_testing/eventually.h"
#include "quil_zav/sn/client/call/tcp.h"
#include "quil_zav/sn/client/call/udp.h"
#include "quil_zav/sn/client/ping/udp.h"
#include "quil_base/async/timer.h"
#include "quil_zav/tunnel/builder/accept_tunnel.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "tunnel_support.h"

namespace iface_ops_test {

namespace {
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using quil_base::base::ScopedManualClock;
using quil_zav::sn::client::ping::PingSession;
using quil_zav::sn::client::ping::PingSessionResp;
using quil_zav::sn::client::ping::UdpSession;
using quil_zav::sn::client::ping::UdpSessionParams;
using quil_zav::tunnel::TempSeqGenerator;

// ---- ping sessions: reset and second handles ----

namespace interface = quil_zav::interface;
namespace sn = quil_zav::sn;
namespace tunnel = quil_zav::tunnel;
using iface_test::FakeHost;
using iface_test::FakeSn;
using iface_test::Identity;
using iface_test::SnTestStack;
using iface_test::io_round_trip;
using iface_test::random_session_key;
using iface_test::signed_device;
using iface_test::synthetic_id;
using quil_base::Result;
using quil_testing::eventually;
using quil_zav::TempSeq;
using quil_zav::protocol::Device;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::SnPingResp;
using quil_zav::protocol::SynTunnel;
using tunnel_test::eventually;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::secp_key;

using WaitFuture = std::future<quil_base::Result<PingSessionResp>>;

// Stack A and one SN reachable at two endpoints (two fake SNs of one identity), both
// silent unless a test says otherwise. The tap hands SN answers to every session the
// test registered, through weak handles, so the tap itself keeps no session alive.
class PingSessionOps : public ::testing::Test {
 protected:
  void SetUp() override {
    sn1->silent = true;
    sn2->silent = true;
    a = SnTestStack::open(a_id);
    a->sn_tap = [this](const PackageBox& box, const std::shared_ptr<quil_zav::interface::UdpInterface>&,
                       const Endpoint& from) {
      std::vector<std::shared_ptr<PingSession>> live;
      {
        std::lock_guard l(tap_mu);
        for (auto& w : routed)
          if (auto s = w.lock()) live.push_back(std::move(s));
      }
      for (const auto& p : box.packages_after_exchange())
        if (p.is<SnPingResp>())
          for (auto& s : live) s->on_ping_resp(p.as_ref<SnPingResp>(), from);
    };
  }
  void TearDown() override { a->close(); }

  std::shared_ptr<UdpSession> make(std::vector<Endpoint> eps) {
    auto s = UdpSession::make(a, iface(),
                              UdpSessionParams{.gen_seq = gen,
                                               .sn_desc = sn1->device().desc,
                                               .resend_interval = 500ms,
                                               .resp_timeout = 5s,
                                               .sn_endpoints = std::move(eps),
                                               .local_device = a->local_device(),
                                               .with_device = true});
    EXPECT_TRUE(s.has_value());
    route(*s);
    return *s;
  }
  void route(const std::shared_ptr<PingSession>& s) {
    std::lock_guard l(tap_mu);
    routed.push_back(s);
  }
  std::shared_ptr<quil_zav::interface::UdpInterface> iface() const { return a->net_listener()->udp().front(); }
  WaitFuture start_wait(const std::shared_ptr<PingSession>& s) {
    WaitFuture f;
    a->run_flushed([&] { f = asio::co_spawn(a->executor(), s->wait(), asio::use_future); });
    return f;
  }
  // One tick after `d` of manual time, through `s`, and what it queued.
  void tick(const std::shared_ptr<PingSession>& s, std::chrono::milliseconds d) {
    clock->advance(d);
    a->run_flushed([&] { s->on_time_escape(quil_base::async::mono_now_us()); });
  }
  static bool ready(WaitFuture& f, std::chrono::milliseconds d = 30000ms) {
    return f.wait_for(d) == std::future_status::ready;
  }
  // The pings `sn` has seen so far, once at least `n` arrived (bounded wait).
  static std::vector<FakeSn::SeenPing> pings_at(FakeSn& sn, size_t n) {
    EXPECT_TRUE(sn.wait_for([&] { return sn.pings.size() >= n; })) << "fewer than " << n << " pings";
    return sn.seen_pings();
  }
  static std::shared_ptr<UdpSession> udp(const std::shared_ptr<PingSession>& s) {
    return std::dynamic_pointer_cast<UdpSession>(s);
  }
  // One answered exchange with the SN, so that its key is confirmed: later pings go
  // without an Exchange, whose device would otherwise stand in for an absent peer_info
  // when the SN decodes the ping behind it.
  void confirm_key() {
    sn1->silent = false;
    auto warm = make({sn1->reach()});
    auto w = start_wait(warm);
    ASSERT_TRUE(ready(w));
    ASSERT_TRUE(w.get().has_value());
    sn1->silent = true;
    std::lock_guard l(sn1->mu);
    sn1->pings.clear();
  }
  // Runs the sends the sessions posted (each holds its session's record while queued).
  void settle_sends() { a->run_flushed([] {}); }
  // How many pings `sn` has seen once a marker ping, sent now through the same
  // interface, has arrived (it is taken out of the list again): the interface sends in
  // the order queued and loopback keeps one socket's datagrams in order, so every ping
  // queued before the marker is there too. For the checks that nothing more was sent.
  size_t pings_after_marker(FakeSn& sn) {
    settle_sends();
    // The marker's number is the one after this (the sessions draw theirs in turn).
    const uint32_t marker_seq = gen->generate().value + 1;
    auto marker = make({sn.reach()});
    auto w = start_wait(marker);
    auto is_marker = [&](const FakeSn::SeenPing& p) { return p.ping.seq.value == marker_seq; };
    EXPECT_TRUE(sn.wait_for([&] { return std::any_of(sn.pings.begin(), sn.pings.end(), is_marker); }))
        << "the marker never came";
    marker->stop();
    EXPECT_TRUE(ready(w));
    settle_sends();
    std::lock_guard l(sn.mu);
    std::erase_if(sn.pings, is_marker);
    return sn.pings.size();
  }

  ScopedManualClock clock;
  Identity a_id = Identity::make("iface-ops-a", zav_test::secp_key());
  Identity sn_id = Identity::make("iface-ops-sn", zav_test::fixture_rsa(1024));
  std::shared_ptr<FakeSn> sn1 = FakeSn::start(sn_id);
  std::shared_ptr<FakeSn> sn2 = FakeSn::start(sn_id);
  std::shared_ptr<SnTestStack> a;
  std::shared_ptr<TempSeqGenerator> gen = std::make_shared<TempSeqGenerator>(5000);
  std::mutex tap_mu;
  std::vector<std::weak_ptr<PingSession>> routed;
};

TEST_F(PingSessionOps, ResetCopiesOrReplacesDeviceAndEndpointsAndNeverInheritsTheCarryFlag) {
  // A device of A other than the one the session was made with (another body).
  const Device other_device = iface_test::signed_device(a_id, {endpoint("W4udp198.51.100.9:7000")});
  confirm_key();
  auto current = make({sn1->reach(), sn2->reach()});
  auto current_wait = start_wait(current);
  // The current session pings both endpoints and carries its device.
  ASSERT_EQ(pings_at(*sn1, 1).size(), 1u);
  ASSERT_EQ(pings_at(*sn2, 1).size(), 1u);
  ASSERT_TRUE(sn1->seen_pings()[0].ping.peer_info);

  struct Case {
    const char* name;
    std::optional<Device> device;
    bool only_sn2;  // the reset is given sn2's endpoint
    bool to_sn1, to_sn2;
  };
  const Case cases[] = {
      {"neither argument", std::nullopt, false, true, true},
      {"device only", other_device, false, true, true},
      {"endpoint only", std::nullopt, true, false, true},
      {"device and endpoint", other_device, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before1 = sn1->ping_count(), before2 = sn2->ping_count();
    auto next = current->reset(c.device, c.only_sn2 ? std::optional<Endpoint>(sn2->reach()) : std::nullopt);
    ASSERT_NE(next, nullptr);
    route(next);
    EXPECT_NE(udp(next), nullptr);
    EXPECT_EQ(udp(next)->state_index(), 0u) << "a reset session starts in Init";
    EXPECT_EQ(udp(next)->with_device(), c.device.has_value());
    const std::vector<Endpoint> want_eps =
        c.only_sn2 ? std::vector<Endpoint>{sn2->reach()} : std::vector<Endpoint>{sn1->reach(), sn2->reach()};
    EXPECT_EQ(udp(next)->sn_endpoints(), want_eps);
    EXPECT_EQ(next->sn(), current->sn());
    EXPECT_EQ(next->sn(), sn_id.id);
    EXPECT_EQ(next->to_string(), current->to_string());
    EXPECT_EQ(next->local(), current->local());

    auto w = start_wait(next);
    std::optional<FakeSn::SeenPing> seen;
    if (c.to_sn2) {
      auto p2 = pings_at(*sn2, before2 + 1);
      ASSERT_EQ(p2.size(), before2 + 1);
      seen = p2.back();
    }
    if (c.to_sn1) {
      auto p1 = pings_at(*sn1, before1 + 1);
      ASSERT_EQ(p1.size(), before1 + 1);
      EXPECT_EQ(p1.back().ping.seq, seen->ping.seq) << "one ping, every endpoint";
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->ping.sn_peer_id, sn_id.id);
    EXPECT_EQ(seen->ping.from_peer_id, a_id.id);
    if (c.device) {
      ASSERT_TRUE(seen->ping.peer_info) << "a given device is carried";
      EXPECT_EQ(seen->ping.peer_info->device(), *c.device);
    } else {
      EXPECT_FALSE(seen->ping.peer_info) << "the carry flag is not inherited";
    }
    next->stop();
    ASSERT_TRUE(ready(w));
    if (!c.to_sn1) {
      EXPECT_EQ(pings_after_marker(*sn1), before1);
    }
  }
  // None of that touched the current session: still pinging, its waiter still waiting.
  EXPECT_EQ(current->to_string().find("UdpSession{sn:" + sn_id.id.to_string() + ", local:"), 0u);
  EXPECT_EQ(udp(current)->state_index(), 1u);
  EXPECT_FALSE(ready(current_wait, 0ms));
  current->stop();
  ASSERT_TRUE(ready(current_wait));
}

TEST_F(PingSessionOps, ResetOfAnEmptyEndpointListStaysEmptyAndSendsNothing) {
  auto current = make({});
  auto next = current->reset(std::nullopt, std::nullopt);
  EXPECT_TRUE(udp(next)->sn_endpoints().empty());
  auto with_device = current->reset(a->local_device(), std::nullopt);
  EXPECT_TRUE(udp(with_device)->sn_endpoints().empty());
  auto w = start_wait(next);
  tick(next, 600ms);
  EXPECT_EQ(pings_after_marker(*sn1) + pings_after_marker(*sn2), 0u);
  // An endpoint given to the reset is the list.
  auto given = next->reset(std::nullopt, sn1->reach());
  EXPECT_EQ(udp(given)->sn_endpoints(), std::vector<Endpoint>{sn1->reach()});
  next->stop();
  ASSERT_TRUE(ready(w));
}

// The shared sequence counter is held only by session records, so its count of
// holders tells how many records live.
TEST_F(PingSessionOps, ResetSessionsShareTheSequenceCounterAndASecondHandleSharesTheRecord) {
  const auto gen_refs = gen.use_count();
  auto current = make({sn1->reach()});
  EXPECT_EQ(gen.use_count(), gen_refs + 1);
  // A second handle is the same record: nothing more is held.
  auto second = current->clone_as_ping_session();
  EXPECT_EQ(gen.use_count(), gen_refs + 1);
  // A reset is a new record on the same interface and counter.
  auto next = current->reset(std::nullopt, std::nullopt);
  EXPECT_EQ(gen.use_count(), gen_refs + 2);
  EXPECT_EQ(next->local(), current->local());

  // Pings of both draw their numbers from the one counter, in turn.
  auto w1 = start_wait(current);
  auto p1 = pings_at(*sn1, 1);
  auto w2 = start_wait(next);
  auto p2 = pings_at(*sn1, 2);
  ASSERT_EQ(p2.size(), 2u);
  EXPECT_EQ(p2[1].ping.seq.value, p2[0].ping.seq.value + 1);
  current->stop();
  next->stop();
  ASSERT_TRUE(ready(w1));
  ASSERT_TRUE(ready(w2));
  settle_sends();

  // Records go with their last handle.
  current.reset();
  EXPECT_EQ(gen.use_count(), gen_refs + 2) << "the second handle keeps the record";
  second.reset();
  EXPECT_EQ(gen.use_count(), gen_refs + 1);
  next.reset();
  EXPECT_EQ(gen.use_count(), gen_refs);
}

TEST_F(PingSessionOps, AnAnsweredResetSessionDoesNotWakeTheCurrentSessionsWaiters) {
  auto current = make({sn1->reach(), sn2->reach()});
  auto w1 = start_wait(current);
  auto w2 = start_wait(current);
  pings_at(*sn2, 1);
  // The reset session goes to sn2 alone, and sn2 now answers: the answer reaches every
  // routed session, but its number belongs only to the reset session's exchange.
  auto next = current->reset(std::nullopt, sn2->reach());
  route(next);
  sn2->silent = false;
  auto wn = start_wait(next);
  ASSERT_TRUE(ready(wn));
  auto r = wn.get();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->from, sn2->reach());
  EXPECT_EQ(udp(next)->state_index(), 2u);  // Responded
  next->stop();                             // a final session: nothing changes
  next.reset();
  settle_sends();
  EXPECT_FALSE(ready(w1, 0ms));
  EXPECT_FALSE(ready(w2, 0ms));
  EXPECT_EQ(udp(current)->state_index(), 1u);  // still Pinging

  current->stop();
  for (auto* w : {&w1, &w2}) {
    ASSERT_TRUE(ready(*w));
    auto got = w->get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), ErrorCode::Interrupted);
    EXPECT_EQ(got.error().msg(), "user canceled");
  }
}

TEST_F(PingSessionOps, ASecondHandleKeepsTheSessionRunningAndAStopThroughEitherEndsItForBoth) {
  // The creating handle goes; the second one goes on pinging and resending.
  {
    auto created = make({sn1->reach()});
    auto second = created->clone_as_ping_session();
    EXPECT_EQ(second->to_string(), created->to_string());
    auto w = start_wait(second);
    pings_at(*sn1, 1);
    created.reset();
    tick(second, 600ms);
    ASSERT_EQ(pings_at(*sn1, 2).size(), 2u) << "the session still resends";
    EXPECT_FALSE(ready(w, 0ms));
    second->stop();
    ASSERT_TRUE(ready(w));
    EXPECT_EQ(w.get().error().msg(), "user canceled");
    settle_sends();
  }
  // A stop through one handle ends the waits made through the other, and later waits.
  struct Case {
    const char* name;
    bool stop_through_second;
  };
  for (const Case c : {Case{"stop through the creating handle", false}, Case{"stop through the second", true}}) {
    SCOPED_TRACE(c.name);
    auto created = make({sn1->reach()});
    auto second = created->clone_as_ping_session();
    auto via_created = start_wait(created);
    auto via_second = start_wait(second);
    (c.stop_through_second ? second : std::shared_ptr<PingSession>(created))->stop();
    for (auto* w : {&via_created, &via_second}) {
      ASSERT_TRUE(ready(*w));
      auto got = w->get();
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), ErrorCode::Interrupted);
    }
    EXPECT_EQ(udp(second)->state_index(), 4u);  // Stopped, seen through either handle
    EXPECT_EQ(created->state_index(), 4u);
    auto later = start_wait(second);
    ASSERT_TRUE(ready(later));
    EXPECT_EQ(later.get().error().msg(), "user canceled");
    settle_sends();
  }
}


// ---- call carriers: second handles ----

namespace snc_call = quil_zav::sn::client::call;

// Runs what is ready on `io` (restarting it first: a poll that ran dry stops it).
void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}
// Polls `io` until `f` is ready (bounded); whether it is.
template <class T>
bool poll_until_ready(asio::io_context& io, std::future<T>& f) {
  return quil_testing::eventually([&] {
    poll(io);
    return f.wait_for(0s) == std::future_status::ready;
  });
}

TEST(CallTunnelOps, UdpCallSecondHandleIsTheSameCallAndTheRecordGoesWithTheLastHandle) {
  asio::io_context io;
  auto created = snc_call::UdpCall::create({}, {}, {zav_test::endpoint("L4udp127.0.0.1:9")});
  std::weak_ptr<snc_call::UdpCall> watch = created;
  auto second = created->clone_tunnel();
  EXPECT_EQ(second.get(), static_cast<snc_call::SnCallTunnel*>(created.get()));
  EXPECT_EQ(created.use_count(), 2);
  EXPECT_EQ(second->to_string(), created->to_string());

  // Started through one handle, cancelled through the other.
  auto outcome = asio::co_spawn(io, created->call(), asio::use_future);
  poll(io);
  EXPECT_EQ(created->state_index(), 1u);  // Calling
  second->cancel();
  ASSERT_TRUE(poll_until_ready(io, outcome));
  auto got = outcome.get();
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error().msg(), "user canceled");
  EXPECT_EQ(created->state_index(), 3u);  // Failed

  created.reset();
  EXPECT_FALSE(watch.expired()) << "the second handle keeps the call";
  second.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(CallTunnelOps, TcpCallSecondHandleIsTheSameCallAndTheRecordGoesWithTheLastHandle) {
  asio::io_context io;
  auto created = snc_call::TcpCall::create({}, zav_test::endpoint("L4tcp127.0.0.1:9"), std::chrono::seconds(1));
  std::weak_ptr<snc_call::TcpCall> watch = created;
  auto second = created->clone_tunnel();
  EXPECT_EQ(second.get(), static_cast<snc_call::SnCallTunnel*>(created.get()));
  EXPECT_EQ(created.use_count(), 2);
  // Without its session the call ends at once; the outcome is the record's, whichever
  // handle asks.
  auto via_second = asio::co_spawn(io, second->call(), asio::use_future);
  ASSERT_TRUE(poll_until_ready(io, via_second));
  EXPECT_EQ(via_second.get().result.error().msg(), "user canceled");
  EXPECT_EQ(created->state_index(), 3u);
  auto via_created = asio::co_spawn(io, created->call(), asio::use_future);
  ASSERT_TRUE(poll_until_ready(io, via_created));
  EXPECT_EQ(via_created.get().result.error().code(), ErrorCode::Interrupted);

  second.reset();
  EXPECT_FALSE(watch.expired());
  created.reset();
  EXPECT_TRUE(watch.expired());
}

// ---- tunnels: mtu, endpoints, the time-limited activation wait, activate ----

using namespace tunnel_test;
using quil_zav::interface::UdpInterface;
using quil_zav::tunnel::TcpTunnel;
using quil_zav::tunnel::UdpTunnel;
using WaitResult = std::optional<TunnelState>;

// A remote whose device body is signed (so its update time counts).
Identity signed_identity(std::string_view label) {
  auto id = Identity::make(label, quil_base::crypto::PrivateKey::generate_secp256k1());
  id.device = with_update_time(id.device, id.key, 100);
  id.shared = SharedDevice::make(id.device).value();
  return id;
}

// Stack A with a container for remote B, whose UDP interface records what reaches it.
// Everything runs on the manual clock, installed before the stack opens.
class TunnelOps : public ::testing::Test {
 protected:
  void SetUp() override {
    TestStack::Options options;
    options.update_time = 100;
    options.recycle = false;
    a = TestStack::open("iface-ops-t", options);
    b_id = std::make_unique<Identity>(signed_identity("iface-ops-tb"));
    b_host = std::make_shared<FakeHost>(*b_id);
    b_iface = UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
    b_iface->start(b_host);
    key = random_session_key();
    b_id->keystore.add_key(key, a->id());
    guard = a->manager->create_container(b_id->shared);
    container = guard->container();
  }
  void TearDown() override {
    for (auto& t : udp_tunnels) t->reset();
    for (auto& t : tcp_tunnels) t->reset();
    udp_tunnels.clear();
    tcp_tunnels.clear();
    container.reset();
    guard.reset();
    a = StackHandle();
    b_iface->stop();
  }
  Endpoint b_reach() const { return endpoint("L4udp127.0.0.1:" + std::to_string(b_iface->bound_port())); }
  std::shared_ptr<UdpTunnel> udp_tunnel() {
    auto t = UdpTunnel::create(container, {}, a->udp_interface(), b_reach(), ProxyType::none());
    udp_tunnels.push_back(t);
    return t;
  }
  std::shared_ptr<TcpTunnel> tcp_tunnel(const Endpoint& local, const Endpoint& remote) {
    auto t = TcpTunnel::create(container, local, remote);
    tcp_tunnels.push_back(t);
    return t;
  }
  PackageBox first_box_under(const SessionKey& k) const {
    PackageBox box(b_id->id, k);
    box.push(SynTunnel{0, 0, TempSeq(5), b_id->id, a->shared_device(), 1});
    return box;
  }
  size_t b_count() {
    std::lock_guard l(b_host->mu);
    return b_host->udp_boxes.size();
  }
  // What B has received, once a marker from A's interface has come (A sent nothing
  // more before it).
  size_t b_count_after_marker() { return boxes_after_marker(*b_host, *a->udp_interface(), b_reach(), b_id->id, key); }
  static bool ready(std::future<WaitResult>& f, std::chrono::milliseconds d = 30000ms) {
    return f.wait_for(d) == std::future_status::ready;
  }

  ScopedManualClock clock;
  StackHandle a;
  std::unique_ptr<Identity> b_id;
  std::shared_ptr<FakeHost> b_host;
  std::shared_ptr<UdpInterface> b_iface;
  SessionKey key;
  std::optional<TunnelGuard> guard;
  std::shared_ptr<TunnelContainer> container;
  std::vector<std::shared_ptr<UdpTunnel>> udp_tunnels;
  std::vector<std::shared_ptr<TcpTunnel>> tcp_tunnels;
};

TEST_F(TunnelOps, UdpMtuIs1472InEveryStateAndTcpMtuIs1460) {
  auto t = udp_tunnel();
  std::shared_ptr<quil_zav::tunnel::Tunnel> as_tunnel = t;
  EXPECT_TRUE(t->state().is_connecting());
  EXPECT_EQ(as_tunnel->mtu(), 1472u);
  ASSERT_TRUE(t->active(key, false, 100).has_value());
  EXPECT_TRUE(t->state().is_active());
  EXPECT_EQ(as_tunnel->mtu(), 1472u);
  t->reset();
  EXPECT_TRUE(t->state().is_dead());
  EXPECT_EQ(as_tunnel->mtu(), 1472u);
  // Dead by the connect time-out too.
  auto timed_out = udp_tunnel();
  clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(a->tunnel_config().udp_connect_timeout) + 1ms);
  ASSERT_TRUE(tunnel_test::eventually([&] { return timed_out->state().is_dead(); }));
  EXPECT_EQ(timed_out->mtu(), 1472u);

  // A new TCP tunnel, outgoing and accepting: its mtu, and the endpoints it was made with.
  const Endpoint remote = endpoint("L4tcp127.0.0.1:9");
  struct Case {
    const char* name;
    Endpoint local, remote;
  };
  const Case cases[] = {
      {"outgoing", Endpoint::default_tcp(remote), remote},
      {"accepting", endpoint("L4tcp127.0.0.1:40001"), endpoint("L4tcp127.0.0.1:0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tcp = tcp_tunnel(c.local, c.remote);
    std::shared_ptr<quil_zav::tunnel::Tunnel> as_tcp = tcp;
    EXPECT_TRUE(tcp->state().is_connecting());
    EXPECT_EQ(as_tcp->mtu(), 1460u);
    EXPECT_EQ(as_tcp->local(), c.local);
    EXPECT_EQ(as_tcp->remote(), c.remote);
    EXPECT_EQ(&as_tcp->local(), &tcp->local()) << "the tunnel's own endpoint, not a copy";
  }
}

TEST_F(TunnelOps, WaitActiveWithinATimeLimit) {
  struct Case {
    const char* name;
    std::function<void(UdpTunnel&)> before;  // settles the tunnel before the wait, or not
    std::chrono::milliseconds limit;
    std::function<void(UdpTunnel&)> during;  // at 500 ms of manual time, or nothing
    WaitResult want;                         // nothing: the time-out
  };
  auto activate = [this](uint64_t ts) { return [this, ts](UdpTunnel& t) { ASSERT_TRUE(t.active(key, false, ts)); }; };
  auto kill = [](UdpTunnel& t) { t.reset(); };
  const Case cases[] = {
      {"already active, limit zero", activate(77), 0ms, nullptr, TunnelState::active(77)},
      {"already dead, limit zero", kill, 0ms, nullptr, TunnelState::dead()},
      {"connecting, limit zero", nullptr, 0ms, nullptr, std::nullopt},
      {"stays connecting past the limit", nullptr, 1000ms, nullptr, std::nullopt},
      {"active before the limit", nullptr, 1000ms, activate(88), TunnelState::active(88)},
      {"dead before the limit", nullptr, 1000ms, kill, TunnelState::dead()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = udp_tunnel();
    if (c.before) c.before(*t);
    auto waited = a->spawn(t->wait_active_for(c.limit));
    if (c.limit > 0ms) {
      // The wait is in place; halfway and a millisecond short of the limit it still is.
      ASSERT_TRUE(clock->wait_deadline(c.limit));
      ASSERT_TRUE(clock->advance_and_wake(c.limit / 2));
      EXPECT_FALSE(ready(waited, 0ms)) << "answered before anything happened";
      if (c.during) c.during(*t);
      if (!c.during) {
        ASSERT_TRUE(clock->advance_and_wake(c.limit / 2 - 1ms));
        EXPECT_GE(clock->pending_at(1ms), 1u);
        EXPECT_FALSE(ready(waited, 0ms)) << "timed out early";
        clock->advance(2ms);
      }
    }
    // Without an advance, only an answer at once (or a limit already passed) completes.
    ASSERT_TRUE(ready(waited));
    EXPECT_EQ(waited.get(), c.want);
    if (!c.want) {
      EXPECT_TRUE(t->state().is_connecting()) << "the wait changes nothing";
    }
    t->reset();
  }
}

TEST_F(TunnelOps, ActivateResendsOnlyWhileConnecting) {
  // Active under the box's own key: the switch fails ("same key") and the resend task
  // finds the tunnel settled: nothing is sent.
  auto active = udp_tunnel();
  ASSERT_TRUE(active->active(key, false, 100).has_value());
  auto action = active->activate(first_box_under(key), 200ms);
  EXPECT_EQ(action->tunnel(), active);
  EXPECT_EQ(active->active_key(), key);
  // Dead: nothing is sent either.
  auto dead = udp_tunnel();
  dead->reset();
  auto dead_action = dead->activate(first_box_under(key), 200ms);
  EXPECT_EQ(dead_action->tunnel(), dead);
  // Whatever resend task they started has run its first pass.
  ASSERT_TRUE(io_round_trip(a->io));
  ASSERT_TRUE(clock->advance_and_wake(1s));
  EXPECT_EQ(b_count_after_marker(), 0u);

  // Connecting: sent at once and each interval until the tunnel dies.
  auto connecting = udp_tunnel();
  connecting->activate(first_box_under(key), 200ms);
  ASSERT_TRUE(b_host->wait_for([&] { return b_host->udp_boxes.size() == 1; }));
  ASSERT_TRUE(advance_when_due(*clock, 200ms));
  ASSERT_TRUE(b_host->wait_for([&] { return b_host->udp_boxes.size() == 2; }));
  ASSERT_TRUE(clock->wait_deadline(200ms));
  connecting->reset();
  ASSERT_TRUE(clock->advance_and_wake(1s));
  EXPECT_EQ(b_count_after_marker(), 2u) << "no resend after the tunnel died";
}

// ---- the accept builder's sequence ----

TEST(AcceptBuilderOps, SequenceIsTheOneOfTheSynTunnelItWasCreatedFor) {
  namespace qb = quil_zav::tunnel::builder;
  auto b = TestStack::open("iface-ops-acc");
  auto sn = std::make_shared<builder_test::TestSnSeam>(b->device());
  b->set_builders(qb::make_builder_seam(b.shared(), sn));
  for (uint32_t seq : {1u, 4242u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seq);
    // A caller of its own per sequence: one container, one accept builder each.
    auto caller = SilentPeer::make("iface-ops-caller-" + std::to_string(seq));
    PackageBox box(caller.id.id, random_session_key());
    box.push(SynTunnel{0, 0, TempSeq(seq), b->id(), caller.shared, 1});
    SnCalled called{.seq = TempSeq(3), .sn_peer_id = synthetic_id(901), .to_peer_id = b->id(), .peer_info = caller.shared};
    auto r = b->manager->on_called(called, box);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto c = b->manager->container_of(caller.id.id);
    ASSERT_TRUE(c.has_value());
    auto accept = std::dynamic_pointer_cast<qb::AcceptTunnelBuilder>((*c)->builder());
    ASSERT_NE(accept, nullptr) << "the container runs an accept tunnel builder";
    EXPECT_EQ(accept->sequence(), TempSeq(seq));
    std::shared_ptr<qb::TunnelBuilder> as_builder = accept;
    EXPECT_EQ(as_builder->sequence().value, seq);
  }
}

}  // namespace

}  // namespace iface_ops_test
