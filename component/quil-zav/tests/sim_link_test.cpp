// Two test stacks over the simulated link: datagrams over seeded loss, duplication and
// reordering arrive whole or not at all; a UDP tunnel comes up through heavy loss by
// resending its first box; a kept TCP tunnel dies by its ping timeout once the link is
// partitioned and stays up while it is not.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <map>

#include "quil_zav/datagram/manager.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_zav/utils/timer.h"
#include "sim_link.h"
#include "tunnel_support.h"

namespace {
using namespace tunnel_test;
using quil_base::base::ScopedManualClock;
using quil_zav::datagram::DatagramOptions;
using quil_zav::datagram::DatagramTunnelGuard;
using quil_zav::datagram::ReceivedDatagram;
using quil_zav::tunnel::TcpTunnel;
using quil_zav::tunnel::TcpTunnelStateKind;
using quil_zav::tunnel::UdpTunnel;
using sim_link::LinkFaults;
using sim_link::TcpRelay;
using sim_link::UdpRelay;

Endpoint loopback(std::string_view proto, uint16_t port) {
  return endpoint(std::string("L4") + std::string(proto) + "127.0.0.1:" + std::to_string(port));
}

// Datagram `i`: its index in the first four bytes, then bytes drawn from the index.
Bytes payload(uint32_t i, size_t size) {
  Bytes b(std::max<size_t>(size, 4));
  std::memcpy(b.data(), &i, 4);
  uint32_t x = 0x9e3779b9u ^ (i * 2654435761u);
  for (size_t k = 4; k < b.size(); ++k) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[k] = uint8_t(x);
  }
  return b;
}
uint32_t index_of(const Bytes& b) {
  uint32_t i = 0;
  if (b.size() >= 4) std::memcpy(&i, b.data(), 4);
  return i;
}

// A's UDP tunnel to B through `relay`, its first box sent and resent every 200 ms.
std::shared_ptr<UdpTunnel> start_udp(TestStack& a, TestStack& b, const UdpRelay& relay) {
  auto c = a.container_for(b);
  auto pair = EndpointPair(a.udp_interface()->local(), loopback("udp", relay.a_port()));
  auto created = c->create_tunnel_as<UdpTunnel>(pair, ProxyType::none());
  EXPECT_TRUE(created.has_value());
  if (!created) return nullptr;
  auto tunnel = created->first;
  auto first = first_box(a, b);
  EXPECT_TRUE(tunnel->send_box(first).has_value());
  tunnel->activate(first, a.tunnel_config().first_box_resend_interval);
  return tunnel;
}

// Collects from `g` until nothing came for `quiet` (real time).
std::vector<ReceivedDatagram> drain(TestStack& s, const DatagramTunnelGuard& g,
                                    std::chrono::milliseconds quiet = 500ms) {
  std::vector<ReceivedDatagram> got;
  for (;;) {
    auto f = s.spawn(quil_zav::utils::with_timeout(g.recv_v(), quiet));
    auto r = f.get();
    if (!r || r->empty()) return got;
    for (auto& d : *r) got.push_back(std::move(d));
  }
}

TEST(SimLink, DatagramsOverLossDuplicationAndReorderingArriveWholeOrNotAtAll) {
  auto a = TestStack::open("sim-dg-a");
  auto b = TestStack::open("sim-dg-b");
  UdpRelay relay(b->udp_interface()->bound_port(), 20261216);
  auto ga = *a->datagram_manager->bind(4000);
  auto gb = *b->datagram_manager->bind(4001);

  // Up over a clean link, then the faults.
  auto tunnel = start_udp(*a, *b, relay);
  ASSERT_NE(tunnel, nullptr);
  ASSERT_TRUE(eventually([&] { return tunnel->state().is_active(); })) << tunnel->state().to_string();
  for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}})
    ASSERT_TRUE(eventually([&] {
      auto c = from->manager->container_of(to->id());
      return c && (*c)->state().is_active();
    }));
  relay.set_faults(LinkFaults{0.2, 0.1, 0.1, 2ms});

  // Sizes from one small package to several pieces.
  const size_t sizes[] = {40, 900, 1400, 3000, 6500, 12000};
  constexpr uint32_t kCount = 200;
  std::map<uint32_t, Bytes> sent;
  // Received while sending: B's queue keeps only the newest 100 datagrams.
  auto collector = std::async(std::launch::async, [&] { return drain(*b, gb, 800ms); });
  for (uint32_t i = 0; i < kCount; ++i) {
    auto data = payload(i, sizes[i % std::size(sizes)]);
    DatagramOptions o;
    ASSERT_TRUE(ga.send_to(data, o, b->id(), 4001).has_value()) << i;
    sent.emplace(i, std::move(data));
    if (i % 5 == 4) settle(5ms);  // paced, so no socket buffer overflows and loss is the relay's alone
  }
  auto got = collector.get();

  std::map<uint32_t, int> seen;
  size_t pieced_twice = 0;
  for (const auto& d : got) {
    const auto i = index_of(d.data);
    ASSERT_TRUE(sent.count(i)) << "a datagram that was never sent, size " << d.data.size();
    EXPECT_EQ(d.data, sent[i]) << "datagram " << i << " corrupted or mixed";
    EXPECT_EQ(d.source, (quil_zav::datagram::DatagramSource{a->id(), 4000}));
    if (++seen[i] > 1 && sent[i].size() > 1400) ++pieced_twice;
  }
  EXPECT_EQ(pieced_twice, 0u) << "duplicated pieces made a datagram twice";
  const auto st = relay.stats(true);
  std::printf("[sim] datagrams delivered %zu distinct (%zu with repeats) of %u sent; relay A->B: %llu in, "
              "%llu dropped, %llu duplicated, %llu reordered\n",
              seen.size(), got.size(), kCount, (unsigned long long)st.received, (unsigned long long)st.dropped,
              (unsigned long long)st.duplicated, (unsigned long long)st.reordered);
  EXPECT_GT(st.dropped, 0u);
  EXPECT_GT(st.duplicated, 0u);
  EXPECT_GT(st.reordered, 0u);
  // Every single-package datagram passes with 80 %: most of them must arrive.
  size_t small = 0;
  for (auto& [i, n] : seen) small += sent[i].size() <= 1400;
  EXPECT_GT(small, kCount / 2 * 6 / 10);
  EXPECT_LT(seen.size(), kCount) << "a fifth of the packages were lost";

  // Everything lost: nothing arrives, nothing breaks, and the link still works after.
  relay.set_faults(LinkFaults{1.0});
  for (uint32_t i = kCount; i < kCount + 50; ++i) {
    DatagramOptions o;
    auto data = payload(i, sizes[i % std::size(sizes)]);
    ASSERT_TRUE(ga.send_to(data, o, b->id(), 4001).has_value()) << i;
  }
  EXPECT_TRUE(drain(*b, gb, 300ms).empty());
  relay.set_faults(LinkFaults{});
  const auto after = payload(9999, 5000);
  DatagramOptions o;
  ASSERT_TRUE(ga.send_to(after, o, b->id(), 4001).has_value());
  // A package the relay held back before the loss goes out behind this one and may
  // complete an earlier datagram: that one must be whole too.
  auto last = drain(*b, gb);
  size_t afters = 0;
  for (const auto& d : last) {
    const auto i = index_of(d.data);
    if (i == 9999) {
      ++afters;
      EXPECT_EQ(d.data, after);
    } else {
      ASSERT_TRUE(sent.count(i));
      EXPECT_EQ(d.data, sent[i]);
    }
  }
  EXPECT_EQ(afters, 1u);
  EXPECT_LE(last.size(), 2u);
}

TEST(SimLink, UdpTunnelReachesActiveThroughHalfLossByResendingItsFirstBox) {
  // A few seeds (seed 7 drops the first two boxes A sends); what the relay drops is
  // fixed by the seed.
  for (uint32_t seed : {7u, 99u, 2026u}) {
    SCOPED_TRACE(seed);
    ScopedManualClock clock;
    auto a = TestStack::open("sim-loss-a");
    auto b = TestStack::open("sim-loss-b");
    UdpRelay relay(b->udp_interface()->bound_port(), seed);
    relay.set_faults(LinkFaults{0.5, 0, 0, 10ms});
    auto tunnel = start_udp(*a, *b, relay);
    ASSERT_NE(tunnel, nullptr);
    auto elapsed = 0ms;
    while (!tunnel->state().is_active() && !tunnel->state().is_dead() && elapsed < 6000ms) {
      clock->advance(10ms);
      elapsed += 10ms;
      settle(3ms);
    }
    const auto st = relay.stats(true);
    std::printf("[sim] seed %u: udp tunnel %s after %lld ms on the manual clock at 50 %% loss; first boxes A->B: "
                "%llu in, %llu dropped\n",
                seed, tunnel->state().is_active() ? "Active" : tunnel->state().to_string().c_str(),
                (long long)elapsed.count(), (unsigned long long)st.received, (unsigned long long)st.dropped);
    ASSERT_TRUE(tunnel->state().is_active()) << tunnel->state().to_string();
    EXPECT_LT(elapsed, a->tunnel_config().udp_connect_timeout);
  }
}

TEST(SimLink, KeptTcpTunnelDiesByPingTimeoutOncePartitionedAndLivesWhileNot) {
  ScopedManualClock clock;
  TestStack::Options opts;
  opts.tunnel.tcp_ping_interval = 1000ms;
  opts.tunnel.tcp_ping_timeout = 3000ms;
  auto a = TestStack::open("sim-tcp-a", opts);
  auto b = TestStack::open("sim-tcp-b", opts);
  TcpRelay relay(b->tcp_endpoint()->port());

  auto ca = a->container_for(*b);
  auto remote = loopback("tcp", relay.port());
  auto ta = ca->create_tunnel_as<TcpTunnel>(EndpointPair(Endpoint::default_tcp(remote), remote), ProxyType::none())
                .value()
                .first;
  ASSERT_TRUE(ta->connect().has_value());
  ASSERT_TRUE(eventually([&] { return ta->state_kind() == TcpTunnelStateKind::Active; }));
  ASSERT_TRUE(eventually([&] { return ta->ping_loop_running(); })) << "the container keeps its default";
  EXPECT_EQ(relay.accepted(), 1u);

  // 10 s with the link up: pings cross and are answered.
  const auto before = relay.forwarded();
  for (int i = 0; i < 40; ++i) {
    clock->advance(250ms);
    settle(5ms);
  }
  EXPECT_EQ(ta->state_kind(), TcpTunnelStateKind::Active);
  EXPECT_GT(relay.forwarded(), before) << "pings and answers crossed";

  relay.partition(true);
  auto elapsed = 0ms;
  while (ta->state_kind() != TcpTunnelStateKind::Dead && elapsed < 10000ms) {
    clock->advance(100ms);
    elapsed += 100ms;
    settle(10ms);
  }
  std::printf("[sim] tcp tunnel dead %lld ms after the partition (timeout %lld + interval %lld)\n",
              (long long)elapsed.count(), (long long)opts.tunnel.tcp_ping_timeout.count(),
              (long long)opts.tunnel.tcp_ping_interval.count());
  ASSERT_EQ(ta->state_kind(), TcpTunnelStateKind::Dead);
  // One step of slack: the loop may see the step that crossed its deadline a tick late.
  EXPECT_LE(elapsed, opts.tunnel.tcp_ping_timeout + opts.tunnel.tcp_ping_interval + 200ms);
  EXPECT_GT(elapsed, opts.tunnel.tcp_ping_timeout - opts.tunnel.tcp_ping_interval);
}

}  // namespace
