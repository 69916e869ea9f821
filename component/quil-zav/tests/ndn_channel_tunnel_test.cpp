// Channel tunnels: the download timers, the upload sessions of one tunnel served round
// robin, the UDP kind's send passes with their estimate exchange, losses, RTO back-off
// and break, and the TCP kind filling whole slots of the tunnel's raw-data ring (over a
// fake queue and over a real TCP tunnel between two test stacks). Node time is passed in
// by hand; the UDP kind runs over a fake tunnel that records its raw-data sends.
#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/cc/ledbat.h"
#include "quil_zav/ndn/channel/tunnel/tcp.h"
#include "quil_zav/ndn/channel/tunnel/tunnel.h"
#include "quil_zav/ndn/channel/tunnel/udp.h"
#include "quil_zav/ndn/channel/upload.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/mem.h"
#include "quil_zav/ndn/chunk/cache/stream.h"
#include "quil_zav/tunnel/tcp.h"
#include "lo_capture.h"
#include "tunnel_support.h"
#include "udp_link_support.h"

namespace ndn_channel_tunnel_test {

namespace {

namespace ch = quil_zav::ndn::channel;
namespace ct = quil_zav::ndn::channel::tunnel;
namespace qt = quil_zav::tunnel;
using quil_testing::eventually;
using ch::PieceData;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_zav::TempSeq;
using quil_zav::ndn::ChannelConfig;
using quil_zav::ndn::chunk::cache::ChunkEncoder;
using Bytes = std::vector<uint8_t>;
using ch::ChunkCodingDesc;
using ch::ChunkId;
using ch::IndexRange;
using ch::PieceDesc;
using ct::UdpDownloadTimer;

constexpr uint64_t kT0 = 5'000'000'000;
constexpr size_t kSeg = ch::kPieceMaxPayload;  // 1416
constexpr size_t kFullPiece = PieceData::kDataOffset + kSeg;  // 1464

Bytes pattern(size_t n, uint32_t seed = 5) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A piece as it left a tunnel: decoded from the bytes after the header room.
PieceData decode_piece(std::span<const uint8_t> payload) {
  EXPECT_GE(payload.size(), PieceData::kDataOffset);
  EXPECT_EQ(payload[0], ch::kPieceDataCommand);
  auto p = PieceData::decode(payload.subspan(1));
  EXPECT_TRUE(p.has_value());
  return p ? *p : PieceData{};
}

// ---- fakes ----

// A tunnel that records raw-data sends (the whole buffer, header room included).
class FakeTunnel : public qt::Tunnel {
 public:
  FakeTunnel(std::string local, qt::TunnelState state)
      : local_(zav_test::endpoint(local)), remote_(zav_test::endpoint(local.substr(0, 5) + "127.0.0.1:9")),
        state_(state) {}
  std::string to_string() const override { return "FakeTunnel{" + local_.to_string() + "}"; }
  const qt::Endpoint& local() const override { return local_; }
  const qt::Endpoint& remote() const override { return remote_; }
  qt::TunnelState state() const override {
    std::lock_guard l(mu_);
    return state_;
  }
  qt::ProxyType proxy() const override { return qt::ProxyType::none(); }
  quil_base::Result<void> send_package(quil_zav::protocol::DynamicPackage) override { return {}; }
  size_t raw_data_header_len() const override { return local_.protocol() == quil_base::base::EndpointProtocol::Udp ? 8 : 2; }
  quil_base::Result<void> send_raw_data(std::span<uint8_t> buf) override {
    std::lock_guard l(mu_);
    sent_.emplace_back(buf.begin(), buf.end());
    if (fail_sends) return quil_base::err(ErrorCode::ConnectionReset, "send failed");
    return {};
  }
  void retain_keeper() override {}
  void release_keeper() override {}
  void mark_dead(qt::TunnelState former) override {
    std::lock_guard l(mu_);
    dead_marks_.push_back(former);
    if (state_ == former) state_ = qt::TunnelState::dead();
  }
  void reset() override {}
  size_t mtu() const override { return 1472; }

  std::vector<Bytes> sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }
  size_t sent_count() const { return sent().size(); }
  std::vector<qt::TunnelState> dead_marks() const {
    std::lock_guard l(mu_);
    return dead_marks_;
  }
  std::atomic<bool> fail_sends{false};

 private:
  qt::Endpoint local_, remote_;
  mutable std::mutex mu_;
  qt::TunnelState state_;
  std::vector<Bytes> sent_;
  std::vector<qt::TunnelState> dead_marks_;
};

// Full pieces of indices 0, 1, ... up to `limit` (none when 0), counting calls; `fail`
// makes every call an error.
class CountingEncoder : public ChunkEncoder, public std::enable_shared_from_this<CountingEncoder> {
 public:
  CountingEncoder(ChunkId chunk, uint32_t limit) : chunk_(chunk), limit_(limit) {}
  std::shared_ptr<ChunkEncoder> clone_as_encoder() override { return shared_from_this(); }
  const ChunkId& chunk() const override { return chunk_; }
  const ChunkCodingDesc& desc() const override { return desc_; }
  quil_base::Result<size_t> next_piece(TempSeq session_id, std::span<uint8_t> buf) override {
    std::lock_guard l(mu_);
    ++calls;
    if (fail) return std::unexpected(*fail);
    if (next_ >= limit_) return size_t{0};
    auto rest = PieceData::encode_header(session_id, chunk_, PieceDesc::range(next_, uint16_t(kSeg)), buf);
    if (!rest || rest->size() < kSeg) return quil_base::err(ErrorCode::OutOfLimit, "small buffer");
    std::fill_n(rest->begin(), kSeg, uint8_t(next_));
    ++next_;
    return kFullPiece;
  }
  bool reset() override { return false; }
  bool merge(uint32_t, const std::vector<IndexRange>&) override { return false; }
  int calls_made() {
    std::lock_guard l(mu_);
    return calls;
  }
  std::optional<Error> fail;

 private:
  std::mutex mu_;
  int calls = 0;
  ChunkId chunk_;
  ChunkCodingDesc desc_ = ChunkCodingDesc::stream(0, 1000, int32_t(kSeg));
  uint32_t limit_;
  uint32_t next_ = 0;
};

class NullLink : public ch::ChannelLink {
 public:
  NullLink() : remote_(zav_test::device_id("tunnel-remote")) {}
  const ChannelConfig& config() const override { return config_; }
  const ch::DeviceId& remote() const override { return remote_; }
  std::string to_string() const override { return "Channel{local:l, remote:r}"; }
  void interest(const ch::Interest&) override {}
  void resp_interest(const ch::RespInterest& r) override {
    if (on_resp) on_resp();
    std::lock_guard l(mu_);
    resps.push_back(r);
  }
  void send_piece_control(const ch::PieceControl&) override {}
  TempSeq gen_seq() override { return TempSeq(1); }
  size_t resp_count() {
    std::lock_guard l(mu_);
    return resps.size();
  }
  ChannelConfig config_;
  std::function<void()> on_resp;
  std::mutex mu_;
  std::vector<ch::RespInterest> resps;

 private:
  ch::DeviceId remote_;
};

// Forwards to LEDBAT and records the calls the tunnel makes.
class RecordingCc : public quil_zav::cc::CongestionControl {
 public:
  struct Send {
    uint64_t now, bytes, marker;
    friend bool operator==(const Send&, const Send&) = default;
  };
  struct Ack {
    uint64_t in_flight, acked;
    bool has_marker;
    uint64_t marker, now;
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  RecordingCc(const quil_zav::cc::LedbatConfig& config, uint64_t now) : inner_(kSeg, config, now) {}
  void on_send(uint64_t now, uint64_t bytes, uint64_t marker) override { sends.push_back({now, bytes, marker}); }
  uint64_t pacing_rate() const override { return 0; }
  uint64_t cwnd() const override { return cwnd_override ? *cwnd_override : inner_.cwnd(); }
  void on_rtt_sample(quil_zav::cc::Micros a, quil_zav::cc::Micros b, quil_zav::cc::Micros c, bool d,
                     uint64_t now) override {
    inner_.on_rtt_sample(a, b, c, d, now);
  }
  void on_ack(uint64_t in_flight, uint64_t acked, bool has_marker, uint64_t marker, uint64_t now,
              bool app_limited) override {
    acks.push_back({in_flight, acked, has_marker, marker, now});
    inner_.on_ack(in_flight, acked, has_marker, marker, now, app_limited);
  }
  void on_loss(uint64_t lost) override {
    losses.push_back(lost);
    inner_.on_loss(lost);
  }
  quil_zav::cc::Micros on_rto_timeout(quil_zav::cc::Micros rto, uint64_t lost) override {
    rto_timeouts.push_back(lost);
    return inner_.on_rto_timeout(rto, lost);
  }
  void on_tick(uint64_t now) override { inner_.on_tick(now); }

  std::vector<Send> sends;
  std::vector<Ack> acks;
  std::vector<uint64_t> losses, rto_timeouts;
  std::optional<uint64_t> cwnd_override;

 private:
  quil_zav::cc::Ledbat inner_;
};

// ---- download timers ----

TEST(NdnDownloadTimer, UdpDeadlinesFollowPiecesAndWouldBlock) {
  constexpr uint64_t A = 2'000'000, B = 200'000;
  enum Op { Piece, Block, Tick };
  struct Step {
    Op op;
    uint64_t at;
    bool fired;  // for Tick
    UdpDownloadTimer::State state;
    std::optional<uint64_t> next;
  };
  using S = UdpDownloadTimer::State;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t max_step = UINT64_MAX;
  };
  constexpr uint64_t Cap = 7'500'000;  // a quarter of the 30 s idle time-out
  const std::vector<Case> cases = {
      {"pieces",
       {
           {Tick, 10, false, S::Initial, std::nullopt},
           {Piece, 1000, false, S::Receiving, 1000 + A},
           {Piece, 1000, false, S::Receiving, 1000 + A},  // same instant: nothing
           {Piece, 1100, false, S::Receiving, 1100 + B},  // gap below the floor
           {Piece, 601'100, false, S::Receiving, 601'100 + 600'000},  // the observed gap
           {Piece, 5'601'100, false, S::Receiving, 5'601'100 + A},  // gap above the ceiling
           {Tick, 5'601'100 + A, false, S::Receiving, 5'601'100 + A},  // not yet past
           {Tick, 5'601'101 + A, true, S::Receiving, 5'601'100 + 3 * A},  // three times the gap
           {Tick, 5'601'102 + A, false, S::Receiving, 5'601'100 + 3 * A},
           {Tick, 5'601'101 + 3 * A, true, S::Receiving, 5'601'100 + 9 * A},
       }},
      {"would block",
       {
           {Block, 1000, false, S::Blocked, 1000 + A},
           {Block, 1000, false, S::Blocked, 1000 + A},  // not after the stamp
           {Block, 501'000, false, S::Blocked, 501'000 + 500'000},  // spaced by the time since the last
           {Piece, 601'000, false, S::Receiving, 601'000 + A},
           {Block, 701'000, false, S::Blocked, 701'000 + A},  // after pieces: the full wait
           {Piece, 701'000, false, S::Blocked, 701'000 + A},  // not after the stamp
           {Tick, 701'001 + A, true, S::Blocked, 701'000 + 3 * A},
       }},
      // Asks for lost pieces at 2, 6, 13.5, 21 and 28.5 s after the last piece: five
      // before a 30 s idle end, where the threefold rule alone asks at 2, 6 and 18 s.
      {"capped widening",
       {
           {Piece, 1000, false, S::Receiving, 1000 + A},
           {Tick, 1001 + A, true, S::Receiving, 1000 + 3 * A},
           {Tick, 1001 + 3 * A, true, S::Receiving, 1000 + 3 * A + Cap},
           {Tick, 1001 + 3 * A + Cap, true, S::Receiving, 1000 + 3 * A + 2 * Cap},
           {Tick, 1001 + 3 * A + 2 * Cap, true, S::Receiving, 1000 + 3 * A + 3 * Cap},
           {Piece, 2'000'000 + 3 * A + 3 * Cap, false, S::Receiving, 2'000'000 + 4 * A + 3 * Cap},
       },
       Cap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpDownloadTimer t(A, B, c.max_step);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& s = c.steps[i];
      bool fired = false;
      if (s.op == Piece) t.on_piece(s.at);
      if (s.op == Block) t.on_would_block(s.at);
      if (s.op == Tick) fired = t.on_tick(s.at);
      EXPECT_EQ(fired, s.fired);
      EXPECT_EQ(t.state(), s.state);
      EXPECT_EQ(t.next(), s.next);
    }
  }
  ct::TcpDownloadTimer tcp;
  tcp.on_piece(1);
  tcp.on_would_block(2);
  EXPECT_FALSE(tcp.on_tick(1'000'000'000));
}

// ---- TunnelUploads ----

class TunnelUploadsTest : public ::testing::Test {
 protected:
  std::shared_ptr<ch::UploadSession> session(uint32_t id, std::shared_ptr<ChunkEncoder> enc) {
    return ch::UploadSession::create(chunk_, TempSeq(id), ChunkCodingDesc::stream(0, 1000, int32_t(kSeg)),
                                     std::move(enc), link_, kT0);
  }
  std::shared_ptr<CountingEncoder> encoder(uint32_t limit) { return std::make_shared<CountingEncoder>(chunk_, limit); }
  size_t pull() {
    Bytes buf(ch::kPackageBufferLen);
    return uploads_.next_piece(buf);
  }

  ChunkId chunk_ = ChunkId::calculate(pattern(100)).value();
  std::shared_ptr<NullLink> link_ = std::make_shared<NullLink>();
  ct::TunnelUploads uploads_{kT0};
};

TEST_F(TunnelUploadsTest, AddKeepsTheFirstOfASessionId) {
  auto first = session(5, encoder(1));
  auto second = session(5, encoder(1));
  EXPECT_TRUE(uploads_.add(first));
  EXPECT_FALSE(uploads_.add(second));
  EXPECT_EQ(uploads_.count(), 1u);
  EXPECT_EQ(uploads_.find(TempSeq(5)), first);
  EXPECT_TRUE(uploads_.add(session(6, encoder(1))));
  EXPECT_EQ(uploads_.remove(TempSeq(5)), first);
  EXPECT_EQ(uploads_.remove(TempSeq(5)), nullptr);
  EXPECT_EQ(uploads_.find(TempSeq(5)), nullptr);
  EXPECT_EQ(uploads_.count(), 1u);
}

TEST_F(TunnelUploadsTest, RoundRobinAsksEachSessionOnceAndMovesTheCursor) {
  struct Case {
    const char* name;
    std::vector<uint32_t> limits;  // pieces each session has
    std::vector<size_t> results;  // what successive next_piece calls give
    std::vector<int> calls;  // encoder calls per session afterwards
    uint64_t cursor;
  };
  const std::vector<Case> cases = {
      {"only the third has data", {0, 0, 1}, {kFullPiece}, {1, 1, 1}, 3},
      {"then nobody has data", {0, 0, 1}, {kFullPiece, 0}, {2, 2, 2}, 6},
      {"two with data take turns", {2, 2}, {kFullPiece, kFullPiece, kFullPiece, kFullPiece, 0}, {3, 3}, 6},
      {"an empty list gives nothing", {}, {0}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ct::TunnelUploads uploads(kT0);
    std::vector<std::shared_ptr<CountingEncoder>> encs;
    for (size_t i = 0; i < c.limits.size(); ++i) {
      encs.push_back(encoder(c.limits[i]));
      ASSERT_TRUE(uploads.add(session(uint32_t(10 + i), encs.back())));
    }
    std::vector<size_t> got;
    for (size_t i = 0; i < c.results.size(); ++i) {
      Bytes buf(ch::kPackageBufferLen);
      got.push_back(uploads.next_piece(buf));
    }
    EXPECT_EQ(got, c.results);
    std::vector<int> calls;
    for (auto& e : encs) calls.push_back(e->calls_made());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(uploads.cursor(), c.cursor);
  }
}

TEST_F(TunnelUploadsTest, AFailingSessionIsPassedOver) {
  auto bad = encoder(5);
  bad->fail.emplace(ErrorCode::NotFound, "gone");
  auto bad_session = session(1, bad);
  ASSERT_TRUE(uploads_.add(bad_session));
  ASSERT_TRUE(uploads_.add(session(2, encoder(5))));
  EXPECT_EQ(pull(), kFullPiece) << "the second session's piece";
  auto st = bad_session->state();
  ASSERT_TRUE(st.is_error());
  EXPECT_EQ(st.error->msg(), "encoder failed");
  EXPECT_EQ(st.error->code(), ErrorCode::NotFound);
  EXPECT_EQ(link_->resp_count(), 1u);
}

TEST_F(TunnelUploadsTest, CancelAllEmptiesTheListBeforeCancelling) {
  for (uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(uploads_.add(session(id, encoder(1))));
  auto snap = uploads_.snapshot();
  // The cancel answers the remote; a channel that looks at the list meanwhile must not
  // find it locked, and finds it empty.
  std::vector<size_t> seen;
  link_->on_resp = [&] { seen.push_back(uploads_.count()); };
  uploads_.cancel_all(Error(ErrorCode::Timeout, "tunnel's dead"));
  EXPECT_EQ(seen, (std::vector<size_t>{0, 0, 0}));
  EXPECT_EQ(uploads_.count(), 0u);
  for (auto& s : snap) {
    auto st = s->state();
    ASSERT_TRUE(st.is_error());
    EXPECT_EQ(st.error->code(), ErrorCode::Timeout);
    EXPECT_EQ(st.error->msg(), "tunnel's dead");
  }
  EXPECT_EQ(pull(), 0u);
}

TEST_F(TunnelUploadsTest, SpeedOfThePiecesHandedOut) {
  ASSERT_TRUE(uploads_.add(session(1, encoder(10))));
  ASSERT_TRUE(uploads_.add(session(2, encoder(0))));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pull(), kFullPiece);
  EXPECT_EQ(uploads_.calc_speed(kT0 + 2'000'000), (std::pair<uint32_t, size_t>{uint32_t(4 * kFullPiece / 2), 2}));
  EXPECT_EQ(uploads_.calc_speed(kT0 + 2'000'000), (std::pair<uint32_t, size_t>{uint32_t(4 * kFullPiece / 2), 2}))
      << "same instant: the stored speed";
  EXPECT_EQ(uploads_.calc_speed(kT0 + 3'000'000).first, 0u);
}

// ---- the UDP kind ----

class UdpChannelTunnelTest : public ::testing::Test {
 protected:
  void make(ChannelConfig config = {}, TempSeq seed = TempSeq(1000)) {
    config_ = config;
    fake_ = std::make_shared<FakeTunnel>("L4udp127.0.0.1:1", qt::TunnelState::active(42));
    auto made = ct::new_channel_tunnel(config, fake_, seed, kT0);
    ASSERT_TRUE(made.has_value());
    udp_ = std::dynamic_pointer_cast<ct::UdpChannelTunnel>(*made);
    ASSERT_TRUE(udp_);
    cc_ = nullptr;
  }
  // Replaces the controller by a recording one (LEDBAT inside).
  RecordingCc& record_cc() {
    auto rec = std::make_unique<RecordingCc>(std::get<quil_zav::cc::LedbatConfig>(config_.cc.variant), kT0);
    cc_ = rec.get();
    udp_->with_cc([&](quil_zav::cc::CcState& s) { s.controller = std::move(rec); });
    return *cc_;
  }
  std::shared_ptr<CountingEncoder> add_session(uint32_t id, uint32_t pieces) {
    auto enc = std::make_shared<CountingEncoder>(chunk_, pieces);
    auto s = ch::UploadSession::create(chunk_, TempSeq(id), enc->desc(), enc, link_, kT0);
    EXPECT_TRUE(udp_->uploads().add(s));
    return enc;
  }
  static ChannelConfig window_of(uint64_t pieces) {
    ChannelConfig c;
    std::get<quil_zav::cc::LedbatConfig>(c.cc.variant).min_cwnd_packets = pieces;
    return c;
  }

  ChunkId chunk_ = ChunkId::calculate(pattern(200)).value();
  std::shared_ptr<NullLink> link_ = std::make_shared<NullLink>();
  ChannelConfig config_;
  std::shared_ptr<FakeTunnel> fake_;
  std::shared_ptr<ct::UdpChannelTunnel> udp_;
  RecordingCc* cc_ = nullptr;
};

TEST_F(UdpChannelTunnelTest, NewChannelTunnelNeedsAnActiveTunnelAndPicksTheKind) {
  struct Case {
    const char* name;
    std::string local;
    qt::TunnelState state;
    std::optional<ErrorCode> error;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"connecting", "L4udp127.0.0.1:1", qt::TunnelState::connecting(), ErrorCode::ErrorState, "tunnel's dead"},
      {"dead", "L4udp127.0.0.1:1", qt::TunnelState::dead(), ErrorCode::ErrorState, "tunnel's dead"},
      {"active udp", "L4udp127.0.0.1:1", qt::TunnelState::active(42), std::nullopt, ""},
      {"active tcp that is no TCP tunnel", "L4tcp127.0.0.1:1", qt::TunnelState::active(42), ErrorCode::NotSupport,
       "not a tcp tunnel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<FakeTunnel>(c.local, c.state);
    auto made = ct::new_channel_tunnel({}, t, TempSeq(1), kT0 + 7);
    if (c.error) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().code(), *c.error);
      EXPECT_EQ(made.error().msg(), c.msg);
      continue;
    }
    ASSERT_TRUE(made.has_value());
    auto& ctun = **made;
    EXPECT_NE(std::dynamic_pointer_cast<ct::UdpChannelTunnel>(*made), nullptr);
    EXPECT_EQ(ctun.remote_timestamp(), 42u);
    EXPECT_EQ(ctun.created_at(), kT0 + 7);
    EXPECT_EQ(ctun.to_string(), "{tunnel:" + t->to_string() + "}");
    EXPECT_TRUE(ctun.wraps_tunnel(t));
    EXPECT_FALSE(ctun.wraps_tunnel(std::make_shared<FakeTunnel>(c.local, c.state)));
    EXPECT_EQ(ctun.state(), c.state);
    auto enc = std::make_shared<CountingEncoder>(chunk_, 1);
    EXPECT_EQ(ctun.adapt_encoder(enc), enc) << "UDP resends: the encoder as it is";
    auto timer = ctun.new_download_timer();
    timer->on_piece(1000);
    auto* udp_timer = dynamic_cast<UdpDownloadTimer*>(timer.get());
    ASSERT_NE(udp_timer, nullptr);
    EXPECT_EQ(udp_timer->next(), 1000u + 2'000'000u) << "the block interval";
  }
}

TEST_F(UdpChannelTunnelTest, APassOfFivePiecesMarksOnlyTheLast) {
  struct Case {
    const char* name;
    bool sends_fail;
  };
  for (const Case& c : {Case{"sends succeed", false}, Case{"sends fail: counted as sent for pacing", true}}) {
    SCOPED_TRACE(c.name);
    make(window_of(5));
    auto& rec = record_cc();
    fake_->fail_sends = c.sends_fail;
    add_session(1, 7);
    ASSERT_TRUE(udp_->on_tick(kT0 + 10).has_value());

    auto sent = fake_->sent();
    ASSERT_EQ(sent.size(), 5u);
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(sent[i].size(), ct::kUdpHeaderRoom + kFullPiece) << "fits one 1472-byte datagram";
      EXPECT_EQ(sent[i].size(), ch::kPackageBufferLen);
      auto p = decode_piece(std::span<const uint8_t>(sent[i]).subspan(ct::kUdpHeaderRoom));
      EXPECT_EQ(p.desc.as_range()->index, i);
      EXPECT_EQ(p.session_id, TempSeq(1));
      EXPECT_EQ(p.data, Bytes(kSeg, uint8_t(i)));
      if (i + 1 < sent.size())
        EXPECT_FALSE(p.est_seq) << "only the last piece of a pass asks for an estimate";
      else
        EXPECT_EQ(p.est_seq, TempSeq(1000));
    }
    EXPECT_EQ(udp_->on_air(), 5u);
    EXPECT_EQ(udp_->batches(), (std::deque<ct::EstimateBatch>{{kT0 + 10, 5, 1000, 5}}));
    const uint64_t bytes = c.sends_fail ? 0 : 5 * ch::kPackageBufferLen;
    EXPECT_EQ(rec.sends, (std::vector<RecordingCc::Send>{{kT0 + 10, bytes, kT0 + 10}}));

    // The window is full: the next tick sends nothing, and nothing is taken from the
    // session either.
    ASSERT_TRUE(udp_->on_tick(kT0 + 20).has_value());
    EXPECT_EQ(fake_->sent_count(), 5u);
    // A window smaller than what is on the air sends nothing (no wrap-around).
    rec.cwnd_override = 2 * kSeg;
    ASSERT_TRUE(udp_->on_tick(kT0 + 30).has_value());
    EXPECT_EQ(fake_->sent_count(), 5u);
    EXPECT_EQ(udp_->on_air(), 5u);
  }
}

TEST_F(UdpChannelTunnelTest, AnEmptyPassStillTellsTheController) {
  make(window_of(5));
  auto& rec = record_cc();
  auto enc = add_session(1, 0);
  ASSERT_TRUE(udp_->on_tick(kT0 + 10).has_value());
  EXPECT_EQ(fake_->sent_count(), 0u);
  EXPECT_TRUE(udp_->batches().empty());
  EXPECT_EQ(udp_->on_air(), 0u);
  EXPECT_EQ(enc->calls_made(), 1) << "one pass, one try";
  EXPECT_EQ(rec.sends, (std::vector<RecordingCc::Send>{{kT0 + 10, 0, 0}}));
}

TEST_F(UdpChannelTunnelTest, EstimateSequencesSkipZero) {
  make(window_of(1), TempSeq(0xFFFF'FFFF));
  add_session(1, 10);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(udp_->send_pieces(1, kT0 + i), 1u);
  std::vector<uint32_t> seqs;
  for (const auto& b : udp_->batches()) seqs.push_back(b.sequence);
  EXPECT_EQ(seqs, (std::vector<uint32_t>{0xFFFF'FFFF, 1, 2}));
  for (const auto& raw : fake_->sent())
    EXPECT_NE(be32(raw.data() + ct::kUdpHeaderRoom + 1), 0u) << "every pass asks for an estimate";
}

TEST_F(UdpChannelTunnelTest, AnAnswerAcknowledgesItsPassAndEveryOlderOne) {
  make(window_of(10));
  auto& rec = record_cc();
  add_session(1, 100);
  for (uint64_t i = 0; i < 5; ++i) ASSERT_EQ(udp_->send_pieces(1 + i, kT0 + i * 1000), 1 + i);
  auto batches = udp_->batches();
  ASSERT_EQ(batches.size(), 5u);
  EXPECT_EQ(udp_->on_air(), 15u);

  // The third-newest pass: it and the two older go. The window stays below what is on
  // the air, so the answer sends no pass of its own.
  rec.cwnd_override = 9 * kSeg;
  const auto third_newest = batches[2];
  ASSERT_TRUE(udp_->on_estimate_answer({third_newest.sequence, 6}, kT0 + 10'000).has_value());
  EXPECT_EQ(udp_->batches(), (std::deque<ct::EstimateBatch>{batches[3], batches[4]}));
  EXPECT_EQ(udp_->on_air(), 15u - (1 + 2 + 3));
  ASSERT_EQ(rec.acks.size(), 1u);
  EXPECT_EQ(rec.acks[0], (RecordingCc::Ack{9 * kSeg, 6 * kSeg, true, third_newest.send_time, kT0 + 10'000}));
  // The round trip from the pass's send time: 8 ms; RTO = srtt + max(rto_min, 2 x rtt).
  udp_->with_cc([](quil_zav::cc::CcState& s) { EXPECT_EQ(s.srtt.count(), 8'000); });
  EXPECT_EQ(udp_->rto().count(), 8'000 + 200'000);

  // An unknown sequence and a repeated answer change nothing.
  ASSERT_TRUE(udp_->on_estimate_answer({12345, 6}, kT0 + 11'000).has_value());
  ASSERT_TRUE(udp_->on_estimate_answer({third_newest.sequence, 6}, kT0 + 11'000).has_value());
  EXPECT_EQ(udp_->batches().size(), 2u);
  EXPECT_EQ(udp_->on_air(), 9u);
  EXPECT_EQ(rec.acks.size(), 1u);
  udp_->with_cc([](quil_zav::cc::CcState& s) { EXPECT_EQ(s.srtt.count(), 8'000); });
}

// Passes are clocked by the answers: an answer that opens the window sends the next
// pass at once, stamped with the answer's time, without waiting for a tick.
TEST_F(UdpChannelTunnelTest, AnAnswerThatOpensTheWindowSendsTheNextPassAtOnce) {
  make(window_of(4));
  auto& rec = record_cc();
  add_session(1, 100);
  ASSERT_TRUE(udp_->on_tick(kT0).has_value());
  ASSERT_EQ(fake_->sent_count(), 4u);
  const uint32_t first = udp_->batches().back().sequence;

  ASSERT_TRUE(udp_->on_estimate_answer({first, 4}, kT0 + 2'000).has_value());
  const uint64_t window = udp_->cwnd() / kSeg;
  ASSERT_GT(window, 4u) << "LEDBAT grew on the answer";
  EXPECT_EQ(fake_->sent_count(), 4u + window) << "the whole window, no tick in between";
  EXPECT_EQ(udp_->on_air(), window);
  ASSERT_EQ(udp_->batches().size(), 1u);
  EXPECT_EQ(udp_->batches().front().send_time, kT0 + 2'000);
  EXPECT_EQ(udp_->batches().front().pieces, window);
  EXPECT_EQ(udp_->ack_passes(), 1u);
  ASSERT_EQ(rec.sends.size(), 2u);
  EXPECT_EQ(rec.sends[1], (RecordingCc::Send{kT0 + 2'000, window * ch::kPackageBufferLen, kT0 + 2'000}));
  // The new pass's last piece asks for the next answer.
  auto last = decode_piece(std::span<const uint8_t>(fake_->sent().back()).subspan(ct::kUdpHeaderRoom));
  EXPECT_EQ(last.est_seq, TempSeq(udp_->batches().front().sequence));

  // An answer that leaves the window full sends nothing; the next one that opens it
  // fills it.
  const size_t before = fake_->sent_count();
  ASSERT_EQ(udp_->send_pieces(2, kT0 + 2'500), 2u);
  rec.cwnd_override = 2 * kSeg;
  ASSERT_TRUE(udp_->on_estimate_answer({udp_->batches().front().sequence, 8}, kT0 + 3'000).has_value());
  EXPECT_EQ(udp_->on_air(), 2u);
  EXPECT_EQ(fake_->sent_count(), before + 2);
  rec.cwnd_override = 5 * kSeg;
  ASSERT_TRUE(udp_->on_estimate_answer({udp_->batches().back().sequence, 9}, kT0 + 3'100).has_value());
  EXPECT_EQ(fake_->sent_count(), before + 2 + 5);
  EXPECT_EQ(udp_->ack_passes(), 2u);

  // Sessions out of pieces: an answer with room sends nothing and tells the controller
  // nothing either (only a tick reports an empty pass).
  while (udp_->send_pieces(1000, kT0 + 4'000) > 0) {
  }
  ASSERT_EQ(fake_->sent_count(), 100u);
  const size_t sends = rec.sends.size();
  ASSERT_TRUE(udp_->on_estimate_answer({udp_->batches().back().sequence, 100}, kT0 + 5'000).has_value());
  EXPECT_EQ(rec.sends.size(), sends);
  EXPECT_EQ(fake_->sent_count(), 100u);
  EXPECT_EQ(udp_->on_air(), 0u);
}

// Answers that come back together (bunched on the way back, or taken in one receive
// batch) each opened a pass at once, and the passes left as one burst of hundreds of
// pieces, whose tail a short bottleneck queue dropped. Once the round trip is known, the
// send budget lets two passes leave at once; the rest of the window follows on the next
// answers or ticks, two passes at most each.
TEST_F(UdpChannelTunnelTest, AnswersThatComeTogetherReleaseTwoPassesAndTheRestFollowsOverTime) {
  make(window_of(256));
  add_session(1, 100'000);
  // No round trip known yet: the first window leaves whole, in passes of 16.
  ASSERT_TRUE(udp_->on_tick(kT0).has_value());
  ASSERT_EQ(fake_->sent_count(), 256u);
  const auto passes = udp_->batches();
  ASSERT_EQ(passes.size(), 16u);

  // Every answer arrives at the same instant, 50 ms later.
  const uint64_t at = kT0 + 50'000;
  for (const auto& b : passes) ASSERT_TRUE(udp_->on_estimate_answer({b.sequence, b.sent_through}, at).has_value());
  const uint64_t window = udp_->cwnd() / kSeg;
  ASSERT_GE(window, 256u) << "the answers keep the window open";
  const size_t burst = fake_->sent_count() - 256;
  EXPECT_GT(burst, 0u);
  EXPECT_LE(burst, 2 * std::max<uint64_t>(16, window / 32)) << "of a window of " << window;
  EXPECT_GT(udp_->budget_holds(), 0u);

  // Ticks 5 ms apart send the rest, at most the budget's depth each (5 ms refill it
  // many times over), until the window is on the air again.
  const uint64_t depth = 2 * std::max<uint64_t>(16, window / 32);
  size_t last = fake_->sent_count();
  int ticks = 0;
  while (udp_->on_air() + 16 <= window && ticks < 100) {
    ++ticks;
    ASSERT_TRUE(udp_->on_tick(at + 5'000 * ticks).has_value());
    const size_t sent = fake_->sent_count() - last;
    EXPECT_GT(sent, 0u) << "tick " << ticks;
    EXPECT_LE(sent, depth) << "tick " << ticks;
    last = fake_->sent_count();
  }
  EXPECT_GE(udp_->on_air() + 16, window);
  EXPECT_LE(ticks, static_cast<int>(window / depth) + 1);
}

// The window's growth on LEDBAT, answer by answer on a path of a 50 ms round trip: it
// doubles per round trip until the delay grows by an eighth of the base (25 ms one
// way); then it grows by about a quarter per round trip while the queue stays short. A
// queue of twice that growth ends the fast growth without a cut; a round trip that
// lost more than an eighth of what it acknowledged ends it with one, while a few
// percent lost at random leave it growing.
TEST_F(UdpChannelTunnelTest, AfterTheDoublingTheWindowGrowsInProportionUntilAQueueOrAnOverflow) {
  struct Case {
    const char* name;
    uint64_t rtt_us;      // round trip of the answers after the doubling ended
    uint64_t lost_share;  // pieces lost per round trip: 1 / this of those sent (0: none)
    bool probing;         // still growing in proportion after the rounds
    bool cut;             // the window was halved
  };
  const Case cases[] = {
      {"short queue", 60'000, 0, true, false},
      {"random loss", 60'000, 25, true, false},
      {"a queue of twice the growth", 66'000, 0, false, false},
      {"an overflowing round", 60'000, 6, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    add_session(1, 1'000'000);
    ASSERT_TRUE(udp_->on_tick(kT0).has_value());
    uint64_t lost = 0;
    // Answers the newest pass `rtt` after it left, which acknowledges every pass on the
    // air: `share` of their pieces lost. The send budget lets two passes leave with the
    // answer; ticks 1 ms apart then send the rest of the window, as the answers to those
    // passes would.
    auto answer = [&](uint64_t rtt, uint64_t share) {
      const auto newest = udp_->batches().back();
      if (share > 0) lost += udp_->on_air() / share;
      const uint64_t at = newest.send_time + rtt;
      ASSERT_TRUE(udp_->on_estimate_answer({newest.sequence, newest.sent_through - lost}, at).has_value());
      for (uint64_t k = 1; k <= 40 && udp_->on_air() + 16 < udp_->cwnd() / kSeg; ++k) {
        ASSERT_TRUE(udp_->on_tick(at + k * 1'000).has_value());
      }
    };
    // The doubling: a round trip of 50 ms, then one grown by 10 ms (5 ms one way).
    uint64_t before = udp_->cwnd();
    answer(50'000, 0);
    EXPECT_GE(udp_->cwnd(), 2 * before) << "the window doubles on an empty queue";
    for (int i = 0; i < 12 && udp_->slow_start(); ++i) answer(60'000, 0);
    ASSERT_FALSE(udp_->slow_start()) << "the delay growth ends the doubling";
    ASSERT_TRUE(udp_->probing());

    // Round trips after the doubling: every answer acknowledges the whole window.
    const uint64_t at_end = udp_->cwnd();
    // The windows before and after the answer that ended the fast growth.
    std::optional<std::pair<uint64_t, uint64_t>> ended;
    for (int i = 0; i < 8; ++i) {
      before = udp_->cwnd();
      // The answer acknowledges every piece on the air (the window less what the ticks
      // left unsent).
      const uint64_t acked = udp_->on_air() * kSeg;
      answer(c.rtt_us, c.lost_share);
      if (!ended && !udp_->probing()) ended = std::pair{before, udp_->cwnd()};
      if (c.probing) {
        // A quarter of what was acknowledged times (target - queue) / target, the queue
        // 5 ms against LEDBAT's 100: 0.2375 of it.
        EXPECT_GE(udp_->cwnd(), before + acked * 23 / 100) << "round " << i;
      }
    }
    EXPECT_EQ(udp_->probing(), c.probing);
    if (c.cut) {
      ASSERT_TRUE(ended);
      EXPECT_LE(ended->second, ended->first / 2 + 8 * kSeg) << "halved (after LEDBAT's gain at most)";
    } else {
      EXPECT_GE(udp_->cwnd(), at_end) << "never cut";
      if (ended) {
        EXPECT_GE(ended->second, ended->first);
      }
    }
    if (!c.probing && !c.cut) {
      // Without the fast growth LEDBAT adds at most its gain (8 pieces) per answer.
      before = udp_->cwnd();
      answer(c.rtt_us, 0);
      EXPECT_LE(udp_->cwnd(), before + 8 * kSeg);
    }
  }
}

TEST_F(UdpChannelTunnelTest, OnlyBatchesOlderThanTheRtoAreLost) {
  make();
  auto& rec = record_cc();
  add_session(1, 100);
  ASSERT_TRUE(udp_->on_tick(kT0).has_value());
  ASSERT_EQ(udp_->batches().size(), 1u);
  const uint64_t rto = uint64_t(udp_->rto().count());
  ASSERT_TRUE(udp_->on_tick(kT0 + rto).has_value());
  EXPECT_TRUE(rec.losses.empty()) << "exactly the RTO is not past it";
  EXPECT_EQ(udp_->timeout_count(), 0u);
  ASSERT_TRUE(udp_->on_tick(kT0 + rto + 1).has_value());
  EXPECT_EQ(rec.losses, (std::vector<uint64_t>{2 * kSeg})) << "the first pass: LEDBAT's two pieces";
  EXPECT_EQ(udp_->timeout_count(), 1u);
  EXPECT_EQ(udp_->batches().size(), 1u) << "the lost pass is gone, a new one went out";
}

TEST_F(UdpChannelTunnelTest, TimeoutsBackOffThenBreakTheTunnel) {
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Debug);
  make();
  auto& rec = record_cc();
  add_session(1, 1000);
  uint64_t now = kT0;
  ASSERT_TRUE(udp_->on_tick(now).has_value());
  std::vector<int64_t> rtos;
  for (int k = 1; k <= 10; ++k) {
    SCOPED_TRACE(k);
    now += uint64_t(udp_->rto().count()) + 1;
    ASSERT_TRUE(udp_->on_tick(now).has_value());
    rtos.push_back(udp_->rto().count());
  }
  // Three losses, then the fourth tick in a row without an answer backs the RTO off.
  EXPECT_EQ(rec.losses.size(), 8u);
  EXPECT_EQ(rec.rto_timeouts.size(), 2u);
  EXPECT_EQ(rtos, (std::vector<int64_t>{1'000'000, 1'000'000, 1'000'000, 2'000'000, 2'000'000, 2'000'000,
                                        2'000'000, 4'000'000, 4'000'000, 4'000'000}));
  EXPECT_EQ(cap.capture().count("outcome on loss count", quil_base::log::Level::Debug), 8u);
  EXPECT_EQ(cap.capture().count("outcome on no resp", quil_base::log::Level::Debug), 2u);
  EXPECT_TRUE(fake_->dead_marks().empty());

  // The eleventh breaks: the tunnel is marked dead for its timestamp, nothing is sent.
  const size_t sent = fake_->sent_count();
  now += uint64_t(udp_->rto().count()) + 1;
  auto r = udp_->on_tick(now);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(r.error().msg(), "udp outcome break");
  EXPECT_EQ(fake_->dead_marks(), (std::vector<qt::TunnelState>{qt::TunnelState::active(42)}));
  EXPECT_EQ(fake_->sent_count(), sent);
  EXPECT_TRUE(udp_->batches().empty());
  EXPECT_EQ(udp_->on_air(), 0u);
  EXPECT_EQ(udp_->timeout_count(), 0u);

  auto after = udp_->on_tick(now + 1);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(after.error().msg(), "tunnel's dead");
}

TEST_F(UdpChannelTunnelTest, AnAnswerResetsTheTimeoutCounts) {
  make();
  auto& rec = record_cc();
  add_session(1, 1000);
  uint64_t now = kT0;
  ASSERT_TRUE(udp_->on_tick(now).has_value());
  for (int k = 0; k < 3; ++k) {
    now += uint64_t(udp_->rto().count()) + 1;
    ASSERT_TRUE(udp_->on_tick(now).has_value());
  }
  ASSERT_EQ(udp_->no_resp_count(), 3u);
  // The pass sent by the last tick is answered at once.
  ASSERT_TRUE(udp_->on_estimate_answer({udp_->batches().back().sequence, 1}, now).has_value());
  EXPECT_EQ(udp_->no_resp_count(), 0u);
  EXPECT_EQ(udp_->timeout_count(), 0u);
  EXPECT_EQ(udp_->batches().size(), 1u) << "the answer opened the window and sent a new pass";
  ASSERT_TRUE(udp_->on_tick(now).has_value());
  now += uint64_t(udp_->rto().count()) + 1;
  ASSERT_TRUE(udp_->on_tick(now).has_value());
  EXPECT_EQ(rec.losses.size(), 4u) << "a loss again, not a back-off";
  EXPECT_TRUE(rec.rto_timeouts.empty());
}

TEST_F(UdpChannelTunnelTest, PiecesWithAnEstimateRequestAreAnswered) {
  make();
  auto piece = [&](std::optional<TempSeq> est) {
    PieceData p;
    p.est_seq = est;
    p.session_id = TempSeq(3);
    p.chunk = chunk_;
    p.desc = PieceDesc::range(0, uint16_t(kSeg));
    p.data = Bytes(10, 1);
    return p;
  };
  ASSERT_TRUE(udp_->on_piece_data(piece(std::nullopt)).has_value());
  EXPECT_EQ(fake_->sent_count(), 0u);
  ASSERT_TRUE(udp_->on_piece_data(piece(TempSeq(0x01020304))).has_value());
  EXPECT_EQ(udp_->received(), 2u);
  auto sent = fake_->sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 21u) << "8 bytes of header room, 13 of estimate";
  // Decoded by python's struct: command, sequence, received, big-endian.
  std::string hex;
  for (size_t i = ct::kUdpHeaderRoom; i < sent[0].size(); ++i) hex += fmt::format("{:02x}", sent[0][i]);
  const std::string cmd = std::string(QUIL_PYTHON) + " -c \"import struct,sys; print(struct.unpack('>BIQ', bytes.fromhex('" +
                          hex + "')))\"";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[128];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  EXPECT_EQ(out, "(98, 16909060, 2)\n");
  // A failed answer is dropped.
  fake_->fail_sends = true;
  EXPECT_TRUE(udp_->on_piece_data(piece(TempSeq(9))).has_value());
  EXPECT_EQ(udp_->received(), 3u);
}

// Send passes on the tick thread race answers and pieces from receive threads (TSan).
TEST_F(UdpChannelTunnelTest, TickAndReceivePathsFromSeveralThreads) {
  make(window_of(8));
  add_session(1, 100'000);
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    uint64_t n = 0;
    while (!stop) {
      auto b = udp_->batches();
      if (!b.empty()) (void)udp_->on_estimate_answer({b.back().sequence, ++n}, kT0 + 1'000'000);
      PieceData p;
      p.est_seq = TempSeq(7);
      p.chunk = chunk_;
      (void)udp_->on_piece_data(p);
    }
  });
  // Ticks until the receive side has been busy too (bounded).
  for (uint64_t i = 0; (i < 300 || udp_->received() < 100) && i < 2'000'000; ++i)
    ASSERT_TRUE(udp_->on_tick(kT0 + 1'000'000 + i).has_value());
  stop = true;
  receiver.join();
  // What is on the air is always what the open passes hold.
  uint64_t in_batches = 0;
  for (const auto& b : udp_->batches()) in_batches += b.pieces;
  EXPECT_EQ(udp_->on_air(), in_batches);
  EXPECT_GT(udp_->received(), 0u);
}

// A pass over a real UDP tunnel between two test stacks, the remote's channel tunnel
// answering its estimate request, the answer acknowledging the pass; tcpdump on lo and
// scapy show the datagrams: five 1472-byte pieces, est_seq on the fifth only, then one
// 21-byte estimate answer the other way.
TEST(UdpChannelTunnelStacks, EstimateExchangeOverRealSockets) {
  using namespace tunnel_test;
  namespace cc = quil_zav::cc;
  namespace ndn = quil_zav::ndn;
  namespace protocol = quil_zav::protocol;
  using iface_test::LoCapture;
  using quil_base::Result;
  using quil_zav::protocol::DeviceId;
  using quil_zav::protocol::DynamicPackage;
  using quil_zav::protocol::Endpoint;
  using zav_test::device_id;
  using zav_test::endpoint;
  using zav_test::hex;
  using namespace std::chrono_literals;
  std::optional<std::string> no_capture = iface_test::LoCapture::unavailable();
  // A capture on lo sees a segmented send whole, before it is cut into its datagrams:
  // the layout is checked on datagrams sent alone (the interface tests show a segmented
  // send puts the same datagrams on the wire).
  TestStack::Options opts;
  opts.interface.udp_offload = false;
  auto a = TestStack::open("ndn-udp-a", opts);
  auto b = TestStack::open("ndn-udp-b", opts);
  std::unique_ptr<iface_test::LoCapture> cap;
  if (!no_capture) {
    const auto pa = a->udp_endpoint()->port(), pb = b->udp_endpoint()->port();
    cap = std::make_unique<iface_test::LoCapture>("udp and (port " + std::to_string(pa) + " or port " +
                                                  std::to_string(pb) + ")");
    if (!cap->ready()) no_capture = "tcpdump could not capture on lo";
  }
  auto link = bring_up_udp(*a, *b);
  ASSERT_TRUE(link);
  std::shared_ptr<qt::UdpTunnel> tb;
  for (auto& t : (*link->to_container)->tunnels())
    if (auto u = qt::clone_as<qt::UdpTunnel>(t); u && u->state().is_active()) tb = u;
  ASSERT_TRUE(tb);

  ChannelConfig config;
  std::get<quil_zav::cc::LedbatConfig>(config.cc.variant).min_cwnd_packets = 5;
  auto sender = std::dynamic_pointer_cast<ct::UdpChannelTunnel>(
      ct::new_channel_tunnel(config, link->tunnel, TempSeq(500), kT0).value());
  auto receiver = ct::new_channel_tunnel(config, tb, TempSeq(900), kT0).value();
  ASSERT_TRUE(sender);

  const Bytes data = pattern(kSeg * 5, 21);
  const ChunkId id = ChunkId::calculate(data).value();
  auto cache = quil_zav::ndn::chunk::cache::ChunkStreamCache::create(id);
  auto raw = quil_zav::ndn::chunk::cache::raw_cache::MemRawCache::create(data.size(), nullptr);
  raw->write_at(0, data);
  ASSERT_TRUE(cache->load(true, raw).has_value());
  const auto desc = ChunkCodingDesc::stream().fill(id).value();
  auto nl = std::make_shared<NullLink>();
  ASSERT_TRUE(sender->uploads().add(ch::UploadSession::create(
      id, TempSeq(4), desc, quil_zav::ndn::chunk::cache::StreamEncoder::create(cache, desc).value(), nl, kT0)));

  auto raw_of = [](TestStack& s, uint8_t cmd) {
    std::vector<Bytes> out;
    std::lock_guard l(s.channel_recorder->mu);
    for (const auto& [c, bytes] : s.channel_recorder->received)
      if (!bytes.empty() && bytes[0] == cmd) out.push_back(bytes);
    return out;
  };
  ASSERT_TRUE(sender->on_tick(kT0).has_value());
  ASSERT_TRUE(eventually([&] { return raw_of(*b, ch::kPieceDataCommand).size() == 5; }));
  Bytes got;
  for (const auto& bytes : raw_of(*b, ch::kPieceDataCommand)) {
    auto p = PieceData::decode(std::span<const uint8_t>(bytes).subspan(1)).value();
    got.insert(got.end(), p.data.begin(), p.data.end());
    ASSERT_TRUE(receiver->on_piece_data(p).has_value());
  }
  EXPECT_EQ(got, data);
  ASSERT_TRUE(eventually([&] { return raw_of(*a, ch::kChannelEstimateCommand).size() == 1; }));
  const Bytes answer = raw_of(*a, ch::kChannelEstimateCommand).at(0);
  auto est = ch::ChannelEstimate::decode(std::span<const uint8_t>(answer).subspan(1)).value();
  EXPECT_EQ(est, (ch::ChannelEstimate{500, 5}));
  ASSERT_TRUE(sender->on_estimate_answer(est, kT0 + 3'000).has_value());
  EXPECT_TRUE(sender->batches().empty());
  EXPECT_EQ(sender->on_air(), 0u);
  sender->with_cc([](quil_zav::cc::CcState& s) { EXPECT_EQ(s.srtt.count(), 3'000); });

  if (no_capture) GTEST_SKIP() << "no capture: " << *no_capture;
  cap->stop();
  // Byte 8 of an encrypted tunnel datagram (a ping under load) can match a command by
  // chance: pieces and the answer are told by their whole body, as the peer received it.
  const std::vector<Bytes> received_pieces = raw_of(*b, ch::kPieceDataCommand);
  const auto carries = [](const Bytes& payload, const Bytes& body) {
    return payload.size() == 8 + body.size() && std::equal(body.begin(), body.end(), payload.begin() + 8);
  };
  std::vector<Bytes> pieces, answers;
  for (const auto& d : cap->read_udp()) {
    if (std::any_of(received_pieces.begin(), received_pieces.end(),
                    [&](const Bytes& body) { return carries(d.payload, body); }))
      pieces.push_back(d.payload);
    if (carries(d.payload, answer)) answers.push_back(d.payload);
  }
  ASSERT_EQ(pieces.size(), 5u);
  for (size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pieces[i].size(), ch::kPackageBufferLen) << "a whole piece in one 1472-byte payload";
    EXPECT_EQ(be32(pieces[i].data() + 9), i + 1 == pieces.size() ? 500u : 0u) << "est_seq on the last only";
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].size(), 21u);
}

// ---- the TCP kind ----

// A ring of whole slots, as the TCP tunnel's: full when no slot is free. By default it
// tells only full or not and takes one slot per write; `tells_free` makes it report its
// free slots and take several at once, all or none, recording each write's size.
class FakeQueue : public ct::RawDataQueue {
 public:
  explicit FakeQueue(size_t slots, bool tells_free = false) : slots_(slots), tells_free_(tells_free) {}
  quil_base::Result<bool> full() const override {
    std::lock_guard l(mu_);
    if (error) return std::unexpected(*error);
    return held_.size() >= slots_;
  }
  quil_base::Result<size_t> free_slots() const override {
    if (!tells_free_) return ct::RawDataQueue::free_slots();
    std::lock_guard l(mu_);
    if (error) return std::unexpected(*error);
    return slots_ - std::min(slots_, held_.size());
  }
  quil_base::Result<void> write(std::span<const uint8_t> slots) override {
    std::lock_guard l(mu_);
    const size_t n = slots.size() / ch::kPackageBufferLen;
    if (slots.size() % ch::kPackageBufferLen != 0 || n == 0 || (!tells_free_ && n != 1))
      return quil_base::err(ErrorCode::InvalidInput, "not whole slots");
    if (held_.size() + n > slots_) return quil_base::err(ErrorCode::Pending, "full");
    for (size_t i = 0; i < n; ++i)
      held_.emplace_back(slots.begin() + i * ch::kPackageBufferLen, slots.begin() + (i + 1) * ch::kPackageBufferLen);
    writes_.push_back(n);
    return {};
  }
  std::vector<Bytes> drain() {
    std::lock_guard l(mu_);
    return std::exchange(held_, {});
  }
  std::vector<size_t> take_writes() {
    std::lock_guard l(mu_);
    return std::exchange(writes_, {});
  }
  std::optional<Error> error;

 private:
  mutable std::mutex mu_;
  size_t slots_;
  bool tells_free_;
  std::vector<Bytes> held_;
  std::vector<size_t> writes_;
};

class TcpChannelTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeTunnel>("L4tcp127.0.0.1:1", qt::TunnelState::active(8));
    queue_ = std::make_shared<FakeQueue>(3);
    tcp_ = ct::TcpChannelTunnel::create_with_queue(fake_, queue_, 8, kT0);
  }
  std::shared_ptr<CountingEncoder> add_session(uint32_t id, uint32_t pieces) {
    auto enc = std::make_shared<CountingEncoder>(chunk_, pieces);
    auto s = ch::UploadSession::create(chunk_, TempSeq(id), enc->desc(), tcp_->adapt_encoder(enc), link_, kT0);
    EXPECT_TRUE(tcp_->uploads().add(s));
    return enc;
  }
  // The pieces in the slots, checking each slot's framing.
  std::vector<uint32_t> indices(const std::vector<Bytes>& slots) {
    std::vector<uint32_t> out;
    for (const auto& s : slots) {
      EXPECT_EQ(s.size(), ch::kPackageBufferLen);
      const size_t len = size_t(s[0]) << 8 | s[1];
      EXPECT_EQ(len, kFullPiece);
      EXPECT_TRUE(std::all_of(s.begin() + 2 + len, s.end(), [](uint8_t b) { return b == 0; })) << "zero filler";
      auto p = decode_piece(std::span<const uint8_t>(s).subspan(2, len));
      EXPECT_FALSE(p.est_seq);
      out.push_back(p.desc.as_range()->index);
    }
    return out;
  }

  ChunkId chunk_ = ChunkId::calculate(pattern(300)).value();
  std::shared_ptr<NullLink> link_ = std::make_shared<NullLink>();
  std::shared_ptr<FakeTunnel> fake_;
  std::shared_ptr<FakeQueue> queue_;
  std::shared_ptr<ct::TcpChannelTunnel> tcp_;
};

TEST_F(TcpChannelTunnelTest, FillsWholeSlotsUntilTheQueueIsFull) {
  auto enc = add_session(1, 5);
  ASSERT_TRUE(tcp_->on_tick(kT0).has_value());
  EXPECT_EQ(enc->calls_made(), 3) << "no piece taken once the queue is full";
  // Still full on the next tick: nothing is taken from the session.
  ASSERT_TRUE(tcp_->on_tick(kT0 + 1).has_value());
  EXPECT_EQ(enc->calls_made(), 3);
  EXPECT_EQ(indices(queue_->drain()), (std::vector<uint32_t>{0, 1, 2}));

  // Resumes once the ring has drained, and stops when the session has nothing.
  ASSERT_TRUE(tcp_->on_tick(kT0 + 2).has_value());
  EXPECT_EQ(enc->calls_made(), 6);
  EXPECT_EQ(indices(queue_->drain()), (std::vector<uint32_t>{3, 4}));
  ASSERT_TRUE(tcp_->on_tick(kT0 + 3).has_value());
  EXPECT_TRUE(queue_->drain().empty());
  EXPECT_EQ(fake_->sent_count(), 0u) << "slots go through the queue only";
}

// A queue that tells its free slots gets batches: never more pieces taken than slots
// free, at most kTcpSlotBatch slots per write, in sending order.
TEST_F(TcpChannelTunnelTest, FillsFreeSlotsInBatches) {
  queue_ = std::make_shared<FakeQueue>(70, true);
  tcp_ = ct::TcpChannelTunnel::create_with_queue(fake_, queue_, 8, kT0);
  auto enc = add_session(1, 100);
  ASSERT_TRUE(tcp_->on_tick(kT0).has_value());
  EXPECT_EQ(enc->calls_made(), 70) << "one piece per free slot, none more";
  EXPECT_EQ(queue_->take_writes(), (std::vector<size_t>{ct::kTcpSlotBatch, ct::kTcpSlotBatch, 70 - 2 * ct::kTcpSlotBatch}));
  std::vector<uint32_t> expect(70);
  for (uint32_t i = 0; i < 70; ++i) expect[i] = i;
  EXPECT_EQ(indices(queue_->drain()), expect);

  // The session runs dry inside a batch: what was taken goes out, then the tick ends.
  ASSERT_TRUE(tcp_->on_tick(kT0 + 1).has_value());
  EXPECT_EQ(enc->calls_made(), 101);
  EXPECT_EQ(queue_->take_writes(), (std::vector<size_t>{30}));
  expect.resize(30);
  for (uint32_t i = 0; i < 30; ++i) expect[i] = 70 + i;
  EXPECT_EQ(indices(queue_->drain()), expect);
}

TEST_F(TcpChannelTunnelTest, QueueErrorsAreReturnedBeforeAPieceIsTaken) {
  auto enc = add_session(1, 5);
  queue_->error.emplace(ErrorCode::ErrorState, "not active");
  auto r = tcp_->on_tick(kT0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "not active");
  EXPECT_EQ(enc->calls_made(), 0);
}

TEST_F(TcpChannelTunnelTest, EstimatesAreRefusedAndPiecesIgnored) {
  add_session(1, 5);
  auto r = tcp_->on_estimate_answer({1, 1}, kT0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
  PieceData p;
  p.est_seq = TempSeq(3);
  EXPECT_TRUE(tcp_->on_piece_data(p).has_value());
  EXPECT_EQ(fake_->sent_count(), 0u) << "no estimate answer over TCP";
  EXPECT_TRUE(queue_->drain().empty());
  auto timer = tcp_->new_download_timer();
  EXPECT_NE(dynamic_cast<ct::TcpDownloadTimer*>(timer.get()), nullptr);
}

TEST_F(TcpChannelTunnelTest, AdaptedEncoderNeverResends) {
  const Bytes data = pattern(kSeg * 4, 8);
  const ChunkId id = ChunkId::calculate(data).value();
  auto cache = quil_zav::ndn::chunk::cache::ChunkStreamCache::create(id);
  auto raw = quil_zav::ndn::chunk::cache::raw_cache::MemRawCache::create(data.size(), nullptr);
  raw->write_at(0, data);
  ASSERT_TRUE(cache->load(true, raw).has_value());
  const auto desc = ChunkCodingDesc::stream().fill(id).value();
  auto stream = quil_zav::ndn::chunk::cache::StreamEncoder::create(cache, desc).value();
  auto adapted = tcp_->adapt_encoder(stream);
  EXPECT_EQ(adapted->chunk(), id);
  EXPECT_EQ(adapted->desc(), desc);
  Bytes buf(ch::kPackageBufferLen);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(adapted->next_piece(TempSeq(1), buf).value(), kFullPiece);
  EXPECT_EQ(adapted->next_piece(TempSeq(1), buf).value(), 0u);
  for (auto enc : {adapted, adapted->clone_as_encoder()}) {
    EXPECT_FALSE(enc->reset());
    EXPECT_FALSE(enc->merge(0, {{0, 4}}));
  }
  EXPECT_TRUE(stream->queued().empty()) << "the wrapped encoder was not touched";
  EXPECT_TRUE(stream->reset()) << "while the encoder itself would have re-queued";
}

// The TCP kind takes a piece before it writes the slot, so the tunnel's ring must take a
// whole slot whenever it does not report itself full: over a real tunnel with a ring of
// two slots, every piece taken reaches the remote, in order.
TEST(TcpChannelTunnelStacks, EveryPieceTakenReachesTheRemote) {
  using namespace tunnel_test;
  TestStack::Options opts;
  opts.tunnel.tcp_ring_blocks = 2;
  auto a = TestStack::open("ndn-tcp-a", opts);
  auto b = TestStack::open("ndn-tcp-b", opts);
  auto ca = a->container_for(*b);
  auto ta = ca->create_tunnel_as<qt::TcpTunnel>(a->tcp_pair_to(*b), ProxyType::none()).value().first;
  ASSERT_TRUE(ta->connect().has_value());
  ASSERT_TRUE(eventually([&] { return ta->state_kind() == qt::TcpTunnelStateKind::Active; }));

  auto made = ct::new_channel_tunnel({}, ta, TempSeq(1), kT0);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  auto tcp = std::dynamic_pointer_cast<ct::TcpChannelTunnel>(*made);
  ASSERT_TRUE(tcp);

  const uint32_t pieces = 300;
  const Bytes data = pattern(kSeg * pieces - 500, 12);
  const ChunkId id = ChunkId::calculate(data).value();
  auto cache = quil_zav::ndn::chunk::cache::ChunkStreamCache::create(id);
  auto raw = quil_zav::ndn::chunk::cache::raw_cache::MemRawCache::create(data.size(), nullptr);
  raw->write_at(0, data);
  ASSERT_TRUE(cache->load(true, raw).has_value());
  const auto desc = ChunkCodingDesc::stream().fill(id).value();
  auto link = std::make_shared<NullLink>();
  auto stream = quil_zav::ndn::chunk::cache::StreamEncoder::create(cache, desc).value();
  auto session = ch::UploadSession::create(id, TempSeq(4), desc, tcp->adapt_encoder(stream), link, kT0);
  ASSERT_TRUE(tcp->uploads().add(session));

  auto received = [&] {
    std::lock_guard l(b->channel_recorder->mu);
    return b->channel_recorder->received.size();
  };
  // Ticks as the NDN timer would give them, until the encoder has handed out everything
  // (a tick returns after writing the piece it took).
  int ticks = 0;
  std::optional<std::string> refused;
  (void)eventually(
      [&] {
        if (stream->queued().empty()) return true;
        auto r = tcp->on_tick(kT0);
        ++ticks;
        if (!r) refused = r.error().to_string();
        return refused.has_value();
      },
      std::chrono::seconds(20));
  ASSERT_FALSE(refused) << "a piece taken was refused by the ring: " << *refused;
  ASSERT_TRUE(stream->queued().empty());
  // A tick ends at a full ring; the send loop drains it as soon as slots land, so how
  // many ticks the 300 pieces take depends on its pace, but never just one.
  EXPECT_GT(ticks, 1) << "a ring of two slots cannot take every piece in one tick";
  ASSERT_TRUE(eventually([&] { return received() == pieces; }, std::chrono::milliseconds(10000)))
      << received() << " of " << pieces;

  Bytes got;
  {
    std::lock_guard l(b->channel_recorder->mu);
    for (uint32_t i = 0; i < pieces; ++i) {
      const auto& [cmd, raw_bytes] = b->channel_recorder->received[i];
      ASSERT_FALSE(raw_bytes.empty());
      auto p = decode_piece(raw_bytes);
      ASSERT_EQ(p.desc.as_range()->index, i) << "in order";
      got.insert(got.end(), p.data.begin(), p.data.end());
    }
  }
  got.resize(data.size());
  EXPECT_EQ(got, data);
}

}  // namespace

}  // namespace ndn_channel_tunnel_test
