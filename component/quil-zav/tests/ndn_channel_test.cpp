// The NDN channel and the channel manager over a real UDP tunnel between two test
// stacks: command dispatch, where Interests and pieces go, the histories and their
// expiry, dead channel tunnels, the caps on uploads, Interest tasks and history, speed,
// and the manager's channel lifecycle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>

#include "clock_support.h"
#include "ndn_support.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/mem.h"
#include "quil_zav/ndn/chunk/cache/stream.h"
#include "quil_base/async/timer.h"

namespace ndn_channel_test {

namespace {

using namespace ndn_test;
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using quil_zav::TempSeq;
using quil_testing::kEventLimit;
using quil_testing::eventually;
namespace nc = quil_zav::ndn::channel;
namespace cache = quil_zav::ndn::chunk::cache;
using quil_zav::datagram::ReceivedDatagram;

// The NDN layer's clock: monotonic microseconds.
uint64_t ndn_now() { return quil_base::async::mono_now_us(); }

// An encoder that never has a piece to send: upload sessions that only need to exist.
class IdleEncoder final : public cache::ChunkEncoder, public std::enable_shared_from_this<IdleEncoder> {
 public:
  explicit IdleEncoder(ChunkId c) : chunk_(c), desc_(nc::ChunkCodingDesc::stream(0, 1, 1416)) {}
  std::shared_ptr<cache::ChunkEncoder> clone_as_encoder() override { return shared_from_this(); }
  const ChunkId& chunk() const override { return chunk_; }
  const nc::ChunkCodingDesc& desc() const override { return desc_; }
  quil_base::Result<size_t> next_piece(TempSeq, std::span<uint8_t>) override { return size_t{0}; }
  bool reset() override { return false; }
  bool merge(uint32_t, const std::vector<nc::IndexRange>&) override { return false; }

 private:
  ChunkId chunk_;
  nc::ChunkCodingDesc desc_;
};

// Counts what reaches the stack's handler. With `serve` set it opens an upload session
// (over an idle encoder) for each Interest.
class RecordingHandler final : public ndn::NdnEventHandler {
 public:
  asio::awaitable<quil_base::Result<void>> on_interest(std::shared_ptr<ndn::NdnStack>, nc::Interest interest,
                                                       std::shared_ptr<nc::Channel> channel) override {
    ++interests;
    while (hold.load()) {
      auto nap = quil_base::async::sleep_for(1ms);
      co_await std::move(nap);
    }
    if (!serve) co_return quil_base::Result<void>{};
    auto s = channel->upload(interest.chunk, interest.session_id, nc::ChunkCodingDesc::stream(0, 1, 1416),
                             std::make_shared<IdleEncoder>(interest.chunk));
    if (!s) co_return std::unexpected(s.error());
    co_return quil_base::Result<void>{};
  }
  quil_base::Result<void> on_unmatched_piece_data(std::shared_ptr<ndn::NdnStack>, const nc::PieceData&,
                                                  std::shared_ptr<nc::Channel>) override {
    ++pieces;
    return quil_base::err(ErrorCode::Interrupted, "no session downloading");
  }
  std::atomic<int> interests{0};
  std::atomic<int> pieces{0};
  bool serve = false;
  // While set, each Interest waits in the handler.
  std::atomic<bool> hold{false};
};

const ChunkId kChunk = ChunkId::calculate(pattern_bytes(3000, 7)).value();

// B is a node with the NDN part; A a plain stack whose port 1 the test reads, so what B's
// channel sends arrives where the test can decode it. B dials A over UDP.
class NdnChannelTest : public ::testing::Test {
 protected:
  void open(ndn::ChannelConfig channel = {}, bool default_handler = false) {
    a = tunnel_test::TestStack::open("a");
    port1.emplace(a->datagram_manager->bind_reserved(nc::kNdnVport).value());
    NdnOptions o;
    o.config.channel = channel;
    if (!default_handler) o.handler = handler;
    b = NdnNode::open("b", o);
    link = tunnel_test::bring_up_udp(*b.stack, *a);
    ASSERT_TRUE(link);
    ch = b.channels()->create_channel(a->shared_device()).value();
  }
  void TearDown() override {
    ch.reset();
    b.shutdown();
  }

  // A datagram as B's manager would hand it over, from A's port 1.
  ReceivedDatagram datagram_of(const nc::ChannelCommand& cmd) const {
    auto [bytes, options] = nc::encode_command(cmd).value();
    return ReceivedDatagram{{a->id(), nc::kNdnVport}, options, bytes};
  }
  static nc::Interest interest(uint32_t session, ChunkId chunk = kChunk) {
    nc::Interest i;
    i.session_id = TempSeq(session);
    i.chunk = chunk;
    i.prefer_type = nc::ChunkCodingDesc::stream();
    return i;
  }
  quil_zav::tunnel::DynamicTunnel tunnel() const { return link->tunnel; }

  // The commands that reached A's port 1 within `wait`.
  std::vector<nc::ChannelCommand> commands_at_a(std::chrono::milliseconds wait = kEventLimit, size_t want = 1) {
    std::vector<nc::ChannelCommand> out;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
      auto guard = *port1;
      auto got = a->spawn([](quil_zav::datagram::DatagramTunnelGuard g) -> asio::awaitable<std::vector<ReceivedDatagram>> {
        auto op = quil_base::async::with_deadline(g.recv_v(), quil_base::async::mono_now() + 100ms);
        auto r = co_await std::move(op);
        co_return r ? std::move(*r) : std::vector<ReceivedDatagram>{};
      }(guard));
      for (auto& d : got.get()) {
        auto c = nc::decode_command(d.data, d.options.sequence);
        EXPECT_TRUE(c.has_value()) << c.error().to_string();
        if (c) out.push_back(std::move(*c));
      }
    }
    return out;
  }

  // What reached A's port 1 before a marker that B's channel sends now: all B sent
  // there so far (one datagram path keeps the order), the marker left out.
  std::vector<nc::ChannelCommand> commands_before_marker() {
    static uint32_t next = 0x7fff0000;
    nc::RespInterest marker;
    marker.session_id = TempSeq(next++);
    marker.chunk = kChunk;
    marker.err = ErrorCode::NotFound;
    ch->resp_interest(marker);
    std::vector<nc::ChannelCommand> out;
    const auto end = std::chrono::steady_clock::now() + kEventLimit;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& c : commands_at_a(200ms)) {
        const auto* r = std::get_if<nc::RespInterest>(&c);
        if (r && r->session_id == marker.session_id) return out;
        out.push_back(std::move(c));
      }
    }
    ADD_FAILURE() << "the marker did not arrive";
    return out;
  }

  // A download session of kChunk over a cache that already holds it whole.
  quil_base::Result<std::shared_ptr<nc::DownloadSession>> download_held() {
    const Bytes data = pattern_bytes(3000, 7);
    auto stream = cache::ChunkStreamCache::create(kChunk);
    auto raw = cache::raw_cache::MemRawCache::create(data.size(), nullptr);
    EXPECT_EQ(raw->write_at(0, data), data.size());
    EXPECT_TRUE(stream->load(true, raw).has_value());
    const ndn::SessionSource src{a->id(), nc::ChunkCodingDesc::stream().fill(kChunk).value()};
    return ch->download(kChunk, src, stream, std::nullopt, std::nullopt);
  }

  std::shared_ptr<nc::UploadSession> upload(uint32_t session) {
    auto s = ch->upload(kChunk, TempSeq(session), nc::ChunkCodingDesc::stream(0, 1, 1416),
                        std::make_shared<IdleEncoder>(kChunk));
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? *s : nullptr;
  }

  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  tunnel_test::StackHandle a;
  std::optional<quil_zav::datagram::DatagramTunnelGuard> port1;
  NdnNode b;
  std::optional<tunnel_test::UdpLink> link;
  std::shared_ptr<nc::Channel> ch;
};

// An encoded PieceData of `data` for `session`.
Bytes piece_bytes(uint32_t session, const ChunkId& chunk, const Bytes& data, uint32_t index = 0) {
  Bytes buf(nc::kPackageBufferLen);
  auto rest = nc::PieceData::encode_header(TempSeq(session), chunk, nc::PieceDesc::range(index, 1416), buf).value();
  std::copy(data.begin(), data.end(), rest.begin());
  buf.resize(nc::PieceData::kDataOffset + data.size());
  return buf;
}

// ---- commands and raw data that are refused ----

TEST_F(NdnChannelTest, RefusesBadCommandsAndForeignRawData) {
  open();
  // Port-1 datagrams.
  ReceivedDatagram bad{{a->id(), nc::kNdnVport}, {TempSeq(5)}, {2, 0, 0}};
  auto r = ch->on_datagram(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
  EXPECT_EQ(r.error().msg(), "invalid channel command value");

  nc::RespInterest resp;
  resp.session_id = TempSeq(77);
  resp.chunk = kChunk;
  r = ch->on_datagram(datagram_of(resp));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "session not found");

  // Raw data over the tunnel.
  nc::PieceControl control;
  control.sequence = TempSeq(1);
  control.session_id = TempSeq(99);
  control.chunk = kChunk;
  control.command = nc::PieceControlCommand::Finish;
  Bytes control_bytes(nc::kPackageBufferLen);
  auto rest = control.encode(control_bytes).value();
  control_bytes.resize(control_bytes.size() - rest.size());
  const Bytes piece = piece_bytes(5, kChunk, Bytes(10, 1));
  struct Case {
    const char* name;
    Bytes data;
    std::optional<ErrorCode> code;  // none: the decoder's or command table's own error
    const char* msg;                // nullptr: any message
  };
  const Case cases[] = {
      {"empty", {}, ErrorCode::InvalidData, nullptr},
      {"not a package code", {0xFF, 1, 2}, std::nullopt, nullptr},
      {"datagram package code", {48, 0, 0, 0}, ErrorCode::InvalidData, nullptr},
      {"session data code", {64, 0, 0, 0}, ErrorCode::InvalidData, nullptr},
      {"truncated piece", Bytes(piece.begin(), piece.begin() + 20), std::nullopt, nullptr},
      {"control for no session", control_bytes, ErrorCode::NotFound, "session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rr = ch->on_raw_data(c.data, tunnel());
    ASSERT_FALSE(rr.has_value());
    if (c.code) {
      EXPECT_EQ(rr.error().code(), *c.code) << rr.error().to_string();
    }
    if (c.msg) {
      EXPECT_EQ(rr.error().msg(), c.msg);
    }
  }
  EXPECT_EQ(handler->interests.load(), 0);
  EXPECT_EQ(ch->download_session_count(), 0u);
  EXPECT_EQ(ch->upload_session_count(), 0u);
  // A valid estimate answer goes to the channel tunnel.
  Bytes est(1 + nc::ChannelEstimate::kLen);
  est[0] = nc::kChannelEstimateCommand;
  const nc::ChannelEstimate answer{1, 1};
  ASSERT_TRUE(answer.encode(std::span<uint8_t>(est).subspan(1)).has_value());
  (void)ch->on_raw_data(est, tunnel());  // the tunnel may refuse a sequence it never sent
  EXPECT_EQ(ch->tunnel_count(), 1u);
}

// ---- Interests ----

TEST_F(NdnChannelTest, InterestForARunningUploadGoesToThatSessionNotTheHandler) {
  open();
  auto s = upload(7);
  ASSERT_TRUE(s);
  ASSERT_TRUE(ch->on_datagram(datagram_of(interest(7))).has_value());
  ASSERT_TRUE(eventually([&] { return ch->interest_task_count() == 0; }));
  EXPECT_EQ(handler->interests.load(), 0);
  EXPECT_TRUE(s->is_uploading());
  // Another session id does reach the handler.
  ASSERT_TRUE(ch->on_datagram(datagram_of(interest(8))).has_value());
  EXPECT_TRUE(eventually([&] { return handler->interests.load() == 1; }));
}

TEST_F(NdnChannelTest, UploadsPastTheCapAreAnsweredWouldBlock) {
  ndn::ChannelConfig config;
  config.max_uploads_per_channel = 2;
  open(config);
  handler->serve = true;
  auto s1 = upload(1);
  auto s2 = upload(2);
  ASSERT_TRUE(s1 && s2);
  auto third = ch->upload(kChunk, TempSeq(3), nc::ChunkCodingDesc::stream(0, 1, 1416),
                          std::make_shared<IdleEncoder>(kChunk));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code(), ErrorCode::WouldBlock);
  EXPECT_EQ(ch->upload_session_count(), 2u);

  // Through an Interest: the remote hears WouldBlock under its session id.
  ASSERT_TRUE(ch->on_datagram(datagram_of(interest(4))).has_value());
  auto got = commands_at_a();
  ASSERT_EQ(got.size(), 1u);
  const auto* resp = std::get_if<nc::RespInterest>(&got[0]);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->session_id, TempSeq(4));
  EXPECT_EQ(resp->chunk, kChunk);
  EXPECT_EQ(resp->err, ErrorCode::WouldBlock);

  // A slot freed is a slot taken again.
  s1->cancel_upload(quil_base::Error(ErrorCode::Interrupted, "test"));
  ASSERT_TRUE(eventually([&] { return ch->upload_session_count() == 1; }));
  EXPECT_TRUE(upload(5));
}

TEST_F(NdnChannelTest, InterestTasksPastTheCapAreDropped) {
  ndn::ChannelConfig config;
  config.max_interest_tasks = 4;
  open(config);
  handler->hold = true;
  for (uint32_t i = 1; i <= 4; ++i) ASSERT_TRUE(ch->on_datagram(datagram_of(interest(i))).has_value()) << i;
  for (uint32_t i = 5; i <= 6; ++i) {
    auto r = ch->on_datagram(datagram_of(interest(i)));
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
  }
  ASSERT_TRUE(eventually([&] { return handler->interests.load() == 4; }));
  EXPECT_EQ(ch->interest_task_count(), 4u);
  handler->hold = false;
  ASSERT_TRUE(eventually([&] { return ch->interest_task_count() == 0; }));
  ASSERT_TRUE(ch->on_datagram(datagram_of(interest(9))).has_value());
  EXPECT_TRUE(eventually([&] { return handler->interests.load() == 5; }));
}

// ---- the default handler ----

// It serves only what the store holds, in a coding it can cut; every refusal is a
// RespInterest under the Interest's session id with the reason.
TEST_F(NdnChannelTest, DefaultHandlerRefusesWhatItCannotServe) {
  open({}, true);
  const ChunkId held = add_chunk(b, pattern_bytes(3000, 5));
  const ChunkId absent = ChunkId::calculate(pattern_bytes(3000, 6)).value();
  struct Case {
    const char* name;
    ChunkId chunk;
    nc::ChunkCodingDesc coding;
    ErrorCode answer;
  };
  const Case cases[] = {
      {"not held", absent, nc::ChunkCodingDesc::stream(), ErrorCode::NotFound},
      {"unknown coding", held, nc::ChunkCodingDesc::unknown(), ErrorCode::NotSupport},
      {"raptor coding", held, nc::ChunkCodingDesc::raptor(), ErrorCode::NotSupport},
      {"step 0", held, nc::ChunkCodingDesc::stream(std::nullopt, std::nullopt, 0), ErrorCode::InvalidParam},
  };
  uint32_t session = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = interest(++session, c.chunk);
    in.prefer_type = c.coding;
    ASSERT_TRUE(ch->on_datagram(datagram_of(in)).has_value());
    auto got = commands_at_a();
    ASSERT_EQ(got.size(), 1u);
    const auto* resp = std::get_if<nc::RespInterest>(&got[0]);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->session_id, TempSeq(session));
    EXPECT_EQ(resp->chunk, c.chunk);
    EXPECT_EQ(resp->err, c.answer);
  }
  EXPECT_EQ(ch->upload_session_count(), 0u);
  EXPECT_EQ(b.ndn->chunk_manager()->statistic().find("UsedMem: 0") != std::string::npos, true)
      << "a refused Interest takes no memory: " << b.ndn->chunk_manager()->statistic();
}

// A held chunk: an upload session is filed at the upload root and its pieces reach the
// remote as raw data, in order, carrying the chunk's bytes.
TEST_F(NdnChannelTest, DefaultHandlerServesAHeldChunk) {
  open({}, true);
  const Bytes data = pattern_bytes(3000, 5);
  const ChunkId held = add_chunk(b, data);
  b.ndn->start_timer();
  ASSERT_TRUE(ch->on_datagram(datagram_of(interest(41, held))).has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(a->channel_recorder->mu);
    return a->channel_recorder->received.size() >= 3;
  }));
  Bytes got;
  {
    std::lock_guard l(a->channel_recorder->mu);
    for (const auto& [cmd, raw] : a->channel_recorder->received) {
      ASSERT_EQ(cmd, quil_zav::protocol::PackageCommand::PieceData);
      auto p = nc::PieceData::decode(std::span<const uint8_t>(raw).subspan(1));
      ASSERT_TRUE(p.has_value()) << p.error().to_string();
      EXPECT_EQ(p->session_id, TempSeq(41));
      EXPECT_EQ(p->chunk, held);
      ASSERT_TRUE(p->desc.as_range());
      if (p->desc.as_range()->index * 1416u == got.size()) got.insert(got.end(), p->data.begin(), p->data.end());
    }
  }
  EXPECT_TRUE(got == data);
  EXPECT_EQ(ch->upload_session_count(), 1u);
  EXPECT_EQ(b.ndn->roots()->upload_root->running_count(), 1u);
  EXPECT_TRUE(commands_before_marker().empty()) << "a served Interest gets no RespInterest";
}

// ---- pieces and speed ----

TEST_F(NdnChannelTest, PieceWithoutSessionIsCountedAndGoesToTheHandler) {
  open();
  const uint64_t t = ndn_now() + 1'000'000;
  ch->calc_speed(t);  // starts a clean measuring period at t
  const Bytes data = pattern_bytes(1000, 3);
  ASSERT_TRUE(ch->on_raw_data(piece_bytes(12345, kChunk, data), tunnel()).has_value());
  EXPECT_EQ(handler->pieces.load(), 1);
  // 1000 bytes over one second; the same instant again gives the same answer.
  EXPECT_EQ(ch->calc_speed(t + 1'000'000).first, 1000u);
  EXPECT_EQ(ch->calc_speed(t + 1'000'000).first, 1000u);
  EXPECT_EQ(ch->calc_speed(t + 2'000'000).first, 0u);
}

// ---- histories ----

TEST_F(NdnChannelTest, EndedSessionsStayInTheHistoryForTwiceTheHistoryTime) {
  open();
  auto stream = cache::ChunkStreamCache::create(kChunk);
  const uint64_t before = ndn_now();
  auto d = ch->download(kChunk, ndn::SessionSource{a->id(), nc::ChunkCodingDesc::stream()}, stream, std::nullopt,
                        std::nullopt);
  ASSERT_TRUE(d);
  const TempSeq did = (*d)->session_id();
  EXPECT_NE(did, TempSeq(0));
  EXPECT_EQ(ch->download_session_count(), 1u);
  auto u = upload(3);
  ASSERT_TRUE(u);
  (*d)->cancel_by_error(quil_base::Error(ErrorCode::Interrupted, "test"));
  u->cancel_upload(quil_base::Error(ErrorCode::Interrupted, "test"));
  ASSERT_TRUE(eventually([&] { return ch->download_history_count() == 1 && ch->upload_history_count() == 1; }));
  const uint64_t after = ndn_now();
  EXPECT_EQ(ch->download_session_count(), 0u);
  EXPECT_EQ(ch->upload_session_count(), 0u);
  // Still known: a late answer or control finds its session.
  EXPECT_EQ(ch->download_session(did), *d);
  EXPECT_EQ(ch->upload_session(TempSeq(3)), u);

  ch->on_tick(before + 119'000'000);
  EXPECT_EQ(ch->download_history_count(), 1u);
  EXPECT_EQ(ch->upload_history_count(), 1u);
  ch->on_tick(after + 121'000'000);
  EXPECT_EQ(ch->download_history_count(), 0u);
  EXPECT_EQ(ch->upload_history_count(), 0u);
  EXPECT_EQ(ch->download_session(did), nullptr);
}

TEST_F(NdnChannelTest, UploadHistoryKeepsTheNewestEntries) {
  ndn::ChannelConfig config;
  config.upload_history = 3;
  open(config);
  for (uint32_t i = 1; i <= 5; ++i) {
    auto s = upload(i);
    ASSERT_TRUE(s);
    s->cancel_upload(quil_base::Error(ErrorCode::Interrupted, "test"));
    ASSERT_TRUE(eventually([&] {
      return ch->upload_session_count() == 0 && ch->upload_history_count() == std::min<size_t>(i, 3);
    })) << i;
  }
  EXPECT_EQ(ch->upload_session(TempSeq(1)), nullptr);
  EXPECT_EQ(ch->upload_session(TempSeq(2)), nullptr);
  for (uint32_t i = 3; i <= 5; ++i) EXPECT_NE(ch->upload_session(TempSeq(i)), nullptr) << i;
}

// ---- channel tunnels ----

TEST_F(NdnChannelTest, DeadTunnelIsRemovedAndItsUploadsCanceled) {
  open();
  auto s = upload(21);
  ASSERT_TRUE(s);
  EXPECT_EQ(ch->tunnel_count(), 1u);
  link->tunnel->reset();
  ch->on_tick(ndn_now());
  EXPECT_EQ(ch->tunnel_count(), 0u);
  EXPECT_FALSE(s->is_uploading());
  auto st = s->state();
  ASSERT_TRUE(st.is_error());
  EXPECT_EQ(st.error->code(), ErrorCode::Timeout);
  EXPECT_EQ(st.error->msg(), "tunnel's dead");
  // The ended session is still known to late controls.
  ASSERT_TRUE(eventually([&] { return ch->upload_history_count() == 1; }));
  EXPECT_EQ(ch->upload_session(TempSeq(21)), s);
  // A dead tunnel gets no channel tunnel again.
  auto again = ch->tunnel_of(tunnel());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg(), "tunnel's dead");
  EXPECT_EQ(ch->tunnel_count(), 0u);
  // Raw data over another tunnel to the same remote makes a fresh channel tunnel.
  auto tcp = bring_up_tcp(*b.stack, *a);
  ASSERT_TRUE(tcp);
  auto fresh = ch->on_raw_data(piece_bytes(777, kChunk, Bytes(10, 1)), tcp->tunnel);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string() << " " << tcp->tunnel->to_string();
  EXPECT_EQ(ch->tunnel_count(), 1u);
}

TEST_F(NdnChannelTest, SilentUploadEndsAfterTwiceTheHistoryTime) {
  open();
  auto s = upload(31);
  ASSERT_TRUE(s);
  const uint64_t t = ndn_now();
  ch->on_tick(t + 60'000'000);
  EXPECT_TRUE(s->is_uploading());
  ch->on_tick(t + 121'000'000);
  EXPECT_FALSE(s->is_uploading());
  auto st = s->state();
  ASSERT_TRUE(st.is_error());
  EXPECT_EQ(st.error->code(), ErrorCode::Timeout);
}

TEST_F(NdnChannelTest, ControlSequencesAndSessionIdsAreNeverZeroAndAdvance) {
  open();
  std::set<uint32_t> seen;
  for (int i = 0; i < 100; ++i) {
    auto s = ch->gen_seq();
    EXPECT_NE(s.value, 0u);
    seen.insert(s.value);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(ch->to_string(), "Channel{local:" + b.id().to_string() + ", remote:" + a->id().to_string() + "}");
}

// ---- the manager ----

class ChannelManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = NdnNode::open("a");
    b = NdnNode::open("b");
    link = tunnel_test::bring_up_udp(*a.stack, *b.stack);
    ASSERT_TRUE(link);
  }
  NdnNode a, b;
  std::optional<tunnel_test::UdpLink> link;
};

TEST_F(ChannelManagerTest, DatagramFromAnUnknownRemoteCreatesOneChannel) {
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Info);
  auto ch = a.channel_to(b);
  ASSERT_TRUE(ch);
  EXPECT_EQ(b.channels()->channel_count(), 0u);
  for (uint32_t i = 1; i <= 3; ++i) {
    nc::Interest in;
    in.session_id = TempSeq(i);
    in.chunk = kChunk;
    in.prefer_type = nc::ChunkCodingDesc::stream();
    ch->interest(in);
  }
  ASSERT_TRUE(eventually([&] { return b.channels()->channel_of(a.id()) != nullptr; }));
  // All three have reached a channel of B's.
  ASSERT_TRUE(eventually([&] { return cap.capture().count(" got interest ", quil_base::log::Level::Info) >= 3; },
                         kEventLimit));
  EXPECT_EQ(b.channels()->channel_count(), 1u);
  EXPECT_EQ(b.channels()->statistic(), "ChannelCount: 1, UploadSessionCount:0, DownloadSessionCount:0");
}

TEST_F(ChannelManagerTest, CreateChannelTwiceGivesTheSameChannel) {
  auto c1 = a.channels()->create_channel(b.stack->shared_device());
  auto c2 = a.channels()->create_channel(b.stack->shared_device());
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(*c1, *c2);
  EXPECT_EQ(a.channels()->channel_count(), 1u);
  EXPECT_EQ(a.channels()->channel_of(b.id()), *c1);
  EXPECT_EQ((*c1)->remote(), b.id());
  auto self = a.channels()->create_channel(a.stack->shared_device());
  EXPECT_FALSE(self) << "a channel to oneself";
}

TEST_F(ChannelManagerTest, RawDataWithoutChannelIsNotFoundAndCreatesNone) {
  auto guard = b.stack->manager->container_of(a.id());
  ASSERT_TRUE(guard);
  const Bytes piece = piece_bytes(1, kChunk, Bytes(10, 1));
  auto r = b.channels()->on_raw_data(piece, quil_zav::protocol::PackageCommand::PieceData, guard->container(),
                                     (*guard)->default_tunnel().value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "channel not exists");
  EXPECT_EQ(b.channels()->channel_count(), 0u);
}

TEST_F(ChannelManagerTest, UnheldChannelExpiresAfterIdleTimeHeldOneNever) {
  const uint64_t t = ndn_now();
  auto held = a.channel_to(b);
  ASSERT_TRUE(held);
  auto c = NdnNode::open("c");
  ASSERT_TRUE(a.channel_to(c));  // not kept
  const auto& m = a.channels();
  struct Step {
    uint64_t at;
    bool c_present;
    std::optional<uint64_t> c_expiry;
  };
  const Step steps[] = {
      {t, true, t + 60'000'000},                          // first calc: expiry set
      {t + 30'000'000, true, t + 60'000'000},             // kept
      {t + 60'000'000 + 60'000'000, false, std::nullopt},  // past it: removed
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at - t);
    m->calc_speed(s.at);
    EXPECT_EQ(m->channel_of(c.id()) != nullptr, s.c_present);
    EXPECT_EQ(m->expire_at(c.id()), s.c_expiry);
    EXPECT_TRUE(m->channel_of(b.id()));
    EXPECT_EQ(m->expire_at(b.id()), std::nullopt) << "a held channel gets no expiry";
  }
  // Released, it starts its count at the next calculation.
  const uint64_t t2 = t + 500'000'000;
  m->calc_speed(t2);
  EXPECT_EQ(m->expire_at(b.id()), std::nullopt);
  held.reset();
  m->calc_speed(t2 + 1);
  EXPECT_EQ(m->expire_at(b.id()), t2 + 1 + 60'000'000);
  m->calc_speed(t2 + 1 + 60'000'000);
  EXPECT_TRUE(m->channel_of(b.id())) << "expiry not passed yet (equal)";
  m->calc_speed(t2 + 2 + 60'000'000);
  EXPECT_FALSE(m->channel_of(b.id()));
  EXPECT_EQ(m->statistic(), "ChannelCount: 0, UploadSessionCount:0, DownloadSessionCount:0");
}

// ---- sessions that meet the histories ----

// A session over a cache that already holds the chunk is Finished when made: the channel
// files it straight into the history and no Interest leaves.
TEST_F(NdnChannelTest, SessionOverAHeldChunkGoesStraightToTheHistory) {
  open();
  auto d = download_held();
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_TRUE((*d)->state().is_finished());
  EXPECT_EQ(ch->download_session_count(), 0u);
  EXPECT_EQ(ch->download_history_count(), 1u);
  EXPECT_EQ(ch->download_session((*d)->session_id()), *d);
  (*d)->start(ndn_now());
  EXPECT_TRUE(commands_before_marker().empty()) << "no Interest for a chunk already held";
  // A late answer still finds it; the history drops it like any other entry.
  nc::RespInterest late;
  late.session_id = (*d)->session_id();
  late.chunk = kChunk;
  late.err = ErrorCode::WouldBlock;
  EXPECT_TRUE(ch->on_datagram(datagram_of(late)).has_value());
  ch->on_tick(ndn_now() + 121'000'000);
  EXPECT_EQ(ch->download_history_count(), 0u);
}

// The history counts on the monotonic clock, as does the NDN timer's tick: a wall clock
// stepped an hour either way neither drops an entry at the next tick nor keeps it past
// the history time (120 s).
class NdnChannelWallStep : public NdnChannelTest, public ::testing::WithParamInterface<std::chrono::hours> {};

TEST_P(NdnChannelWallStep, DoesNotMoveWhenTheHistoryDropsAnEntry) {
  quil_base::base::ScopedManualClock clock;
  open();
  const auto tick = ndn::NdnConfig{}.tick;
  b.ndn->start_timer();
  ASSERT_TRUE(clock->wait_deadline(tick));
  auto d = download_held();
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_EQ(ch->download_history_count(), 1u);
  clock->set_wall(clock->wall_now() + GetParam());
  // One tick at 119 s, one at 121 s after the entry was filed.
  ASSERT_TRUE(clock->advance_and_wake(119s));
  ASSERT_TRUE(clock->wait_deadline(tick)) << "the tick ran";
  EXPECT_EQ(ch->download_history_count(), 1u) << "dropped early";
  ASSERT_TRUE(clock->advance_and_wake(2s));
  ASSERT_TRUE(clock->wait_deadline(tick)) << "the tick ran";
  EXPECT_EQ(ch->download_history_count(), 0u) << "kept past the history time";
  b.ndn->stop();
}

INSTANTIATE_TEST_SUITE_P(Steps, NdnChannelWallStep, ::testing::Values(std::chrono::hours(1), std::chrono::hours(-1)),
                         [](const auto& info) { return info.param.count() > 0 ? "Ahead" : "Back"; });

// A finished session in the history still answers late traffic: each WouldBlock arms one
// Finish, which the channel's tick sends once the resend interval has passed, and no
// more than one per interval.
TEST_F(NdnChannelTest, FinishedSessionInTheHistoryAnswersAWouldBlockWithOneFinish) {
  open();
  auto d = download_held();
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_EQ(ch->download_history_count(), 1u);
  const TempSeq sid = (*d)->session_id();
  auto finishes = [&] {
    size_t n = 0;
    std::lock_guard l(a->channel_recorder->mu);
    for (const auto& [cmd, bytes] : a->channel_recorder->received) {
      if (cmd != quil_zav::protocol::PackageCommand::PieceControl) continue;
      auto c = nc::PieceControl::decode(std::span<const uint8_t>(bytes).subspan(1));
      if (c && c->session_id == sid && c->command == nc::PieceControlCommand::Finish && c->chunk == kChunk) ++n;
    }
    return n;
  };
  nc::RespInterest late;
  late.session_id = sid;
  late.chunk = kChunk;
  late.err = ErrorCode::WouldBlock;

  // The tick sends a Finish itself (and logs it as it goes).
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Info);
  const auto sent = [&] { return cap.capture().count(" will send piece control ", quil_base::log::Level::Info); };
  const uint64_t t = ndn_now();
  ASSERT_TRUE(ch->on_datagram(datagram_of(late)).has_value());
  ASSERT_TRUE(ch->on_datagram(datagram_of(late)).has_value());  // within the interval: no second
  ch->on_tick(t + 100'000);
  EXPECT_EQ(sent(), 0u) << "sent before the resend interval";
  ch->on_tick(t + 700'000);
  EXPECT_EQ(sent(), 1u);
  ASSERT_TRUE(eventually([&] { return finishes() == 1; }, kEventLimit)) << finishes();
  ch->on_tick(t + 1'400'000);
  EXPECT_EQ(sent(), 1u) << "one WouldBlock, one Finish";
  // The next late answer arms it again; its Finish arrives after anything sent before.
  ASSERT_TRUE(ch->on_datagram(datagram_of(late)).has_value());
  ch->on_tick(ndn_now() + 700'000);
  ASSERT_TRUE(eventually([&] { return finishes() == 2; }, kEventLimit)) << finishes();
}

// A session id still known, running or in the history, is refused as "duplicate" and
// leaves the known session in place; once the history has dropped it the id is free.
TEST_F(NdnChannelTest, DownloadIdStillKnownIsRefusedAsDuplicate) {
  open();
  const ndn::SessionSource src{a->id(), nc::ChunkCodingDesc::stream()};
  auto fresh = [&] { return ch->download(kChunk, src, cache::ChunkStreamCache::create(kChunk), std::nullopt, std::nullopt); };
  auto first = fresh();
  ASSERT_TRUE(first);
  const TempSeq id = (*first)->session_id();
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Debug);

  ch->set_next_download_id(id);
  auto running = fresh();
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().code(), ErrorCode::AlreadyExists);
  EXPECT_EQ(running.error().msg(), "duplicate");
  EXPECT_EQ(ch->download_session_count(), 1u);
  EXPECT_EQ(ch->download_session(id), *first);
  EXPECT_EQ(cap.capture().count("failed for", quil_base::log::Level::Debug), 1u);

  (*first)->cancel_by_error(quil_base::Error(ErrorCode::Interrupted, "test"));
  ASSERT_TRUE(eventually([&] { return ch->download_history_count() == 1; }));
  ch->set_next_download_id(id);
  auto ended = fresh();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().msg(), "duplicate");
  EXPECT_EQ(ch->download_session(id), *first);

  ch->on_tick(ndn_now() + 121'000'000);
  ASSERT_EQ(ch->download_history_count(), 0u);
  ch->set_next_download_id(id);
  auto reused = fresh();
  ASSERT_TRUE(reused) << reused.error().to_string();
  EXPECT_EQ((*reused)->session_id(), id);
  (*reused)->cancel_by_error(quil_base::Error(ErrorCode::Interrupted, "test"));
}

// A repeated Interest for an upload that already ended is answered from the history, not
// handed to the handler: a canceled session answers with its error's code, a finished
// one says nothing.
TEST_F(NdnChannelTest, RepeatedInterestForAnEndedUploadIsAnsweredFromTheHistory) {
  open();
  auto canceled = upload(41);
  auto finished = upload(42);
  ASSERT_TRUE(canceled && finished);
  canceled->cancel_upload(quil_base::Error(ErrorCode::Reject, "test"));
  nc::PieceControl fin;
  fin.sequence = TempSeq(1);
  fin.session_id = TempSeq(42);
  fin.chunk = kChunk;
  fin.command = nc::PieceControlCommand::Finish;
  ASSERT_TRUE(finished->on_piece_control(fin, ndn_now()).has_value());
  ASSERT_TRUE(eventually([&] { return ch->upload_session_count() == 0 && ch->upload_history_count() == 2; }));
  (void)commands_before_marker();  // the cancel's own answer

  quil_base::log::ScopedCapture cap(quil_base::log::Level::Info);
  ASSERT_TRUE(ch->on_datagram(datagram_of(interest(41))).has_value());
  ASSERT_TRUE(ch->on_datagram(datagram_of(interest(42))).has_value());
  ASSERT_TRUE(eventually([&] { return ch->interest_task_count() == 0; }));
  EXPECT_EQ(handler->interests.load(), 0);
  EXPECT_EQ(cap.capture().count("for upload session exists", quil_base::log::Level::Info), 2u);
  auto got = commands_before_marker();
  ASSERT_EQ(got.size(), 1u);
  const auto* resp = std::get_if<nc::RespInterest>(&got[0]);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->session_id, TempSeq(41));
  EXPECT_EQ(resp->err, ErrorCode::Reject);
  EXPECT_TRUE(finished->state().is_finished());
}

// Two creations log one " create channel on " line; a channel its running download
// session holds never expires, whatever its age; let go, it expires and is removed with
// its two lines in that order.
TEST_F(ChannelManagerTest, SessionHeldChannelStaysThenExpiresWithItsTwoLines) {
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Info);
  const auto& m = a.channels();
  std::shared_ptr<nc::DownloadSession> session;
  {
    auto c1 = m->create_channel(b.stack->shared_device());
    auto c2 = m->create_channel(b.stack->shared_device());
    ASSERT_TRUE(c1 && c2);
    EXPECT_EQ(cap.capture().count(" create channel on ", quil_base::log::Level::Info), 1u);
    auto d = (*c1)->download(kChunk, ndn::SessionSource{b.id(), nc::ChunkCodingDesc::stream()},
                             cache::ChunkStreamCache::create(kChunk), std::nullopt, std::nullopt);
    ASSERT_TRUE(d);
    session = *d;
  }
  const uint64_t t = ndn_now();
  for (uint64_t at : {t, t + 61'000'000, t + 3'600'000'000}) {
    m->calc_speed(at);
    ASSERT_TRUE(m->channel_of(b.id()));
    EXPECT_EQ(m->expire_at(b.id()), std::nullopt) << "held by its session";
  }
  session->cancel_by_error(quil_base::Error(ErrorCode::Interrupted, "test"));
  ASSERT_TRUE(eventually([&] { return m->channel_of(b.id())->download_session_count() == 0; }));
  session.reset();
  const uint64_t t2 = t + 3'700'000'000;
  // The watch task lets go of its handle as it ends: allow a pass or two for that.
  ASSERT_TRUE(eventually([&] {
    m->calc_speed(t2);
    return m->expire_at(b.id()).has_value();
  }));
  const uint64_t expiry = *m->expire_at(b.id());
  m->calc_speed(expiry + 1);
  EXPECT_FALSE(m->channel_of(b.id()));
  std::vector<std::string> lines;
  for (const auto& e : cap.capture().entries())
    if (e.message.find(" expired at ") != std::string::npos ||
        e.message.find(" will remove channel for not used, channel=" + b.id().to_string()) != std::string::npos)
      lines.push_back(e.message.find(" expired at ") != std::string::npos ? "expired" : "remove");
  EXPECT_EQ(lines, (std::vector<std::string>{"expired", "remove"}));
}

}  // namespace

}  // namespace ndn_channel_test
