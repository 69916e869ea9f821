// What the named-data transfers put on the loopback wire, captured by tcpdump and
// parsed by scapy: every UDP payload fits 1472 bytes (a full piece is exactly that),
// an estimate answer is 21 bytes (8 of the tunnel's mix hash, 13 of ChannelEstimate),
// and only the last piece of a send pass carries an estimate sequence, which the
// receiver answers with the count of pieces it took in on that tunnel.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <map>
#include <regex>
#include <set>

#include "lo_capture.h"
#include "ndn_support.h"
#include "quil_base/base/time.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_base/async/timer.h"

namespace ndn_capture_test {

namespace {

using namespace ndn_test;
using namespace std::chrono_literals;
using iface_test::LoCapture;
namespace nc = quil_zav::ndn::channel;
namespace cache = quil_zav::ndn::chunk::cache;

// The NDN layer's clock: monotonic microseconds.
uint64_t ndn_now() { return quil_base::async::mono_now_us(); }

uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}
uint64_t be64(const Bytes& b, size_t at) { return uint64_t(be32(b, at)) << 32 | be32(b, at + 4); }

// The wire forms after the tunnel's 8-byte raw-data header.
constexpr size_t kRoom = quil_zav::tunnel::kUdpRawDataHeaderLen;
struct WirePiece {
  uint32_t est_seq = 0;
  uint32_t session = 0;
  uint32_t index = 0;
  size_t payload = 0;  // UDP payload bytes
};
struct WireEstimate {
  uint32_t sequence = 0;
  uint64_t received = 0;
  size_t payload = 0;
};

bool is_raw(const LoCapture::Udp& d) { return d.payload.size() > kRoom && (d.payload[0] & 0x80); }

// `a` fetches `chunk` from `b` with one session; true once it finished.
bool fetch(NdnNode& a, NdnNode& b, const ChunkId& chunk, uint32_t* session_id) {
  auto ch = a.channel_to(b);
  if (!ch) return false;
  auto c = a.ndn->chunk_manager()->create_cache(chunk);
  (void)a.stack->spawn(c->wait_loaded()).get();
  auto made = ch->download(chunk, ndn::SessionSource{b.id(), nc::ChunkCodingDesc::stream().fill(chunk).value()},
                           c->stream(), std::nullopt, std::nullopt);
  if (!made) return false;
  auto s = *made;
  *session_id = s->session_id().value;
  a.stack->run([&] { s->start(ndn_now()); });
  auto done = a.stack->spawn(s->wait_finish());
  if (done.wait_for(20s) != std::future_status::ready) return false;
  return done.get().is_finished();
}

TEST(NdnCapture, PiecesFitTheirDatagramsEstimatesAre21BytesAndMarkOnlyAPassEnd) {
  if (auto why = LoCapture::unavailable()) GTEST_SKIP() << *why;
  NdnOptions o;
  o.start_timer = true;
  // A capture on lo sees a segmented send whole, before it is cut into its datagrams:
  // the layout is checked on datagrams sent alone (the interface tests show a segmented
  // send puts the same datagrams on the wire).
  o.stack.interface.udp_offload = false;
  auto a = NdnNode::open("a", o);
  auto b = NdnNode::open("b", o);
  const uint16_t pa = a.stack->udp_endpoint()->port(), pb = b.stack->udp_endpoint()->port();
  LoCapture cap("udp and (port " + std::to_string(pa) + " or port " + std::to_string(pb) + ")");
  ASSERT_TRUE(cap.ready()) << cap.log_text();
  auto link = tunnel_test::bring_up_udp(*a.stack, *b.stack);
  ASSERT_TRUE(link);

  // In this order on one fresh channel tunnel: 15 pieces (the first pass within the
  // initial window of 10), then 5, then 40 (several passes).
  struct Fetch {
    size_t size;
    uint32_t session = 0;
  };
  Fetch fetches[] = {{21'000}, {7'000}, {56'000}};
  for (auto& f : fetches) {
    const Bytes data = pattern_bytes(f.size, uint32_t(f.size));
    ASSERT_TRUE(fetch(a, b, add_chunk(b, data), &f.session)) << f.size;
  }
  // tcpdump may lag behind a loaded machine: stop only once it has written a marker
  // sent after the last fetch.
  ASSERT_TRUE(cap.sync()) << cap.log_text();
  cap.stop();
  const auto packets = cap.read_udp();
  ASSERT_FALSE(packets.empty()) << cap.log_text();
  // A loaded machine can make tcpdump miss packets ("3 packets dropped by kernel", or
  // "1 packet ..." for one: the capture's buffer, not the path): the size rules hold for
  // what was captured, the counting rules need every packet.
  uint64_t missed = 0;
  {
    static const std::regex re(R"((\d+) packets? dropped by kernel)");
    const auto log = cap.log_text();
    std::smatch m;
    if (std::regex_search(log, m, re)) missed = std::stoull(m[1]);
  }

  std::map<uint32_t, std::vector<WirePiece>> pieces;  // by session, in capture order
  std::vector<WirePiece> all_pieces;                  // B to A, in capture order
  std::vector<WireEstimate> estimates;                // A to B
  size_t largest = 0, controls = 0;
  for (const auto& d : packets) {
    largest = std::max(largest, d.payload.size());
    EXPECT_LE(d.payload.size(), nc::kPackageBufferLen) << "datagram " << d.sport << "->" << d.dport;
    if (!is_raw(d)) continue;
    const uint8_t cmd = d.payload[kRoom];
    if (cmd == nc::kPieceDataCommand) {
      ASSERT_EQ(d.sport, pb);
      ASSERT_GE(d.payload.size(), kRoom + nc::PieceData::kDataOffset);
      WirePiece p{be32(d.payload, kRoom + 1), be32(d.payload, kRoom + 5), 0, d.payload.size()};
      ASSERT_EQ(d.payload[kRoom + 1 + 4 + 4 + 32], 1) << "a Range piece";
      p.index = be32(d.payload, kRoom + 1 + 4 + 4 + 32 + 1);
      pieces[p.session].push_back(p);
      all_pieces.push_back(p);
    } else if (cmd == nc::kChannelEstimateCommand) {
      EXPECT_EQ(d.payload.size(), 21u) << "ChannelEstimate datagram";
      ASSERT_EQ(d.sport, pa);
      estimates.push_back({be32(d.payload, kRoom + 1), be64(d.payload, kRoom + 5), d.payload.size()});
    } else if (cmd == nc::kPieceControlCommand) {
      ++controls;
    }
  }
  std::printf("[ndn capture] %zu datagrams, largest payload %zu; %zu pieces, %zu estimates, %zu controls\n",
              packets.size(), largest, all_pieces.size(), estimates.size(), controls);
  EXPECT_EQ(largest, nc::kPackageBufferLen) << "a full piece fills the datagram";

  // Each session's pieces: full ones exactly 1472 bytes, the last one shorter.
  const auto full = kRoom + nc::PieceData::kDataOffset + cache::kPieceSize;
  ASSERT_EQ(full, nc::kPackageBufferLen);
  auto markers_of = [&](uint32_t session) {
    std::vector<size_t> at;
    const auto& ps = pieces[session];
    for (size_t i = 0; i < ps.size(); ++i)
      if (ps[i].est_seq != 0) at.push_back(i + 1);
    return at;
  };
  for (const auto& entry : pieces)
    for (const auto& p : entry.second) EXPECT_LE(p.payload, full) << "piece " << p.index;
  if (missed > 0) {
    std::printf("[ndn capture] tcpdump missed %llu packets: the counting checks are left out this run\n",
                (unsigned long long)missed);
    return;
  }
  for (const auto& f : fetches) {
    SCOPED_TRACE(f.size);
    const auto& ps = pieces[f.session];
    const size_t count = (f.size + cache::kPieceSize - 1) / cache::kPieceSize;
    ASSERT_EQ(ps.size(), count) << "no piece lost or resent on lo; " << cap.log_text();
    for (const auto& p : ps) {
      const size_t want = p.index + 1 == count ? kRoom + nc::PieceData::kDataOffset + f.size % cache::kPieceSize : full;
      EXPECT_EQ(p.payload, want) << "piece " << p.index;
    }
    // Every pass ends with a marked piece, the session's last one included.
    EXPECT_NE(ps.back().est_seq, 0u);
  }
  // The first pass on the fresh tunnel is within the initial window of 10 pieces; 40
  // pieces take more than one pass.
  const auto first = markers_of(fetches[0].session);
  ASSERT_FALSE(first.empty());
  EXPECT_LE(first.front(), 10u) << "first pass larger than the initial window";
  EXPECT_GE(markers_of(fetches[2].session).size(), 2u);

  // Markers are distinct; each is answered by an estimate of the same sequence, whose
  // count is the pieces taken in on the tunnel up to and including the marked one.
  std::map<uint32_t, uint64_t> pieces_at_marker;
  for (size_t i = 0; i < all_pieces.size(); ++i) {
    if (all_pieces[i].est_seq == 0) continue;
    EXPECT_TRUE(pieces_at_marker.emplace(all_pieces[i].est_seq, i + 1).second)
        << "est_seq " << all_pieces[i].est_seq << " on two pieces";
  }
  ASSERT_EQ(estimates.size(), pieces_at_marker.size()) << "one answer per marked piece, none for the others";
  std::set<uint32_t> answered;
  for (const auto& e : estimates) {
    SCOPED_TRACE(e.sequence);
    auto it = pieces_at_marker.find(e.sequence);
    ASSERT_NE(it, pieces_at_marker.end()) << "an answer to no marker";
    EXPECT_EQ(e.received, it->second);
    answered.insert(e.sequence);
  }
  EXPECT_EQ(answered.size(), estimates.size());
}

}  // namespace

}  // namespace ndn_capture_test
