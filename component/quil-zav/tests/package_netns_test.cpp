// Package streams across a real path: stacks A and B in network namespaces of their own,
// joined by a veth pair, with nft dropping a share of the UDP datagrams entering each
// namespace (`numgen random mod 100 < N`): the pair carries every datagram alone, as a
// wire would, so each one is dropped or passed on its own. For 0, 1 and 5 % loss a fresh package stream
// carries bytes from A to B for a fixed time, and the goodput of each lossy run is put
// beside the loss-free run of the same test (the goal is 0.7 and 0.5 of it). In this
// sanitized build the figures move with the machine's load, so the test prints them
// and checks that the drops happened and the stream kept moving through them; the
// release benchmark's path rows hold the goals. Needs root,
// `ip netns` and `nft` (skips otherwise). QUIL_NETNS_SECONDS sets the measured time of
// each run (4 s by default).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "netns_support.h"
#include "stream_support.h"

namespace package_netns_test {

namespace {

using namespace stream_test;
using namespace tunnel_test;
using zav_test::Bytes;
using namespace std::chrono_literals;
using netns_test::NetnsPair;
using netns_test::sh;

constexpr std::string_view kPrefix = "qpkg-";

std::string missing_prerequisite() { return netns_test::missing_netns_with_nft(kPrefix); }

// Drops `percent` % of the UDP datagrams entering the namespace, counted; 0 drops
// nothing (the table stays, its counters at 0). At the input each datagram is seen
// alone; the output would see a segmented run as one packet.
std::string udp_drop(int percent) {
  const std::string rule =
      percent > 0 ? "meta l4proto udp numgen random mod 100 < " + std::to_string(percent) + " counter drop;" : "";
  return "table inet qpkg {}\n"
         "flush table inet qpkg\n"
         "table inet qpkg {\n"
         "  chain in { type filter hook input priority 0; " + rule + " }\n"
         "}\n";
}

// The rule in both namespaces: `percent` % of each direction.
netns_test::Shell drop_both_ways(const NetnsPair& net, int percent) {
  auto r = net.nft(0, udp_drop(percent));
  if (r.rc != 0) return r;
  return net.nft(1, udp_drop(percent));
}

uint64_t dropped(const NetnsPair& net) {
  uint64_t n = 0;
  for (int i = 0; i < 2; ++i) {
    const auto r = sh(net.exec(i) + "nft list table inet qpkg");
    static const std::regex re(R"(counter packets (\d+))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it) n += std::stoull((*it)[1]);
  }
  return n;
}

std::chrono::milliseconds measured_time() {
  if (const char* s = std::getenv("QUIL_NETNS_SECONDS")) return std::chrono::seconds(std::max(1, std::atoi(s)));
  return 4s;
}

// Writes 64 KiB chunks until `stop` is set.
asio::awaitable<std::string> write_until(StreamGuard g, std::shared_ptr<std::atomic<bool>> stop) {
  const auto chunk = std::make_shared<const Bytes>(random_bytes(64 << 10, 77));
  while (!stop->load()) {
    auto op = g.write_all(std::span<const uint8_t>(*chunk));
    auto r = co_await std::move(op);
    if (!r) co_return "write: " + qs::to_string(r.error());
  }
  co_return "ok";
}

// Reads until the stream ends or fails, counting the bytes.
asio::awaitable<void> count_reads(StreamGuard g, std::shared_ptr<std::atomic<uint64_t>> got) {
  Bytes buf(size_t(256) << 10);
  for (;;) {
    auto op = g.read_some(std::span<uint8_t>(buf));
    auto r = co_await std::move(op);
    if (!r || *r == 0) co_return;
    got->fetch_add(*r);
  }
}

class PackageNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = missing_prerequisite(); !why.empty())
      GTEST_SKIP() << "network namespace runs skipped: " << why;
    net_ = std::make_unique<NetnsPair>(std::string(kPrefix), "10.79.0", "qp");
    ASSERT_TRUE(net_->error().empty()) << net_->error();
  }
  // A stream stack inside namespace `i`, bound on its veth address.
  StreamStack open_in(int i, const std::string& label) {
    StreamStack::Options o;
    o.stack.endpoints = {"L4udp" + net_->addr(i) + ":0"};
    return net_->inside(i, [&] { return StreamStack::open(label, o); });
  }
  std::unique_ptr<NetnsPair> net_;
};

struct Measured {
  double goodput = 0;  // bytes per second read at B over the measured time
  uint64_t dropped = 0;
  std::string stats;
};

TEST_F(PackageNetns, GoodputAtOneAndFivePercentUdpLossBesideTheLossFreeRun) {
  auto a = open_in(0, "pkg-netns-a");
  auto b = open_in(1, "pkg-netns-b");
  auto link = connect_udp(a, b);
  ASSERT_TRUE(link);
  auto listener = b.streams->listen(80).value();
  const auto span = measured_time();

  auto run_at = [&](int percent) -> std::optional<Measured> {
    auto loaded = drop_both_ways(*net_, 0);
    if (loaded.rc != 0) {
      ADD_FAILURE() << loaded.out;
      return std::nullopt;
    }
    // Established over a clean path, so every run measures the transfer alone.
    auto connecting = a.connect_async(b, 80, bytes("question"));
    auto pre = next_incoming(b, listener);
    if (!pre) {
      ADD_FAILURE() << "no stream reached the listener";
      return std::nullopt;
    }
    if (auto c = confirm(b, pre->stream, bytes("answer")); !c) {
      ADD_FAILURE() << c.error().to_string();
      return std::nullopt;
    }
    if (connecting.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "connect did not finish";
      return std::nullopt;
    }
    auto guard = connected_with_answer(a, connecting, "answer");
    if (!guard) return std::nullopt;
    auto pa = package_of(*guard), pb = package_of(pre->stream);
    if (!pa || !pb) {
      ADD_FAILURE() << "not a package stream";
      return std::nullopt;
    }
    loaded = drop_both_ways(*net_, percent);
    if (loaded.rc != 0) {
      ADD_FAILURE() << loaded.out;
      return std::nullopt;
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto got = std::make_shared<std::atomic<uint64_t>>(0);
    auto written = a->spawn(write_until(*guard, stop));
    auto read = b->spawn(count_reads(pre->stream, got));
    // A second for Startup, then the measured time.
    std::this_thread::sleep_for(1s);
    const uint64_t from = got->load();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const uint64_t to = got->load();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Measured r;
    r.goodput = double(to - from) / secs;
    r.dropped = dropped(*net_);
    r.stats = progress(*pa, *pb);
    stop->store(true);
    // The drops go before the streams are let go, so their ends cross a clean path.
    drop_both_ways(*net_, 0);
    return r;
  };

  const auto clean = run_at(0);
  ASSERT_TRUE(clean);
  std::printf("[pkg netns] loss-free: goodput %.0f B/s (%s)\n", clean->goodput, clean->stats.c_str());
  ASSERT_GT(clean->goodput, 0.0);
  struct Case {
    int percent;
    double keep;  // the goal: least share of the loss-free goodput
  };
  for (const auto& c : {Case{1, 0.7}, Case{5, 0.5}}) {
    SCOPED_TRACE("loss " + std::to_string(c.percent) + " %");
    const auto r = run_at(c.percent);
    ASSERT_TRUE(r);
    std::printf("[pkg netns] %d %% UDP drop: goodput %.0f B/s, %.2f of the loss-free run (goal %.1f); nft dropped %llu "
                "(%s)\n",
                c.percent, r->goodput, r->goodput / clean->goodput, c.keep, (unsigned long long)r->dropped,
                r->stats.c_str());
    EXPECT_GT(r->dropped, 0u) << "the rule dropped nothing: the loss path was not exercised";
    EXPECT_GT(r->goodput, 0.0) << "the stream stalled under loss";
  }
}

}  // namespace

}  // namespace package_netns_test
