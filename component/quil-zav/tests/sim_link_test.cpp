// Two test stacks over the simulated link: datagrams over seeded loss, duplication and
// reordering arrive whole or not at all; a UDP tunnel comes up through heavy loss by
// resending its first box; a kept TCP tunnel dies by its ping timeout once the link is
// partitioned and stays up while it is not; each end stamps its own node time; tunnels
// come up over ::1. The link itself: its bottleneck bounds the throughput to its rate
// and its queue limit drops the tail.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <map>
#include <set>
#include <vector>

#include "quil_testing/eventually.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_base/async/timer.h"
#include "sim_link.h"
#include "tunnel_support.h"

namespace sim_link_test {

namespace {
using quil_testing::eventually;
using namespace tunnel_test;
namespace datagram = quil_zav::datagram;
namespace detail = quil_zav::protocol::detail;
namespace tunnel = quil_zav::tunnel;
using quil_zav::protocol::Endpoint;
using zav_test::Bytes;
using zav_test::endpoint;
using namespace std::chrono_literals;
using quil_base::base::ScopedManualClock;
using quil_zav::datagram::DatagramOptions;
using quil_zav::datagram::DatagramTunnelGuard;
using quil_zav::tunnel::TcpTunnel;
using quil_zav::tunnel::TcpTunnelStateKind;
using quil_zav::tunnel::UdpTunnel;
using sim_link::LinkFaults;
using sim_link::TcpRelay;
using sim_link::UdpRelay;
using sim_link::drain;
using sim_link::index_of;
using sim_link::payload;

Endpoint loopback(std::string_view proto, uint16_t port, sim_link::Family f = sim_link::Family::V4) {
  if (f == sim_link::Family::V6) return endpoint("L6" + std::string(proto) + "[::1]:" + std::to_string(port));
  return endpoint(std::string("L4") + std::string(proto) + "127.0.0.1:" + std::to_string(port));
}

// A's UDP tunnel to B through `relay`, its first box sent and resent every 200 ms.
std::shared_ptr<UdpTunnel> start_udp(TestStack& a, TestStack& b, const UdpRelay& relay,
                                     sim_link::Family f = sim_link::Family::V4) {
  auto c = a.container_for(b);
  auto pair = EndpointPair(a.udp_interface()->local(), loopback("udp", relay.a_port(), f));
  auto created = c->create_tunnel_as<UdpTunnel>(pair, ProxyType::none());
  EXPECT_TRUE(created.has_value());
  if (!created) return nullptr;
  auto tunnel = created->first;
  auto first = first_box(a, b);
  EXPECT_TRUE(tunnel->send_box(first).has_value());
  tunnel->activate(first, a.tunnel_config().first_box_resend_interval);
  return tunnel;
}

// Both stacks' containers for each other are Active (what a datagram send needs).
bool containers_active(TestStack& a, TestStack& b) {
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}})
    if (!eventually([&] {
          auto c = from->manager->container_of(to->id());
          return c && (*c)->state().is_active();
        }))
      return false;
  return true;
}

// Every datagram socket the link binds has a port of its own, as many as a suite holds
// at once: two relays given one port announce one endpoint, and datagrams for one side
// reach the other (a route case once saw both sides dial the same relay).
TEST(SimLink, DatagramSocketsBoundAtOnceHaveDistinctPorts) {
  std::vector<int> fds;
  std::set<uint16_t> ports;
  for (int i = 0; i < 1000; ++i) {
    const int fd = sim_link::detail::bound_socket(SOCK_DGRAM, sim_link::Family::V4);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const uint16_t port = sim_link::detail::port_of(fd);
    EXPECT_TRUE(ports.insert(port).second) << "port " << port << " given twice";
  }
  for (int fd : fds) ::close(fd);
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
  ASSERT_TRUE(containers_active(*a, *b));
  relay.set_faults(LinkFaults{0.2, 0.1, 0.1, 2ms});

  // Sizes from one small package to several pieces.
  const size_t sizes[] = {40, 900, 1400, 3000, 6500, 12000};
  constexpr uint32_t kCount = 200;
  std::map<uint32_t, Bytes> sent;
  // Received while sending: B's queue keeps only the newest 100 datagrams. It ends once
  // all is sent and the link is idle.
  auto idle = [&] { return link_idle(relay, *a, *b); };
  std::atomic<bool> all_sent{false};
  auto collector = std::async(std::launch::async, [&] { return drain(*b, gb, 800ms, nullptr, [&] { return all_sent && idle(); }); });
  for (uint32_t i = 0; i < kCount; ++i) {
    auto data = payload(i, sizes[i % std::size(sizes)]);
    DatagramOptions o;
    ASSERT_TRUE(ga.send_to(data, o, b->id(), 4001).has_value()) << i;
    sent.emplace(i, std::move(data));
    // Paced by the idle link, so no socket buffer overflows and loss is the relay's alone.
    if (i % 5 == 4) {
      ASSERT_TRUE(eventually(idle)) << i;
    }
  }
  all_sent = true;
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
  EXPECT_TRUE(drain(*b, gb, 300ms, nullptr, idle).empty());
  relay.set_faults(LinkFaults{});
  const auto after = payload(9999, 5000);
  DatagramOptions o;
  ASSERT_TRUE(ga.send_to(after, o, b->id(), 4001).has_value());
  // A package the relay held back before the loss goes out behind this one and may
  // complete an earlier datagram: that one must be whole too.
  auto last = drain(*b, gb, 500ms, nullptr, idle);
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
    // The resend task has sent its first box and waits for the next: moved before that, a
    // loaded machine could run the whole loop while the task had not started.
    ASSERT_TRUE(clock->wait_deadline(a->tunnel_config().first_box_resend_interval));
    // Lock-step: the clock moves a step once the relay took all it was sent and sent all
    // that fell due, and each stack has handled every datagram the relay handed it (its
    // answer, sent while handling, is then in the relay's socket). Datagrams in the link's
    // delay stay queued until the clock moves.
    auto settled = [&] {
      return relay.idle() && relay.due_unsent() == 0 && b->udp_handled.load() == relay.stats(true).sent &&
             a->udp_handled.load() == relay.stats(false).sent;
    };
    auto elapsed = 0ms;
    while (!tunnel->state().is_active() && !tunnel->state().is_dead() && elapsed < 6000ms) {
      ASSERT_TRUE(clock->advance_and_wake(10ms));
      elapsed += 10ms;
      ASSERT_TRUE(eventually(settled)) << elapsed.count();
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
  // A's keep-alive is the one task of this period; B's never pings here, it answers.
  opts.tunnel.tcp_ping_interval = 1300ms;
  opts.tunnel.tcp_ping_timeout = 3900ms;
  TestStack::Options answering;
  answering.tunnel.tcp_ping_interval = 100s;
  answering.tunnel.tcp_ping_timeout = 300s;
  auto a = TestStack::open("sim-tcp-a", opts);
  auto b = TestStack::open("sim-tcp-b", answering);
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
  const auto interval = opts.tunnel.tcp_ping_interval;

  // Ten passes (13 s, three timeouts) with the link up: pings cross and are answered.
  const auto before = relay.forwarded();
  ping_passes_answered(*clock, *ta, interval, 10);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ta->state_kind(), TcpTunnelStateKind::Active);
  EXPECT_GT(relay.forwarded(), before) << "pings and answers crossed";

  relay.partition(true);
  const auto death = ping_passes_until_dead(*clock, *ta, interval, opts.tunnel.tcp_ping_timeout, 20);
  std::printf("[sim] tcp tunnel dead %lld ms after the partition (timeout %lld, interval %lld)\n",
              (long long)death.elapsed.count(), (long long)opts.tunnel.tcp_ping_timeout.count(),
              (long long)interval.count());
  ASSERT_TRUE(death.died);
  EXPECT_EQ(ta->state_kind(), TcpTunnelStateKind::Dead);
  // At the first pass whose silence since the last answer passes the timeout.
  EXPECT_EQ(death.elapsed, death.expected);
}

// ---- the link's bottleneck and queue, between two plain sockets ----

// A plain nonblocking UDP socket on 127.0.0.1: an end of the link where no stack is needed.
struct RawEnd {
  int fd = sim_link::detail::bound_socket(SOCK_DGRAM, sim_link::Family::V4);
  RawEnd() = default;
  RawEnd(const RawEnd&) = delete;
  RawEnd& operator=(const RawEnd&) = delete;
  ~RawEnd() { ::close(fd); }
  void send(uint16_t port, const Bytes& b) const {
    const auto to = sim_link::detail::loopback(sim_link::Family::V4, port);
    ::sendto(fd, b.data(), b.size(), 0, to.sa(), to.len);
  }
  // Appends what has arrived.
  void receive_into(std::vector<Bytes>& out) const {
    Bytes buf(65536);
    for (;;) {
      auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) return;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
  }
};

// Sends `dgrams` from `a` into the relay a batch at a time, each batch once the relay
// took the one before (no socket buffer overflows; all enter the link at one instant of
// a frozen manual clock).
void feed(const RawEnd& a, const UdpRelay& relay, const std::vector<Bytes>& dgrams) {
  const auto base = relay.stats(true).received;
  for (size_t i = 0; i < dgrams.size(); ++i) {
    a.send(relay.a_port(), dgrams[i]);
    if (i % 16 == 15 || i + 1 == dgrams.size()) {
      ASSERT_TRUE(eventually([&] { return relay.stats(true).received == base + i + 1; })) << i;
    }
  }
}

// Lock-step on the manual clock: advances `d`, then waits until the relay sent all that
// fell due and `b` holds every datagram the relay sent A to B.
void step(quil_base::base::ManualClock& clock, const UdpRelay& relay, const RawEnd& b, std::vector<Bytes>& got,
          std::chrono::milliseconds d) {
  clock.advance(d);
  ASSERT_TRUE(eventually([&] { return relay.due_unsent() == 0; }));
  const auto sent = relay.stats(true).sent;
  ASSERT_TRUE(eventually([&] {
    b.receive_into(got);
    return got.size() >= sent;
  }));
}

TEST(SimLink, BottleneckRateBoundsThroughputAndDatagramsStayWhole) {
  ScopedManualClock clock;
  RawEnd a, b;
  UdpRelay relay(sim_link::detail::port_of(b.fd), 5);
  constexpr uint64_t kRate = 250'000;  // bytes per second
  constexpr auto kDelay = 20ms;
  relay.set_faults(LinkFaults{.delay = kDelay, .rate = kRate});

  const size_t sizes[] = {200, 700, 1200, 1400, 64};
  std::vector<Bytes> sent;
  size_t total = 0;
  for (uint32_t i = 0; i < 400; ++i) {
    sent.push_back(payload(i, sizes[i % std::size(sizes)]));
    total += sent.back().size();
  }
  feed(a, relay, sent);

  // Each step: what crossed is bounded by the rate from above, and the link never idles
  // while it holds datagrams (one datagram of slack each way).
  std::vector<Bytes> got;
  std::vector<std::chrono::milliseconds> arrived;  // manual time of each arrival
  constexpr auto kStep = 5ms;
  auto elapsed = 0ms;
  size_t bytes = 0;
  while (got.size() < sent.size() && elapsed < 3000ms) {
    step(*clock, relay, b, got, kStep);
    elapsed += kStep;
    while (arrived.size() < got.size()) {
      bytes += got[arrived.size()].size();
      arrived.push_back(elapsed);
    }
    const double serial_s = std::chrono::duration<double>(elapsed - kDelay).count();
    ASSERT_LE(double(bytes), std::max(0.0, serial_s) * kRate + 1) << "at " << elapsed.count() << " ms";
    if (bytes < total) {
      ASSERT_GE(double(bytes), serial_s * kRate - 1400 - 1) << "at " << elapsed.count() << " ms";
    }
  }
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "datagram " << i << " split, mixed or late";
  // The first one after its own serialisation plus the delay; the whole burst at the rate.
  const auto first_due = kDelay + std::chrono::microseconds(sent[0].size() * 1'000'000 / kRate);
  EXPECT_GE(arrived.front(), first_due);
  EXPECT_LT(arrived.front(), first_due + kStep);
  const double rate = double(total) / std::chrono::duration<double>(arrived.back() - kDelay).count();
  std::printf("[sim] bottleneck %llu B/s: %zu bytes in %lld ms (delay %lld ms): %.0f B/s\n", (unsigned long long)kRate,
              total, (long long)arrived.back().count(), (long long)kDelay.count(), rate);
  EXPECT_NEAR(rate, double(kRate), kRate * 0.02);
  EXPECT_EQ(relay.stats(true).queue_dropped, 0u);
}

TEST(SimLink, QueueLimitDropsTheTailAndCountsIt) {
  ScopedManualClock clock;
  RawEnd a, b;
  UdpRelay relay(sim_link::detail::port_of(b.fd), 6);
  // 1000-byte datagrams: ten fill the queue, the link drains one per 100 ms.
  relay.set_faults(LinkFaults{.rate = 10'000, .queue_limit = 10'000});
  auto burst = [](uint32_t first, uint32_t n) {
    std::vector<Bytes> v;
    for (uint32_t i = first; i < first + n; ++i) v.push_back(payload(i, 1000));
    return v;
  };
  auto indices = [](const std::vector<Bytes>& v, size_t from) {
    std::vector<uint32_t> out;
    for (size_t i = from; i < v.size(); ++i) out.push_back(index_of(v[i]));
    return out;
  };
  auto range = [](uint32_t first, uint32_t n) {
    std::vector<uint32_t> out;
    for (uint32_t i = first; i < first + n; ++i) out.push_back(i);
    return out;
  };

  feed(a, relay, burst(0, 30));
  EXPECT_EQ(relay.stats(true).queue_dropped, 20u);
  EXPECT_EQ(relay.stats(true).dropped, 0u) << "tail drops are not losses";
  std::vector<Bytes> got;
  for (int i = 0; i < 60; ++i) step(*clock, relay, b, got, 20ms);
  EXPECT_EQ(indices(got, 0), range(0, 10)) << "the head is kept, the tail dropped";

  // Half drained (five left in the queue): five more fit, the rest of the burst drops.
  feed(a, relay, burst(100, 10));
  for (int i = 0; i < 25; ++i) step(*clock, relay, b, got, 20ms);
  feed(a, relay, burst(200, 10));
  EXPECT_EQ(relay.stats(true).queue_dropped, 25u);
  for (int i = 0; i < 60; ++i) step(*clock, relay, b, got, 20ms);
  auto second = range(100, 10);
  for (auto i : range(200, 5)) second.push_back(i);
  EXPECT_EQ(indices(got, 10), second);
  for (const auto& d : got) EXPECT_EQ(d, payload(index_of(d), 1000));
  EXPECT_EQ(relay.in_flight(), 0u);
}

// ---- per-end clocks and IPv6, with stacks ----

// Each end's stamps show its own clock. Up to 14.5 minutes apart, a tunnel opens: the
// opener's Exchange lies within the freshness window, and datagrams cross both ways. (At
// 15 minutes, the widest offset whose mix hashes the key store still holds, a datagram
// from the end that is behind, in flight while the receiver's minute turns, is salted 16
// minutes from the receiver's and not found; under load one was, and the case waited
// for it in vain. Half a minute inside the window covers any flight under 30 s.)
TEST(SimLink, EachEndStampsItsOwnNodeTime) {
  using quil_base::base::time::system_time_to_node_time;
  using sim_link::End;
  using sim_link::EndClocks;
  struct Offsets {
    std::chrono::milliseconds a, b;
  };
  for (const auto& off :
       {Offsets{-3000ms, 7250ms}, Offsets{14min + 30s, 0ms}, Offsets{-14min - 30s, 0ms}, Offsets{-2min, 12min + 30s}}) {
    SCOPED_TRACE(std::to_string(off.a.count()) + " ms, " + std::to_string(off.b.count()) + " ms");
    // On the real clock: the receive waits below run on it.
    EndClocks ends(off.a, off.b);
    auto a = TestStack::open("sim-clock-a");
    auto b = TestStack::open("sim-clock-b");
    a->run([] { EndClocks::join(End::A); });
    b->run([] { EndClocks::join(End::B); });
    UdpRelay relay(b->udp_interface()->bound_port(), 11);
    std::shared_ptr<UdpTunnel> tunnel;
    {
      auto as_a = EndClocks::enter(End::A);
      tunnel = start_udp(*a, *b, relay);
    }
    ASSERT_NE(tunnel, nullptr);
    ASSERT_TRUE(eventually([&] { return tunnel->state().is_active(); })) << tunnel->state().to_string();
    ASSERT_TRUE(containers_active(*a, *b));
    auto ga = *a->datagram_manager->bind(4100);
    auto gb = *b->datagram_manager->bind(4101);

    // A stamps with its clock, B with its own; the receiver reports the sender's stamp.
    struct Case {
      End sender;
      DatagramTunnelGuard* from;
      TestStack* to_stack;
      DatagramTunnelGuard* to;
      uint16_t to_vport;
    };
    const Case cases[] = {{End::A, &ga, b.get(), &gb, 4101}, {End::B, &gb, a.get(), &ga, 4100}};
    std::map<int, uint64_t> stamped;
    std::map<int, uint64_t> local;  // the test thread's own (unshifted) node time at the send
    for (const auto& c : cases) {
      SCOPED_TRACE(int(c.sender));
      DatagramOptions o;
      o.send_time = 0;
      const auto before = system_time_to_node_time(ends.wall_now(c.sender));
      local[int(c.sender)] = quil_base::base::time::node_time_now();
      {
        auto scope = EndClocks::enter(c.sender);
        const auto peer = c.sender == End::A ? b->id() : a->id();
        ASSERT_TRUE(c.from->send_to(payload(1, 100), o, peer, c.to_vport).has_value());
      }
      const auto after = system_time_to_node_time(ends.wall_now(c.sender));
      ASSERT_TRUE(o.send_time.has_value());
      EXPECT_GE(*o.send_time, before) << "the stamp written back is the sender's time";
      EXPECT_LE(*o.send_time, after);
      auto got = drain(*c.to_stack, *c.to, 300ms, nullptr, [&] { return link_idle(relay, *a, *b); });
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].data, payload(1, 100));
      ASSERT_TRUE(got[0].options.send_time.has_value());
      EXPECT_EQ(got[0].options.send_time, o.send_time) << "the receiver sees the sender's stamp";
      stamped[int(c.sender)] = *got[0].options.send_time;
    }
    // Node time counts microseconds: each stamp sits at its end's offset from the
    // unshifted clock (within the real time a send takes).
    const auto offset_of = [&](End e) { return int64_t(stamped[int(e)]) - int64_t(local[int(e)]); };
    const auto us = [](std::chrono::milliseconds d) { return double(d.count()) * 1000.0; };
    EXPECT_NEAR(double(offset_of(End::A)), us(off.a), 200'000.0);
    EXPECT_NEAR(double(offset_of(End::B)), us(off.b), 200'000.0);
  }
}

TEST(SimLink, TunnelsComeUpOverIpv6ThroughTheLink) {
  const auto v6 = sim_link::Family::V6;
  TestStack::Options opts;
  opts.endpoints = {"L6udp[::1]:0", "L6tcp[::1]:0"};
  auto a = TestStack::open("sim-v6-a", opts);
  auto b = TestStack::open("sim-v6-b", opts);
  ASSERT_TRUE(a->udp_interface()->local().addr().is_ipv6());

  // UDP through a lossy, delayed link on ::1; a datagram of several pieces arrives whole.
  UdpRelay relay(b->udp_interface()->bound_port(), 31, v6);
  relay.set_faults(LinkFaults{.loss = 0.2, .delay = 5ms});
  auto tunnel = start_udp(*a, *b, relay, v6);
  ASSERT_NE(tunnel, nullptr);
  ASSERT_TRUE(eventually([&] { return tunnel->state().is_active(); })) << tunnel->state().to_string();
  EXPECT_GT(relay.stats(true).sent, 0u) << "the boxes crossed the relay";
  ASSERT_TRUE(containers_active(*a, *b));
  relay.set_faults(LinkFaults{.delay = 5ms});
  auto ga = *a->datagram_manager->bind(4200);
  auto gb = *b->datagram_manager->bind(4201);
  const auto data = payload(6, 5000);
  DatagramOptions o;
  ASSERT_TRUE(ga.send_to(data, o, b->id(), 4201).has_value());
  auto got = drain(*b, gb, 300ms, nullptr, [&] { return link_idle(relay, *a, *b); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, data);

  // TCP through the splicing relay on ::1.
  TcpRelay tcp_relay(b->tcp_endpoint()->port(), v6);
  auto remote = loopback("tcp", tcp_relay.port(), v6);
  auto ca = a->container_for(*b);
  auto ta = ca->create_tunnel_as<TcpTunnel>(EndpointPair(Endpoint::default_tcp(remote), remote), ProxyType::none())
                .value()
                .first;
  ASSERT_TRUE(ta->connect().has_value());
  ASSERT_TRUE(eventually([&] { return ta->state_kind() == TcpTunnelStateKind::Active; }));
  EXPECT_EQ(tcp_relay.accepted(), 1u);
  EXPECT_GT(tcp_relay.forwarded(), 0u);
}

}  // namespace

}  // namespace sim_link_test
