// Two transport stacks as two processes (quil_zav_netns_peer), each in a network
// namespace of its own, joined by a veth pair; nft in B's namespace cuts the path. A
// package stream from A to B carries pattern bytes at a set rate, and each end reports
// what it sent or read with the SHA-256 of the bytes.
//  - a 10 s partition in the middle of a stream: the stream lives on and the bytes
//    arrive exact;
//  - A's first box (Exchange and tunnel opening), captured on B's side and replayed
//    to B from 3,000 other source ports of A's address: B keeps one tunnel to A, logs
//    the replay once, and a new stream still goes through;
//  - A's TCP first box (Exchange and tunnel opening), captured on B's side and replayed
//    on new connections from A's address, five times while A is connected and once
//    after A's process has left: B refuses each before it answers (the connection ends
//    with nothing read), keeps its one tunnel to A and makes none for the replay;
//  - 4,000 garbage datagrams to B's UDP port: a bounded number of log lines, and the
//    tunnel and streams work afterwards;
//  - a PingTunnel box of A's, captured on B's side and replayed to B from 1,001 sockets
//    on ten other addresses of A's side: what B sends back towards each such address is
//    no more than it sent, all of it within B's budget for unproven addresses, and the
//    tunnel and streams work afterwards;
//  - the machine's wall clock stepped by +1 h, then to -1 h of the real time (both
//    processes step together, as every process of a machine does), while a stream runs
//    and the tunnels keep alive every 1.5 s (time-out 6 s): the tunnels stay Active,
//    the stream goes on and ends exact, a new stream opens. Only local intervals are
//    at stake here: two peers whose clocks disagree by more than the mix hash's
//    15-minute window cannot match each other's boxes, by the wire format's design;
//  - a 240 s partition while a stream sends 2 MiB at 8 KB/s: A's writer breaks about
//    60 s after the cut (nothing acknowledged); B, which only reads, breaks by the read
//    break rule 60 s after the cut when it holds bytes behind a hole, else its stream
//    ends with its tunnel, whose pings time out (180 s, within one 30 s ping interval);
//    the tunnels' states are sampled through the partition, and both stacks' stream
//    counts come back to what they were. This takes five minutes, so it runs only with
//    QUIL_LONG_NETNS=1.
// And, on loopback without namespaces: a stranger's process floods a third process's
// Exchange record (from one identity and from 1,000), and a real peer's process then
// connects as fast as without the flood.
// Needs root, `ip netns` and `nft` (skips otherwise; the loopback case runs anyway). The figures are printed with the
// prefix "[netns peers]"; the peers' logs are kept when a case fails or
// QUIL_KEEP_PEER_LOGS is set.
#include <arpa/inet.h>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quil_testing/eventually.h"
#include "netns_support.h"
#include "iface_support.h"
#include "peer_process.h"
#include "quil_base/codec/helpers.h"
#include "quil_zav/interface/exchange_record.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/tunnel/config.h"
#include "quil_zav/types/log_limit.h"

namespace netns_peers_test {

namespace {

using namespace std::chrono_literals;
using netns_test::NetnsPair;
using netns_test::sh;
using peer_test::PeerProcess;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kPrefix = "qzpr-";
constexpr uint16_t kVport = 5001;
// A third address on A's side, from which the test sends the marker datagram that
// shows B's receive thread has handled everything sent before it.
constexpr const char* kMarkerAddr = "10.79.0.3";

std::string missing_prerequisite() { return netns_test::missing_netns_with_nft(kPrefix); }

bool long_runs_enabled() {
  const char* v = std::getenv("QUIL_LONG_NETNS");
  return v && std::string(v) == "1";
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// All UDP dropped both ways in the namespace (counted), or nothing.
std::string udp_cut(bool on) {
  std::string s = "table inet qzpr {}\nflush table inet qzpr\n";
  if (on)
    s += "table inet qzpr {\n"
         "  chain in { type filter hook input priority 0; meta l4proto udp counter drop; }\n"
         "  chain out { type filter hook output priority 0; meta l4proto udp counter drop; }\n"
         "}\n";
  return s;
}

uint64_t dropped(const NetnsPair& net, int i) {
  const auto r = sh(net.exec(i) + "nft list table inet qzpr");
  static const std::regex re(R"(counter packets (\d+))");
  uint64_t n = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it) n += std::stoull((*it)[1]);
  return n;
}

// The "Udp:" counters of the namespace's kernel by name (InDatagrams, RcvbufErrors, ...).
std::map<std::string, uint64_t> udp_counters(const NetnsPair& net, int i) {
  std::istringstream text(sh(net.exec(i) + "cat /proc/net/snmp").out);
  std::vector<std::string> names, values;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("Udp:", 0) != 0) continue;
    std::istringstream words(line);
    auto& into = names.empty() ? names : values;
    for (std::string w; words >> w;) into.push_back(w);
  }
  std::map<std::string, uint64_t> out;
  for (size_t k = 1; k < names.size() && k < values.size(); ++k) out[names[k]] = std::stoull(values[k]);
  return out;
}

std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Stats {
  size_t streams = 0, containers = 0, tunnels = 0, active = 0, dead = 0;
  std::string text;
};

// Datagrams sent from fresh sockets inside a namespace: each socket is bound to `from`
// on a port the kernel picks, sends `per_socket` of the payloads in turn, and closes.
// Gives the number sent, or -1 with the reason in `why`.
long send_from_fresh_ports(const NetnsPair& net, int ns, const std::string& from, const std::string& to, uint16_t port,
                           const std::vector<Bytes>& payloads, size_t per_socket, std::string& why) {
  return net.inside(ns, [&]() -> long {
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
    dst.sin_port = htons(port);
    long sent = 0;
    for (size_t k = 0; k < payloads.size();) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        why = std::string("socket/bind: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
      }
      for (size_t j = 0; j < per_socket && k < payloads.size(); ++j, ++k) {
        const auto& p = payloads[k];
        if (::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == ssize_t(p.size()))
          ++sent;
      }
      ::close(fd);
    }
    return sent;
  });
}

// The first UDP payload (or TCP segment payload, with `proto` IPPROTO_TCP) from `src` to
// `port` that crosses namespace `ns`, read from a packet socket there (it sees every IPv4
// packet of the namespace's devices).
class FirstDatagram {
 public:
  FirstDatagram(const NetnsPair& net, int ns, std::string src, uint16_t port, int proto = IPPROTO_UDP)
      : proto_(proto) {
    std::promise<bool> opened;
    auto is_open = opened.get_future();
    worker_ = std::thread([this, &net, ns, src = std::move(src), port, p = std::move(opened)]() mutable {
      try {
        net.inside(ns, [&] { capture(src, port, p); });
      } catch (const std::exception& e) {
        error_ = e.what();
        p.set_value(false);
      }
    });
    open_ = is_open.get();
  }
  ~FirstDatagram() {
    stop_ = true;
    worker_.join();
  }
  // Waits for the capture (bounded by its own limit) and gives the payload.
  std::optional<Bytes> take() {
    worker_.join();
    worker_ = std::thread([] {});
    return payload_;
  }
  bool open() const { return open_; }
  const std::string& error() const { return error_; }

 private:
  void capture(const std::string& src, uint16_t port, std::promise<bool>& opened) {
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) {
      error_ = std::string("packet socket: ") + std::strerror(errno);
      opened.set_value(false);
      return;
    }
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    in_addr want{};
    ::inet_pton(AF_INET, src.c_str(), &want);
    opened.set_value(true);
    std::vector<uint8_t> buf(65536);
    const auto end = Clock::now() + 60s;
    while (!stop_ && Clock::now() < end) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20) continue;
      // Outgoing copies are skipped: on B's side the datagram comes in.
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      const size_t ihl = size_t(buf[0] & 0x0f) * 4;
      if (buf[9] != proto_ || size_t(n) < ihl + 8) continue;
      if (std::memcmp(&buf[12], &want, 4) != 0) continue;
      const uint16_t dport = uint16_t(buf[ihl + 2] << 8 | buf[ihl + 3]);
      if (dport != port) continue;
      if (proto_ == IPPROTO_TCP) {
        // The first segment that carries bytes (the handshake's carry none).
        const size_t total = size_t(buf[2] << 8 | buf[3]);
        if (size_t(n) < ihl + 20 || total > size_t(n)) continue;
        const size_t thl = size_t(buf[ihl + 12] >> 4) * 4;
        if (ihl + thl >= total) continue;
        payload_ = Bytes(buf.begin() + long(ihl + thl), buf.begin() + long(total));
        break;
      }
      const size_t ulen = size_t(buf[ihl + 4] << 8 | buf[ihl + 5]);
      if (ulen < 8 || ihl + ulen > size_t(n)) continue;
      payload_ = Bytes(buf.begin() + long(ihl + 8), buf.begin() + long(ihl + ulen));
      break;
    }
    ::close(fd);
  }

  const int proto_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  bool open_ = false;
  std::string error_;
  std::optional<Bytes> payload_;
};

// A new TCP connection from `from` (port chosen by the kernel) to `to`:`port` inside a
// namespace, which writes `bytes` and reads until the other end closes it: what came
// back (nullopt with the reason in `why` when it could not connect, or when the other
// end neither answered nor closed within 30 s).
std::optional<Bytes> tcp_exchange(const NetnsPair& net, int ns, const std::string& from, const std::string& to,
                                  uint16_t port, const Bytes& bytes, std::string& why) {
  return net.inside(ns, [&]() -> std::optional<Bytes> {
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
    dst.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      why = std::string("socket/bind/connect: ") + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) {
      why = std::string("send: ") + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    Bytes got;
    uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        why = "no answer and no close within 30 s";
        ::close(fd);
        return std::nullopt;
      }
      break;  // closed (0) or reset
    }
    ::close(fd);
    return got;
  });
}

struct Peer {
  std::unique_ptr<PeerProcess> proc;
  std::string device_hex, id;
  uint16_t port = 0, tcp_port = 0;
  PeerProcess* operator->() const { return proc.get(); }
};

// Starts a peer process (`argv` names its program, its name and its address) with its
// log beside the tests', and waits until it printed its device and its ports.
Peer start_peer_process(const std::vector<std::string>& argv, const std::string& name) {
  Peer p;
  const auto log = (std::filesystem::temp_directory_path() /
                    (std::string(kPrefix) + std::to_string(::getpid()) + "-" + name + ".log"))
                       .string();
  std::string why;
  p.proc = PeerProcess::start(argv, log, why);
  if (!p.proc) {
    ADD_FAILURE() << why;
    return p;
  }
  auto dev = p->wait_for(std::regex("^device ([0-9a-f]+)$"), 60s);
  auto ready = p->wait_for(std::regex(R"(^ready port=(\d+) id=(\S+)(?: tcp=(\d+))?)"), 60s);
  if (!dev || !ready) {
    ADD_FAILURE() << name << " did not come up; its log: " << log;
    return p;
  }
  p.device_hex = dev->group(1);
  p.port = uint16_t(std::stoul(ready->group(1)));
  p.id = ready->group(2);
  if (!ready->group(3).empty()) p.tcp_port = uint16_t(std::stoul(ready->group(3)));
  return p;
}

class NetnsPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = missing_prerequisite(); !why.empty())
      GTEST_SKIP() << "two-process namespace runs skipped: " << why;
    net_ = std::make_unique<NetnsPair>(std::string(kPrefix), "10.79.0", "qp");
    ASSERT_TRUE(net_->error().empty()) << net_->error();
    auto added = sh(net_->exec(0) + "ip addr add " + kMarkerAddr + "/24 dev " + net_->device(0));
    ASSERT_EQ(added.rc, 0) << added.out;
  }
  void TearDown() override {
    std::vector<std::string> logs;
    for (auto* p : {&a_, &b_})
      if (p->proc) logs.push_back(p->proc->log_path());
    b_.proc.reset();
    a_.proc.reset();
    net_.reset();
    for (const auto& l : logs) {
      if (HasFailure() || std::getenv("QUIL_KEEP_PEER_LOGS"))
        std::printf("[netns peers] peer log kept: %s\n", l.c_str());
      else
        std::filesystem::remove(l);
    }
  }

  Peer start_peer(int ns, const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"ip",   "netns", "exec", net_->name(ns), QUIL_NETNS_PEER,
                                     "--name", name, "--addr", net_->addr(ns)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return start_peer_process(argv, name);
  }

  // A in the first namespace, B in the second, each knowing the other.
  void start_peers(const std::vector<std::string>& extra = {}) {
    a_ = start_peer(0, "netns-peer-a", extra);
    b_ = start_peer(1, "netns-peer-b", extra);
    ASSERT_TRUE(a_.proc && b_.proc && a_.port && b_.port);
    ASSERT_TRUE(a_->ask("know " + b_.device_hex, std::regex("^known " + b_.id)));
    ASSERT_TRUE(b_->ask("know " + a_.device_hex, std::regex("^known " + a_.id)));
    ASSERT_TRUE(b_->ask("listen " + std::to_string(kVport), std::regex("^listening ")));
  }

  void cut(bool on) {
    auto r = net_->nft(1, udp_cut(on));
    ASSERT_EQ(r.rc, 0) << r.out;
  }

  // Both stacks' stream counts come back to `base_a` and `base_b` (bound: a hang);
  // `sa` and `sb` hold the last stats read.
  bool stream_counts_return(const Stats& base_a, const Stats& base_b, std::optional<Stats>& sa,
                            std::optional<Stats>& sb) {
    return quil_testing::eventually(
        [&] {
          sa = stats(a_);
          sb = stats(b_);
          return sa && sb && sa->streams == base_a.streams && sb->streams == base_b.streams;
        },
        120s);
  }

  static std::optional<Stats> stats(Peer& p) {
    static const std::regex re(R"(^stats streams=(\d+) containers=(\d+) tunnels=(\d+) active=(\d+) dead=(\d+))");
    auto l = p->ask("stats", re);
    if (!l) return std::nullopt;
    Stats s;
    s.streams = std::stoul(l->group(1));
    s.containers = std::stoul(l->group(2));
    s.tunnels = std::stoul(l->group(3));
    s.active = std::stoul(l->group(4));
    s.dead = std::stoul(l->group(5));
    s.text = l->text;
    return s;
  }

  // Waits until B reported at least `bytes` read on stream `id` (or the stream ended);
  // the count reported, or nullopt.
  static std::optional<uint64_t> received_at_least(Peer& b, uint32_t id, uint64_t bytes,
                                                   std::chrono::milliseconds limit) {
    const std::regex re("^recv(-end|-error)? id=" + std::to_string(id) + R"( bytes=(\d+))");
    const auto end = Clock::now() + limit;
    size_t from = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return std::nullopt;
      auto l = b->wait_for(re, left, from);
      if (!l) return std::nullopt;
      const uint64_t n = std::stoull(l->group(2));
      if (n >= bytes || !l->group(1).empty()) return n;
      from = l->index + 1;
    }
  }

  // Both ends of stream `id` (A's send `a_id`, B's accept `b_id`) ended cleanly with
  // `bytes` bytes and one hash.
  void ends_exact(uint32_t a_id, uint32_t b_id, uint64_t bytes, std::chrono::milliseconds limit) {
    auto sent = a_->wait_for(std::regex("^send-(end|error) id=" + std::to_string(a_id) + R"( bytes=(\d+) (.*))"), limit);
    auto got = b_->wait_for(std::regex("^recv-(end|error) id=" + std::to_string(b_id) + R"( bytes=(\d+) (.*))"), limit);
    ASSERT_TRUE(sent) << "A's stream " << a_id << " did not end";
    ASSERT_TRUE(got) << "B's stream " << b_id << " did not end";
    EXPECT_EQ(sent->group(1), "end") << sent->text;
    EXPECT_EQ(got->group(1), "end") << got->text;
    EXPECT_EQ(std::stoull(sent->group(2)), bytes);
    EXPECT_EQ(std::stoull(got->group(2)), bytes);
    EXPECT_EQ(got->group(3), sent->group(3)) << "the bytes B read differ from those A wrote";
  }

  // A short stream from A to B, both ends exact.
  void short_stream(uint32_t a_id, uint32_t b_id, uint32_t seed) {
    a_->send("send " + std::to_string(kVport) + " 4096 0 " + std::to_string(seed));
    ends_exact(a_id, b_id, 4096, 60s);
  }

  // Sends one datagram from the marker address and waits until B logged it: B's
  // receive thread has handled every datagram that came before.
  void marker_handled(const std::string& tag) {
    std::string why;
    const Bytes junk = {0x01, 0x02, 0x03};
    ASSERT_EQ(send_from_fresh_ports(*net_, 0, kMarkerAddr, net_->addr(1), b_.port, {junk}, 1, why), 1) << why;
    ASSERT_TRUE(quil_testing::eventually(
        [&] {
          for (const auto& l : file_lines(b_->log_path()))
            if (l.find(kMarkerAddr) != std::string::npos && l.find("len=3") != std::string::npos) return true;
          return false;
        },
        60s))
        << "B never handled the marker datagram (" << tag << ")";
  }

  std::unique_ptr<NetnsPair> net_;
  Peer a_, b_;
};

TEST_F(NetnsPeers, StreamSurvivesATenSecondPartitionAndItsBytesArriveExact) {
  start_peers();
  if (HasFatalFailure()) return;
  auto base_a = stats(a_), base_b = stats(b_);
  ASSERT_TRUE(base_a && base_b);
  constexpr uint64_t kBytes = 192 * 1024;
  a_->send("send " + std::to_string(kVport) + " " + std::to_string(kBytes) + " 16384 7");
  ASSERT_TRUE(a_->wait_for(std::regex("^connected id=0"), 60s));
  ASSERT_TRUE(received_at_least(b_, 0, 64 * 1024, 60s));

  cut(true);
  const auto cut_at = Clock::now();
  // The partition's length is the condition under test: it holds for 10 s of real time.
  std::this_thread::sleep_until(cut_at + 10s);
  const auto during = dropped(*net_, 1);
  const size_t b_lines_at_lift = b_->line_count();
  cut(false);
  const auto lifted_at = Clock::now();
  EXPECT_GT(during, 0u) << "the cut dropped nothing: no traffic crossed it";

  const std::regex progress(R"(^recv(-end)? id=0 bytes=)");
  auto resumed = b_->wait_for(progress, 60s, b_lines_at_lift);
  const double resumed_after = seconds_since(lifted_at);
  ends_exact(0, 0, kBytes, 120s);
  const double ended_after = seconds_since(lifted_at);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(resumed);
  for (auto* p : {&a_, &b_})
    for (const auto& l : (*p)->lines()) EXPECT_EQ(l.find("-error"), std::string::npos) << l;

  // Both ends let go of the stream.
  std::optional<Stats> sa, sb;
  EXPECT_TRUE(stream_counts_return(*base_a, *base_b, sa, sb)) << (sa ? sa->text : "") << " / " << (sb ? sb->text : "");
  std::printf("[netns peers] 10 s partition (nft dropped %llu packets): B read again %.1f s after the lift, both "
              "ends done %.1f s after it, %llu bytes exact; streams A %zu -> %zu, B %zu -> %zu; A %s; B %s\n",
              (unsigned long long)during, resumed_after, ended_after, (unsigned long long)kBytes, base_a->streams,
              sa ? sa->streams : 0, base_b->streams, sb ? sb->streams : 0, sa ? sa->text.c_str() : "",
              sb ? sb->text.c_str() : "");
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->active, 1u) << sa->text;
  EXPECT_EQ(sb->active, 1u) << sb->text;
}

TEST_F(NetnsPeers, FirstBoxReplayedFromThreeThousandPortsLeavesOneTunnel) {
  start_peers();
  if (HasFatalFailure()) return;
  FirstDatagram first(*net_, 1, net_->addr(0), b_.port);
  ASSERT_TRUE(first.open()) << first.error();
  short_stream(0, 0, 3);
  if (HasFatalFailure()) return;
  const auto box = first.take();
  ASSERT_TRUE(box) << "no datagram from A to B's port was seen: " << first.error();
  auto before_b = stats(b_), before_a = stats(a_);
  ASSERT_TRUE(before_b && before_a);
  EXPECT_EQ(before_b->containers, 1u) << before_b->text;
  EXPECT_EQ(before_b->tunnels, 1u) << before_b->text;

  const size_t log_from = file_lines(b_->log_path()).size();
  constexpr size_t kReplays = 3000;
  std::string why;
  const std::vector<Bytes> copies(kReplays, *box);
  const auto in_before = udp_counters(*net_, 1);
  ASSERT_EQ(send_from_fresh_ports(*net_, 0, net_->addr(0), net_->addr(1), b_.port, copies, 1, why), long(kReplays))
      << why;
  marker_handled("replays");
  if (HasFatalFailure()) return;
  const auto in_after = udp_counters(*net_, 1);

  const auto log = file_lines(b_->log_path());
  size_t written = 0, replay_lines = 0;
  for (size_t i = log_from; i < log.size(); ++i) {
    if (log[i].find(kMarkerAddr) != std::string::npos) continue;
    ++written;
    if (log[i].find("drop replayed exchange") != std::string::npos) ++replay_lines;
  }
  auto after_b = stats(b_), after_a = stats(a_);
  ASSERT_TRUE(after_b && after_a);
  std::printf("[netns peers] first box (%zu bytes) replayed from %zu ports: B's kernel took %llu datagrams (%llu "
              "buffer drops); B wrote %zu log lines (%zu about the replay); B %s; A %s\n",
              box->size(), kReplays, (unsigned long long)(in_after.at("InDatagrams") - in_before.at("InDatagrams")),
              (unsigned long long)(in_after.at("RcvbufErrors") - in_before.at("RcvbufErrors")), written, replay_lines,
              after_b->text.c_str(), after_a->text.c_str());
  EXPECT_EQ(after_b->containers, 1u) << after_b->text;
  EXPECT_EQ(after_b->tunnels, 1u) << after_b->text;
  EXPECT_EQ(after_b->active, 1u) << after_b->text;
  EXPECT_EQ(after_a->tunnels, before_a->tunnels) << after_a->text;
  EXPECT_EQ(replay_lines, 1u) << "a replay is logged once, whatever its count";
  EXPECT_LE(written, 10u);
  // The tunnel the replays named still carries a new stream.
  short_stream(1, 1, 4);
  auto last = stats(b_);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tunnels, 1u) << last->text;
}

TEST_F(NetnsPeers, TcpFirstBoxReplayedIsRefusedBeforeAnyAnswer) {
  start_peers({"--tcp"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(a_.tcp_port && b_.tcp_port);
  FirstDatagram first(*net_, 1, net_->addr(0), b_.tcp_port, IPPROTO_TCP);
  ASSERT_TRUE(first.open()) << first.error();
  ASSERT_TRUE(a_->ask("tcp-tunnel", std::regex("^(tcp-tunnel active|error)"), 60s)) << "A's TCP tunnel";
  ASSERT_TRUE(a_->wait_for(std::regex("^tcp-tunnel active"), 1s)) << "A's TCP tunnel did not become active";
  const auto box = first.take();
  ASSERT_TRUE(box) << "no TCP segment from A to B's TCP port was seen: " << first.error();
  // A's tunnel is up once A has B's answer; B makes its own end current after sending
  // it, and its container logs that it is active once the tunnel has told it: that line
  // must come before the replays' window opens.
  ASSERT_TRUE(quil_testing::eventually(
      [&] {
        for (const auto& l : file_lines(b_->log_path()))
          if (l.find("=>active") != std::string::npos) return true;
        return false;
      },
      120s))
      << "B's container of A never became active";
  auto before_b = stats(b_);
  ASSERT_TRUE(before_b);

  // Lines of B's log from `from` on that tell of a refusal, and of a tunnel made or moved.
  struct Told {
    size_t refused = 0, activated = 0, answered_lines = 0;
    std::string sample;
  };
  auto told_since = [&](size_t from) {
    Told t;
    const auto log = file_lines(b_->log_path());
    for (size_t i = from; i < log.size(); ++i) {
      const auto& l = log[i];
      if (l.find("replayed exchange") != std::string::npos || l.find("exchange refused") != std::string::npos) {
        ++t.refused;
        if (t.sample.empty()) t.sample = l;
      }
      if (l.find("=>active") != std::string::npos || l.find("=>Active") != std::string::npos) ++t.activated;
      if (l.find("accept interface") != std::string::npos || l.find("refuse interface") != std::string::npos)
        ++t.answered_lines;
    }
    return t;
  };

  // While A is connected: five replays, each on a connection of its own.
  size_t log_from = file_lines(b_->log_path()).size();
  std::string why;
  size_t answered_bytes = 0;
  for (int i = 0; i < 5; ++i) {
    auto back = tcp_exchange(*net_, 0, net_->addr(0), net_->addr(1), b_.tcp_port, *box, why);
    ASSERT_TRUE(back) << "replay " << i << ": " << why;
    answered_bytes += back->size();
  }
  const Told connected = told_since(log_from);
  auto mid_b = stats(b_);
  ASSERT_TRUE(mid_b);

  // A's process leaves; the replay comes once more.
  a_.proc.reset();
  ASSERT_TRUE(quil_testing::eventually(
      [&] {
        auto sb = stats(b_);
        return sb && sb->active == 0;
      },
      120s))
      << "B's tunnel to A did not end after A left";
  log_from = file_lines(b_->log_path()).size();
  auto back = tcp_exchange(*net_, 0, net_->addr(0), net_->addr(1), b_.tcp_port, *box, why);
  ASSERT_TRUE(back) << "replay after A left: " << why;
  const Told left = told_since(log_from);
  auto after_b = stats(b_);
  ASSERT_TRUE(after_b);
  std::printf("[netns peers] TCP first box (%zu bytes) replayed 5 times while A was connected: %zu bytes answered, B "
              "logged %zu refusals, %zu activations, %zu accept lines (%s -> %s); once after A left: %zu bytes "
              "answered, B logged %zu refusals, %zu activations, %zu accept lines (%s); B's refusal: %s\n",
              box->size(), answered_bytes, connected.refused, connected.activated, connected.answered_lines,
              before_b->text.c_str(), mid_b->text.c_str(), back->size(), left.refused, left.activated,
              left.answered_lines, after_b->text.c_str(), connected.sample.c_str());
  EXPECT_EQ(answered_bytes, 0u) << "a replay while A was connected was answered";
  EXPECT_GE(connected.refused, 1u) << "B did not log the refusal";
  EXPECT_EQ(connected.activated, 0u);
  EXPECT_EQ(connected.answered_lines, 0u) << "a replay reached the tunnel";
  EXPECT_EQ(mid_b->tunnels, before_b->tunnels) << mid_b->text;
  EXPECT_EQ(mid_b->active, before_b->active) << mid_b->text;
  EXPECT_EQ(back->size(), 0u) << "the replay after A left was answered";
  EXPECT_EQ(left.activated, 0u) << "the replay after A left made a tunnel";
  EXPECT_EQ(left.answered_lines, 0u) << "the replay after A left reached the tunnel";
  EXPECT_EQ(after_b->active, 0u) << after_b->text;
}

TEST_F(NetnsPeers, GarbageDatagramsWriteABoundedNumberOfLogLines) {
  start_peers();
  if (HasFatalFailure()) return;
  short_stream(0, 0, 5);
  if (HasFatalFailure()) return;

  // Four kinds, 40 source ports of A's address with 100 datagrams each: random boxes
  // with and without the raw-data bit, bare mix hashes, and fragments shorter than one.
  constexpr size_t kGarbage = 4000;
  std::mt19937 rng(50);
  std::vector<Bytes> garbage;
  for (size_t i = 0; i < kGarbage; ++i) {
    const size_t len = i % 4 == 2 ? 8 : i % 4 == 3 ? 1 + rng() % 7 : 16 + rng() % 1400;
    Bytes d(len);
    for (auto& b : d) b = uint8_t(rng());
    if (i % 4 == 0 || i % 4 == 2) d[0] |= 0x80;
    if (i % 4 == 1) d[0] &= 0x7f;
    garbage.push_back(std::move(d));
  }
  const size_t log_from = file_lines(b_->log_path()).size();
  const auto in_before = udp_counters(*net_, 1);
  std::string why;
  ASSERT_EQ(send_from_fresh_ports(*net_, 0, net_->addr(0), net_->addr(1), b_.port, garbage, 100, why),
            long(kGarbage))
      << why;
  // B's one socket is read in order, so once a stream from A has crossed after the
  // garbage, B has handled every garbage datagram. (A marker datagram of garbage of its
  // own would not do: the refusal's budget, shared by all sources, is spent by then.)
  short_stream(1, 1, 6);
  if (HasFatalFailure()) return;
  const auto in_after = udp_counters(*net_, 1);
  const auto log = file_lines(b_->log_path());
  std::map<std::string, size_t> kinds;
  size_t written = 0;
  for (size_t i = log_from; i < log.size(); ++i) {
    // The stack's own line of every minute, and the info lines of the barrier stream
    // (streams and tunnels), are not the garbage's.
    if (log[i].find(" statistic: ") != std::string::npos) continue;
    if (log[i].starts_with("[INFO]") && log[i].find("/interface/") == std::string::npos) continue;
    ++written;
    // "[LEVEL] [file:line]" names the line's kind.
    kinds[log[i].substr(0, log[i].find(']', log[i].find(']') + 1) + 1)]++;
  }
  std::string by_kind;
  for (const auto& [k, n] : kinds) by_kind += " " + k + " x" + std::to_string(n);
  const uint64_t took = in_after.at("InDatagrams") - in_before.at("InDatagrams");
  std::printf("[netns peers] %zu garbage datagrams: B's kernel took %llu (%llu buffer drops); B wrote %zu log "
              "lines:%s\n",
              kGarbage, (unsigned long long)took,
              (unsigned long long)(in_after.at("RcvbufErrors") - in_before.at("RcvbufErrors")), written,
              by_kind.c_str());
  EXPECT_GE(took, kGarbage) << "the garbage did not all reach B's socket";
  // A burst per kind of refusal ("decode failed", "decrypt aeskey") and source address
  // in a period; the summaries come a period later.
  EXPECT_LE(written, 2 * quil_zav::types::LogLimiter::Config{}.burst);
  auto sb = stats(b_);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->active, 1u) << sb->text;
  short_stream(2, 2, 7);
}

// The forged addresses are sockets the test holds: whatever B sends towards them is read
// and counted there.
TEST_F(NetnsPeers, ReplayedPingsReflectNoMoreThanTheBudget) {
  start_peers();
  if (HasFatalFailure()) return;
  short_stream(0, 0, 8);
  if (HasFatalFailure()) return;
  std::optional<Bytes> box;
  {
    FirstDatagram ping(*net_, 1, net_->addr(0), b_.port);
    ASSERT_TRUE(ping.open()) << ping.error();
    ASSERT_TRUE(a_->ask("ping 77", std::regex("^pinged 77")));
    box = ping.take();
  }
  ASSERT_TRUE(box) << "A's ping to B was not seen";

  constexpr int kAddresses = 10;
  constexpr size_t kReplays = 1001;
  std::vector<std::string> forged;
  for (int i = 0; i < kAddresses; ++i) {
    forged.push_back("10.79.0." + std::to_string(20 + i));
    auto r = sh(net_->exec(0) + "ip addr add " + forged.back() + "/24 dev " + net_->device(0));
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  struct Forged {
    int fd = -1;
    size_t sent = 0, datagrams = 0, bytes = 0;
  };
  std::vector<Forged> socks(kReplays);
  const auto started = Clock::now();
  std::string why = net_->inside(0, [&]() -> std::string {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, net_->addr(1).c_str(), &dst.sin_addr);
    dst.sin_port = htons(b_.port);
    for (size_t k = 0; k < kReplays; ++k) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, forged[k % kAddresses].c_str(), &src.sin_addr);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        if (fd >= 0) ::close(fd);
        return std::string("socket/bind: ") + std::strerror(errno);
      }
      socks[k].fd = fd;
      if (::sendto(fd, box->data(), box->size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
          ssize_t(box->size()))
        socks[k].sent = box->size();
    }
    return {};
  });
  ASSERT_TRUE(why.empty()) << why;
  marker_handled("ping replays");
  if (HasFatalFailure()) return;
  // B's answers to the forged sockets left before its acknowledgements of this stream,
  // on the same path: once A's stream has ended, they have all arrived.
  short_stream(1, 1, 9);
  if (HasFatalFailure()) return;
  const double took = seconds_since(started);
  size_t datagrams = 0, bytes = 0, sent = 0, over = 0;
  std::array<uint8_t, 2048> buf{};
  for (auto& f : socks) {
    for (;;) {
      const ssize_t n = ::recv(f.fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      ++f.datagrams;
      f.bytes += size_t(n);
    }
    ::close(f.fd);
    datagrams += f.datagrams;
    bytes += f.bytes;
    sent += f.sent;
    if (f.bytes > f.sent) ++over;
  }
  std::printf("[netns peers] A's ping box (%zu bytes) replayed %zu times from %d forged addresses: B sent %zu "
              "datagrams (%zu bytes) towards them in %.1f s, per 1,000 replayed boxes %.0f datagrams and %.0f bytes; "
              "%zu forged sockets got more than they sent\n",
              box->size(), kReplays, kAddresses, datagrams, bytes, took, 1000.0 * double(datagrams) / kReplays,
              1000.0 * double(bytes) / kReplays, over);
  EXPECT_EQ(sent, kReplays * box->size()) << "not every replay left";
  EXPECT_EQ(over, 0u) << "an unproven address got more than it sent";
  // The budget of all unproven addresses together: its burst, and its rate for the time
  // the test took (an upper bound only).
  const quil_zav::tunnel::TunnelConfig defaults;
  EXPECT_LE(double(bytes), double(defaults.unproven_send_burst) + took * double(defaults.unproven_send_rate));
  auto sb = stats(b_);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->containers, 1u) << sb->text;
  EXPECT_EQ(sb->tunnels, 1u) << sb->text;
  EXPECT_EQ(sb->active, 1u) << sb->text;
  short_stream(2, 2, 10);
}

TEST_F(NetnsPeers, WallClockStepsKeepTunnelsAndStreamAlive) {
  // Keep-alive every 1.5 s with a 6 s time-out, so each phase below spans more than one
  // time-out of pings on the stepped clock.
  start_peers({"--ping-interval-ms", "1500", "--ping-timeout-ms", "6000"});
  if (HasFatalFailure()) return;
  constexpr uint64_t kRate = 24 * 1024;
  constexpr uint64_t kBytes = 512 * 1024;
  // 8 s of the stream at its rate: longer than the keep-alive time-out.
  constexpr uint64_t kPhase = 192 * 1024;
  a_->send("send " + std::to_string(kVport) + " " + std::to_string(kBytes) + " " + std::to_string(kRate) + " 11");
  auto at = received_at_least(b_, 0, 64 * 1024, 60s);
  ASSERT_TRUE(at);

  struct Phase {
    const char* what;
    int64_t offset_s;
  };
  std::string figures;
  for (const Phase& p : {Phase{"+1 h", 3600}, Phase{"-1 h", -3600}}) {
    ASSERT_TRUE(a_->ask("wall " + std::to_string(p.offset_s), std::regex("^wall offset=")));
    ASSERT_TRUE(b_->ask("wall " + std::to_string(p.offset_s), std::regex("^wall offset=")));
    const auto stepped_at = Clock::now();
    const uint64_t from = *at;
    at = received_at_least(b_, 0, from + kPhase, 60s);
    ASSERT_TRUE(at) << "the stream stalled after the step to " << p.what;
    ASSERT_GE(*at, from + kPhase) << "the stream ended early after the step to " << p.what;
    auto sa = stats(a_), sb = stats(b_);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(sa->active, 1u) << p.what << ": " << sa->text;
    EXPECT_EQ(sa->dead, 0u) << p.what << ": " << sa->text;
    EXPECT_EQ(sb->active, 1u) << p.what << ": " << sb->text;
    EXPECT_EQ(sb->dead, 0u) << p.what << ": " << sb->text;
    char line[256];
    std::snprintf(line, sizeof line, " at %s: %llu more bytes in %.1f s, A %s, B %s;", p.what,
                  (unsigned long long)(*at - from), seconds_since(stepped_at), sa->text.c_str(), sb->text.c_str());
    figures += line;
  }
  ends_exact(0, 0, kBytes, 120s);
  if (HasFatalFailure()) return;
  // A new stream opens on the stepped clocks.
  short_stream(1, 1, 12);
  std::printf("[netns peers] wall clock steps:%s stream of %llu bytes exact, a new stream opened\n", figures.c_str(),
              (unsigned long long)kBytes);
}

TEST_F(NetnsPeers, LongPartitionBreaksBothStreamEndsByTheBreakRules) {
  if (!long_runs_enabled())
    GTEST_SKIP() << "the 240 s partition takes five minutes: set QUIL_LONG_NETNS=1 to run it";
  start_peers();
  if (HasFatalFailure()) return;
  auto base_a = stats(a_), base_b = stats(b_);
  ASSERT_TRUE(base_a && base_b);
  constexpr uint64_t kBytes = 2 * 1024 * 1024;
  a_->send("send " + std::to_string(kVport) + " " + std::to_string(kBytes) + " 8192 21");
  ASSERT_TRUE(received_at_least(b_, 0, 64 * 1024, 60s));

  cut(true);
  const auto cut_at = Clock::now();
  constexpr auto kPartition = 240s;
  // The break rules end A within about a minute, B within a minute or by its tunnel's
  // ping time-out; a hang reaches the limit.
  auto a_err = a_->wait_for(std::regex(R"(^send-(error|end) id=0 bytes=(\d+) (.*))"), 150s);
  const double a_after = seconds_since(cut_at);
  auto b_err = b_->wait_for(std::regex(R"(^recv-(error|end) id=0 bytes=(\d+) (.*))"), 230s);
  const double b_after = seconds_since(cut_at);
  ASSERT_TRUE(a_err) << "A's stream never ended";
  ASSERT_TRUE(b_err) << "B's stream never ended";

  // The tunnels through the rest of the partition, sampled once a second.
  std::optional<double> a_dead_at, b_dead_at;
  std::optional<Stats> sa, sb;
  while (Clock::now() < cut_at + kPartition) {
    sa = stats(a_);
    sb = stats(b_);
    if (sa && !a_dead_at && sa->active == 0) a_dead_at = seconds_since(cut_at);
    if (sb && !b_dead_at && sb->active == 0) b_dead_at = seconds_since(cut_at);
    std::this_thread::sleep_for(1s);
  }
  const std::string at_lift = (sa ? sa->text : "") + " / " + (sb ? sb->text : "");
  const auto packets = dropped(*net_, 1);
  cut(false);
  const auto lifted_at = Clock::now();

  // Both stacks let go of the broken stream.
  EXPECT_TRUE(stream_counts_return(*base_a, *base_b, sa, sb)) << (sa ? sa->text : "") << " / " << (sb ? sb->text : "");
  const double released_after = seconds_since(lifted_at);
  // A new stream once the path is back.
  short_stream(1, 1, 22);
  const double new_stream_after = seconds_since(lifted_at);

  auto count = [](const std::string& path, const std::string& text) {
    size_t n = 0;
    for (const auto& l : file_lines(path)) n += l.find(text) != std::string::npos;
    return n;
  };
  const size_t a_write_breaks = count(a_->log_path(), "break write for no ack");
  const size_t a_read_breaks = count(a_->log_path(), "break read for nothing received");
  std::printf("[netns peers] 240 s partition (nft dropped %llu packets): A ended %.1f s after the cut (%s bytes, "
              "%s), B ended %.1f s after it (%s bytes, %s); tunnels without an active one: A %s, B %s; at the "
              "lift: %s; streams back to A %zu, B %zu %.1f s after the lift; a new stream done %.1f s after it; "
              "A logged \"break write for no ack\" x%zu and \"break read\" x%zu, B \"break read\" x%zu\n",
              (unsigned long long)packets, a_after, a_err->group(2).c_str(), a_err->group(3).c_str(), b_after,
              b_err->group(2).c_str(), b_err->group(3).c_str(),
              a_dead_at ? (std::to_string(*a_dead_at) + " s").c_str() : "never",
              b_dead_at ? (std::to_string(*b_dead_at) + " s").c_str() : "never", at_lift.c_str(),
              sa ? sa->streams : 0, sb ? sb->streams : 0, released_after, new_stream_after,
              a_write_breaks, a_read_breaks, count(b_->log_path(), "break read for nothing received"));
  EXPECT_EQ(a_err->group(1), "error") << a_err->text;
  EXPECT_EQ(b_err->group(1), "error") << b_err->text;
  // A's stream owes B its bytes: the write break (60 s of silence) ends it, unless A
  // held B's bytes behind a hole (B sends nothing here, so never).
  EXPECT_EQ(a_write_breaks + a_read_breaks, 1u);
  // The rules' time is 60 s of silence; the writer notices on its next paced write.
  EXPECT_GE(a_after, 59.0);
  EXPECT_LE(a_after, 75.0);
  // B: the read break when it was owed a hole, else its tunnel's ping time-out.
  const bool b_owed = count(b_->log_path(), "break read for nothing received") > 0;
  if (b_owed) {
    EXPECT_NE(b_err->group(3).find("read break"), std::string::npos) << b_err->text;
    EXPECT_GE(b_after, 59.0);
    EXPECT_LE(b_after, 75.0);
  } else {
    EXPECT_NE(b_err->group(3).find("tunnel dead"), std::string::npos) << b_err->text;
    EXPECT_GE(b_after, 179.0);
    EXPECT_LE(b_after, 215.0);
  }
}

// A stranger's process floods a stack's Exchange record with signed first boxes, from one
// self-made identity or from a thousand, and a real peer (a third process) then connects
// to it: the peer's connect takes what it takes without a flood (it got no answer while
// the flood's entries lived, 32 minutes, once the record was full). On loopback, without
// namespaces: the three are plain processes. The record holds its shipped cap with
// QUIL_LONG_NETNS=1 (the figures), a smaller one otherwise.
TEST(RecordFloodPeers, ARecordFloodFromAnotherProcessLeavesARealPeersConnect) {
  const size_t cap = long_runs_enabled() ? quil_zav::interface::ExchangeRecord::Config{}.capacity : 4096;
  auto start = [&](const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {QUIL_NETNS_PEER, "--name", name, "--addr", "127.0.0.1", "--log", "warn"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return start_peer_process(argv, name);
  };
  Peer b = start("flood-b", {"--exchange-record-cap", std::to_string(cap)});
  ASSERT_TRUE(b.proc);
  ASSERT_TRUE(b->ask("listen " + std::to_string(kVport), std::regex("^listening ")));
  std::vector<uint8_t> scratch;
  const auto b_device = quil_base::codec::raw_decode_from_hex<quil_base::objects::Device>(b.device_hex, scratch);
  ASSERT_TRUE(b_device) << b_device.error().to_string();
  const auto b_id = quil_base::objects::object_impl::device_id(b_device->desc).value();

  // First boxes of `identities` self-made devices, `each` per device, each with its own
  // sequence and send time (so the record takes every one): made on a few threads.
  auto make_flood = [&](size_t identities, size_t each) {
    std::vector<Bytes> out(identities * each);
    const size_t threads = 3;
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (size_t i = t; i < identities; i += threads) {
          // A device whose body its key signed, as peers publish theirs: the stack makes a
          // tunnel for it and answers. One key for all: each label is a device of its own.
          auto id = iface_test::Identity::make("flood-" + std::to_string(identities) + "-" + std::to_string(i),
                                               zav_test::secp_key());
          const auto h = id.device.body->body_hash().value();
          id.device.signs.set_body_sign(
              id.key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
          id.shared = quil_zav::protocol::SharedDevice::make(id.device).value();
          auto key = id.keystore.create_key(*b_device, true).value();
          for (size_t k = 0; k < each; ++k) {
            const auto box = iface_test::syn_box(id, b_id, key, uint32_t(1 + k));
            auto& d = out[i * each + k];
            d.resize(quil_zav::interface::kBoxBufferSize);
            d.resize(d.size() - quil_zav::interface::encode_udp_box(box, d).value().size());
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    return out;
  };

  // Sends the flood from one socket, at most `window` boxes ahead of B's answers, so the
  // flood is what B took, not what its socket buffer dropped; stops where B stops
  // answering. The answers counted, and the seconds it took.
  auto flood = [&](const std::vector<Bytes>& boxes) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.set_option(asio::socket_base::receive_buffer_size(8 << 20));
    const auto to = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), b.port);
    std::atomic<size_t> answers{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
      std::array<uint8_t, 4096> buf{};
      asio::ip::udp::endpoint from;
      s.non_blocking(true);
      while (!done) {
        std::error_code ec;
        s.receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec) {
          ++answers;
        } else {
          // The next datagram, or a look at `done` within a tenth of a second.
          pollfd p{s.native_handle(), POLLIN, 0};
          (void)::poll(&p, 1, 100);
        }
      }
    });
    const auto t0 = Clock::now();
    constexpr size_t window = 256;
    size_t sent = 0;
    for (const auto& box : boxes) {
      // B answers every box it takes: a stall only a lock-out (or a hang) reaches.
      if (!quil_testing::eventually([&] { return sent < answers + window; }, 30s)) break;
      s.send_to(asio::buffer(box), to);
      ++sent;
    }
    quil_testing::eventually([&] { return answers >= sent; }, 30s);
    done = true;
    reader.join();
    return std::pair<size_t, double>{answers.load(), seconds_since(t0)};
  };

  // A new peer process connects to B: from its stream command to its stream's connect.
  int round = 0;
  auto connect = [&]() -> std::optional<double> {
    Peer a = start("flood-a" + std::to_string(round++), {});
    if (!a.proc) return std::nullopt;
    if (!a->ask("know " + b.device_hex, std::regex("^known " + b.id))) return std::nullopt;
    const auto t0 = Clock::now();
    a->send("send " + std::to_string(kVport) + " 4096 0 1");
    auto c = a->wait_for(std::regex("^(connected|send-error) id=0"), 60s);
    if (!c || c->group(1) != "connected") return std::nullopt;
    const double took = seconds_since(t0);
    if (!a->wait_for(std::regex("^send-end id=0"), 60s)) return std::nullopt;
    return took;
  };

  const auto calm = connect();
  ASSERT_TRUE(calm) << "no connect without a flood";
  struct Round {
    const char* name;
    size_t identities;
    size_t each;
  };
  const Round rounds[] = {
      {"one identity", 1, cap + 1000},
      {"1,000 identities", 1000, (cap + 999) / 1000 + 1},
  };
  std::string figures;
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.name);
    const auto boxes = make_flood(r.identities, r.each);
    const auto [answered, took] = flood(boxes);
    // At least one answer a box: B may send the flood's tunnels a datagram of its own
    // besides (a resend or a ping once the flood has taken long on a loaded machine),
    // while a lock-out leaves the count short by a whole window or more.
    EXPECT_GE(answered, boxes.size()) << "B stopped taking the flood's first boxes";
    const auto after = connect();
    EXPECT_TRUE(after) << "the real peer could not connect after the flood";
    figures += fmt::format("; after {} first boxes from {} ({} taken by B in {:.1f} s): {:.3f} s", boxes.size(),
                           r.name, answered, took, after.value_or(-1));
  }
  std::printf("[record flood] record cap %zu; a new peer's connect without a flood: %.3f s%s\n", cap, *calm,
              figures.c_str());
}

}  // namespace

}  // namespace netns_peers_test
