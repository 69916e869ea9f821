// Whole chunks moved between two in-process stacks over loopback, through channels,
// channel tunnels, download and upload sessions and the default Interest handler, with
// the NDN timers running; what arrives is checked by sha256sum and by python's hashlib
// (the chunk id recomputed). Interests for chunks nobody holds are refused without
// memory being taken for them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "ndn_support.h"
#include "quil_base/base/encoding.h"
#include "quil_base/base/time.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/download.h"
#include "quil_zav/ndn/download/chunk.h"
#include "quil_base/async/timer.h"

namespace ndn_transfer_test {

namespace {

using namespace ndn_test;
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using quil_zav::TempSeq;
using quil_testing::eventually;
namespace nc = quil_zav::ndn::channel;
namespace cache = quil_zav::ndn::chunk::cache;

// The NDN layer's clock: monotonic microseconds.
uint64_t ndn_now() { return quil_base::async::mono_now_us(); }

std::string run_cmd(const std::string& cmd) { return quil_testing::trimmed_output(cmd); }

std::filesystem::path temp_dir() {
  auto d = std::filesystem::temp_directory_path() / ("ndn_transfer_" + std::to_string(::getpid()));
  std::filesystem::create_directories(d);
  return d;
}

void write_file(const std::filesystem::path& p, const Bytes& data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The chunk id of a file as python computes it: 0x5C, the length little-endian, SHA-256[:27].
std::string python_chunk_id(const std::filesystem::path& p) {
  return run_cmd(
      "python3 -c \"import hashlib,sys;d=open(sys.argv[1],'rb').read();"
      "print((bytes([0x5c])+len(d).to_bytes(4,'little')+hashlib.sha256(d).digest()[:27]).hex())\" " +
      p.string());
}
std::string sha256sum(const std::filesystem::path& p) {
  auto line = run_cmd("sha256sum " + p.string());
  return line.substr(0, line.find(' '));
}

// Every readable byte of the chunk's stream cache, piece by piece.
Bytes read_out(const std::shared_ptr<cache::ChunkStreamCache>& stream) {
  Bytes out;
  std::vector<uint8_t> buf(nc::kPieceMaxPayload);
  for (uint32_t i = 0; i < stream->piece_count(); ++i) {
    auto n = stream->sync_try_read(nc::PieceDesc::range(i, uint16_t(nc::kPieceMaxPayload)), 0, buf);
    if (!n) {
      ADD_FAILURE() << "piece " << i << ": " << n.error().to_string();
      return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + long(*n));
  }
  return out;
}

struct Fetched {
  nc::DownloadSessionState state;
  Bytes bytes;
};

// `a` fetches `chunk` from `b` with one download session on its channel to `b`.
Fetched fetch(NdnNode& a, NdnNode& b, const ChunkId& chunk, std::chrono::milliseconds limit = 10s) {
  auto ch = a.channel_to(b);
  if (!ch) return {};
  auto c = a.ndn->chunk_manager()->create_cache(chunk);
  (void)a.stack->spawn(c->wait_loaded()).get();
  const auto desc = nc::ChunkCodingDesc::stream().fill(chunk).value();
  auto session = ch->download(chunk, ndn::SessionSource{b.id(), desc}, c->stream(), std::nullopt, std::nullopt);
  if (!session) {
    ADD_FAILURE() << "download: " << session.error().to_string();
    return {};
  }
  auto s = *session;
  a.stack->run([&] { s->start(ndn_now()); });
  auto done = a.stack->spawn(s->wait_finish());
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "download not finished in time: " << s->to_string();
    s->cancel_by_error(quil_base::Error(ErrorCode::Timeout, "test"));
    done.wait_for(2s);
    return {s->state(), {}};
  }
  Fetched f{done.get(), {}};
  if (f.state.is_finished()) f.bytes = read_out(c->stream());
  return f;
}

enum class Carrier { Udp, Tcp };

class NdnTransferTest : public ::testing::TestWithParam<Carrier> {
 protected:
  void SetUp() override {
    NdnOptions o;
    o.start_timer = true;
    if (GetParam() == Carrier::Tcp) o.stack.endpoints = {"L4tcp127.0.0.1:0"};
    a = NdnNode::open("a", o);
    b = NdnNode::open("b", o);
    if (GetParam() == Carrier::Udp) {
      udp = tunnel_test::bring_up_udp(*a.stack, *b.stack);
      ASSERT_TRUE(udp);
    } else {
      tcp = bring_up_tcp(*a.stack, *b.stack);
      ASSERT_TRUE(tcp);
    }
  }
  NdnNode a, b;
  std::optional<tunnel_test::UdpLink> udp;
  std::optional<TcpLink> tcp;
};

TEST_P(NdnTransferTest, ChunksArriveWholeAndMatchTheirIds) {
  const auto dir = temp_dir();
  const size_t sizes[] = {1, 3000, 1416, 1417, size_t(1) << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes data = pattern_bytes(size, uint32_t(size) + 11);
    const ChunkId id = add_chunk(b, data);
    auto f = fetch(a, b, id);
    ASSERT_TRUE(f.state.is_finished()) << f.state.to_string();
    ASSERT_EQ(f.bytes.size(), data.size());
    EXPECT_TRUE(f.bytes == data);
    const auto src = dir / ("src_" + std::to_string(size));
    const auto got = dir / ("got_" + std::to_string(size));
    write_file(src, data);
    write_file(got, f.bytes);
    EXPECT_EQ(python_chunk_id(got), quil_base::base::hex_encode(id.as_slice()));
    EXPECT_EQ(sha256sum(got), sha256sum(src));
  }
  // Served from B's cache and store: the upload root of B filed every session.
  EXPECT_TRUE(eventually([&] { return b.channels()->channel_of(a.id()) != nullptr; }));
  std::filesystem::remove_all(dir);
}

// The road of a chunk task: filed in A's download tree, its downloader asks the context
// for B, opens a session on A's channel to B, and the reader yields the bytes.
TEST_P(NdnTransferTest, ChunkTaskReaderYieldsTheChunk) {
  const size_t sizes[] = {1000, 500'000};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes data = pattern_bytes(size, uint32_t(size));
    const ChunkId id = add_chunk(b, data);
    auto context = FixedSources::of({b.stack.get()});
    auto opened = ndn::download::ChunkTask::open(a.ndn, id, context);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto task = opened->task;
    ASSERT_TRUE(ndn::DownloadGroup::add_task_by_path(*a.ndn->roots(), "", task).has_value());
    auto read = a.stack->spawn([](ndn::download::DownloadTaskReader r) -> asio::awaitable<quil_base::Result<Bytes>> {
      Bytes out;
      std::vector<uint8_t> buf(7000);
      for (;;) {
        auto op = r.read_some(buf);
        auto n = co_await std::move(op);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + long(*n));
      }
    }(std::move(opened->reader)));
    ASSERT_EQ(read.wait_for(15s), std::future_status::ready);
    auto got = read.get();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(*got == data);
    EXPECT_TRUE(eventually([&] { return task->state().is_finished(); })) << task->state().debug_string();
    EXPECT_GE(context->sessions.load(), 1);
  }
}

// One large chunk A <- B: 8 MiB by default, 64 MiB with QUIL_BIG_TESTS=1 (minutes
// under the sanitizers). The bytes A assembled are checked against B's copy and against
// the chunk id python computes, and the time is printed beside the size.
TEST_P(NdnTransferTest, LargeChunkArrivesWholeAndMatchesItsId) {
  const char* big = std::getenv("QUIL_BIG_TESTS");
  const bool full = big && std::string_view(big) == "1";
  const size_t size = full ? size_t(64) << 20 : size_t(8) << 20;
  const Bytes data = pattern_bytes(size, 6464);
  const ChunkId id = add_chunk(b, data);
  const auto started = std::chrono::steady_clock::now();
  auto f = fetch(a, b, id, full ? 600s : 60s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(f.state.is_finished()) << f.state.to_string();
  ASSERT_EQ(f.bytes.size(), data.size());
  EXPECT_TRUE(f.bytes == data);
  std::printf("[ndn transfer] %s: %zu MiB in %.2f s (%.1f MB/s)%s\n", GetParam() == Carrier::Udp ? "udp" : "tcp",
              size >> 20, secs, double(size) / secs / 1e6, full ? "" : "; QUIL_BIG_TESTS=1 for 64 MiB");
  const auto dir = temp_dir();
  const auto got = dir / "got_large";
  write_file(got, f.bytes);
  EXPECT_EQ(python_chunk_id(got), quil_base::base::hex_encode(id.as_slice()));
  std::filesystem::remove_all(dir);
}

TEST_P(NdnTransferTest, ChunkNobodyHoldsIsRefused) {
  const Bytes data = pattern_bytes(5000, 99);
  const ChunkId id = ChunkId::calculate(data).value();  // B does not hold it
  auto f = fetch(a, b, id, 5s);
  ASSERT_TRUE(f.state.is_canceled()) << f.state.to_string();
  ASSERT_TRUE(f.state.error);
  EXPECT_EQ(f.state.error->code(), ErrorCode::NotFound) << f.state.error->to_string();
}

INSTANTIATE_TEST_SUITE_P(Carriers, NdnTransferTest, ::testing::Values(Carrier::Udp, Carrier::Tcp),
                         [](const auto& info) { return info.param == Carrier::Udp ? "Udp" : "Tcp"; });

// A node serves a chunk it fetched once its cache verified it whole, but not a chunk
// whose cache holds nothing verified.
TEST(NdnTransferRelay, VerifiedCacheIsServedUnverifiedIsNot) {
  NdnOptions o;
  o.start_timer = true;
  auto a = NdnNode::open("a", o);
  auto b = NdnNode::open("b", o);
  auto c = NdnNode::open("c", o);
  auto ab = tunnel_test::bring_up_udp(*a.stack, *b.stack);
  auto ca = tunnel_test::bring_up_udp(*c.stack, *a.stack);
  ASSERT_TRUE(ab && ca);
  const Bytes data = pattern_bytes(5000, 41);
  const ChunkId id = add_chunk(b, data);
  auto held = a.ndn->chunk_manager()->create_cache(id);  // kept alive while C asks
  auto first = fetch(a, b, id);
  ASSERT_TRUE(first.state.is_finished()) << first.state.to_string();
  ASSERT_TRUE(held->stream()->readable());
  auto relayed = fetch(c, a, id);
  ASSERT_TRUE(relayed.state.is_finished()) << relayed.state.to_string();
  EXPECT_TRUE(relayed.bytes == data);

  const ChunkId other = add_chunk(b, pattern_bytes(5000, 42));
  auto empty = a.ndn->chunk_manager()->create_cache(other);  // live at A, nothing in it
  (void)a.stack->spawn(empty->wait_loaded()).get();
  auto refused = fetch(c, a, other, 5s);
  ASSERT_TRUE(refused.state.is_canceled()) << refused.state.to_string();
  EXPECT_EQ(refused.state.error->code(), ErrorCode::NotFound);
}

// The empty chunk is known everywhere: a cache of it is whole at once.
TEST(NdnTransferEmpty, EmptyChunkNeedsNoTransfer) {
  auto a = NdnNode::open("a");
  const ChunkId id = ChunkId::calculate(Bytes{}).value();
  auto c = a.ndn->chunk_manager()->create_cache(id);
  EXPECT_TRUE(a.stack->spawn(c->wait_loaded()).get());
  EXPECT_TRUE(c->stream()->readable());
  EXPECT_EQ(read_out(c->stream()).size(), 0u);
}

// A flood of Interests for large chunks nobody holds: each is answered NotFound under its
// session id, and no cache or memory is taken for any of them.
TEST(NdnTransferRefusal, InterestsForUnknownLargeChunksTakeNoMemory) {
  auto a = tunnel_test::TestStack::open("a");
  auto port1 = a->datagram_manager->bind_reserved(nc::kNdnVport).value();
  auto b = NdnNode::open("b");
  auto link = tunnel_test::bring_up_udp(*a, *b.stack);
  ASSERT_TRUE(link);
  const std::string before = b.ndn->chunk_manager()->statistic();
  const uint64_t used_before = b.ndn->chunk_manager()->raw_caches()->used_mem();
  std::mt19937 rng(1234);
  // Rounds of 10, within the channel's cap on Interest tasks in flight. 10^3 by default;
  // QUIL_BIG_TESTS=1 sends 10^4 (about half a minute under the sanitizers).
  const char* big = std::getenv("QUIL_BIG_TESTS");
  const int total = big && std::string_view(big) == "1" ? 10'000 : 1000, round = 10;
  int answered = 0;
  std::set<uint32_t> ids;
  for (int r = 0; r < total / round; ++r) {
    for (int i = 0; i < round; ++i) {
      std::array<uint8_t, 32> raw{};
      raw[0] = 0x5C;
      const uint32_t len = 0xF0000000u + (rng() & 0x0FFFFFFF);  // about 4 GiB
      for (int k = 0; k < 4; ++k) raw[1 + k] = uint8_t(len >> (8 * k));
      for (size_t k = 5; k < raw.size(); ++k) raw[k] = uint8_t(rng());
      nc::Interest in;
      in.session_id = TempSeq(uint32_t(r * round + i + 1));
      in.chunk = ChunkId::raw_decode(raw).value().first;
      in.prefer_type = nc::ChunkCodingDesc::stream();
      auto [bytes, options] = nc::encode_command(nc::ChannelCommand{in}).value();
      ASSERT_TRUE(port1.send_to(bytes, options, b.id(), nc::kNdnVport).has_value());
    }
    const auto end = std::chrono::steady_clock::now() + 3s;
    int got = 0;
    while (got < round && std::chrono::steady_clock::now() < end) {
      auto batch = a->spawn([](quil_zav::datagram::DatagramTunnelGuard g)
                                -> asio::awaitable<std::vector<quil_zav::datagram::ReceivedDatagram>> {
                      auto op = quil_base::async::with_deadline(g.recv_v(), quil_base::async::mono_now() + 200ms);
                      auto res = co_await std::move(op);
                      co_return res ? std::move(*res) : std::vector<quil_zav::datagram::ReceivedDatagram>{};
                    }(port1))
                       .get();
      for (const auto& d : batch) {
        auto c = nc::decode_command(d.data, d.options.sequence);
        ASSERT_TRUE(c.has_value());
        const auto* resp = std::get_if<nc::RespInterest>(&*c);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->err, ErrorCode::NotFound);
        ids.insert(resp->session_id.value);
        ++got;
      }
    }
    ASSERT_EQ(got, round) << "round " << r;
    answered += got;
  }
  EXPECT_EQ(answered, total);
  EXPECT_EQ(ids.size(), size_t(total));
  EXPECT_EQ(b.ndn->chunk_manager()->statistic(), before);
  EXPECT_NE(before.find("UsedMem: 0"), std::string::npos) << before;
  EXPECT_EQ(b.ndn->chunk_manager()->raw_caches()->used_mem(), used_before);
  EXPECT_EQ(used_before, 0u);
}

}  // namespace

}  // namespace ndn_transfer_test
