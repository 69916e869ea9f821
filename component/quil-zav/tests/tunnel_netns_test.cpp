// Two test stacks in network namespaces of their own, joined by a veth pair: a UDP
// tunnel across the veth stays Active, and its datagrams arrive whole, while nft drops a
// fifth of the UDP packets both ways; once nft drops all of them the tunnel dies by its
// keep-alive within its ping timeout. A kept TCP tunnel dies within its ping timeout and
// interval once nft drops all TCP. Needs root, `ip netns` and `nft` (skips otherwise).
// The namespaces are named after this process and deleted afterwards, also on failure;
// ones left by a process that died are swept first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "quil_zav/datagram/manager.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "netns_support.h"
#include "sim_link.h"
#include "tunnel_support.h"

namespace {
using namespace tunnel_test;
using netns_test::NetnsPair;
using netns_test::sh;
using quil_base::base::ScopedManualClock;
using quil_zav::datagram::DatagramOptions;
using quil_zav::tunnel::TcpTunnel;
using quil_zav::tunnel::TcpTunnelStateKind;
using quil_zav::tunnel::UdpTunnel;
using sim_link::index_of;
using sim_link::payload;

constexpr std::string_view kPrefix = "qzav-";

// The reason the namespace runs cannot happen here, or empty.
std::string missing_prerequisite() {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  if (sh("command -v ip").rc != 0) return "`ip` (iproute2) is not installed";
  if (sh("command -v nft").rc != 0) return "`nft` is not installed (apt-get install nftables)";
  const std::string probe = std::string(kPrefix) + std::to_string(::getpid()) + "-probe";
  const auto made = sh("ip netns add " + probe);
  if (made.rc != 0) return "`ip netns add` failed: " + made.out;
  const auto nft = sh("ip netns exec " + probe + " nft list ruleset");
  sh("ip netns del " + probe);
  if (nft.rc != 0) return "nft does not run in a namespace: " + nft.out;
  return {};
}

// The namespaces of this suite: A is 10.77.0.1, B 10.77.0.2.
std::unique_ptr<NetnsPair> make_pair() { return std::make_unique<NetnsPair>(std::string(kPrefix), "10.77.0", "qz"); }

// Packets counted by the counters of table inet qzav in namespace `i`.
uint64_t counted(const NetnsPair& net, int i) {
  const auto r = sh(net.exec(i) + "nft list table inet qzav");
  static const std::regex re(R"(counter packets (\d+))");
  uint64_t n = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it) n += std::stoull((*it)[1]);
  return n;
}

// Drops `percent` % of the `proto` packets entering and leaving the namespace (counted).
std::string drop(std::string_view proto, int percent) {
  const std::string match = "meta l4proto " + std::string(proto) +
                            (percent >= 100 ? "" : " numgen random mod 100 < " + std::to_string(percent));
  return "table inet qzav {}\n"
         "flush table inet qzav\n"
         "table inet qzav {\n"
         "  chain in { type filter hook input priority 0; " + match + " counter drop; }\n"
         "  chain out { type filter hook output priority 0; " + match + " counter drop; }\n"
         "}\n";
}

// Skips without the prerequisites; else the namespaces, deleted after the test body's
// stacks are closed.
class TunnelNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = missing_prerequisite(); !why.empty())
      GTEST_SKIP() << "network namespace runs skipped: " << why;
    net_ = make_pair();
    ASSERT_TRUE(net_->error().empty()) << net_->error();
  }
  // A in the first namespace and B in the second, each bound on its veth address for
  // `proto` ("udp" or "tcp").
  std::pair<StackHandle, StackHandle> open_stacks(const std::string& proto, TestStack::Options opts) {
    opts.endpoints = {"L4" + proto + net_->addr(0) + ":0"};
    auto a = net_->inside(0, [&] { return TestStack::open("netns-" + proto + "-a", opts); });
    opts.endpoints = {"L4" + proto + net_->addr(1) + ":0"};
    auto b = net_->inside(1, [&] { return TestStack::open("netns-" + proto + "-b", opts); });
    return {std::move(a), std::move(b)};
  }
  // Advances the manual clock 100 ms a step until `pred` holds or `limit` passed; the
  // manual time it took.
  template <class Pred>
  static std::chrono::milliseconds advance_until(quil_base::base::ManualClock& clock, Pred pred,
                                                 std::chrono::milliseconds limit) {
    auto elapsed = 0ms;
    while (!pred() && elapsed < limit) {
      clock.advance(100ms);
      elapsed += 100ms;
      settle(20ms);
    }
    return elapsed;
  }
  std::unique_ptr<NetnsPair> net_;
};

TEST_F(TunnelNetns, UdpTunnelOverVethLivesThroughFifthLossAndDiesByPingTimeoutAtFullLoss) {
  ScopedManualClock clock;
  TestStack::Options opts;
  opts.tunnel.udp_ping_interval = 1000ms;
  opts.tunnel.udp_ping_timeout = 6000ms;
  auto [a, b] = open_stacks("udp", opts);
  auto& net = *net_;

  // Up across the veth: A's first box goes to B's address, resent every 200 ms.
  auto ca = a->container_for(*b);
  auto created = ca->create_tunnel_as<UdpTunnel>(a->udp_pair_to(*b), ProxyType::none());
  ASSERT_TRUE(created.has_value());
  auto tunnel = created->first;
  const auto first = first_box(*a, *b);
  ASSERT_TRUE(tunnel->send_box(first).has_value());
  tunnel->activate(first, a->tunnel_config().first_box_resend_interval);
  for (int i = 0; i < 100 && !tunnel->state().is_active(); ++i) {
    clock->advance(50ms);
    settle(5ms);
  }
  ASSERT_TRUE(tunnel->state().is_active()) << tunnel->state().to_string();
  for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}})
    ASSERT_TRUE(eventually([&] {
      auto c = from->manager->container_of(to->id());
      return c && (*c)->state().is_active();
    }));
  ASSERT_TRUE(eventually([&] { return tunnel->keeper_count() >= 1; })) << "the container keeps its default";

  // A fifth of the UDP packets dropped both ways at B.
  auto loaded = net.nft(1, drop("udp", 20));
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  auto ga = *a->datagram_manager->bind(5000);
  auto gb = *b->datagram_manager->bind(5001);
  const size_t sizes[] = {40, 900, 1400, 3000, 6500};
  std::map<uint32_t, Bytes> sent;
  auto collector = std::async(std::launch::async, [&] { return sim_link::drain(*b, gb, 1000ms, &*clock); });
  for (uint32_t i = 0; i < 100; ++i) {
    auto data = payload(i, sizes[i % std::size(sizes)]);
    DatagramOptions o;
    ASSERT_TRUE(ga.send_to(data, o, b->id(), 5001).has_value()) << i;
    sent.emplace(i, std::move(data));
    if (i % 5 == 4) settle(3ms);
  }
  auto got = collector.get();
  std::set<uint32_t> distinct;
  for (const auto& d : got) {
    const auto i = index_of(d.data);
    ASSERT_TRUE(sent.count(i)) << "a datagram never sent, size " << d.data.size();
    EXPECT_EQ(d.data, sent[i]) << "datagram " << i << " corrupted";
    distinct.insert(i);
  }
  const auto dropped_20 = counted(net, 1);
  std::printf("[netns] 20 %% UDP drop: %zu of %zu datagrams arrived whole; nft dropped %llu packets\n",
              distinct.size(), sent.size(), (unsigned long long)dropped_20);
  EXPECT_GT(dropped_20, 0u) << "the rule dropped nothing";
  EXPECT_GT(distinct.size(), sent.size() / 4) << "datagrams still arrive";
  EXPECT_LT(distinct.size(), sent.size());

  // Keep-alive over the lossy veth: 20 ping intervals, far past the 6 s timeout.
  for (int i = 0; i < 100; ++i) {
    clock->advance(200ms);
    settle(10ms);
    ASSERT_TRUE(tunnel->state().is_active()) << "died at 20 % loss after " << (i + 1) * 200 << " ms";
  }
  EXPECT_GT(counted(net, 1), dropped_20) << "keep-alive packets crossed the rule";

  // Everything dropped: dead within the ping timeout (plus one interval for the loop to
  // see it, and two steps for a loop that runs a tick late), and never before the tunnel
  // has been silent for the whole timeout. At 20 % loss its last answer may be some
  // intervals old when the rule comes, so the silence counts from that answer.
  loaded = net.nft(1, drop("udp", 100));
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  const auto quiet_before = std::chrono::microseconds(quil_base::base::time::node_time_now() - tunnel->last_active());
  const auto elapsed = advance_until(*clock, [&] { return tunnel->state().is_dead(); }, 20000ms);
  std::printf("[netns] 100 %% UDP drop: tunnel dead %lld ms after, silent %lld ms before (ping timeout %lld, "
              "interval %lld)\n",
              (long long)elapsed.count(), (long long)std::chrono::duration_cast<std::chrono::milliseconds>(quiet_before).count(),
              (long long)opts.tunnel.udp_ping_timeout.count(), (long long)opts.tunnel.udp_ping_interval.count());
  ASSERT_TRUE(tunnel->state().is_dead()) << tunnel->state().to_string();
  EXPECT_LE(elapsed, opts.tunnel.udp_ping_timeout + opts.tunnel.udp_ping_interval + 200ms);
  EXPECT_GT(elapsed + quiet_before, opts.tunnel.udp_ping_timeout);
}

TEST_F(TunnelNetns, KeptTcpTunnelOverVethDiesWithinPingTimeoutOnceNftDropsAllTcp) {
  ScopedManualClock clock;
  TestStack::Options opts;
  opts.tunnel.tcp_ping_interval = 1000ms;
  opts.tunnel.tcp_ping_timeout = 3000ms;
  auto [a, b] = open_stacks("tcp", opts);
  auto& net = *net_;

  // A dials from its io thread, which lives in A's namespace.
  auto ca = a->container_for(*b);
  auto ta = ca->create_tunnel_as<TcpTunnel>(a->tcp_pair_to(*b), ProxyType::none()).value().first;
  ASSERT_TRUE(ta->connect().has_value());
  ASSERT_TRUE(eventually([&] { return ta->state_kind() == TcpTunnelStateKind::Active; }));
  ASSERT_TRUE(eventually([&] { return ta->ping_loop_running(); })) << "the container keeps its default";
  for (int i = 0; i < 40; ++i) {
    clock->advance(250ms);
    settle(5ms);
  }
  ASSERT_EQ(ta->state_kind(), TcpTunnelStateKind::Active) << "pings answered across the veth";

  auto loaded = net.nft(1, drop("tcp", 100));
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  const auto elapsed =
      advance_until(*clock, [&] { return ta->state_kind() == TcpTunnelStateKind::Dead; }, 10000ms);
  std::printf("[netns] all TCP dropped: kept tunnel dead %lld ms after (ping timeout %lld, interval %lld); nft "
              "dropped %llu packets\n",
              (long long)elapsed.count(), (long long)opts.tunnel.tcp_ping_timeout.count(),
              (long long)opts.tunnel.tcp_ping_interval.count(), (unsigned long long)counted(net, 1));
  ASSERT_EQ(ta->state_kind(), TcpTunnelStateKind::Dead);
  EXPECT_GT(counted(net, 1), 0u) << "the pings met the rule";
  // Two steps of slack: the loop may see the step that crossed its deadline a tick late.
  EXPECT_LE(elapsed, opts.tunnel.tcp_ping_timeout + opts.tunnel.tcp_ping_interval + 200ms);
  EXPECT_GT(elapsed, opts.tunnel.tcp_ping_timeout - opts.tunnel.tcp_ping_interval);
}

}  // namespace
