// Download sessions against a recording channel and fake channel tunnels, on hand-driven
// node time: the Interest resend schedule, WouldBlock spacing, pieces into the chunk's
// cache, the Finish/Cancel controls and their late repeats, remote errors, pieces that
// belong elsewhere, a corrupted chunk, and the idle time-out.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <random>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/channel/download.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "zav_test_util.h"

namespace ndn_download_session_test {

namespace {

using namespace quil_zav::ndn;
using namespace quil_zav::ndn::channel;
using quil_base::ErrorCode;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using Bytes = std::vector<uint8_t>;
using quil_zav::TempSeq;

constexpr uint64_t kMs = 1000;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint32_t kPiece = chunk::cache::kPieceSize;

Bytes pattern(size_t n, uint32_t seed = 11) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// What the session sends, in order.
class RecordingLink final : public ChannelLink {
 public:
  const ChannelConfig& config() const override { return config_; }
  const DeviceId& remote() const override { return remote_; }
  std::string to_string() const override { return "Channel{local:test, remote:test}"; }
  void interest(const Interest& i) override { interests.push_back({now, i}); }
  void resp_interest(const RespInterest&) override {}
  void send_piece_control(const PieceControl& c) override { controls.push_back({now, c}); }
  TempSeq gen_seq() override { return TempSeq(++seq_); }

  size_t count(PieceControlCommand cmd) const {
    size_t n = 0;
    for (const auto& [t, c] : controls) n += c.command == cmd;
    return n;
  }

  uint64_t now = 0;  // stamped on what is sent
  std::vector<std::pair<uint64_t, Interest>> interests;
  std::vector<std::pair<uint64_t, PieceControl>> controls;
  ChannelConfig config_{};

 private:
  DeviceId remote_ = zav_test::device_id("dl-remote");
  uint32_t seq_ = 0;
};

// A download timer that records what it is told and expires when told to.
struct TimerLog {
  int made = 0;
  int pieces = 0;
  int would_blocks = 0;
  bool expire = false;
};

class FakeTimer final : public tunnel::DownloadTimer {
 public:
  explicit FakeTimer(std::shared_ptr<TimerLog> log) : log_(std::move(log)) {}
  bool on_tick(uint64_t) override { return std::exchange(log_->expire, false); }
  void on_piece(uint64_t) override { ++log_->pieces; }
  void on_would_block(uint64_t) override { ++log_->would_blocks; }

 private:
  std::shared_ptr<TimerLog> log_;
};

class FakeTunnel final : public tunnel::ChannelTunnel {
 public:
  std::string to_string() const override { return "{tunnel:fake}"; }
  quil_zav::tunnel::TunnelState state() const override { return quil_zav::tunnel::TunnelState::active(1); }
  bool wraps_tunnel(const quil_zav::tunnel::DynamicTunnel&) const override { return false; }
  const quil_zav::tunnel::DynamicTunnel& tunnel() const override { return tunnel_; }
  uint64_t remote_timestamp() const override { return 1; }
  uint64_t created_at() const override { return 0; }
  Result<void> on_piece_data(const PieceData&) override { return {}; }
  Result<void> on_estimate_answer(const ChannelEstimate&, uint64_t) override { return {}; }
  Result<void> on_tick(uint64_t) override { return {}; }
  tunnel::TunnelUploads& uploads() override { return uploads_; }
  std::shared_ptr<chunk::cache::ChunkEncoder> adapt_encoder(std::shared_ptr<chunk::cache::ChunkEncoder> e) override {
    return e;
  }
  std::unique_ptr<tunnel::DownloadTimer> new_download_timer() override {
    ++log->made;
    if (tcp) return std::make_unique<tunnel::TcpDownloadTimer>();
    return std::make_unique<FakeTimer>(log);
  }

  std::shared_ptr<TimerLog> log = std::make_shared<TimerLog>();
  // Gives the TCP tunnel's timer instead of the recording one.
  bool tcp = false;

 private:
  quil_zav::tunnel::DynamicTunnel tunnel_;
  tunnel::TunnelUploads uploads_{0};
};

class DownloadSessionTest : public ::testing::Test {
 protected:
  // A session over an empty, loaded cache of `data`.
  std::shared_ptr<DownloadSession> make(const Bytes& data, std::optional<std::string> group_path = "/g") {
    data_ = data;
    chunk_ = ChunkId::calculate(data_).value();
    auto store = chunk::EmptyChunkWrapper::create(chunk::MemChunkStore::create());
    cache_ = chunk::cache::ChunkCache::create(io_.get_executor(), store, raws_, chunk_);
    drain();
    SessionSource source{zav_test::device_id("dl-remote"), ChunkCodingDesc::stream().fill(chunk_).value()};
    return DownloadSession::create(chunk_, TempSeq(7), link_, source, cache_->stream(), std::string("ref"),
                                   std::move(group_path), 0);
  }
  PieceData piece(uint32_t i, const Bytes* from = nullptr) const {
    const Bytes& d = from ? *from : data_;
    const auto [s, e] = chunk::cache::piece_bytes(i, kPiece, d.size());
    PieceData p;
    p.session_id = TempSeq(7);
    p.chunk = chunk_;
    p.desc = PieceDesc::range(i, static_cast<uint16_t>(kPiece));
    p.data.assign(d.begin() + s, d.begin() + e);
    return p;
  }
  Result<void> push(DownloadSession& s, const PieceData& p, FakeTunnel& t, uint64_t now) {
    link_->now = now;
    return s.push_piece_data(link_, p, t, now);
  }
  // Ticks every 10 ms over (from, to].
  // A started session of `pieces` pieces that got piece 0 at 10 ms and piece `front` at
  // 20 ms: a hole between them.
  std::shared_ptr<DownloadSession> with_hole(uint32_t pieces, uint32_t front, FakeTunnel& t) {
    auto s = make(pattern(pieces * kPiece));
    s->start(0);
    EXPECT_TRUE(push(*s, piece(0), t, 10 * kMs).has_value());
    EXPECT_TRUE(push(*s, piece(front), t, 20 * kMs).has_value());
    return s;
  }
  void tick(DownloadSession& s, uint64_t from, uint64_t to) {
    for (uint64_t t = from + 10 * kMs; t <= to; t += 10 * kMs) {
      link_->now = t;
      ASSERT_TRUE(s.on_tick(t).has_value());
    }
  }
  std::vector<uint64_t> interest_times() const {
    std::vector<uint64_t> v;
    for (const auto& [t, i] : link_->interests) v.push_back(t);
    return v;
  }
  std::future<DownloadSessionState> wait(std::shared_ptr<DownloadSession> s) {
    auto f = asio::co_spawn(io_, s->wait_finish(), asio::use_future);
    drain();
    return f;
  }
  // Runs what is ready; a suspended wait keeps no work, so this returns.
  void drain() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  asio::io_context io_;
  std::shared_ptr<chunk::cache::raw_cache::RawCacheManager> raws_ = chunk::cache::raw_cache::RawCacheManager::create({});
  std::shared_ptr<RecordingLink> link_ = std::make_shared<RecordingLink>();
  std::shared_ptr<chunk::cache::ChunkCache> cache_;
  Bytes data_;
  ChunkId chunk_;
};

TEST_F(DownloadSessionTest, InterestGoesOnceAtStartThenDoublesUntilAPieceArrives) {
  auto s = make(pattern(3 * kPiece));
  s->start(0);
  s->start(0);
  link_->now = 5 * kMs;
  s->start(5 * kMs);
  ASSERT_EQ(link_->interests.size(), 1u);
  const Interest& first = link_->interests[0].second;
  EXPECT_EQ(first.session_id, TempSeq(7));
  EXPECT_EQ(first.chunk, chunk_);
  EXPECT_EQ(first.prefer_type, ChunkCodingDesc::stream().fill(chunk_).value());
  EXPECT_EQ(first.referer, "ref");
  EXPECT_EQ(first.group_path, "/g");
  EXPECT_FALSE(first.from);

  tick(*s, 0, 4 * kSec);
  // Each resend on the first tick after the planned time: 0.5 s, then 1 s, then 2 s apart.
  EXPECT_EQ(interest_times(), (std::vector<uint64_t>{0, 510 * kMs, 1520 * kMs, 3530 * kMs}));
  for (size_t i = 1; i < link_->interests.size(); ++i) {
    EXPECT_FALSE(link_->interests[i].second.group_path) << i;
    EXPECT_EQ(link_->interests[i].second.referer, "ref") << i;
  }
  EXPECT_TRUE(s->state().is_downloading());
  EXPECT_TRUE(link_->controls.empty());
}

TEST_F(DownloadSessionTest, WouldBlockPostponesTheNextInterestByTheBlockInterval) {
  auto s = make(pattern(kPiece));
  s->start(0);
  tick(*s, 0, 100 * kMs);
  RespInterest wb{TempSeq(7), chunk_, ErrorCode::WouldBlock, {}, {}, {}};
  ASSERT_TRUE(s->on_resp_interest(wb, 100 * kMs).has_value());
  tick(*s, 100 * kMs, 7 * kSec);
  // Next at 0.1 + 2 s; the distance then doubles from the send before the answer.
  EXPECT_EQ(interest_times(), (std::vector<uint64_t>{0, 2110 * kMs, 6320 * kMs}));
  EXPECT_TRUE(s->state().is_downloading());
}

TEST_F(DownloadSessionTest, BenignAnswersChangeNothing) {
  for (ErrorCode code : {ErrorCode::Ok, ErrorCode::Pending, ErrorCode::NotChange}) {
    SCOPED_TRACE(code.debug_string());
    link_ = std::make_shared<RecordingLink>();
    auto s = make(pattern(kPiece));
    s->start(0);
    ASSERT_TRUE(s->on_resp_interest(RespInterest{TempSeq(7), chunk_, code, {}, {}, {}}, 100 * kMs).has_value());
    tick(*s, 100 * kMs, 600 * kMs);
    EXPECT_TRUE(s->state().is_downloading());
    EXPECT_EQ(interest_times(), (std::vector<uint64_t>{0, 510 * kMs}));
  }
}

TEST_F(DownloadSessionTest, RemoteErrorCancelsWithoutControlAndOnlyBeforeTheEnd) {
  auto s = make(pattern(kPiece));
  s->start(0);
  auto waiter = wait(s);
  ScopedCapture cap;
  ASSERT_TRUE(s->on_resp_interest(RespInterest{TempSeq(7), chunk_, ErrorCode::NotFound, {}, {}, {}}, kMs).has_value());
  drain();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto st = waiter.get();
  ASSERT_TRUE(st.is_canceled());
  EXPECT_EQ(st.error->code(), ErrorCode::NotFound);
  EXPECT_EQ(st.error->msg(), "cancel by remote");
  EXPECT_EQ(cap.capture().count("cancel by err NotFound", Level::Error), 1u);
  // A second error answer and a local cancel keep the first error.
  ASSERT_TRUE(s->on_resp_interest(RespInterest{TempSeq(7), chunk_, ErrorCode::Reject, {}, {}, {}}, kMs).has_value());
  s->cancel_by_error(quil_base::Error(ErrorCode::Interrupted, "user canceled"));
  EXPECT_EQ(s->state().error->code(), ErrorCode::NotFound);
  tick(*s, kMs, 2 * kSec);
  EXPECT_TRUE(link_->controls.empty());
  EXPECT_EQ(link_->interests.size(), 1u);
}

TEST_F(DownloadSessionTest, CompletingPieceFinishesOnceAndTheFirstTunnelKeepsTheTimer) {
  auto s = make(pattern(2 * kPiece + 100));
  s->start(0);
  auto waiter = wait(s);
  FakeTunnel first, second;
  ScopedCapture cap;
  ASSERT_TRUE(push(*s, piece(0), first, 10 * kMs).has_value());
  ASSERT_TRUE(push(*s, piece(1), second, 20 * kMs).has_value());
  ASSERT_TRUE(push(*s, piece(1), second, 25 * kMs).has_value());  // duplicate
  EXPECT_TRUE(s->state().is_downloading());
  ASSERT_TRUE(push(*s, piece(2), second, 30 * kMs).has_value());
  drain();

  EXPECT_EQ(first.log->made, 1);
  EXPECT_EQ(second.log->made, 0);
  EXPECT_EQ(first.log->pieces, 4);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(waiter.get().is_finished());
  EXPECT_TRUE(s->state().is_finished());
  EXPECT_EQ(cap.capture().count(s->to_string() + " finished", Level::Info), 1u);
  ASSERT_EQ(link_->controls.size(), 1u);
  const PieceControl& fin = link_->controls[0].second;
  EXPECT_EQ(fin.command, PieceControlCommand::Finish);
  EXPECT_EQ(fin.session_id, TempSeq(7));
  EXPECT_EQ(fin.chunk, chunk_);
  EXPECT_NE(fin.sequence, TempSeq(0));
  EXPECT_FALSE(fin.max_index);
  EXPECT_FALSE(fin.lost_index);
  EXPECT_TRUE(cache_->stream()->readable());

  // Canceling a finished session changes nothing and sends nothing; nor does a
  // later wait.
  s->cancel_by_error(quil_base::Error(ErrorCode::Interrupted, "user canceled"));
  EXPECT_TRUE(s->state().is_finished());
  EXPECT_EQ(link_->controls.size(), 1u);
  EXPECT_TRUE(wait(s).get().is_finished());
  EXPECT_EQ(link_->interests.size(), 1u);
}

TEST_F(DownloadSessionTest, LatePiecesAfterTheEndGetOneControlPerResendInterval) {
  struct Case {
    const char* name;
    bool cancel;
    PieceControlCommand expected;
  };
  for (const Case& c : {Case{"finished", false, PieceControlCommand::Finish},
                        Case{"canceled", true, PieceControlCommand::Cancel}}) {
    SCOPED_TRACE(c.name);
    link_ = std::make_shared<RecordingLink>();
    auto s = make(pattern(kPiece));
    s->start(0);
    FakeTunnel t;
    if (c.cancel) {
      s->cancel_by_error(quil_base::Error(ErrorCode::Interrupted, "user canceled"));
    } else {
      ASSERT_TRUE(push(*s, piece(0), t, 0).has_value());
    }
    ASSERT_EQ(link_->controls.size(), 1u);
    EXPECT_EQ(link_->controls[0].second.command, c.expected);
    // A late piece every 10 ms for 1.2 s: controls at the first tick past 0.5 s after
    // the piece that armed each one.
    for (uint64_t now = 10 * kMs; now <= 1200 * kMs; now += 10 * kMs) {
      ASSERT_TRUE(push(*s, piece(0), t, now).has_value());
      link_->now = now;
      ASSERT_TRUE(s->on_tick(now).has_value());
    }
    std::vector<uint64_t> times;
    for (size_t i = 1; i < link_->controls.size(); ++i) {
      EXPECT_EQ(link_->controls[i].second.command, c.expected);
      times.push_back(link_->controls[i].first);
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{520 * kMs, 1040 * kMs}));
    // The one armed at 1.05 s goes at 1.56 s; then only a WouldBlock answer arms another.
    tick(*s, 1200 * kMs, 2 * kSec);
    ASSERT_EQ(link_->controls.size(), 4u);
    EXPECT_EQ(link_->controls[3].first, 1560 * kMs);
    ASSERT_TRUE(
        s->on_resp_interest(RespInterest{TempSeq(7), chunk_, ErrorCode::WouldBlock, {}, {}, {}}, 2 * kSec).has_value());
    tick(*s, 2 * kSec, 4 * kSec);
    ASSERT_EQ(link_->controls.size(), 5u);
    EXPECT_EQ(link_->controls[4].first, 2510 * kMs);
    EXPECT_EQ(link_->controls[4].second.command, c.expected);
  }
}

// A hole behind the stream's front is asked for while pieces still flow, once it has
// outlived a tick (a piece overtaken by the next one is no loss), and only for itself:
// the Continue names the stream's last index, so nothing on the air is queued again.
// It is asked again only after the resend interval. The tail is asked for when the
// timer expires, with the holes.
TEST_F(DownloadSessionTest, HolesAreAskedForWhilePiecesFlowAndTheTailWhenTheTimerExpires) {
  FakeTunnel t;
  auto s = with_hole(5, 3, t);
  link_->now = 30 * kMs;
  ASSERT_TRUE(s->on_tick(30 * kMs).has_value());
  EXPECT_TRUE(link_->controls.empty()) << "a hole younger than a tick may be reordering";
  tick(*s, 30 * kMs, 100 * kMs);
  ASSERT_EQ(link_->controls.size(), 1u);
  EXPECT_EQ(link_->controls[0].first, 40 * kMs);
  EXPECT_EQ(link_->controls[0].second.command, PieceControlCommand::Continue);
  EXPECT_EQ(link_->controls[0].second.max_index, 4u);
  EXPECT_EQ(link_->controls[0].second.lost_index, (std::vector<IndexRange>{{1, 3}}));
  // Within the resend interval (500 ms) the same hole is not asked again.
  tick(*s, 100 * kMs, 500 * kMs);
  EXPECT_EQ(link_->controls.size(), 1u);
  tick(*s, 500 * kMs, 560 * kMs);
  ASSERT_EQ(link_->controls.size(), 2u);
  EXPECT_EQ(link_->controls[1].second.lost_index, (std::vector<IndexRange>{{1, 3}}));
  link_->controls.clear();
  t.log->expire = true;
  link_->now = 570 * kMs;
  ASSERT_TRUE(s->on_tick(570 * kMs).has_value());
  ASSERT_EQ(link_->controls.size(), 1u);
  const PieceControl& c = link_->controls[0].second;
  EXPECT_EQ(c.command, PieceControlCommand::Continue);
  EXPECT_EQ(c.max_index, 3u);
  // The gap below the highest piece and the tail after it.
  EXPECT_EQ(c.lost_index, (std::vector<IndexRange>{{1, 3}, {4, 5}}));
  EXPECT_EQ(link_->interests.size(), 1u);
}

// The first asked hole that fills times the ask's round trip: holes still open after
// three of those are asked again (here 3 x 20 ms), not after the resend interval
// (500 ms), which held every lost resend for half a second on a short path.
TEST_F(DownloadSessionTest, HolesStillOpenAreAskedAgainAfterThreeOfTheAsksRoundTrips) {
  FakeTunnel t;
  auto s = with_hole(8, 5, t);
  tick(*s, 20 * kMs, 40 * kMs);
  ASSERT_EQ(link_->controls.size(), 1u);
  EXPECT_EQ(link_->controls[0].first, 40 * kMs);
  EXPECT_EQ(link_->controls[0].second.lost_index, (std::vector<IndexRange>{{1, 5}}));
  // Two of the four come back 20 ms after the ask.
  ASSERT_TRUE(push(*s, piece(1), t, 55 * kMs).has_value());
  ASSERT_TRUE(push(*s, piece(2), t, 58 * kMs).has_value());
  tick(*s, 50 * kMs, 100 * kMs);
  EXPECT_EQ(link_->controls.size(), 1u) << "asked again too soon";
  tick(*s, 100 * kMs, 110 * kMs);
  ASSERT_EQ(link_->controls.size(), 2u);
  EXPECT_EQ(link_->controls[1].first, 110 * kMs);
  EXPECT_EQ(link_->controls[1].second.lost_index, (std::vector<IndexRange>{{3, 5}}));
  EXPECT_EQ(link_->controls[1].second.max_index, 7u);
}

TEST_F(DownloadSessionTest, PiecesOfAnotherChunkOrSessionAreRefusedAndChangeNothing) {
  auto s = make(pattern(kPiece));
  s->start(0);
  FakeTunnel t;
  PieceData other_chunk = piece(0);
  other_chunk.chunk = ChunkId::calculate(pattern(kPiece, 99)).value();
  PieceData other_session = piece(0);
  other_session.session_id = TempSeq(8);
  for (const PieceData* p : {&other_chunk, &other_session}) {
    auto r = push(*s, *p, t, 10 * kMs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
  }
  RespInterest foreign{TempSeq(7), other_chunk.chunk, ErrorCode::NotFound, {}, {}, {}};
  EXPECT_EQ(s->on_resp_interest(foreign, 10 * kMs).error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(t.log->made, 0);
  EXPECT_TRUE(s->state().is_downloading());
  EXPECT_EQ(cache_->stream()->downloaded(), 0u);
  // Still in Init: the Interest keeps being resent, and the right piece completes it.
  tick(*s, 0, 600 * kMs);
  EXPECT_EQ(link_->interests.size(), 2u);
  ASSERT_TRUE(push(*s, piece(0), t, 700 * kMs).has_value());
  EXPECT_TRUE(s->state().is_finished());
}

TEST_F(DownloadSessionTest, CorruptedChunkCancelsTheSessionWithTheHashError) {
  auto s = make(pattern(2 * kPiece + 5));
  s->start(0);
  auto waiter = wait(s);
  Bytes bad = data_;
  bad[kPiece + 3] ^= 0x40;
  FakeTunnel t;
  ASSERT_TRUE(push(*s, piece(0, &bad), t, 10 * kMs).has_value());
  ASSERT_TRUE(push(*s, piece(1, &bad), t, 20 * kMs).has_value());
  auto r = push(*s, piece(2, &bad), t, 30 * kMs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
  drain();
  auto st = waiter.get();
  ASSERT_TRUE(st.is_canceled());
  EXPECT_EQ(st.error->code(), ErrorCode::InvalidData);
  EXPECT_EQ(st.error->msg(), "chunk hash mismatch");
  ASSERT_EQ(link_->controls.size(), 1u);
  EXPECT_EQ(link_->controls[0].second.command, PieceControlCommand::Cancel);
  EXPECT_FALSE(cache_->stream()->readable());
  EXPECT_FALSE(cache_->exists(0, 1));
}

// Over a TCP tunnel the session waits the kernel's longest retransmission wait more: a
// lossy TCP path is silent that long now and then while it still delivers.
TEST_F(DownloadSessionTest, SilentSourceTimesOutAfterTheIdleTime) {
  struct Case {
    const char* name;
    // What the source does at 10 s: nothing, a WouldBlock answer, or a piece.
    int heard;
    uint64_t deadline;
    bool tcp = false;
  };
  for (const Case& c : {Case{"never heard", 0, 30 * kSec}, Case{"answered", 1, 40 * kSec},
                        Case{"piece", 2, 40 * kSec}, Case{"piece over tcp", 2, 40 * kSec + 120 * kSec, true}}) {
    SCOPED_TRACE(c.name);
    link_ = std::make_shared<RecordingLink>();
    auto s = make(pattern(3 * kPiece));
    s->start(0);
    FakeTunnel t;
    t.tcp = c.tcp;
    tick(*s, 0, 10 * kSec);
    if (c.heard == 1) {
      ASSERT_TRUE(
          s->on_resp_interest(RespInterest{TempSeq(7), chunk_, ErrorCode::WouldBlock, {}, {}, {}}, 10 * kSec).has_value());
    } else if (c.heard == 2) {
      ASSERT_TRUE(push(*s, piece(0), t, 10 * kSec).has_value());
    }
    tick(*s, 10 * kSec, c.deadline);
    EXPECT_TRUE(s->state().is_downloading());
    EXPECT_TRUE(link_->controls.empty());
    tick(*s, c.deadline, c.deadline + 10 * kMs);
    auto st = s->state();
    ASSERT_TRUE(st.is_canceled());
    EXPECT_EQ(st.error->code(), ErrorCode::Timeout);
    EXPECT_EQ(st.error->msg(), "download idle");
    ASSERT_EQ(link_->controls.size(), 1u);
    EXPECT_EQ(link_->controls[0].second.command, PieceControlCommand::Cancel);
  }
}

TEST_F(DownloadSessionTest, SpeedCountsEveryReceivedByteAndRepeatsAtTheSameTime) {
  auto s = make(pattern(4 * kPiece));
  s->start(0);
  EXPECT_EQ(s->calc_speed(500 * kMs), 0u);
  FakeTunnel t;
  ASSERT_TRUE(push(*s, piece(0), t, 1 * kSec).has_value());
  ASSERT_TRUE(push(*s, piece(1), t, 1 * kSec + 100 * kMs).has_value());
  ASSERT_TRUE(push(*s, piece(1), t, 1 * kSec + 200 * kMs).has_value());  // duplicate counts
  const uint32_t v = s->calc_speed(1 * kSec + 500 * kMs);
  EXPECT_EQ(v, 3u * kPiece * 2);  // 3 pieces over 0.5 s
  EXPECT_EQ(s->calc_speed(1 * kSec + 500 * kMs), v);
  EXPECT_EQ(s->calc_speed(2 * kSec + 500 * kMs), 0u);
  s->cancel_by_error(quil_base::Error(ErrorCode::Interrupted, "user canceled"));
  EXPECT_EQ(s->calc_speed(3 * kSec), 0u);
  EXPECT_EQ(s->cur_speed(), 0u);
  EXPECT_EQ(s->average_speed(), 0u);
}

TEST_F(DownloadSessionTest, SessionMadeCanceledReportsItsErrorAndNeverSends) {
  const Bytes data = pattern(kPiece);
  chunk_ = ChunkId::calculate(data).value();
  auto s = DownloadSession::canceled(chunk_, SessionSource{zav_test::device_id("dl-remote"), ChunkCodingDesc::stream()},
                                     quil_base::Error(ErrorCode::AlreadyExists, "duplicate"));
  EXPECT_EQ(s->session_id(), TempSeq(0));
  s->start(0);
  auto st = wait(s).get();
  ASSERT_TRUE(st.is_canceled());
  EXPECT_EQ(st.error->code(), ErrorCode::AlreadyExists);
  EXPECT_EQ(st.error->msg(), "duplicate");
  ASSERT_TRUE(s->on_resp_interest(RespInterest{TempSeq(0), chunk_, ErrorCode::WouldBlock, {}, {}, {}}, 0).has_value());
  ASSERT_TRUE(s->on_tick(2 * kSec).has_value());
  EXPECT_TRUE(link_->interests.empty());
  EXPECT_TRUE(link_->controls.empty());
}

}  // namespace

}  // namespace ndn_download_session_test
