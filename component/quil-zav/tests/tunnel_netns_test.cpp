// Two test stacks in network namespaces of their own, joined by a veth pair: a UDP
// tunnel across the veth stays Active, and its datagrams arrive whole, while nft drops a
// fifth of the UDP packets both ways; once nft drops all of them the tunnel dies by its
// keep-alive within its ping timeout. A kept TCP tunnel dies within its ping timeout and
// interval once nft drops all TCP. A TCP connection with the retransmission cap outlasts
// the give-up time that the cap alone would leave the kernel. Needs root, `ip netns` and
// `nft` (skips otherwise).
// The namespaces are named after this process and deleted afterwards, also on failure;
// ones left by a process that died are swept first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quil_platform/socket.h"
#include "quil_testing/eventually.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "netns_support.h"
#include "sim_link.h"
#include "tunnel_support.h"

namespace tunnel_netns_test {

namespace {
using quil_testing::eventually;
using namespace tunnel_test;
namespace datagram = quil_zav::datagram;
namespace tunnel = quil_zav::tunnel;
using zav_test::Bytes;
using namespace std::chrono_literals;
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
std::string missing_prerequisite() { return netns_test::missing_netns_with_nft(kPrefix); }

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

// The UDP counters of namespace `i`'s kernel ("Udp:" lines of /proc/net/snmp).
struct UdpCounters {
  uint64_t in = 0, in_errors = 0, out = 0;
};
UdpCounters udp_counters(const NetnsPair& net, int i) {
  std::istringstream text(sh(net.exec(i) + "cat /proc/net/snmp").out);
  std::vector<std::string> names, values;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("Udp:", 0) != 0) continue;
    std::istringstream words(line);
    auto& into = names.empty() ? names : values;
    for (std::string w; words >> w;) into.push_back(w);
  }
  UdpCounters c;
  for (size_t k = 1; k < names.size() && k < values.size(); ++k) {
    const uint64_t v = std::stoull(values[k]);
    if (names[k] == "InDatagrams") c.in = v;
    if (names[k] == "InErrors") c.in_errors = v;
    if (names[k] == "OutDatagrams") c.out = v;
  }
  return c;
}

// Packets the rule of chain `chain` ("in" or "out") of table inet qzav in namespace `i`
// dropped.
uint64_t dropped_by(const NetnsPair& net, int i, const std::string& chain) {
  const auto r = sh(net.exec(i) + "nft list table inet qzav");
  const auto out_at = r.out.find("chain out");
  const std::string part = chain == "out" ? (out_at == std::string::npos ? std::string() : r.out.substr(out_at))
                                          : r.out.substr(0, out_at);
  static const std::regex re(R"(counter packets (\d+))");
  uint64_t n = 0;
  for (std::sregex_iterator it(part.begin(), part.end(), re), end; it != end; ++it) n += std::stoull((*it)[1]);
  return n;
}

// Where every UDP datagram A and B sent since `mark` went: a datagram is accounted for
// once the other stack has handled it, or B's input rule or the receiving kernel dropped
// it. One that B's output rule drops was never sent: its send fails and the kernel does
// not count it out. When all are accounted for, nothing is on its way over the veth.
class UdpLedger {
 public:
  UdpLedger(const NetnsPair& net, TestStack& a, TestStack& b) : net_(net), a_(a), b_(b) {}
  void mark() { start_ = now(); }
  // Marks anew at a snapshot in which everything sent since the last mark is accounted
  // for. A datagram on its way when a mark is taken is counted sent before the mark and
  // handled after it, so the plain mark would never settle again; this one waits for a
  // moment with nothing on the veth (false only if none comes within the event limit).
  bool mark_settled() {
    return quil_testing::eventually([&] {
      const auto n = now();
      if (!balanced(n)) return false;
      start_ = n;
      return true;
    });
  }
  bool settled() const { return balanced(now()); }

 private:
  struct Snapshot {
    UdpCounters a, b;
    uint64_t a_handled = 0, b_handled = 0, drop_in = 0;
  };
  bool balanced(const Snapshot& n) const {
    const bool a_to_b = n.a.out - start_.a.out ==
                        (n.b_handled - start_.b_handled) + (n.drop_in - start_.drop_in) + (n.b.in_errors - start_.b.in_errors);
    const bool b_to_a = n.b.out - start_.b.out == (n.a_handled - start_.a_handled) + (n.a.in_errors - start_.a.in_errors);
    return a_to_b && b_to_a;
  }
  // Handled counts first: a datagram counted sent below was sent before, so it is never
  // seen sent and not yet handled while it already was.
  Snapshot now() const {
    Snapshot s;
    s.a_handled = a_.udp_handled.load();
    s.b_handled = b_.udp_handled.load();
    s.drop_in = dropped_by(net_, 1, "in");
    s.a = udp_counters(net_, 0);
    s.b = udp_counters(net_, 1);
    return s;
  }
  const NetnsPair& net_;
  TestStack& a_;
  TestStack& b_;
  Snapshot start_;
};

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
  // `b_opts`: B's own options (A's by default).
  std::pair<StackHandle, StackHandle> open_stacks(const std::string& proto, TestStack::Options opts,
                                                  std::optional<TestStack::Options> b_opts = std::nullopt) {
    opts.endpoints = {"L4" + proto + net_->addr(0) + ":0"};
    auto a = net_->inside(0, [&] { return TestStack::open("netns-" + proto + "-a", opts); });
    auto bo = b_opts.value_or(opts);
    bo.endpoints = {"L4" + proto + net_->addr(1) + ":0"};
    auto b = net_->inside(1, [&] { return TestStack::open("netns-" + proto + "-b", bo); });
    return {std::move(a), std::move(b)};
  }
  std::unique_ptr<NetnsPair> net_;
};

TEST_F(TunnelNetns, UdpTunnelOverVethLivesThroughFifthLossAndDiesByPingTimeoutAtFullLoss) {
  ScopedManualClock clock;
  TestStack::Options opts;
  // The keep-alive tasks are the ones of this period (the recycle task's is 1 s).
  opts.tunnel.udp_ping_interval = 1300ms;
  opts.tunnel.udp_ping_timeout = 7800ms;
  auto [a, b] = open_stacks("udp", opts);
  auto& net = *net_;
  const auto interval = opts.tunnel.udp_ping_interval;

  // Up across the veth: A's first box goes to B's address. Nothing is dropped yet, so
  // no resend is needed and the clock stays.
  UdpLedger ledger(net, *a, *b);
  ledger.mark();
  auto ca = a->container_for(*b);
  auto created = ca->create_tunnel_as<UdpTunnel>(a->udp_pair_to(*b), ProxyType::none());
  ASSERT_TRUE(created.has_value());
  auto tunnel = created->first;
  const auto first = first_box(*a, *b);
  ASSERT_TRUE(tunnel->send_box(first).has_value());
  tunnel->activate(first, a->tunnel_config().first_box_resend_interval);
  ASSERT_TRUE(eventually([&] { return tunnel->state().is_active(); })) << tunnel->state().to_string();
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
  // Marked anew once the build's packages are all accounted for: its last ones (the
  // first box goes twice, each answered) may still be on the veth when both ends are
  // active, and a mark taken then would count one sent before it and handled after it.
  ASSERT_TRUE(ledger.mark_settled());
  const size_t sizes[] = {40, 900, 1400, 3000, 6500};
  std::map<uint32_t, Bytes> sent;
  std::atomic<bool> all_sent{false};
  // B's receive ends once every datagram is sent and each of its packets was handled or
  // dropped (no other task waits 1.5 s).
  auto collector = std::async(std::launch::async, [&] {
    return sim_link::drain(*b, gb, 1500ms, &*clock, [&] { return all_sent.load() && ledger.settled(); });
  });
  for (uint32_t i = 0; i < 100; ++i) {
    auto data = payload(i, sizes[i % std::size(sizes)]);
    DatagramOptions o;
    ASSERT_TRUE(ga.send_to(data, o, b->id(), 5001).has_value()) << i;
    sent.emplace(i, std::move(data));
    // Paced by what crossed, so no socket buffer overflows.
    if (i % 5 == 4) {
      ASSERT_TRUE(eventually([&] { return ledger.settled(); })) << i;
    }
  }
  all_sent = true;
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

  // Keep-alive over the lossy veth: 20 ping intervals, more than three timeouts. Each
  // pass runs once both ends' keep-alive tasks wait for it, and the clock moves on only
  // once what the pass sent has crossed or was dropped.
  // The drain's last clock move may have started a keep-alive pass: its pings and
  // answers are accounted for before the next mark.
  ASSERT_TRUE(clock->wait_deadline(interval));
  const size_t loops = clock->pending_at(interval);
  ASSERT_TRUE(ledger.mark_settled());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clock->wait_deadlines(interval, loops)) << i;
    ASSERT_TRUE(clock->advance_and_wake(interval)) << i;
    ASSERT_TRUE(eventually([&] { return clock->pending_at(interval) >= loops; })) << i;
    ASSERT_TRUE(eventually([&] { return ledger.settled(); })) << i;
    ASSERT_TRUE(tunnel->state().is_active()) << "died at 20 % loss after " << (i + 1) << " intervals";
  }
  EXPECT_GT(counted(net, 1), dropped_20) << "keep-alive packets crossed the rule";

  // Everything dropped: dead at the first pass whose silence, counted from the tunnel's
  // last answer, passes the timeout. At 20 % loss that answer may be some intervals old
  // when the rule comes.
  loaded = net.nft(1, drop("udp", 100));
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  const auto quiet_before = silent_for(*tunnel);
  auto expected = interval;
  while (quiet_before + expected <= opts.tunnel.udp_ping_timeout) expected += interval;
  // B hears nothing either: its tunnel may die first (its last answer can be older than
  // A's), and its keep-alive task ends with it. The passes wait for the tasks still alive.
  const auto b_alive = [&] {
    auto c = b->manager->container_of(a->id());
    if (!c) return false;
    for (const auto& t : (*c)->tunnels())
      if (!t->state().is_dead()) return true;
    return false;
  };
  ASSERT_TRUE(b_alive());
  const auto alive_loops = [&] { return loops - (b_alive() ? 0 : 1); };
  std::chrono::milliseconds elapsed{0};
  while (!tunnel->state().is_dead() && elapsed < 4 * opts.tunnel.udp_ping_timeout) {
    ASSERT_TRUE(eventually([&] { return clock->pending_at(interval) >= alive_loops(); }));
    ASSERT_TRUE(clock->advance_and_wake(interval));
    elapsed += interval;
    ASSERT_TRUE(
        eventually([&] { return tunnel->state().is_dead() || clock->pending_at(interval) >= alive_loops(); }));
  }
  std::printf("[netns] 100 %% UDP drop: tunnel dead %lld ms after, silent %lld ms before (ping timeout %lld, "
              "interval %lld)\n",
              (long long)elapsed.count(),
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(quiet_before).count(),
              (long long)opts.tunnel.udp_ping_timeout.count(), (long long)interval.count());
  ASSERT_TRUE(tunnel->state().is_dead()) << tunnel->state().to_string();
  EXPECT_EQ(elapsed, expected);
}

TEST_F(TunnelNetns, KeptTcpTunnelOverVethDiesWithinPingTimeoutOnceNftDropsAllTcp) {
  ScopedManualClock clock;
  TestStack::Options opts;
  // A's keep-alive is the one task of this period; B's never pings here, it answers.
  opts.tunnel.tcp_ping_interval = 1300ms;
  opts.tunnel.tcp_ping_timeout = 3900ms;
  TestStack::Options answering;
  answering.tunnel.tcp_ping_interval = 100s;
  answering.tunnel.tcp_ping_timeout = 300s;
  auto [a, b] = open_stacks("tcp", opts, answering);
  auto& net = *net_;

  // A dials from its io thread, which lives in A's namespace.
  auto ca = a->container_for(*b);
  auto ta = ca->create_tunnel_as<TcpTunnel>(a->tcp_pair_to(*b), ProxyType::none()).value().first;
  ASSERT_TRUE(ta->connect().has_value());
  ASSERT_TRUE(eventually([&] { return ta->state_kind() == TcpTunnelStateKind::Active; }));
  ASSERT_TRUE(eventually([&] { return ta->ping_loop_running(); })) << "the container keeps its default";
  const auto interval = opts.tunnel.tcp_ping_interval;
  ping_passes_answered(*clock, *ta, interval, 8);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(ta->state_kind(), TcpTunnelStateKind::Active) << "pings answered across the veth";

  auto loaded = net.nft(1, drop("tcp", 100));
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  const auto death = ping_passes_until_dead(*clock, *ta, interval, opts.tunnel.tcp_ping_timeout, 20);
  std::printf("[netns] all TCP dropped: kept tunnel dead %lld ms after (ping timeout %lld, interval %lld); nft "
              "dropped %llu packets\n",
              (long long)death.elapsed.count(), (long long)opts.tunnel.tcp_ping_timeout.count(),
              (long long)interval.count(), (unsigned long long)counted(net, 1));
  ASSERT_TRUE(death.died);
  ASSERT_EQ(ta->state_kind(), TcpTunnelStateKind::Dead);
  EXPECT_GT(counted(net, 1), 0u) << "the pings met the rule";
  // At the first pass whose silence since the last answer passes the timeout.
  EXPECT_EQ(death.elapsed, death.expected);
}

// A TCP socket made inside namespace `i`, as a stream socket: listening on the
// namespace's address (any port), or not yet connected.
int tcp_socket_in(const NetnsPair& net, int i, bool listening) {
  return net.inside(i, [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || !listening) return fd;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, net.addr(i).c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

sockaddr_in local_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return sa;
}

tcp_info info_of(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
  return info;
}

// The kernel gives up on a connection once its retransmissions have gone on for as long
// as its model of the retries takes, and that model follows the retransmission cap: with
// 5 s it is about 61 s, where it is about 15 min without the cap, and it counts from the
// first retransmission of a recovery, which a path losing a fifth of its segments may
// never leave while bytes still flow (the named-data transfer at 20 % loss saw its TCP
// tunnel end so, "Connection timed out", 113-121 s into a transfer). Here B's namespace
// drops every segment until A's kernel has sent its unacknowledged head 18 times (about
// 71 s at the cap, past the capped model's limit), then lets them through: the connection
// set up by the platform call is still open and B gets every byte. A second connection
// with the cap alone (the bare socket option) shows what the kernel does without the
// user time-out; it is printed, not judged, as it is the kernel's rule.
TEST_F(TunnelNetns, CappedTcpRetransmissionsOutlastTheGiveUpTimeOfTheCapAlone) {
  auto& net = *net_;
  const int lst = tcp_socket_in(net, 1, true);
  ASSERT_GE(lst, 0) << std::strerror(errno);
  const sockaddr_in to = local_of(lst);
  const int ours = tcp_socket_in(net, 0, false);
  const int bare = tcp_socket_in(net, 0, false);
  ASSERT_TRUE(ours >= 0 && bare >= 0);
  std::error_code ec;
  if (!quil_platform::socket::set_tcp_max_retransmit_timeout(ours, 5000, ec)) {
    for (int fd : {lst, ours, bare}) ::close(fd);
    GTEST_SKIP() << "this kernel has no cap on the retransmission time-out: " << ec.message();
  }
  const int cap = 5000;
  ASSERT_EQ(::setsockopt(bare, IPPROTO_TCP, 44 /* TCP_RTO_MAX_MS */, &cap, sizeof cap), 0);
  int accepted[2] = {-1, -1};
  for (int k = 0; k < 2; ++k) {
    const int fd = k == 0 ? ours : bare;
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    accepted[k] = ::accept(lst, nullptr, nullptr);
    ASSERT_GE(accepted[k], 0) << std::strerror(errno);
  }

  auto loaded = net.nft(1, drop("tcp", 100));
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  const std::vector<uint8_t> data(64 * 1024, 0x5a);
  for (int fd : {ours, bare}) ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_DONTWAIT), ssize_t(data.size()));
  const auto started = std::chrono::steady_clock::now();
  std::optional<double> bare_ended;
  // The kernel's retransmissions (or its giving up) are the events waited for; the bound
  // is reached only if they stop.
  (void)eventually(
      [&] {
        if (!bare_ended && info_of(bare).tcpi_state != TCP_ESTABLISHED)
          bare_ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const auto now = info_of(ours);
        return now.tcpi_state != TCP_ESTABLISHED || now.tcpi_retransmits >= 18;
      },
      300s);
  const auto held = info_of(ours);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[netns] all TCP dropped: capped connection %s after %u retransmissions in %.1f s; the cap alone %s\n",
              held.tcpi_state == TCP_ESTABLISHED ? "open" : "ended", unsigned(held.tcpi_retransmits), took,
              bare_ended ? ("ended after " + std::to_string(*bare_ended) + " s").c_str() : "still open");
  ASSERT_EQ(held.tcpi_state, TCP_ESTABLISHED) << "the kernel gave up on the capped connection";
  ASSERT_GE(held.tcpi_retransmits, 18u);

  loaded = net.nft(1, drop("tcp", 0));
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  size_t got = 0;
  std::vector<uint8_t> buf(data.size());
  while (got < data.size()) {
    pollfd p{accepted[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "nothing came once the path was back";
    const ssize_t n = ::recv(accepted[0], buf.data() + got, buf.size() - got, 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    got += size_t(n);
  }
  EXPECT_EQ(buf, data);
  for (int fd : {lst, ours, bare, accepted[0], accepted[1]}) ::close(fd);
}

}  // namespace

}  // namespace tunnel_netns_test
