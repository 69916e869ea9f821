// Named data across a real path: stacks A and B in network namespaces of their own,
// joined by a veth pair, with nft dropping UDP packets at B. At 5 % loss both ways a
// chunk still arrives byte for byte (lost pieces come back by Continue, lost Interests
// and estimates by their resends). At 100 % B's UDP channel tunnel sees every estimate
// pass time out and breaks the UDP tunnel ("udp outcome break"), its upload ends, and
// A's session ends with Timeout by its idle rule instead of hanging. Needs root,
// `ip netns` and `nft` (skips otherwise).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <regex>

#include "ndn_support.h"
#include "netns_support.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_base/async/timer.h"

namespace ndn_netns_test {

namespace {

using namespace ndn_test;
using namespace std::chrono_literals;
using netns_test::NetnsPair;
using netns_test::sh;
using quil_base::ErrorCode;
using quil_testing::eventually;
namespace nc = quil_zav::ndn::channel;
namespace cache = quil_zav::ndn::chunk::cache;

constexpr std::string_view kPrefix = "qndn-";

// The NDN layer's clock: monotonic microseconds.
uint64_t ndn_now() { return quil_base::async::mono_now_us(); }

std::string missing_prerequisite() { return netns_test::missing_netns_with_nft(kPrefix); }

// Drops every UDP packet entering and leaving the namespace (100), or `percent` % of the
// UDP datagrams entering it, counted. A share is dropped at the input only, where each
// datagram is seen alone (the pair carries them so, as a wire would); the output would
// see a segmented run as one packet. `input_only` keeps the output open at 100 too.
std::string udp_drop(int percent, bool input_only = false) {
  const std::string match =
      std::string("meta l4proto udp") + (percent >= 100 ? "" : " numgen random mod 100 < " + std::to_string(percent));
  const bool both_ways = percent >= 100 && !input_only;
  return "table inet qndn {}\n"
         "flush table inet qndn\n"
         "table inet qndn {\n"
         "  chain in { type filter hook input priority 0; " + match + " counter drop; }\n" +
         (both_ways ? "  chain out { type filter hook output priority 0; " + match + " counter drop; }\n" : "") +
         "}\n";
}

uint64_t dropped(const NetnsPair& net, int i) {
  const auto r = sh(net.exec(i) + "nft list table inet qndn");
  static const std::regex re(R"(counter packets (\d+))");
  uint64_t n = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it) n += std::stoull((*it)[1]);
  return n;
}

struct Started {
  std::shared_ptr<cache::ChunkCache> cache;
  std::shared_ptr<nc::DownloadSession> session;
};

// `a`'s session fetching `chunk` from `b`, started.
Started start_fetch(NdnNode& a, NdnNode& b, const ChunkId& chunk) {
  Started s;
  auto ch = a.channel_to(b);
  if (!ch) return s;
  s.cache = a.ndn->chunk_manager()->create_cache(chunk);
  (void)a.stack->spawn(s.cache->wait_loaded()).get();
  auto made = ch->download(chunk, ndn::SessionSource{b.id(), nc::ChunkCodingDesc::stream().fill(chunk).value()},
                           s.cache->stream(), std::nullopt, std::nullopt);
  if (!made) {
    ADD_FAILURE() << "download: " << made.error().to_string();
    return s;
  }
  s.session = *made;
  a.stack->run([&] { s.session->start(ndn_now()); });
  return s;
}

Bytes read_whole(const std::shared_ptr<cache::ChunkStreamCache>& stream) {
  Bytes out;
  std::vector<uint8_t> buf(nc::kPieceMaxPayload);
  for (uint32_t i = 0; i < stream->piece_count(); ++i) {
    auto n = stream->sync_try_read(nc::PieceDesc::range(i, uint16_t(nc::kPieceMaxPayload)), 0, buf);
    if (!n) return {};
    out.insert(out.end(), buf.begin(), buf.begin() + long(*n));
  }
  return out;
}

class NdnNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = missing_prerequisite(); !why.empty())
      GTEST_SKIP() << "network namespace runs skipped: " << why;
    net_ = std::make_unique<NetnsPair>(std::string(kPrefix), "10.78.0", "qn");
    ASSERT_TRUE(net_->error().empty()) << net_->error();
  }
  // A node inside namespace `i`, bound on its veth address, with the NDN timer running.
  NdnNode open_in(int i, const std::string& label, ndn::NdnConfig config) {
    NdnOptions o;
    o.start_timer = true;
    o.config = config;
    o.stack.endpoints = {"L4udp" + net_->addr(i) + ":0"};
    return net_->inside(i, [&] { return NdnNode::open(label, o); });
  }
  // The same with a TCP listener on the veth address beside the UDP interface.
  NdnNode open_with_tcp(int i, const std::string& label, ndn::NdnConfig config) {
    NdnOptions o;
    o.start_timer = true;
    o.config = config;
    o.stack.endpoints = {"L4udp" + net_->addr(i) + ":0", "L4tcp" + net_->addr(i) + ":0"};
    return net_->inside(i, [&] { return NdnNode::open(label, o); });
  }
  std::unique_ptr<NetnsPair> net_;
};

TEST_F(NdnNetns, ChunkArrivesWholeAtFivePercentLossAndTheChannelTunnelBreaksAtFullLoss) {
  ndn::NdnConfig config;
  // A silent source ends the session within seconds here (the default is 30 s).
  config.channel.download_idle_timeout = std::chrono::microseconds(3'000'000);
  auto a = open_in(0, "ndn-netns-a", config);
  auto b = open_in(1, "ndn-netns-b", config);
  ASSERT_TRUE(a.ndn && b.ndn);
  auto link = tunnel_test::bring_up_udp(*a.stack, *b.stack);
  ASSERT_TRUE(link);
  auto& net = *net_;

  // 5 % of UDP dropped each way, at each end's input.
  auto loaded = net.nft(0, udp_drop(5));
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  loaded = net.nft(1, udp_drop(5));
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  const Bytes data = pattern_bytes(600'000, 505);
  const ChunkId id = add_chunk(b, data);
  auto lossy = start_fetch(a, b, id);
  ASSERT_TRUE(lossy.session);
  auto done = a.stack->spawn(lossy.session->wait_finish());
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << lossy.session->to_string();
  const auto st = done.get();
  ASSERT_TRUE(st.is_finished()) << st.to_string();
  const Bytes got = read_whole(lossy.cache->stream());
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes differ after the lossy transfer";
  const auto dropped_5 = dropped(net, 0) + dropped(net, 1);
  std::printf("[ndn netns] 5 %% UDP drop: %zu bytes whole; nft dropped %llu packets\n", got.size(),
              (unsigned long long)dropped_5);
  EXPECT_GT(dropped_5, 0u) << "the rule dropped nothing: the loss path was not exercised";

  // A chunk that is mid-flight when everything starts to drop: what B sends is lost
  // from the fetch's start (A's input drops it), so B's pieces are on the air and
  // unanswered at the cut however fast the machine. (Cut once the first piece arrived,
  // a fast build had sent and seen answered the whole chunk before the cut, and an idle
  // tunnel is left to its keep-alive.)
  loaded = net.nft(0, udp_drop(100, true));
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  const Bytes big = pattern_bytes(8u << 20, 506);
  const ChunkId big_id = add_chunk(b, big);
  auto cut = start_fetch(a, b, big_id);
  ASSERT_TRUE(cut.session);
  std::shared_ptr<nc::UploadSession> upload;
  ASSERT_TRUE(eventually([&] {
    auto b_channel = b.channels()->channel_of(a.id());
    if (b_channel) upload = b_channel->upload_session(cut.session->session_id());
    return upload != nullptr;
  }, 10s)) << "B never served the session";
  const uint64_t lost_before_cut = dropped(net, 0);
  ASSERT_TRUE(eventually([&] { return dropped(net, 0) > lost_before_cut; }, 10s)) << "B sent nothing";
  auto b_container = b.stack->manager->container_of(a.id());
  ASSERT_TRUE(b_container);
  auto b_tunnel = (*b_container)->default_tunnel();
  ASSERT_TRUE(b_tunnel.has_value());

  loaded = net.nft(1, udp_drop(100));
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  const auto cut_at = std::chrono::steady_clock::now();
  // B: its estimate passes time out tick after tick until the channel tunnel breaks the
  // UDP tunnel (its keep-alive would take 180 s), then the dead tunnel's upload ends.
  ASSERT_TRUE(eventually([&] { return (*b_tunnel)->state().is_dead(); }, 90s))
      << "B's tunnel did not break: " << (*b_tunnel)->state().to_string();
  const auto broke_after = std::chrono::steady_clock::now() - cut_at;
  ASSERT_TRUE(eventually([&] { return upload->state().is_error(); }, 5s)) << upload->state().debug_string();
  EXPECT_NE(upload->state().debug_string().find("tunnel's dead"), std::string::npos) << upload->state().debug_string();
  // A: no piece and no answer for the idle time: Timeout, not a hang.
  auto ended = a.stack->spawn(cut.session->wait_finish());
  ASSERT_EQ(ended.wait_for(90s), std::future_status::ready) << "A's session hangs: " << cut.session->to_string();
  const auto a_state = ended.get();
  const auto ended_after = std::chrono::steady_clock::now() - cut_at;
  ASSERT_TRUE(a_state.is_canceled()) << a_state.to_string();
  ASSERT_TRUE(a_state.error);
  EXPECT_EQ(a_state.error->code(), ErrorCode::Timeout) << a_state.error->to_string();
  EXPECT_FALSE(cut.cache->stream()->readable());
  std::printf("[ndn netns] 100 %% UDP drop: B's tunnel broke after %lld ms, A's session ended after %lld ms (%s)\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(broke_after).count(),
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(ended_after).count(),
              a_state.error->to_string().c_str());
  // It takes about 15 s on an idle machine; what matters is that the estimates broke
  // it, long before the keep-alive would have.
  EXPECT_LT(broke_after, 90s);
}

// Drops `percent` % of the TCP segments entering the namespace, counted, and every UDP
// datagram both ways (so that the TCP tunnel is the only path).
std::string tcp_drop(int percent) {
  return "table inet qndn {}\n"
         "flush table inet qndn\n"
         "table inet qndn {\n"
         "  chain in { type filter hook input priority 0; meta l4proto tcp numgen random mod 100 < " +
         std::to_string(percent) +
         " counter drop; meta l4proto udp drop; }\n"
         "  chain out { type filter hook output priority 0; meta l4proto udp drop; }\n"
         "}\n";
}

// Over a TCP tunnel that loses a fifth of its segments each way, chunks still arrive
// whole, three runs in a row, with the shipped idle limits and ping time-out: a path
// that loses a fifth of its packets is slow, not dead. The kernel's retransmission
// back-off would leave it silent for a minute or more now and then, longer than the TCP
// tunnel's ping time-out; neither the tunnel nor a session may take that for a gone
// peer.
TEST_F(NdnNetns, ChunksArriveOverTcpAtTwentyPercentLoss) {
  auto& net = *net_;
  // The kernel's congestion control is the namespaces' own, not the host's default: with
  // BBR at this loss the sender's bandwidth estimate can fall to a few hundred bytes a
  // second (its window of rounds holds only the samples of the back-off), and a chunk
  // then takes longer than any bound. The case is about the tunnel and the sessions
  // outlasting the back-off, which Reno (one a namespace may choose) shows as well.
  for (int i : {0, 1}) {
    auto cc = sh(net.exec(i) + "sysctl -qw net.ipv4.tcp_congestion_control=reno");
    ASSERT_EQ(cc.rc, 0) << cc.out;
  }
  auto a = open_with_tcp(0, "ndn-tcp-a", {});
  auto b = open_with_tcp(1, "ndn-tcp-b", {});
  ASSERT_TRUE(a.ndn && b.ndn);
  // UDP is dropped from the start; the TCP loss begins once the tunnel is up: its
  // connect and confirm have time-outs of a few seconds, which a lost SYN and its
  // back-off can outlast now and then, and what the case shows is the transfer over a
  // lossy tunnel.
  auto drop = [&](int percent) {
    for (int i : {0, 1}) {
      auto loaded = net.nft(i, tcp_drop(percent));
      ASSERT_EQ(loaded.rc, 0) << loaded.out;
    }
  };
  drop(0);
  auto link = bring_up_tcp(*a.stack, *b.stack);
  ASSERT_TRUE(link);
  drop(20);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    // Reno moves some 10-20 KB a second through this loss: half a MiB takes about a
    // minute, with many back-offs on the way.
    const Bytes data = pattern_bytes(512u << 10, 600 + uint32_t(run));
    const ChunkId id = add_chunk(b, data);
    const auto started_at = std::chrono::steady_clock::now();
    auto fetch = start_fetch(a, b, id);
    ASSERT_TRUE(fetch.session);
    auto done = a.stack->spawn(fetch.session->wait_finish());
    std::optional<double> tunnel_died;
    for (int i = 0; i < 600 && done.wait_for(1s) != std::future_status::ready; ++i)
      if (!tunnel_died && link->tunnel->state().is_dead())
        tunnel_died = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << fetch.session->to_string();
    const auto st = done.get();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
    EXPECT_FALSE(tunnel_died || link->tunnel->state().is_dead())
        << "run " << run << ": the TCP tunnel died (after " << tunnel_died.value_or(took)
        << " s) under the kernel's retransmission back-off";
    std::printf("[ndn netns] tcp at 20 %% loss, run %d: %s after %.1f s (%llu bytes), nft dropped %llu so far\n", run,
                st.to_string().c_str(), took, (unsigned long long)fetch.cache->stream()->downloaded(),
                (unsigned long long)(dropped(net, 0) + dropped(net, 1)));
    ASSERT_TRUE(st.is_finished()) << st.to_string();
    const Bytes got = read_whole(fetch.cache->stream());
    EXPECT_TRUE(got == data) << "bytes differ after the lossy transfer";
  }
}

// Over a slow TCP path (B's side sends at 2 Mbit/s through a token bucket) a chunk takes
// longer to arrive than the channel's history time allows an upload to hear nothing
// from its remote (twice `history_time`, here 2 s so that the case runs in seconds).
// The downloader says nothing over TCP while the pieces come, as it asks for no lost
// ones: the uploader must take pieces that its TCP tunnel still takes for a live remote
// and not end the upload "upload idle" in the middle.
TEST_F(NdnNetns, UploadOverASlowTcpPathOutlastsTheChannelsIdleTime) {
  if (const auto why = netns_test::missing_root_or_tools({"tc"}); !why.empty()) GTEST_SKIP() << why;
  ndn::NdnConfig config;
  config.channel.history_time = std::chrono::microseconds(2'000'000);
  auto& net = *net_;
  auto a = open_with_tcp(0, "ndn-slow-a", config);
  auto b = open_with_tcp(1, "ndn-slow-b", config);
  ASSERT_TRUE(a.ndn && b.ndn);
  auto loaded = net.nft(0, tcp_drop(0));
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  loaded = net.nft(1, tcp_drop(0));
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  auto shaped = sh(net.exec(1) + "tc qdisc add dev " + net.device(1) + " root tbf rate 2mbit burst 16kb latency 2s");
  ASSERT_EQ(shaped.rc, 0) << shaped.out;
  auto link = bring_up_tcp(*a.stack, *b.stack);
  ASSERT_TRUE(link);
  const Bytes data = pattern_bytes(2u << 20, 700);
  const ChunkId id = add_chunk(b, data);
  const auto started_at = std::chrono::steady_clock::now();
  auto fetch = start_fetch(a, b, id);
  ASSERT_TRUE(fetch.session);
  auto done = a.stack->spawn(fetch.session->wait_finish());
  ASSERT_EQ(done.wait_for(180s), std::future_status::ready) << fetch.session->to_string();
  const auto st = done.get();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  std::printf("[ndn netns] tcp at 2 Mbit/s, upload idle time %.0f s: %s after %.1f s (%llu bytes)\n",
              2 * std::chrono::duration<double>(config.channel.history_time).count(), st.to_string().c_str(), took,
              (unsigned long long)fetch.cache->stream()->downloaded());
  ASSERT_TRUE(st.is_finished()) << st.to_string();
  EXPECT_GT(took, 2 * std::chrono::duration<double>(config.channel.history_time).count())
      << "the transfer was not slower than the upload's idle time: the case tests nothing";
  EXPECT_TRUE(read_whole(fetch.cache->stream()) == data) << "bytes differ after the slow transfer";
}

}  // namespace

}  // namespace ndn_netns_test
