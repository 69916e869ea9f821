#include <gtest/gtest.h>

#include "quil_base/async/recv_batch.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "tunnel_support.h"

namespace tunnel_container_test {

namespace {
using quil_testing::eventually;
using namespace tunnel_test;
namespace interface = quil_zav::interface;
namespace tunnel = quil_zav::tunnel;
using iface_test::io_round_trip;
using iface_test::random_session_key;
using iface_test::synthetic_id;
using quil_base::Result;
using quil_base::codec::TailedOwnedData;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using quil_zav::protocol::AckProxy;
using quil_zav::protocol::AckTunnel;
using quil_zav::protocol::Datagram;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::PackageCommand;
using quil_zav::protocol::PingTunnel;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionSynInfo;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::TcpAckConnection;
using quil_zav::protocol::TcpSynConnection;
using zav_test::Bytes;
using zav_test::encode_one;
using zav_test::endpoint;
using zav_test::hex;
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using quil_base::base::ScopedManualClock;
using qt::TcpTunnel;
using qt::TcpTunnelChoice;
using qt::UdpTunnel;

using Peer = SilentPeer;

uint32_t keepers(const DynamicTunnel& t) {
  if (auto u = qt::clone_as<UdpTunnel>(t)) return u->keeper_count();
  if (auto c = qt::clone_as<TcpTunnel>(t)) return c->keeper_count();
  return 0;
}

class TunnelContainerTest : public ::testing::Test {
 protected:
  ScopedManualClock clock;
  StackHandle a = TestStack::open("a");
  Peer peer = Peer::make("peer");
  TunnelGuard c = a->manager->create_container(peer.shared);
  uint16_t next_port = 40000;

  // Tunnels of the kinds the default rules tell apart, each on a pair of its own:
  // 'u' direct UDP, 'p' UDP through a proxy, 'o' outgoing TCP, 'a' accepted TCP.
  DynamicTunnel make_tunnel(char kind) {
    const uint16_t port = next_port++;
    const std::string p = std::to_string(port);
    switch (kind) {
      case 'u':
      case 'p': {
        auto proxy = kind == 'p' ? ProxyType::active(iface_test::synthetic_id(port)) : ProxyType::none();
        auto r = c->create_tunnel(EndpointPair(a->udp_interface()->local(), endpoint("L4udp127.0.0.1:" + p)), proxy);
        EXPECT_TRUE(r.has_value());
        return r->first;
      }
      case 'o': {
        auto r = c->create_tunnel(EndpointPair(endpoint("L4tcp0.0.0.0:0"), endpoint("L4tcp127.0.0.1:" + p)),
                                  ProxyType::none());
        EXPECT_TRUE(r.has_value());
        return r->first;
      }
      default: {
        auto r = c->create_tunnel(EndpointPair(endpoint("L4tcp127.0.0.1:" + p), endpoint("L4tcp0.0.0.0:0")),
                                  ProxyType::none());
        EXPECT_TRUE(r.has_value());
        return r->first;
      }
    }
  }
  // Makes the tunnel report Active(ts) the way it does when the remote shows itself.
  void activate(const DynamicTunnel& t, uint64_t ts) {
    if (auto u = qt::clone_as<UdpTunnel>(t)) {
      ASSERT_TRUE(u->active(random_session_key(), false, ts).has_value());
    } else {
      ASSERT_TRUE(qt::clone_as<TcpTunnel>(t)->pre_active(ts).has_value());
    }
  }
  DynamicTunnel default_of() {
    auto d = c->default_tunnel();
    return d ? *d : nullptr;
  }
  // A box of `remote` under `key` with one SessionData of 10 bytes at `pos`.
  static PackageBox data_box(const DeviceId& remote, const SessionKey& key, uint64_t pos) {
    PackageBox box(remote, key);
    SessionData d;
    d.stream_pos = pos;
    d.payload.data = Bytes(10, uint8_t(pos));
    box.push(d);
    return box;
  }
};

// ---- the default tunnel ----

struct DefaultCase {
  const char* name;
  std::string before;  // kinds brought up in order; the first becomes the default
  std::vector<uint64_t> before_ts;
  char report;
  uint64_t report_ts;
  int expect_default;  // index into `before`, or -1 for the reporting tunnel
  uint64_t expect_ts;
  std::vector<int> expect_reset;  // indexes into `before`
};

class TunnelDefaultRules : public TunnelContainerTest, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(TunnelDefaultRules, ReportedActiveTunnelAgainstTheDefault) {
  const auto& k = GetParam();
  std::vector<DynamicTunnel> before;
  for (size_t i = 0; i < k.before.size(); ++i) {
    before.push_back(make_tunnel(k.before[i]));
    activate(before.back(), k.before_ts[i]);
  }
  ASSERT_TRUE(before.front()->ptr_eq(default_of())) << k.name;
  auto t = make_tunnel(k.report);
  activate(t, k.report_ts);

  auto expected = k.expect_default < 0 ? t : before[size_t(k.expect_default)];
  auto now = default_of();
  ASSERT_TRUE(now) << k.name;
  EXPECT_TRUE(expected->ptr_eq(now)) << k.name << ": default is " << now->to_string();
  EXPECT_EQ(c->state(), TunnelState::active(k.expect_ts)) << k.name;
  // The container keeps exactly one keeper, on its default.
  EXPECT_EQ(keepers(now), 1u) << k.name;
  for (size_t i = 0; i < before.size(); ++i) {
    const bool reset = std::find(k.expect_reset.begin(), k.expect_reset.end(), int(i)) != k.expect_reset.end();
    EXPECT_EQ(before[i]->state().is_dead(), reset) << k.name << " tunnel " << i;
    EXPECT_EQ(c->tunnel_of(before[i]->pair()) != nullptr, !reset) << k.name << " tunnel " << i;
    if (!before[i]->ptr_eq(now)) {
      EXPECT_EQ(keepers(before[i]), 0u) << k.name << " tunnel " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TunnelDefaultRules,
    ::testing::Values(
        DefaultCase{"tcp at the same time keeps the direct udp default", "u", {10}, 'o', 10, 0, 10, {}},
        DefaultCase{"outgoing tcp replaces an accepted one", "a", {10}, 'o', 10, -1, 10, {}},
        DefaultCase{"direct replaces proxied even when older", "p", {10}, 'u', 5, -1, 5, {}},
        DefaultCase{"older active tunnels are reset, newer ones stay", "uu", {30, 10}, 'u', 20, 0, 30, {1}},
        DefaultCase{"a proxied tunnel does not replace a proxied default", "p", {10}, 'p', 10, 0, 10, {}},
        DefaultCase{"udp replaces a tcp default at the same time", "o", {10}, 'u', 10, -1, 10, {}},
        DefaultCase{"a newer remote wins whatever the kind", "u", {10}, 'a', 20, -1, 20, {0}},
        DefaultCase{"accepted tcp does not replace outgoing tcp", "o", {10}, 'a', 10, 0, 10, {}},
        DefaultCase{"direct udp does not replace direct udp", "u", {10}, 'u', 10, 0, 10, {}}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(TunnelContainerTest, DefaultReportingANewerTimestampStaysDefaultWithItsKeeperMovedOntoItself) {
  auto log = std::make_shared<quil_base::log::CaptureSink>();
  auto old_sink = quil_base::log::set_sink(log);
  const auto old_level = quil_base::log::max_level();
  quil_base::log::set_max_level(quil_base::log::Level::Info);
  auto t = make_tunnel('u');
  activate(t, 10);
  auto before = c->last_update();
  clock->advance(1s);
  activate(t, 20);
  quil_base::log::set_max_level(old_level);
  quil_base::log::set_sink(old_sink);
  EXPECT_TRUE(t->ptr_eq(default_of()));
  EXPECT_EQ(c->state(), TunnelState::active(20));
  EXPECT_GT(c->last_update(), before);
  EXPECT_EQ(keepers(t), 1u);
  EXPECT_EQ(log->count("change default from " + t->to_string() + " to " + t->to_string()), 1u);
  EXPECT_EQ(log->count(t->to_string() + " release keeper"), 1u);
  EXPECT_EQ(log->count(t->to_string() + " retain keeper"), 2u);
}

TEST_F(TunnelContainerTest, TunnelNotInTheTableIsResetAndChangesNothing) {
  auto t = make_tunnel('u');
  activate(t, 10);
  // Another object for a pair of the table, and one for a pair the table lacks.
  auto twin = UdpTunnel::create(c.container(), c->clone_as_tunnel_owner(), a->udp_interface(), t->remote(),
                                ProxyType::none());
  auto stray = UdpTunnel::create(c.container(), c->clone_as_tunnel_owner(), a->udp_interface(),
                                 endpoint("L4udp127.0.0.1:49999"), ProxyType::none());
  ASSERT_TRUE(twin->active(random_session_key(), false, 50).has_value());
  ASSERT_TRUE(stray->active(random_session_key(), false, 60).has_value());
  EXPECT_TRUE(twin->state().is_dead());
  EXPECT_TRUE(stray->state().is_dead());
  EXPECT_TRUE(t->ptr_eq(default_of()));
  EXPECT_EQ(c->state(), TunnelState::active(10));
  EXPECT_TRUE(t->ptr_eq(c->tunnel_of(t->pair())));
  // A Dead report of a tunnel not in the table changes nothing either.
  c->sync_tunnel_state(twin, TunnelState::active(10), TunnelState::dead());
  EXPECT_EQ(c->state(), TunnelState::active(10));
  EXPECT_TRUE(t->state().is_active());
}

TEST_F(TunnelContainerTest, NonDefaultTunnelWithTheContainersTimestampDyingKillsTheContainer) {
  auto d = make_tunnel('u');
  auto other = make_tunnel('u');
  auto third = make_tunnel('o');
  auto older = make_tunnel('p');
  activate(older, 20);
  ASSERT_TRUE(older->ptr_eq(default_of()));
  activate(d, 10);
  activate(other, 10);
  activate(third, 10);
  // A proxied default loses to a direct tunnel even when older.
  ASSERT_TRUE(d->ptr_eq(default_of()));
  EXPECT_EQ(c->state(), TunnelState::active(10));
  // A tunnel of another timestamp dying only leaves the table.
  older->mark_dead(TunnelState::active(20));
  EXPECT_EQ(c->state(), TunnelState::active(10));
  EXPECT_FALSE(c->tunnel_of(older->pair()));
  other->mark_dead(TunnelState::active(10));
  EXPECT_EQ(c->state(), TunnelState::dead());
  EXPECT_TRUE(d->state().is_dead());
  EXPECT_TRUE(third->state().is_dead());
  EXPECT_TRUE(c->tunnels().empty());
  EXPECT_EQ(keepers(d), 0u);
  auto e = c->default_tunnel();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), ErrorCode::ErrorState);
}

// Connecting: the first active UDP tunnel in pair order serves as default.
TEST_F(TunnelContainerTest, ConnectingDefaultIsTheFirstActiveUdpTunnel) {
  auto e = c->default_tunnel();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(e.error().msg(), "no default tunnel");
}

// ---- mark_dead ----

TEST_F(TunnelContainerTest, MarkDeadRules) {
  // Connecting.
  auto r = c->mark_dead(10, c->last_update());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "tunnel's connecting");

  auto t = make_tunnel('u');
  activate(t, 10);
  const uint64_t seen = c->last_update();
  struct Case {
    uint64_t ts;
    uint64_t last_update;
    const char* error;
  };
  for (const Case& k : {Case{10, seen - 1, "tunnel has updated"}, Case{11, seen, "tunnel's active"}}) {
    auto m = c->mark_dead(k.ts, k.last_update);
    ASSERT_FALSE(m.has_value()) << k.error;
    EXPECT_EQ(m.error().code(), ErrorCode::ErrorState);
    EXPECT_EQ(m.error().msg(), k.error);
    EXPECT_EQ(c->state(), TunnelState::active(10));
  }
  ASSERT_TRUE(c->mark_dead(10, seen).has_value());
  EXPECT_EQ(c->state(), TunnelState::dead());
  EXPECT_TRUE(t->state().is_dead());
  EXPECT_TRUE(c->tunnels().empty());
  auto again = c->mark_dead(10, c->last_update());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().msg(), "tunnel's dead");
}

TEST_F(TunnelContainerTest, MarkDeadKeepsATcpDefault) {
  auto t = make_tunnel('o');
  activate(t, 10);
  auto m = c->mark_dead(10, c->last_update());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().msg(), "default tcp tunnel");
  EXPECT_EQ(c->state(), TunnelState::active(10));
}

// ---- build timeout and waiting ----

TEST_F(TunnelContainerTest, BuildTimeoutKillsAConnectingContainerAndWakesItsWaiters) {
  const auto limit = a->tunnel_config().container_timer_interval;
  auto waiting = a->spawn(c->wait_active());
  ASSERT_TRUE(io_round_trip(a->io));  // the waiter waits
  c->spawn_timer();
  // The build timeout waits; a millisecond short of it, it still does.
  ASSERT_TRUE(clock->wait_deadline(limit));
  ASSERT_TRUE(clock->advance_and_wake(limit - 1ms));
  EXPECT_GE(clock->pending_at(1ms), 1u);
  EXPECT_EQ(c->state(), TunnelState::connecting());
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), TunnelState::dead());
  EXPECT_EQ(c->state(), TunnelState::dead());
}

TEST_F(TunnelContainerTest, BuildThatActivatesInTimeEndsTheTimeout) {
  const auto limit = a->tunnel_config().container_timer_interval;
  c->spawn_timer();
  ASSERT_TRUE(clock->wait_deadline(limit));
  auto t = make_tunnel('u');
  activate(t, 10);
  // The timeout task saw the container settle and ended (the tunnel's own connect
  // time-out, of the same length, ended with the activation).
  ASSERT_TRUE(eventually([&] { return clock->pending_at(limit) == 0; }));
  ASSERT_TRUE(clock->advance_and_wake(6s));
  EXPECT_EQ(c->state(), TunnelState::active(10));
  // Waiting on a settled container returns at once.
  auto w = a->spawn(c->wait_active());
  ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(w.get(), TunnelState::active(10));
}

TEST_F(TunnelContainerTest, ReleaseWakesWaitersAndResetsEveryTunnel) {
  auto t = make_tunnel('u');
  auto waiting = a->spawn(c->wait_active());
  ASSERT_TRUE(io_round_trip(a->io));  // the waiter waits
  c->release();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), TunnelState::dead());
  EXPECT_TRUE(t->state().is_dead());
  EXPECT_TRUE(c->tunnels().empty());
  // A builder still running once the container was let go (a stack closing under it)
  // creates nothing more: a Connecting tunnel and its container would hold each other
  // for ever.
  for (const char* remote : {"L4udp127.0.0.1:7001", "L4tcp127.0.0.1:7002"}) {
    SCOPED_TRACE(remote);
    const Endpoint r = endpoint(remote);
    const Endpoint local = r.is_udp() ? a->udp_interface()->local() : endpoint("L4tcp0.0.0.0:0");
    auto created = c->create_tunnel(EndpointPair(local, r), ProxyType::none());
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().msg(), "container released");
    EXPECT_TRUE(c->tunnels().empty());
  }
}

// ---- creating tunnels ----

TEST_F(TunnelContainerTest, CreateTunnelOncePerPairAndNeverToSelf) {
  const EndpointPair pair(a->udp_interface()->local(), endpoint("L4udp127.0.0.1:41000"));
  auto first = c->create_tunnel(pair, ProxyType::none());
  auto second = c->create_tunnel(pair, ProxyType::none());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(first->second);
  EXPECT_FALSE(second->second);
  EXPECT_TRUE(first->first->ptr_eq(second->first));

  // An outer endpoint the stack learnt for itself is self.
  auto outer = endpoint("W4udp203.0.113.7:5000");
  a->listener->update_outer(a->udp_interface()->local(), outer);
  auto self = c->create_tunnel(EndpointPair(a->udp_interface()->local(), outer), ProxyType::none());
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().code(), ErrorCode::InvalidInput);
  EXPECT_EQ(self.error().msg(), "remote is self");

  auto none = c->create_tunnel(EndpointPair(endpoint("L4udp127.0.0.9:1"), endpoint("L4udp127.0.0.1:41001")),
                               ProxyType::none());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(none.error().msg(), "udp interface not found");
}

// ---- choosing a TCP tunnel for a stream ----

class FakeTunnel : public qt::Tunnel {
 public:
  FakeTunnel(std::string local, std::string remote, TunnelState s)
      : local_(endpoint(local)), remote_(endpoint(remote)), state_(s) {}
  std::string to_string() const override { return "Fake" + pair().to_string(); }
  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  TunnelState state() const override { return state_; }
  ProxyType proxy() const override { return {}; }
  quil_base::Result<void> send_package(DynamicPackage) override { return {}; }
  size_t raw_data_header_len() const override { return 0; }
  quil_base::Result<void> send_raw_data(std::span<uint8_t>) override { return {}; }
  void retain_keeper() override {}
  void release_keeper() override {}
  void mark_dead(TunnelState) override {}
  void reset() override {}
  size_t mtu() const override { return 0; }

 private:
  Endpoint local_, remote_;
  TunnelState state_;
};

struct TcpChoiceCase {
  const char* name;
  // (local, remote, active) per tunnel.
  std::vector<std::tuple<std::string, std::string, bool>> tunnels;
  TcpTunnelChoice::Kind kind;
  int chosen;  // index into tunnels, -1 none
};

class TunnelSelectTcp : public ::testing::TestWithParam<TcpChoiceCase> {};

TEST_P(TunnelSelectTcp, Chooses) {
  const auto& k = GetParam();
  qt::TunnelTable table;
  std::vector<DynamicTunnel> all;
  for (const auto& [l, r, active] : k.tunnels) {
    auto t = std::make_shared<FakeTunnel>(l, r, active ? TunnelState::active(7) : TunnelState::connecting());
    table.emplace(t->pair(), t);
    all.push_back(t);
  }
  auto choice = TunnelContainer::select_tcp_tunnel(7, table);
  EXPECT_EQ(choice.kind, k.kind) << k.name;
  EXPECT_EQ(choice.remote_timestamp, k.kind == TcpTunnelChoice::Kind::None ? 0u : 7u) << k.name;
  if (k.chosen >= 0) {
    ASSERT_TRUE(choice.tunnel) << k.name;
    EXPECT_TRUE(all[size_t(k.chosen)]->ptr_eq(choice.tunnel)) << k.name;
  } else {
    EXPECT_FALSE(choice.tunnel) << k.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TunnelSelectTcp,
    ::testing::Values(
        // The accepted tunnel sorts first; the outgoing one still wins.
        TcpChoiceCase{"outgoing over accepted whatever the order",
                      {{"L4tcp0.0.0.0:0", "L4tcp0.0.0.0:0", true}, {"L4tcp127.0.0.1:0", "L4tcp127.0.0.1:80", true}},
                      TcpTunnelChoice::Kind::Tcp,
                      1},
        TcpChoiceCase{"a lone accepted tunnel is the fallback",
                      {{"L4tcp127.0.0.1:5", "L4tcp0.0.0.0:0", true}, {"L4udp127.0.0.1:1", "L4udp127.0.0.1:2", true}},
                      TcpTunnelChoice::Kind::Tcp,
                      0},
        TcpChoiceCase{"a second accepted tunnel wins",
                      {{"L4tcp127.0.0.1:5", "L4tcp0.0.0.0:0", true}, {"L4tcp127.0.0.1:6", "L4tcp0.0.0.0:0", true}},
                      TcpTunnelChoice::Kind::Tcp,
                      1},
        TcpChoiceCase{"only udp active: packages",
                      {{"L4udp127.0.0.1:1", "L4udp127.0.0.1:2", true}, {"L4tcp0.0.0.0:0", "L4tcp127.0.0.1:80", false}},
                      TcpTunnelChoice::Kind::Package,
                      -1},
        TcpChoiceCase{"nothing active: nothing", {{"L4tcp0.0.0.0:0", "L4tcp127.0.0.1:80", false}},
                      TcpTunnelChoice::Kind::None, -1}),
    [](const auto& info) { return std::to_string(info.index); });

// ---- incoming raw data and packages ----

TEST_F(TunnelContainerTest, RawDataGoesByItsFirstByte) {
  auto dgrams = std::make_shared<DatagramRecorder>();
  a->set_datagrams(dgrams);
  Datagram d;
  d.to_vport = 9;
  d.from_vport = 8;
  d.data = TailedOwnedData(Bytes{1, 2, 3});
  auto raw = encode_one(d);
  ASSERT_EQ(raw[0], 48);
  EXPECT_TRUE(c->on_raw_data(raw, nullptr).has_value());
  ASSERT_TRUE(c->on_package(d, nullptr).has_value());
  ASSERT_EQ(dgrams->count(), 2u);
  EXPECT_TRUE(dgrams->received[0].plaintext);
  EXPECT_FALSE(dgrams->received[1].plaintext);
  EXPECT_EQ(dgrams->received[0].pkg.to_vport, 9);
  EXPECT_EQ(dgrams->received[0].remote, peer.id.id);

  Bytes piece = {96, 0, 0, 5};
  EXPECT_TRUE(c->on_raw_data(piece, nullptr).has_value());
  ASSERT_EQ(a->channel_recorder->received.size(), 1u);
  EXPECT_EQ(a->channel_recorder->received[0].first, PackageCommand::PieceData);

  struct Bad {
    Bytes data;
    ErrorCode code;
  };
  for (const auto& bad : {Bad{{64, 0, 0}, ErrorCode::InvalidInput}, Bad{{0xee, 1}, ErrorCode::InvalidParam},
                          Bad{{}, ErrorCode::InvalidInput}, Bad{{48, 0xff}, ErrorCode::Ok}}) {
    auto r = c->on_raw_data(bad.data, nullptr);
    ASSERT_FALSE(r.has_value()) << hex(bad.data);
    if (bad.code != ErrorCode::Ok) {
      EXPECT_EQ(r.error().code(), bad.code) << hex(bad.data);
    }
  }
  EXPECT_EQ(dgrams->count(), 2u);
  EXPECT_EQ(c->state(), TunnelState::connecting());
}

// Within one receive batch every box reaches the tunnel of the endpoint it came from,
// whichever endpoint the box before it came from, and a tunnel that died within the
// batch takes nothing more of it.
TEST_F(TunnelContainerTest, BoxesOfOneReceiveBatchReachTheTunnelOfTheirEndpoint) {
  const auto t1 = make_tunnel('u');
  const auto t2 = make_tunnel('u');
  activate(t1, 10);
  activate(t2, 10);  // the same timestamp: both stay up
  const Endpoint e1 = t1->remote();
  const Endpoint e2 = t2->remote();
  const auto key = random_session_key();
  auto box_at = [&](uint64_t pos) { return data_box(peer.id.id, key, pos); };
  struct Step {
    const Endpoint* from;
    const DynamicTunnel* reaches;
  };
  const std::vector<Step> steps = {{&e1, &t1}, {&e2, &t2}, {&e1, &t1}, {&e1, &t1}, {&e2, &t2}};
  const quil_base::async::RecvBatch batch;
  for (size_t i = 0; i < steps.size(); ++i)
    ASSERT_TRUE(c->on_udp_package_box(box_at(i), a->udp_interface(), *steps[i].from).has_value()) << i;
  t1->reset();
  EXPECT_FALSE(c->on_udp_package_box(box_at(steps.size()), a->udp_interface(), e1).has_value());
  std::lock_guard l(a->stream_recorder->mu);
  const auto& got = a->stream_recorder->session_data;
  ASSERT_EQ(got.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(got[i].first.stream_pos, i);
    EXPECT_EQ(got[i].second, *steps[i].reaches) << i;
  }
}

// A box handed straight to the tunnel the batch's last box of its remote reached: only
// one of the same remote, from the same endpoint on the same interface, without an
// Exchange in front, in the same batch, and while that tunnel lives. Any other goes the
// whole way (none taken here, nothing delivered).
TEST_F(TunnelContainerTest, ABatchHandsABoxOnlyToTheTunnelOfItsRemoteAndEndpoint) {
  const auto t1 = make_tunnel('u');
  const auto t2 = make_tunnel('u');
  activate(t1, 10);
  activate(t2, 10);
  const Endpoint e1 = t1->remote();
  const Endpoint e2 = t2->remote();
  const auto stranger = Peer::make("stranger");
  const auto key = random_session_key();
  uint64_t pos = 0;
  auto box_of = [&](const DeviceId& remote) {
    PackageBox box(remote, key);
    SessionData d;
    d.stream_pos = pos++;
    d.payload.data = Bytes(10, uint8_t(pos));
    box.push(d);
    return box;
  };
  // An Exchange and a SynTunnel, as the remote's box under a new key would carry them.
  auto exchange_box = [&] {
    PackageBox box = first_box(*a, *a);
    box.set_remote(peer.id.id);
    return box;
  };
  auto delivered = [&] {
    std::lock_guard l(a->stream_recorder->mu);
    return a->stream_recorder->session_data.size();
  };
  const auto* iface = a->udp_interface().get();
  const auto* other_iface = reinterpret_cast<const quil_zav::interface::UdpInterface*>(&stranger);
  struct Case {
    const char* what;
    std::function<PackageBox()> box;
    const quil_zav::interface::UdpInterface* iface;
    const Endpoint* from;
  };
  const std::vector<Case> passed = {
      {"another remote from the same endpoint", [&] { return box_of(stranger.id.id); }, iface, &e1},
      {"the same remote from another endpoint", [&] { return box_of(peer.id.id); }, iface, &e2},
      {"the same endpoint on another interface", [&] { return box_of(peer.id.id); }, other_iface, &e1},
      {"an Exchange in front", exchange_box, iface, &e1},
  };
  {
    const quil_base::async::RecvBatch batch;
    EXPECT_FALSE(quil_zav::tunnel::take_batch_udp_box(box_of(peer.id.id), iface, e1)) << "nothing kept yet";
    ASSERT_TRUE(c->on_udp_package_box(box_of(peer.id.id), a->udp_interface(), e1).has_value());
    ASSERT_EQ(delivered(), 1u);
    for (const auto& k : passed)
      EXPECT_FALSE(quil_zav::tunnel::take_batch_udp_box(k.box(), k.iface, *k.from)) << k.what;
    EXPECT_EQ(delivered(), 1u);
    auto taken = quil_zav::tunnel::take_batch_udp_box(box_of(peer.id.id), iface, e1);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->has_value());
    ASSERT_EQ(delivered(), 2u);
    {
      std::lock_guard l(a->stream_recorder->mu);
      EXPECT_EQ(a->stream_recorder->session_data.back().second, t1);
    }
    t1->reset();
    EXPECT_FALSE(quil_zav::tunnel::take_batch_udp_box(box_of(peer.id.id), iface, e1)) << "a dead tunnel";
  }
  // What one batch kept is not the next one's.
  {
    const quil_base::async::RecvBatch batch;
    ASSERT_TRUE(c->on_udp_package_box(box_of(peer.id.id), a->udp_interface(), e2).has_value());
  }
  const quil_base::async::RecvBatch next;
  EXPECT_FALSE(quil_zav::tunnel::take_batch_udp_box(box_of(peer.id.id), iface, e2)) << "the batch before";
  EXPECT_FALSE(quil_zav::tunnel::take_batch_udp_box(box_of(peer.id.id), iface, e2).has_value());
  EXPECT_EQ(delivered(), 3u);
}

// The tunnel a batch's box reached and its container are held for the boxes after it
// until the batch ends, and no longer: once the batch is over neither is held for it.
TEST_F(TunnelContainerTest, ABatchLetsGoOfItsTunnelAndContainerWhenItEnds) {
  // Not the default tunnel (which its keep-alive task holds too): another one of the
  // remote's, of an older run.
  const auto d = make_tunnel('u');
  activate(d, 10);
  const auto t = make_tunnel('u');
  activate(t, 9);
  ASSERT_EQ(default_of(), d);
  // The connect time-out task holds the tunnel until its deadline: past it, only the
  // container's table and this test do.
  clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(a->tunnel_config().udp_connect_timeout) + 1ms);
  ASSERT_TRUE(eventually([&] { return t.use_count() == 2; }));
  const Endpoint from = t->remote();
  const auto key = random_session_key();
  auto box = [&](uint64_t pos) { return data_box(peer.id.id, key, pos); };
  // The recorder of the stream layer keeps the tunnel each package names as its way.
  auto holders = [&] {
    std::lock_guard l(a->stream_recorder->mu);
    long n = 2;
    for (const auto& [p, via] : a->stream_recorder->session_data) n += via == t;
    return n;
  };
  const long container_before = c.container().use_count();
  {
    const quil_base::async::RecvBatch batch;
    ASSERT_TRUE(c->on_udp_package_box(box(0), a->udp_interface(), from).has_value());
    EXPECT_EQ(t.use_count(), holders() + 1) << "held for the rest of the batch";
    EXPECT_EQ(c.container().use_count(), container_before + 1);
    auto taken = quil_zav::tunnel::take_batch_udp_box(box(1), a->udp_interface().get(), from);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->has_value());
    EXPECT_EQ(t.use_count(), holders() + 1) << "no further hold for the next box";
  }
  EXPECT_EQ(holders(), 4) << "both packages came by the tunnel";
  EXPECT_EQ(t.use_count(), holders()) << "the batch's end lets go of the tunnel";
  EXPECT_EQ(c.container().use_count(), container_before) << "and of its container";
}

// A receive batch asks the host for its stream layer once and keeps what it got until
// the batch ends, and no longer: a layer the host let go of while a batch was open is
// gone once the batch is, and the next batch asks the host again.
TEST_F(TunnelContainerTest, ABatchKeepsTheHostsStreamLayerUntilItEnds) {
  const auto t = make_tunnel('u');
  activate(t, 10);
  auto layer = std::make_shared<StreamRecorder>();
  a->set_streams(layer);
  const std::weak_ptr<StreamRecorder> watch = layer;
  auto data = [](uint64_t pos) {
    SessionData d;
    d.stream_pos = pos;
    d.payload.data = Bytes(10, uint8_t(pos));
    return d;
  };
  {
    const quil_base::async::RecvBatch batch;
    ASSERT_TRUE(c->on_package(data(0), t).has_value());
    a->set_streams(nullptr);
    layer.reset();
    EXPECT_FALSE(watch.expired()) << "kept for the batch";
    ASSERT_TRUE(c->on_package(data(1), t).has_value());
  }
  EXPECT_TRUE(watch.expired()) << "the batch's end lets go of it";
  const quil_base::async::RecvBatch next;
  auto r = c->on_package(data(2), t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::NotSupport);
}

// A device named by a package of the remote counts only when it is the remote's own.
TEST_F(TunnelContainerTest, PackagesNamingADeviceMustNameTheRemote) {
  auto other = Peer::make("stranger");
  TcpSynConnection syn{TempSeq(4), 0, 80, IncreaseId(1), a->id(), peer.shared, std::nullopt, {}};
  TcpAckConnection ack{TempSeq(5), IncreaseId(2), 0, peer.shared, {}};
  ASSERT_TRUE(c->on_package(syn, std::shared_ptr<quil_zav::interface::AcceptInterface>()).has_value());
  ASSERT_TRUE(c->on_package(ack, std::shared_ptr<quil_zav::interface::AcceptInterface>()).has_value());
  EXPECT_EQ(a->stream_recorder->tcp_syn_with_interface, std::vector<TempSeq>{TempSeq(4)});
  EXPECT_EQ(a->stream_recorder->tcp_ack_with_interface, std::vector<TempSeq>{TempSeq(5)});
  EXPECT_TRUE(a->device_cache()->get_inner(peer.id.id).has_value());

  syn.from_device_desc = other.shared;
  ack.to_device_desc = other.shared;
  SynTunnel tunnel_syn{0, 0, TempSeq(6), a->id(), other.shared, 1};
  for (auto r : {c->on_package(syn, std::shared_ptr<quil_zav::interface::AcceptInterface>()),
                 c->on_package(ack, std::shared_ptr<quil_zav::interface::AcceptInterface>()),
                 c->on_package(tunnel_syn)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput);
  }
  EXPECT_FALSE(a->device_cache()->get_inner(other.id.id).has_value());
  EXPECT_EQ(a->stream_recorder->tcp_syn_with_interface.size(), 1u);
  // Without a stream layer the request is refused, not lost silently.
  a->set_streams(nullptr);
  syn.from_device_desc = peer.shared;
  auto none = c->on_package(syn, std::shared_ptr<quil_zav::interface::AcceptInterface>());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), ErrorCode::NotSupport);
}

TEST_F(TunnelContainerTest, AckProxyGoesToTheBuilderInCharge) {
  AckProxy ack{TempSeq(3), peer.id.id, std::nullopt, std::nullopt};
  const auto pn = iface_test::synthetic_id(77);
  auto r = c->on_package(ack, pn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "no builder");
  auto b = std::make_shared<FakeBuilder>(BuilderKind::ConnectStream, TempSeq(3));
  ASSERT_TRUE(c->install_stream_builder(fake_slot(b)).has_value());
  ASSERT_TRUE(c->on_package(ack, pn).has_value());
  EXPECT_EQ(b->ack_proxies.size(), 1u);
  activate(make_tunnel('u'), 10);
  auto late = c->on_package(ack, pn);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().msg(), "not connecting");
}

// ---- the answer to the connect of the builder in charge ----

// A builder in charge registered its first box (sequence 21 under `key`); the remote's
// answer comes from an endpoint no tunnel uses. What the box echoes, under which key,
// and the builder's state decide whether the box brings a tunnel up there at once or
// waits for the endpoint's proof like any box under a known key.
struct AnswerCase {
  const char* name;
  // The answer: a SynTunnel (else an AckTunnel) with this sequence.
  bool syn = true;
  uint32_t sequence = 21;
  bool registered_key = true;
  // The builder has left Connecting / another builder registered the box.
  bool decided = false;
  bool other_builder = false;
  bool taken;
};

class TunnelLiveConnectAnswer : public TunnelContainerTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TunnelLiveConnectAnswer, FromAnEndpointNotDialled) {
  const auto& k = GetParam();
  auto b = std::make_shared<FakeBuilder>(BuilderKind::ConnectTunnel, TempSeq(21));
  ASSERT_TRUE(c->install_stream_builder(fake_slot(b)).has_value());
  const auto key = random_session_key();
  PackageBox first(peer.id.id, key);
  first.push(SynTunnel{0, 0, TempSeq(21), peer.id.id, peer.shared, 1});
  auto stranger = std::make_shared<FakeBuilder>(BuilderKind::ConnectTunnel, TempSeq(21));
  c->expect_answer(k.other_builder ? stranger : b, first);
  if (k.decided) b->set_state(qt::builder::TunnelBuilderState::Establish);

  PackageBox answer(peer.id.id, k.registered_key ? key : random_session_key());
  if (k.syn)
    answer.push(SynTunnel{0, 0, TempSeq(k.sequence), a->id(), peer.shared, 0});
  else
    answer.push(AckTunnel{0, 0, TempSeq(k.sequence), 0, 0, 1472, peer.shared});
  const Endpoint from = endpoint("L4udp127.0.0.1:41001");
  const EndpointPair pair(a->udp_interface()->local(), from);
  auto r = c->on_udp_package_box(answer, a->udp_interface(), from);
  if (k.taken) {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto t = c->tunnel_of(pair);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->state().is_active()) << t->state().to_string();
    EXPECT_TRUE(c->state().is_active());
    EXPECT_EQ(c->probe_count(), 0u);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg(), "endpoint not proven");
    EXPECT_FALSE(c->tunnel_of(pair));
    EXPECT_EQ(c->probe_count(), 1u) << "the endpoint is being proven";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TunnelLiveConnectAnswer,
    ::testing::Values(AnswerCase{.name = "syn tunnel echoing the sequence", .taken = true},
                      AnswerCase{.name = "ack tunnel echoing the sequence", .syn = false, .taken = true},
                      AnswerCase{.name = "another sequence", .sequence = 22, .taken = false},
                      AnswerCase{.name = "another key", .registered_key = false, .taken = false},
                      AnswerCase{.name = "builder decided", .decided = true, .taken = false},
                      AnswerCase{.name = "registered by a builder not in charge", .other_builder = true,
                                 .taken = false}),
    [](const ::testing::TestParamInfo<AnswerCase>& i) {
      std::string n = i.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The rule ends with the connect: once the answer made the container active, the same
// answer from another address (a stranger's replay) opens nothing there.
TEST_F(TunnelContainerTest, AnAnswerReplayedFromElsewhereAfterTheConnectOpensNothing) {
  auto b = std::make_shared<FakeBuilder>(BuilderKind::ConnectTunnel, TempSeq(21));
  ASSERT_TRUE(c->install_stream_builder(fake_slot(b)).has_value());
  const auto key = random_session_key();
  PackageBox first(peer.id.id, key);
  first.push(SynTunnel{0, 0, TempSeq(21), peer.id.id, peer.shared, 1});
  c->expect_answer(b, first);
  PackageBox answer(peer.id.id, key);
  answer.push(SynTunnel{0, 0, TempSeq(21), a->id(), peer.shared, 0});
  ASSERT_TRUE(c->on_udp_package_box(answer, a->udp_interface(), endpoint("L4udp127.0.0.1:41100")));
  ASSERT_TRUE(c->state().is_active());
  const Endpoint elsewhere = endpoint("L4udp127.0.0.1:41101");
  auto r = c->on_udp_package_box(answer, a->udp_interface(), elsewhere);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "endpoint not proven");
  EXPECT_FALSE(c->tunnel_of(EndpointPair(a->udp_interface()->local(), elsewhere)));
  EXPECT_EQ(c->tunnels().size(), 1u);
}

// The remote connected back to a listener of ours first: the container is active over
// that accepted TCP tunnel while the remote's UDP answer, from an endpoint never
// dialled, is still on its way. The remote's tunnel there is connecting and answers no
// ping, so a path check would lose the UDP path: the connect's builder takes that answer
// while it still connects, once. A copy from another address afterwards is path-checked,
// and so is the answer after the builder decided.
TEST_F(TunnelContainerTest, AnAnswerAfterATcpTunnelMadeTheContainerActiveFirst) {
  struct Case {
    const char* name;
    bool decided;
    bool taken;
  };
  uint16_t port = 41200;
  for (const Case& k : {Case{"builder connecting", false, true}, Case{"builder decided", true, false}}) {
    SCOPED_TRACE(k.name);
    const Peer remote = Peer::make(k.name);
    TunnelGuard guard = a->manager->create_container(remote.shared);
    auto b = std::make_shared<FakeBuilder>(BuilderKind::ConnectStream, TempSeq(21));
    ASSERT_TRUE(guard->install_stream_builder(fake_slot(b)).has_value());
    const auto key = random_session_key();
    PackageBox first(remote.id.id, key);
    first.push(SynTunnel{0, 0, TempSeq(21), remote.id.id, remote.shared, 1});
    guard->expect_answer(b, first);
    auto accepted = guard->create_tunnel(
        EndpointPair(endpoint("L4tcp127.0.0.1:" + std::to_string(port++)), endpoint("L4tcp0.0.0.0:0")),
        ProxyType::none());
    ASSERT_TRUE(accepted.has_value());
    ASSERT_TRUE(qt::clone_as<TcpTunnel>(accepted->first)->pre_active(100).has_value());
    ASSERT_TRUE(guard->state().is_active());
    if (k.decided) b->set_state(qt::builder::TunnelBuilderState::Establish);

    PackageBox answer(remote.id.id, key);
    answer.push(SynTunnel{0, 0, TempSeq(21), a->id(), remote.shared, 0});
    const Endpoint from = endpoint("L4udp127.0.0.1:" + std::to_string(port++));
    const EndpointPair pair(a->udp_interface()->local(), from);
    auto r = guard->on_udp_package_box(answer, a->udp_interface(), from);
    if (!k.taken) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().msg(), "endpoint not proven");
      EXPECT_FALSE(guard->tunnel_of(pair));
      EXPECT_EQ(guard->probe_count(), 1u);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto udp = guard->tunnel_of(pair);
    ASSERT_TRUE(udp);
    EXPECT_TRUE(udp->state().is_active()) << udp->state().to_string();
    auto d = guard->default_tunnel();
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE((*d)->ptr_eq(udp)) << "UDP is preferred over the accepted TCP tunnel";
    const Endpoint elsewhere = endpoint("L4udp127.0.0.1:" + std::to_string(port++));
    auto copy = guard->on_udp_package_box(answer, a->udp_interface(), elsewhere);
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error().msg(), "endpoint not proven");
    EXPECT_FALSE(guard->tunnel_of(EndpointPair(a->udp_interface()->local(), elsewhere)));
  }
}

// ---- SN calls ----

// An SN call from `from` (its signed device) with `packages` after the SynTunnel.
struct Call {
  SnCalled called;
  PackageBox box;
};
Call sn_call(const Peer& from, const DeviceId& to, std::vector<Endpoint> reverse = {},
             std::optional<SessionData> data = std::nullopt, uint32_t syn_seq = 7) {
  SnCalled called{.seq = TempSeq(1),
                  .sn_peer_id = iface_test::synthetic_id(500),
                  .to_peer_id = to,
                  .reverse_endpoint_array = std::move(reverse),
                  .active_pn_list = {},
                  .peer_info = from.shared};
  PackageBox box(from.id.id, random_session_key());
  box.push(SynTunnel{0, 0, TempSeq(syn_seq), to, from.shared, 1});
  if (data) box.push(std::move(*data));
  return {std::move(called), std::move(box)};
}

SessionData syn_data(uint32_t seq, uint16_t flags = SessionData::kSyn) {
  SessionData d;
  d.syn_info = SessionSynInfo{TempSeq(seq), IncreaseId(1), 80};
  d.flags = flags;
  return d;
}

TEST_F(TunnelContainerTest, SnCalledForAStreamWhileActiveWithTheSameTimestampIsRefusedQuietly) {
  activate(make_tunnel('u'), 100);
  auto accept = a->stream_recorder->offer_accept(42);
  auto call = sn_call(peer, a->id(), {}, syn_data(42));
  ASSERT_TRUE(c->on_package(call.called, call.box).has_value());
  EXPECT_EQ(a->stream_recorder->session_data_count(), 1u);
  EXPECT_EQ(c->state(), TunnelState::active(100));
  EXPECT_TRUE(a->stream_recorder->called.empty());
}

TEST_F(TunnelContainerTest, SnCalledReachesTheConnectBuilderThatStaysInCharge) {
  auto b = std::make_shared<FakeBuilder>(BuilderKind::ConnectStream, TempSeq(1));
  ASSERT_TRUE(c->install_stream_builder(fake_slot(b)).has_value());
  a->stream_recorder->offer_accept(42);
  auto call = sn_call(peer, a->id(), {}, syn_data(42));
  ASSERT_TRUE(c->on_package(call.called, call.box).has_value());
  EXPECT_EQ(c->builder_kind(), BuilderKind::ConnectStream);
  EXPECT_EQ(b->sn_calls.size(), 1u);
  // No build timeout was started for the call: nothing waits for one once what the
  // call started has run.
  ASSERT_TRUE(io_round_trip(a->io));
  EXPECT_EQ(clock->pending_at(a->tunnel_config().container_timer_interval), 0u);
  ASSERT_TRUE(clock->advance_and_wake(6s));
  EXPECT_EQ(c->state(), TunnelState::connecting());
}

TEST_F(TunnelContainerTest, SnCalledFromANewerCallerReplacesTheActiveContainer) {
  auto old = make_tunnel('u');
  activate(old, 100);
  auto newer = Peer{peer.id, SharedDevice::make(with_update_time(peer.id.device, peer.id.key, 200)).value()};
  auto call = sn_call(newer, a->id());
  ASSERT_TRUE(c->on_package(call.called, call.box).has_value());
  EXPECT_EQ(c->builder_kind(), BuilderKind::AcceptTunnel);
  EXPECT_TRUE(old->state().is_dead());
  EXPECT_TRUE(c->tunnels().empty());
  ASSERT_EQ(a->builder_recorder->accept_count(), 1u);
  auto accept = a->builder_recorder->accepts[0];
  EXPECT_EQ(accept.sequence, TempSeq(7));
  EXPECT_TRUE(eventually([&] { return accept.builder->builds.load() == 1; }));
  // The build timeout runs.
  clock->advance(5100ms);
  EXPECT_TRUE(eventually([&] { return c->state().is_dead(); }));

  // An equal caller against a fresh Active container is refused, quietly.
  auto again = a->manager->create_container(peer.shared);
  ASSERT_EQ(again.container(), c.container());
}

struct BadCall {
  const char* name;
  std::function<void(Call&, const Peer& other)> spoil;
  const char* error;
};

class TunnelSnCalledRefused : public TunnelContainerTest, public ::testing::WithParamInterface<BadCall> {};

// Open inputs of an SN call are refused with an error and disturb nothing.
TEST_P(TunnelSnCalledRefused, Refuses) {
  const auto& k = GetParam();
  auto t = make_tunnel('u');
  activate(t, 100);
  auto other = Peer::make("other");
  auto call = sn_call(peer, a->id());
  k.spoil(call, other);
  auto r = c->on_package(call.called, call.box);
  ASSERT_FALSE(r.has_value()) << k.name;
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput) << k.name;
  EXPECT_EQ(r.error().msg(), k.error) << k.name;
  EXPECT_EQ(c->state(), TunnelState::active(100)) << k.name;
  EXPECT_TRUE(t->state().is_active()) << k.name;
  EXPECT_EQ(a->builder_recorder->accept_count(), 0u) << k.name;
  EXPECT_EQ(a->stream_recorder->session_data_count(), 0u) << k.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TunnelSnCalledRefused,
    ::testing::Values(
        BadCall{"peer_info of another device",
                [](Call& c, const Peer& o) { c.called.peer_info = o.shared; }, "sn called sender unmatch"},
        BadCall{"syn tunnel of another device",
                [](Call& c, const Peer& o) {
                  c.box.packages_mut()[0].as_mut<SynTunnel>().from_device_desc = o.shared;
                },
                "sn called sender unmatch"},
        BadCall{"body that does not verify",
                [](Call& c, const Peer&) {
                  auto d = c.called.peer_info.device();
                  d.body->update_time += 1;  // the signature no longer covers the body
                  auto s = SharedDevice::make(d).value();
                  c.called.peer_info = s;
                  c.box.packages_mut()[0].as_mut<SynTunnel>().from_device_desc = s;
                },
                "caller device has no verified body"},
        BadCall{"second package not session data",
                [](Call& c, const Peer&) { c.box.push(PingTunnel{1, 2, 3}); }, "sn called carries unknown packages"},
        BadCall{"session data without syn",
                [](Call& c, const Peer&) { c.box.push(syn_data(5, SessionData::kSyn | SessionData::kAck)); },
                "session data in sn called should has has syn flag"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(TunnelContainerTest, SnCalledAcceptBuilderAgainstAnotherAcceptBuilderIsIgnored) {
  auto b = std::make_shared<FakeBuilder>(BuilderKind::AcceptStream, TempSeq(1));
  ASSERT_TRUE(c->install_stream_builder(fake_slot(b)).has_value());
  auto call = sn_call(peer, a->id());
  ASSERT_TRUE(c->on_package(call.called, call.box).has_value());
  EXPECT_EQ(c->builder(), b);
}

// Reverse endpoints pass the endpoint policy: nowhere, multicast, broadcast and port 0
// are never dialled, at most four per call, one burst per build timeout.
TEST_F(TunnelContainerTest, SnCalledReverseEndpointsPassThePolicy) {
  // The dials fail fast (nothing listens), so the tunnels may be gone again: count
  // their creation.
  auto log = std::make_shared<quil_base::log::CaptureSink>();
  auto old_sink = quil_base::log::set_sink(log);
  const auto old_level = quil_base::log::max_level();
  quil_base::log::set_max_level(quil_base::log::Level::Info);
  auto created = [&](uint16_t port) {
    const EndpointPair pair(endpoint("L4tcp0.0.0.0:0"), endpoint("L4tcp127.0.0.1:" + std::to_string(port)));
    return log->count("tunnel newly created on " + pair.to_string() + " ");
  };
  std::vector<Endpoint> reverse = {endpoint("L4tcp0.0.0.0:80"), endpoint("L4tcp224.0.0.1:80"),
                                   endpoint("L4tcp255.255.255.255:80"), endpoint("L4tcp127.0.0.1:0"),
                                   endpoint("L4udp127.0.0.1:81")};
  for (int i = 0; i < 6; ++i) reverse.push_back(endpoint("L4tcp127.0.0.1:" + std::to_string(1 + i)));
  auto call = sn_call(peer, a->id(), reverse);
  ASSERT_TRUE(c->on_package(call.called, call.box).has_value());
  EXPECT_EQ(log->count("tunnel newly created on"), 4u);
  for (uint16_t port = 1; port <= 4; ++port) EXPECT_EQ(created(port), 1u) << port;
  EXPECT_EQ(c->state(), TunnelState::connecting());
  EXPECT_FALSE(c->builder_kind().has_value());
  // A second burst within the build timeout dials nothing new.
  auto more = sn_call(peer, a->id(), {endpoint("L4tcp127.0.0.1:50")});
  ASSERT_TRUE(c->on_package(more.called, more.box).has_value());
  EXPECT_EQ(created(50), 0u);
  clock->advance(5100ms);
  ASSERT_TRUE(c->on_package(more.called, more.box).has_value());
  EXPECT_EQ(created(50), 1u);
  quil_base::log::set_max_level(old_level);
  quil_base::log::set_sink(old_sink);
}

// ---- sending and building ----

TEST_F(TunnelContainerTest, BuildSendOnADeadContainerStartsAConnectBuilder) {
  // Dead first: a build that timed out.
  c->spawn_timer();
  ASSERT_TRUE(advance_when_due(*clock, a->tunnel_config().container_timer_interval));
  ASSERT_TRUE(eventually([&] { return c->state().is_dead(); }));
  // The remote's key and cached device exist before the build.
  auto key = a->keystore().create_key(peer.id.device, true).value();
  a->device_cache()->add(peer.id.id, peer.id.device);
  Datagram d;
  d.to_vport = 5;
  ASSERT_TRUE(c->build_send(DynamicPackage::from(d), {peer.id.device.desc, std::nullopt, std::nullopt}, false));
  EXPECT_EQ(c->builder_kind(), BuilderKind::ConnectTunnel);
  ASSERT_EQ(a->builder_recorder->connect_count(), 1u);
  auto b = a->builder_recorder->connects[0].first;
  EXPECT_TRUE(eventually([&] { return b->builds.load() == 1; }));
  EXPECT_FALSE(a->device_cache()->get_inner(peer.id.id).has_value());
  // The key created here is unconfirmed again: the remote may have lost it.
  auto after = a->keystore().get_key_by_remote(peer.id.id, false);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->encrypted.is_unconfirmed());
  // A second send only queues.
  ASSERT_TRUE(c->build_send(DynamicPackage::from(d), {peer.id.device.desc, std::nullopt, std::nullopt}, false));
  EXPECT_EQ(a->builder_recorder->connect_count(), 1u);
  clock->advance(5100ms);
  EXPECT_TRUE(eventually([&] { return c->state().is_dead(); }));
}

TEST_F(TunnelContainerTest, StreamConnectTakesOverAnActiveContainer) {
  auto t = make_tunnel('u');
  activate(t, 10);
  const auto before = c->last_update();
  clock->advance(1s);
  auto b = std::make_shared<FakeBuilder>(BuilderKind::ConnectStream, TempSeq(2));
  ASSERT_TRUE(c->install_stream_builder(fake_slot(b)).has_value());
  EXPECT_EQ(c->state(), TunnelState::connecting());
  EXPECT_EQ(c->builder_kind(), BuilderKind::ConnectStream);
  EXPECT_GT(c->last_update(), before);
  EXPECT_TRUE(t->state().is_dead());
  EXPECT_EQ(keepers(t), 0u);
  EXPECT_TRUE(c->tunnels().empty());
  auto again = c->install_stream_builder(fake_slot(std::make_shared<FakeBuilder>(BuilderKind::ConnectStream, TempSeq(3))));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), ErrorCode::AlreadyExists);
  EXPECT_EQ(c->builder(), b);
}

TEST_F(TunnelContainerTest, PlaintextNeedsADatagram) {
  activate(make_tunnel('u'), 10);
  // Only this process's own code asks for plaintext: another kind is its own fault.
  auto r = c->send_package(DynamicPackage::from(PingTunnel{1, 2, 3}), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::InternalError);
}

}  // namespace

namespace {

// Two stacks on loopback: packages queued while connecting go out in order once a UDP
// tunnel comes up, and the UDP default carries plaintext datagrams as raw data.
TEST(TunnelContainerStacks, QueuedPackagesGoOutInOrderOnceAUdpTunnelIsUp) {
  auto a = TestStack::open("e2e-a");
  auto b = TestStack::open("e2e-b");
  auto received = std::make_shared<DatagramRecorder>();
  b->set_datagrams(received);
  auto c = a->container_for(*b);
  for (uint16_t vport : {10, 11}) {
    Datagram d;
    d.to_vport = vport;
    d.data = TailedOwnedData(Bytes(100, uint8_t(vport)));
    ASSERT_TRUE(c->build_send(DynamicPackage::from(std::move(d)), b->params(), false).has_value());
  }
  EXPECT_EQ(a->builder_recorder->connect_count(), 1u) << "the second send only queues";
  EXPECT_EQ(c->builder_kind(), BuilderKind::ConnectTunnel);

  // What a connect builder does on the remote's UDP endpoint.
  auto created = c->create_tunnel_as<UdpTunnel>(a->udp_pair_to(*b), ProxyType::none());
  ASSERT_TRUE(created.has_value());
  auto first = first_box(*a, *b);
  ASSERT_TRUE(created->first->send_box(first).has_value());
  created->first->activate(first, 200ms);

  ASSERT_TRUE(eventually([&] { return c->state().is_active(); })) << c->state().to_string();
  EXPECT_EQ(c->state(), TunnelState::active(b->device().body->update_time));
  ASSERT_TRUE(eventually([&] { return received->count() == 2; }));
  {
    std::lock_guard l(received->mu);
    EXPECT_EQ(received->received[0].pkg.to_vport, 10);
    EXPECT_EQ(received->received[1].pkg.to_vport, 11);
    EXPECT_FALSE(received->received[0].plaintext);
    EXPECT_EQ(received->received[0].remote, a->id());
  }
  auto cb = b->manager->container_of(a->id());
  ASSERT_TRUE(cb.has_value());
  ASSERT_TRUE(eventually([&] { return (*cb)->state().is_active(); }));
  EXPECT_EQ((*cb)->state(), TunnelState::active(a->device().body->update_time));

  // Plaintext: the raw data is the 8-byte header and the encoded Datagram, within 1472.
  Datagram plain;
  plain.to_vport = 30;
  plain.data = TailedOwnedData(Bytes(1400, 0x5a));
  ASSERT_TRUE(c->send_package(DynamicPackage::from(plain), true).has_value());
  ASSERT_TRUE(eventually([&] { return received->count() == 3; }));
  {
    std::lock_guard l(received->mu);
    EXPECT_TRUE(received->received[2].plaintext);
    EXPECT_EQ(received->received[2].pkg.data, plain.data);
  }
  plain.data = TailedOwnedData(Bytes(1470, 0x5a));
  EXPECT_FALSE(c->send_package(DynamicPackage::from(plain), true).has_value()) << "does not fit one datagram";
}

}  // namespace

namespace {

struct PolicyCase {
  const char* endpoint;
  const char* refused;  // nullptr: allowed
};

// A stack on a public address refuses what a peer must not make it dial; loopback and
// link-local pass only for a stack that has such a local endpoint itself.
TEST(TunnelEndpointPolicy, RefusesAddressesAPeerMustNotMakeUsDial) {
  const std::vector<Endpoint> wan_locals = {endpoint("L4udp192.0.2.10:8000"), endpoint("L6udp[2001:db8::1]:8000")};
  const quil_zav::tunnel::EndpointPolicy wan(wan_locals, 4);
  const PolicyCase cases[] = {
      {"L4tcp198.51.100.7:80", nullptr},
      {"L6tcp[2001:db8::9]:80", nullptr},
      {"L4tcp198.51.100.7:0", "port 0"},
      {"L4tcp0.0.0.0:80", "unspecified address"},
      {"L6tcp[::]:80", "unspecified address"},
      {"L4tcp127.0.0.1:80", "loopback address"},
      {"L4tcp127.9.9.9:80", "loopback address"},
      {"L6tcp[::1]:80", "loopback address"},
      {"L6tcp[::ffff:127.0.0.1]:80", "loopback address"},
      {"L4tcp169.254.1.1:80", "link-local address"},
      {"L6tcp[fe80::1]:80", "link-local address"},
      {"L4tcp224.0.0.251:80", "multicast address"},
      {"L4tcp239.1.2.3:80", "multicast address"},
      {"L6tcp[ff02::1]:80", "multicast address"},
      {"L4tcp255.255.255.255:80", "broadcast address"},
  };
  for (const auto& k : cases) {
    auto why = wan.refuse_reason(endpoint(k.endpoint));
    if (k.refused) {
      ASSERT_TRUE(why.has_value()) << k.endpoint;
      EXPECT_EQ(*why, k.refused) << k.endpoint;
    } else {
      EXPECT_FALSE(why.has_value()) << k.endpoint << ": " << *why;
    }
  }
  const std::vector<Endpoint> lo_locals = {endpoint("L4udp127.0.0.1:0"), endpoint("L6udp[fe80::2]:0")};
  const quil_zav::tunnel::EndpointPolicy lo(lo_locals, 2);
  EXPECT_TRUE(lo.allowed(endpoint("L4tcp127.0.0.1:80")));
  EXPECT_TRUE(lo.allowed(endpoint("L6tcp[fe80::1]:80")));
  EXPECT_FALSE(lo.allowed(endpoint("L4tcp127.0.0.1:0")));
  EXPECT_FALSE(lo.allowed(endpoint("L4tcp224.0.0.1:80")));
  // At most the cap pass one call, in their order.
  const std::vector<Endpoint> many = {endpoint("L4tcp0.0.0.0:1"), endpoint("L4tcp127.0.0.1:1"),
                                      endpoint("L4tcp127.0.0.1:2"), endpoint("L4tcp127.0.0.1:3")};
  auto passed = lo.filter(many);
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[0], many[1]);
  EXPECT_EQ(passed[1], many[2]);
}

}  // namespace

namespace {

TEST(TunnelEndpointPair, DisplayOrderAndKinds) {
  const EndpointPair p(endpoint("L4udp127.0.0.1:1"), endpoint("W4udp10.0.0.2:2"));
  EXPECT_EQ(p.to_string(), "{L4udp127.0.0.1:1,W4udp10.0.0.2:2}");
  EXPECT_EQ(fmt::format("{}", p), p.to_string());
  // Local first (protocol, then address), then remote; the area takes no part.
  std::vector<EndpointPair> pairs = {
      EndpointPair(endpoint("L4udp127.0.0.1:1"), endpoint("L4udp10.0.0.3:1")),
      EndpointPair(endpoint("L4tcp127.0.0.2:1"), endpoint("L4tcp10.0.0.1:1")),
      EndpointPair(endpoint("L4udp127.0.0.1:1"), endpoint("L4udp10.0.0.2:9")),
      EndpointPair(endpoint("L4tcp127.0.0.1:1"), endpoint("L4tcp10.0.0.9:1")),
  };
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::string> texts;
  for (const auto& x : pairs) texts.push_back(x.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"{L4tcp127.0.0.1:1,L4tcp10.0.0.9:1}", "{L4tcp127.0.0.2:1,L4tcp10.0.0.1:1}",
                                             "{L4udp127.0.0.1:1,L4udp10.0.0.2:9}", "{L4udp127.0.0.1:1,L4udp10.0.0.3:1}"}));
  EXPECT_EQ(EndpointPair(endpoint("W4udp127.0.0.1:1"), endpoint("L4udp10.0.0.2:2")), p);
  // Mixed kinds are refused with the assertion text, not built.
  auto version = EndpointPair::make(endpoint("L4tcp127.0.0.1:1"), endpoint("L6tcp[::1]:1"));
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().msg(), "assertion failed: ep_pair.0.is_same_ip_version(&ep_pair.1)");
  auto proto = EndpointPair::make(endpoint("L4tcp127.0.0.1:1"), endpoint("L4udp127.0.0.1:1"));
  ASSERT_FALSE(proto.has_value());
  EXPECT_EQ(proto.error().msg(), "assertion failed: ep_pair.0.protocol() == ep_pair.1.protocol()");
  EXPECT_EQ(TunnelState::active(12).to_string(), "Active(12)");
  EXPECT_EQ(TunnelState::connecting().to_string(), "Connecting");
  EXPECT_EQ(TunnelState::dead().to_string(), "Dead");
  EXPECT_EQ(ProxyType::none().to_string(), "None");
  EXPECT_EQ(ProxyType::passive(iface_test::synthetic_id(1)).to_string(),
            "Passive(" + iface_test::synthetic_id(1).to_string() + ")");
}

}  // namespace

}  // namespace tunnel_container_test
