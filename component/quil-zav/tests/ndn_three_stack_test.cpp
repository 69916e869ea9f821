// Three in-process stacks A, B and C over loopback. C holds a corrupted copy of a chunk
// under the chunk's own id (its store does not check what it was given), B the real
// bytes: A, offered [C, B], fetches C's copy, finds that its hash does not match, drops
// it, excludes C and finishes from B with the exact bytes. C's forged pieces (another
// chunk under A's session id, out-of-range or wrongly sized pieces, pieces for a
// session A runs with B) are refused and change nothing in A's caches. Offered C alone
// through the console's fixed source list, A's download fails with the hash error.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "ndn_support.h"
#include "quil_base/base/time.h"
#include "quil_testing/eventually.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/download/chunk.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_zav/utils/ndn/context.h"
#include "quil_base/async/timer.h"

namespace ndn_three_stack_test {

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

enum class Carrier { Udp, Tcp };

// Offers its sources in order and records what the downloader asked and started.
class RecordingSources final : public ndn::DownloadContext, public std::enable_shared_from_this<RecordingSources> {
 public:
  explicit RecordingSources(std::vector<ndn::DownloadSource> s) : sources(std::move(s)) {}
  std::shared_ptr<ndn::DownloadContext> clone_as_context() override { return shared_from_this(); }
  std::string referer() const override { return ""; }
  asio::awaitable<uint64_t> update_at() override { co_return 1; }
  asio::awaitable<std::pair<std::vector<ndn::DownloadSource>, uint64_t>> sources_of(ndn::DownloadSourceFilter filter,
                                                                                    size_t limit) override {
    std::vector<ndn::DownloadSource> out;
    for (const auto& s : sources) {
      if (!filter.check(s)) continue;
      out.push_back(s);
      if (out.size() >= std::max<size_t>(limit, 1)) break;
    }
    std::lock_guard l(mu);
    filters.push_back(std::move(filter));
    co_return std::make_pair(std::move(out), uint64_t{1});
  }
  void on_new_session(const std::shared_ptr<ndn::ContentDownloadTask>&,
                      const std::shared_ptr<nc::DownloadSession>& session, uint64_t) override {
    std::lock_guard l(mu);
    sessions.push_back(session);
  }
  void on_drain(const std::shared_ptr<ndn::ContentDownloadTask>&, uint64_t) override { ++drains; }

  std::vector<std::shared_ptr<nc::DownloadSession>> started() {
    std::lock_guard l(mu);
    return sessions;
  }
  std::vector<ndn::DownloadSourceFilter> asked() {
    std::lock_guard l(mu);
    return filters;
  }

  const std::vector<ndn::DownloadSource> sources;
  std::atomic<int> drains{0};

 private:
  std::mutex mu;
  std::vector<ndn::DownloadSourceFilter> filters;
  std::vector<std::shared_ptr<nc::DownloadSession>> sessions;
};

bool excludes(const ndn::DownloadSourceFilter& f, const quil_base::objects::DeviceId& id) {
  return f.exclude_target && std::find(f.exclude_target->begin(), f.exclude_target->end(), id) != f.exclude_target->end();
}

// Reads the whole chunk through a chunk task's reader on `node`'s executor.
std::future<quil_base::Result<Bytes>> read_all(NdnNode& node, ndn::download::DownloadTaskReader reader) {
  return node.stack->spawn([](ndn::download::DownloadTaskReader r) -> asio::awaitable<quil_base::Result<Bytes>> {
    Bytes out;
    std::vector<uint8_t> buf(9000);
    for (;;) {
      auto op = r.read_some(buf);
      auto n = co_await std::move(op);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return out;
      out.insert(out.end(), buf.begin(), buf.begin() + long(*n));
    }
  }(std::move(reader)));
}

class NdnThreeStackCorrupt : public ::testing::TestWithParam<Carrier> {
 protected:
  void SetUp() override {
    NdnOptions o;
    o.start_timer = true;
    if (GetParam() == Carrier::Tcp) o.stack.endpoints = {"L4tcp127.0.0.1:0"};
    a = NdnNode::open("a", o);
    b = NdnNode::open("b", o);
    c = NdnNode::open("c", o);
    if (GetParam() == Carrier::Udp) {
      ab_udp = tunnel_test::bring_up_udp(*a.stack, *b.stack);
      ac_udp = tunnel_test::bring_up_udp(*a.stack, *c.stack);
      ASSERT_TRUE(ab_udp && ac_udp);
    } else {
      ab_tcp = bring_up_tcp(*a.stack, *b.stack);
      ac_tcp = bring_up_tcp(*a.stack, *c.stack);
      ASSERT_TRUE(ab_tcp && ac_tcp);
    }
  }
  // A's chunk task of `id` over `context`, filed, and the whole chunk read through its
  // reader; `got` stays empty when the read did not end within 20 s.
  struct Fetched {
    std::shared_ptr<ndn::download::ChunkTask> task;
    std::optional<quil_base::Result<Bytes>> got;
  };
  Fetched fetch(const ChunkId& id, std::shared_ptr<ndn::DownloadContext> context) {
    auto opened = ndn::download::ChunkTask::open(a.ndn, id, std::move(context));
    if (!opened) {
      ADD_FAILURE() << opened.error().to_string();
      return {};
    }
    Fetched f{opened->task, std::nullopt};
    if (!ndn::DownloadGroup::add_task_by_path(*a.ndn->roots(), "", f.task)) {
      ADD_FAILURE() << "task not filed";
      return f;
    }
    auto read = read_all(a, std::move(opened->reader));
    if (read.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << f.task->state().debug_string();
      return f;
    }
    f.got = read.get();
    return f;
  }

  NdnNode a, b, c;
  std::optional<tunnel_test::UdpLink> ab_udp, ac_udp;
  std::optional<TcpLink> ab_tcp, ac_tcp;
};

// Corruptions of a 200 000-byte chunk (142 pieces, the last one short): one flipped
// byte in the first, a middle and the last piece.
TEST_P(NdnThreeStackCorrupt, CorruptedCopyIsDroppedSourceExcludedAndBServesTheExactBytes) {
  const Bytes data = pattern_bytes(200'000, 77);
  const size_t flips[] = {0, 100'000, data.size() - 1};
  for (size_t at : flips) {
    SCOPED_TRACE(at);
    Bytes bad = data;
    bad[at] ^= 0x5A;
    // A distinct chunk per round (the previous round's cache at A may still be alive).
    Bytes good = data;
    good[(at + 7) % good.size()] ^= uint8_t(at + 1);
    bad[(at + 7) % bad.size()] ^= uint8_t(at + 1);
    const ChunkId id = add_chunk(b, good);
    c.store->add_now(id, std::make_shared<const Bytes>(bad));  // the wrong bytes under the right id

    auto context = std::make_shared<RecordingSources>(std::vector<ndn::DownloadSource>{
        {c.stack->shared_device(), nc::ChunkCodingDesc::stream()},
        {b.stack->shared_device(), nc::ChunkCodingDesc::stream()}});
    auto fetched = fetch(id, context);
    ASSERT_TRUE(fetched.got) << "the read did not end";
    auto task = fetched.task;
    auto& got = *fetched.got;
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->size(), good.size());
    EXPECT_TRUE(*got == good) << "A read bytes that are not the chunk";

    // C's session was tried first and failed on the hash; B's came next and finished.
    const auto started = context->started();
    ASSERT_GE(started.size(), 2u);
    EXPECT_EQ(started.front()->source().target, c.id());
    const auto c_state = started.front()->state();
    ASSERT_TRUE(c_state.is_canceled()) << c_state.to_string();
    ASSERT_TRUE(c_state.error);
    EXPECT_EQ(c_state.error->code(), ErrorCode::InvalidData) << c_state.error->to_string();
    EXPECT_NE(c_state.error->msg().find("chunk hash mismatch"), std::string::npos) << c_state.error->to_string();
    EXPECT_EQ(started.back()->source().target, b.id());
    // A session of B ends finished. The read may end a moment before the session says
    // so, and on a loaded machine a slow session of B may be followed by another.
    EXPECT_TRUE(eventually([&] {
      return std::any_of(started.begin() + 1, started.end(), [](const auto& s) { return s->state().is_finished(); });
    })) << started.back()->state().to_string();
    for (size_t i = 1; i < started.size(); ++i)
      EXPECT_NE(started[i]->source().target, c.id()) << "C was asked again after its copy failed";
    // Every query after the failure excluded C.
    const auto asked = context->asked();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_FALSE(excludes(asked.front(), c.id()));
    for (size_t i = 1; i < asked.size(); ++i) EXPECT_TRUE(excludes(asked[i], c.id())) << asked[i].to_string();
    EXPECT_TRUE(eventually([&] { return task->state().is_finished(); })) << task->state().debug_string();
  }
}

// The console's context, a fixed list: offered C alone, A's download must fail once C is
// excluded (the task and its reader with the hash error, no session after the first);
// offered [C, B] it still finishes from B.
TEST_P(NdnThreeStackCorrupt, FixedSourceListFailsOnceEverySourceIsExcluded) {
  struct Case {
    const char* name;
    bool with_b;
  };
  const Case cases[] = {{"C alone", false}, {"C then B", true}};
  uint32_t round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes good = pattern_bytes(150'000, 90 + ++round);
    Bytes bad = good;
    bad[75'000] ^= 0x01;
    const ChunkId id = add_chunk(b, good);
    c.store->add_now(id, std::make_shared<const Bytes>(bad));
    // Built whole (no push_back after a one-element list, which g++ 12's array-bounds
    // check misreads at -O2).
    using Devices = std::vector<quil_zav::protocol::SharedDevice>;
    const Devices devices = k.with_b ? Devices{c.stack->shared_device(), b.stack->shared_device()}
                                     : Devices{c.stack->shared_device()};
    auto context = quil_zav::utils::ndn::SourceListContext::from_descs("", devices);
    auto to_c = a.channel_to(c);
    ASSERT_TRUE(to_c);
    const size_t c_sessions = to_c->download_session_count() + to_c->download_history_count();

    auto fetched = fetch(id, context);
    ASSERT_TRUE(fetched.got) << "the read did not end";
    auto task = fetched.task;
    auto& got = *fetched.got;
    if (k.with_b) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_TRUE(*got == good) << "A read bytes that are not the chunk";
      EXPECT_TRUE(eventually([&] { return task->state().is_finished(); })) << task->state().debug_string();
    } else {
      ASSERT_FALSE(got.has_value()) << "a corrupted sole copy was read as the chunk";
      EXPECT_EQ(got.error().code(), ErrorCode::InvalidData) << got.error().to_string();
      const auto st = task->state();
      ASSERT_TRUE(st.is_error()) << st.debug_string();
      EXPECT_EQ(st.error->code(), ErrorCode::InvalidData);
      EXPECT_EQ(st.error->msg(), "chunk hash mismatch");
      EXPECT_FALSE(a.ndn->chunk_manager()->cache_of(id) && a.ndn->chunk_manager()->cache_of(id)->stream()->readable());
    }
    // C got one session and, once it failed, was never asked again while the task ran;
    // the task has ended, and what A's io thread had queued has run.
    a.drain();
    EXPECT_EQ(to_c->download_session_count() + to_c->download_history_count(), c_sessions + 1);
    EXPECT_EQ(to_c->download_session_count(), 0u);
  }
}

// A fixed list that offers no source at all: the download fails at its first drain with
// NotFound "no source left", the task and its reader alike, instead of waiting.
TEST_P(NdnThreeStackCorrupt, FixedSourceListWithoutSourcesFailsAtOnce) {
  const Bytes data = pattern_bytes(5000, 61);
  const ChunkId id = add_chunk(b, data);
  auto context =
      quil_zav::utils::ndn::SourceListContext::from_descs("", std::vector<quil_zav::protocol::SharedDevice>{});
  auto fetched = fetch(id, context);
  ASSERT_TRUE(fetched.got) << "the read did not end";
  ASSERT_FALSE(fetched.got->has_value()) << "read a chunk that nobody was asked for";
  EXPECT_EQ(fetched.got->error().code(), ErrorCode::NotFound) << fetched.got->error().to_string();
  const auto st = fetched.task->state();
  ASSERT_TRUE(st.is_error()) << st.debug_string();
  EXPECT_EQ(st.error->code(), ErrorCode::NotFound);
  EXPECT_EQ(st.error->msg(), "no source left");
}

INSTANTIATE_TEST_SUITE_P(Carriers, NdnThreeStackCorrupt, ::testing::Values(Carrier::Udp, Carrier::Tcp),
                         [](const auto& info) { return info.param == Carrier::Udp ? "Udp" : "Tcp"; });

// Takes every Interest and never answers: the sessions asking it stay waiting, so
// what arrives at them is only what the test sends.
class SilentHandler final : public ndn::NdnEventHandler {
 public:
  asio::awaitable<quil_base::Result<void>> on_interest(std::shared_ptr<ndn::NdnStack>, nc::Interest,
                                                       std::shared_ptr<nc::Channel>) override {
    ++interests;
    co_return quil_base::Result<void>{};
  }
  quil_base::Result<void> on_unmatched_piece_data(std::shared_ptr<ndn::NdnStack>, const nc::PieceData&,
                                                  std::shared_ptr<nc::Channel>) override {
    return {};
  }
  std::atomic<int> interests{0};
};

// A piece as it goes into a tunnel: the tunnel's header room, then the encoded piece.
Bytes piece_packet(size_t room, TempSeq session, const ChunkId& chunk, const nc::PieceDesc& desc,
                   std::span<const uint8_t> bytes) {
  Bytes buf(room + nc::PieceData::kDataOffset + bytes.size());
  auto rest = nc::PieceData::encode_header(session, chunk, desc, std::span(buf).subspan(room));
  EXPECT_TRUE(rest.has_value());
  if (rest) std::copy(bytes.begin(), bytes.end(), rest->begin());
  return buf;
}

// Piece `index` of `data` (the stream cutting).
std::span<const uint8_t> piece_of(const Bytes& data, uint32_t index) {
  const auto [s, e] = cache::piece_bytes(index, cache::kPieceSize, data.size());
  return std::span(data).subspan(s, e - s);
}

class NdnThreeStackForged : public ::testing::Test {
 protected:
  void SetUp() override {
    NdnOptions silent;
    silent.start_timer = true;
    silent.handler = handler;
    NdnOptions o;
    o.start_timer = true;
    a = NdnNode::open("a", o);
    b = NdnNode::open("b", silent);
    c = NdnNode::open("c", silent);
    ab = tunnel_test::bring_up_udp(*a.stack, *b.stack);
    ca = tunnel_test::bring_up_udp(*c.stack, *a.stack);  // C's own tunnel to A sends the forgeries
    ASSERT_TRUE(ab && ca);
  }
  // A's session fetching `chunk` from `from`, started; its cache is kept in `caches`.
  std::shared_ptr<nc::DownloadSession> start_session(NdnNode& from, const ChunkId& chunk) {
    auto cc = a.ndn->chunk_manager()->create_cache(chunk);
    (void)a.stack->spawn(cc->wait_loaded()).get();
    caches.push_back(cc);
    auto ch = a.channel_to(from);
    if (!ch) return nullptr;
    auto made = ch->download(chunk, ndn::SessionSource{from.id(), nc::ChunkCodingDesc::stream().fill(chunk).value()},
                             cc->stream(), std::nullopt, std::nullopt);
    if (!made) {
      ADD_FAILURE() << made.error().to_string();
      return nullptr;
    }
    auto s = *made;
    a.stack->run([&] { s->start(ndn_now()); });
    return s;
  }
  // Sends an encoded piece from C over its UDP tunnel to A.
  void send_from_c(Bytes packet) {
    ASSERT_TRUE(ca->tunnel->send_raw_data(packet).has_value());
  }

  std::shared_ptr<SilentHandler> handler = std::make_shared<SilentHandler>();
  NdnNode a, b, c;
  std::optional<tunnel_test::UdpLink> ab, ca;
  std::vector<std::shared_ptr<cache::ChunkCache>> caches;
};

TEST_F(NdnThreeStackForged, ForeignChunkRangeAndSessionPiecesAreNotApplied) {
  const Bytes x = pattern_bytes(10'000, 5);  // 8 pieces, the last 88 bytes
  const Bytes y = pattern_bytes(10'000, 6);
  const ChunkId xid = ChunkId::calculate(x).value(), yid = ChunkId::calculate(y).value();
  auto from_c = start_session(c, xid);
  auto from_b = start_session(b, yid);
  ASSERT_TRUE(from_c && from_b);
  ASSERT_TRUE(eventually([&] { return handler->interests.load() >= 2; })) << "both Interests reach their sources";
  const auto& xs = caches[0]->stream();
  const auto& ys = caches[1]->stream();
  const uint16_t size = uint16_t(cache::kPieceSize);
  const size_t room = quil_zav::tunnel::kUdpRawDataHeaderLen;

  struct Forgery {
    const char* name;
    Bytes packet;
  };
  const uint32_t count = xs->piece_count();
  ASSERT_EQ(count, 8u);
  const Forgery forgeries[] = {
      {"another chunk under A's session id", piece_packet(room, from_c->session_id(), yid, nc::PieceDesc::range(0, size),
                                                          piece_of(y, 0))},
      {"index at the piece count", piece_packet(room, from_c->session_id(), xid, nc::PieceDesc::range(count, size),
                                                piece_of(x, 0))},
      {"index far past the end", piece_packet(room, from_c->session_id(), xid,
                                              nc::PieceDesc::range(0xFFFFFFF0u, size), piece_of(x, 1))},
      {"piece of another size", piece_packet(room, from_c->session_id(), xid, nc::PieceDesc::range(1, 1000),
                                             piece_of(x, 1).first(1000))},
      {"piece shorter than its range", piece_packet(room, from_c->session_id(), xid, nc::PieceDesc::range(2, size),
                                                    piece_of(x, 2).first(100))},
      {"short last piece", piece_packet(room, from_c->session_id(), xid, nc::PieceDesc::range(count - 1, size),
                                        piece_of(x, count - 1).first(10))},
      {"raptor piece", piece_packet(room, from_c->session_id(), xid, nc::PieceDesc::raptor(3, 7), piece_of(x, 3))},
      {"C's piece for A's session with B", piece_packet(room, from_b->session_id(), yid,
                                                        nc::PieceDesc::range(0, size), piece_of(y, 0))},
      {"C's piece of B's chunk under no session", piece_packet(room, TempSeq(from_b->session_id().value + 1000), yid,
                                                              nc::PieceDesc::range(1, size), piece_of(y, 1))},
  };
  for (const auto& f : forgeries) send_from_c(f.packet);
  // Then one true piece of X from C: once it is stored, every forgery before it on the
  // same tunnel was handled (one receive thread, in order on loopback).
  send_from_c(piece_packet(room, from_c->session_id(), xid, nc::PieceDesc::range(4, size), piece_of(x, 4)));
  ASSERT_TRUE(eventually([&] { return xs->downloaded() > 0; })) << "the true piece was not stored";

  EXPECT_EQ(xs->downloaded(), cache::kPieceSize) << "only the true piece of X is stored";
  auto lost = xs->lost_indices(0, count, 1);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->lost, (std::vector<nc::IndexRange>{{0, 4}, {5, 8}}));
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(xs->exists(i).value(), false) << i;
  EXPECT_EQ(ys->downloaded(), 0u) << "C's pieces reached the session A runs with B";
  EXPECT_FALSE(ys->lost_indices(0, ys->piece_count(), 1)->max_index);
  EXPECT_TRUE(from_c->state().is_downloading()) << from_c->state().to_string();
  EXPECT_TRUE(from_b->state().is_downloading()) << from_b->state().to_string();
  EXPECT_FALSE(xs->readable());
  EXPECT_FALSE(ys->readable());

  // The channel refuses each kind with its error (A's own handle on the tunnel C uses).
  auto a_to_c = a.channels()->channel_of(c.id());
  ASSERT_TRUE(a_to_c);
  auto via = (*a.stack->manager->container_of(c.id()))->default_tunnel();
  ASSERT_TRUE(via.has_value());
  const auto& other_chunk = forgeries[0].packet;
  auto r = a_to_c->on_raw_data(std::span(other_chunk).subspan(room), *via);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidData) << r.error().to_string();
  for (const char* junk : {"", "\x60", "\x63"}) {
    SCOPED_TRACE(std::string_view(junk).size());
    const Bytes raw(junk, junk + std::string_view(junk).size());
    EXPECT_FALSE(a_to_c->on_raw_data(raw, *via).has_value());
  }
  EXPECT_EQ(xs->downloaded(), cache::kPieceSize);
}

}  // namespace

}  // namespace ndn_three_stack_test
