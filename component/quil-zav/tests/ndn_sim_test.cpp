// Chunk transfers between two named-data ends over the seeded virtual-time simulator:
// the real sessions, channel tunnels, stream encoder and decoder and chunk caches,
// through loss, duplication, reordering and delay. Each run must end with the exact
// bytes (and their chunk id), with what was lost brought back by Continue controls over
// UDP and nothing resent over TCP, and the upload ends Finished even where Finish
// controls were lost; a piece direction that loses everything breaks the
// UDP channel tunnel and the download ends by its idle time-out.
#include <gtest/gtest.h>

#include <cstdio>

#include "ndn_sim_support.h"
#include "sim_aimd.h"

namespace ndn_sim_test {

namespace {

using namespace ndn_sim;
using namespace std::chrono_literals;
using ch::PieceControlCommand;

constexpr size_t kMiB = 1 << 20;

struct Case {
  const char* name;
  Kind kind;
  size_t size;
  double loss, duplicate, reorder;
  std::chrono::milliseconds delay;
  uint32_t seed;
  int drop_first = 0;  // pieces lost before the link, at the start
};

LinkFaults faults(const Case& c) {
  // A held-back datagram goes after the next one, or after 15 ms when none follows.
  return LinkFaults{
      .loss = c.loss, .duplicate = c.duplicate, .reorder = c.reorder, .delay = c.delay, .reorder_hold = 15ms};
}

class NdnSimTransfer : public ::testing::TestWithParam<Case> {};

TEST_P(NdnSimTransfer, ExactBytesWithLossesBackByContinue) {
  const Case& c = GetParam();
  SimPair p(c.kind, faults(c), faults(c), c.seed);
  const Bytes data = pattern(c.size, c.seed);
  const ChunkId id = p.b->serve(data);
  p.b->sim_tunnel()->drop_pieces = c.drop_first;
  auto s = p.a->download(id);

  ASSERT_TRUE(p.run_until([&] { return !s->state().is_downloading(); }, 300s))
      << "virtual time " << std::chrono::duration_cast<std::chrono::milliseconds>(p.net.elapsed()).count() << " ms";
  ASSERT_TRUE(s->state().is_finished()) << s->state().to_string();
  const Bytes got = p.a->downloaded(id);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes differ";
  EXPECT_EQ(ChunkId::calculate(got).value(), id);

  // The upload ends Finished by the Finish control, also when Finishes were lost: the
  // quiet upload asks with WouldBlock and the finished download answers with its Finish.
  auto up = p.b->upload_session(s->session_id().value);
  ASSERT_TRUE(up);
  const auto idle = 2 * p.b->config().history_time;
  ASSERT_TRUE(p.run_until([&] { return !up->is_uploading(); }, idle + 5s));
  EXPECT_TRUE(up->state().is_finished()) << up->state().debug_string();
  EXPECT_GT(p.b->heard.control(PieceControlCommand::Finish), 0u);
  EXPECT_EQ(p.b->heard.control(PieceControlCommand::Cancel), 0u);
  EXPECT_EQ(p.b->sent.oversize, 0u);
  EXPECT_EQ(p.a->sent.oversize, 0u);
  EXPECT_TRUE(p.b->tick_errors.empty()) << p.b->tick_errors.front().to_string();

  const uint64_t pieces = cache::piece_count(c.size, cache::kPieceSize);
  // Pieces travel b -> a on the raw-data flow.
  auto to_a = p.net.model(1, 0).flow_stats(kRawFlow);
  to_a.dropped += p.b->sim_tunnel()->dropped_pieces;
  if (c.kind == Kind::Tcp) {
    // TCP delivers everything: no Continue, not one piece sent twice.
    EXPECT_EQ(p.b->sent.resent_pieces, 0u);
    EXPECT_EQ(p.b->sent.pieces, pieces);
    EXPECT_EQ(p.b->heard.control(PieceControlCommand::Continue), 0u);
    return;
  }
  // Only the last piece of a send pass asks for an estimate, and each ask is answered.
  EXPECT_LE(p.b->sent.est_seq_pieces, p.b->sent.pieces);
  if (c.size >= 64 * 1024) { EXPECT_GT(p.b->heard.estimates, 0u); }
  if (to_a.dropped > 0) {
    // Every lost piece came back: asked for by Continue controls the uploader heard (or,
    // while no piece has arrived yet, by the repeated Interest).
    if (c.size >= 64 * 1024) {
      EXPECT_GT(p.b->heard.control(PieceControlCommand::Continue), 0u);
    } else {
      EXPECT_GT(p.b->heard.control(PieceControlCommand::Continue) + p.b->heard.interests, 1u);
    }
    EXPECT_GT(p.b->sent.resent_pieces, 0u);
    EXPECT_GE(p.b->sent.pieces, pieces);
    // Resends stay in proportion to the losses: no re-sending of the whole chunk.
    EXPECT_LE(p.b->sent.resent_pieces, 4 * to_a.dropped + 16)
        << "resent " << p.b->sent.resent_pieces << " dropped " << to_a.dropped;
  } else if (c.duplicate == 0 && c.reorder == 0) {
    EXPECT_EQ(p.b->sent.resent_pieces, 0u);
    EXPECT_EQ(p.b->sent.pieces, pieces);
  }
  RecordProperty("virtual_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(p.net.elapsed()).count()));
  RecordProperty("pieces_sent", std::to_string(p.b->sent.pieces));
  RecordProperty("pieces_resent", std::to_string(p.b->sent.resent_pieces));
  RecordProperty("continue_heard", std::to_string(p.b->heard.control(PieceControlCommand::Continue)));
  RecordProperty("dropped_to_a", std::to_string(to_a.dropped));
}

INSTANTIATE_TEST_SUITE_P(
    Links, NdnSimTransfer,
    ::testing::Values(
        Case{"udp_1mib_clean", Kind::Udp, kMiB, 0, 0, 0, 5ms, 1},
        Case{"udp_1mib_loss1", Kind::Udp, kMiB, 0.01, 0.01, 0.02, 5ms, 2},
        Case{"udp_1mib_loss5", Kind::Udp, kMiB, 0.05, 0.02, 0.05, 5ms, 3},
        Case{"udp_1mib_loss5_other_seed", Kind::Udp, kMiB, 0.05, 0.02, 0.05, 20ms, 33},
        Case{"udp_1byte_loss10", Kind::Udp, 1, 0.1, 0.05, 0.1, 5ms, 4, 1},
        Case{"udp_one_piece_loss10", Kind::Udp, cache::kPieceSize, 0.1, 0.05, 0.1, 5ms, 5, 1},
        Case{"udp_piece_and_a_byte_loss10", Kind::Udp, cache::kPieceSize + 1, 0.1, 0.05, 0.1, 5ms, 6, 2},
        Case{"udp_3000_loss10", Kind::Udp, 3000, 0.1, 0.05, 0.1, 5ms, 7, 1},
        Case{"udp_64k_loss20", Kind::Udp, 64 * 1024, 0.2, 0.05, 0.1, 5ms, 8},
        Case{"tcp_1mib", Kind::Tcp, kMiB, 0, 0, 0, 5ms, 9},
        Case{"tcp_3000", Kind::Tcp, 3000, 0, 0, 0, 5ms, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// Lost Finish controls: the upload, with nothing left to send and nothing heard, asks
// with WouldBlock after 2 s, then 4 s, 8 s later; the finished download answers each with
// a Finish, so the upload ends Finished within seconds instead of at its 120 s idle end.
TEST(NdnSim, LostFinishIsAnsweredAgainAndTheUploadFinishes) {
  struct FinishCase {
    const char* name;
    Kind kind;
    int lost;
  };
  const FinishCase cases[] = {{"udp one lost", Kind::Udp, 1},
                              {"udp three lost", Kind::Udp, 3},
                              {"tcp one lost", Kind::Tcp, 1},
                              {"tcp two lost", Kind::Tcp, 2}};
  uint32_t seed = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimPair p(c.kind, {.delay = 5ms}, {.delay = 5ms}, ++seed);
    const Bytes data = pattern(200 * 1024, seed);
    const ChunkId id = p.b->serve(data);
    p.a->sim_tunnel()->drop_finishes = c.lost;
    auto s = p.a->download(id);
    ASSERT_TRUE(p.run_until([&] { return !s->state().is_downloading(); }, 60s));
    ASSERT_TRUE(s->state().is_finished()) << s->state().to_string();
    EXPECT_TRUE(p.a->downloaded(id) == data);
    auto up = p.b->upload_session(s->session_id().value);
    ASSERT_TRUE(up);
    const auto finished_at = p.net.elapsed();
    ASSERT_TRUE(p.run_until([&] { return !up->is_uploading(); }, 60s)) << "the upload waits for its idle end";
    EXPECT_TRUE(up->state().is_finished()) << up->state().debug_string();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(p.net.elapsed() - finished_at);
    // Asked at 2 s, 6 s, 14 s of quiet, each answer sent on the first tick 500 ms later.
    const auto bound = c.lost == 1 ? 3s : c.lost == 2 ? 7s : 15s;
    EXPECT_LT(took, bound) << took.count() << " ms";
    EXPECT_EQ(p.a->sim_tunnel()->dropped_finishes, uint64_t(c.lost));
    EXPECT_EQ(p.b->heard.control(PieceControlCommand::Finish), 1u);
    EXPECT_EQ(p.b->sent.resp(ErrorCode::WouldBlock), uint64_t(c.lost));
    EXPECT_EQ(p.a->heard.resp(ErrorCode::WouldBlock), uint64_t(c.lost));
    EXPECT_EQ(p.a->sent.control(PieceControlCommand::Finish), uint64_t(c.lost + 1));
    EXPECT_EQ(p.b->heard.control(PieceControlCommand::Cancel), 0u);
    // Answered: nothing more is asked afterwards.
    p.run_for(20s);
    EXPECT_EQ(p.b->sent.resp(ErrorCode::WouldBlock), uint64_t(c.lost));
  }
}

// The same seed gives the same run: every count and the finishing instant repeat.
TEST(NdnSim, SameSeedSameRun) {
  auto run = [](uint32_t seed) {
    SimPair p(Kind::Udp, {.loss = 0.05, .duplicate = 0.02, .reorder = 0.05, .delay = 5ms},
              {.loss = 0.05, .duplicate = 0.02, .reorder = 0.05, .delay = 5ms}, seed);
    const Bytes data = pattern(200 * 1024, 77);
    auto s = p.a->download(p.b->serve(data));
    EXPECT_TRUE(p.run_until([&] { return s->state().is_finished(); }, 120s));
    return std::tuple(p.net.elapsed().count(), p.b->sent.pieces, p.b->sent.resent_pieces,
                      p.b->heard.control(PieceControlCommand::Continue), p.a->heard.estimates, p.b->heard.estimates);
  };
  const auto first = run(21);
  EXPECT_EQ(run(21), first);
  EXPECT_NE(run(22), first);
}

// Pieces that never arrive: over 10 ticks with timed-out passes break the UDP channel
// tunnel ("udp outcome break", the tunnel marked dead); the download, hearing neither a
// piece nor an answer, ends by its idle time-out instead of stalling.
TEST(NdnSim, PieceDirectionLosingEverythingBreaksTheTunnelAndTheDownloadTimesOut) {
  SimPair p(Kind::Udp, {.delay = 5ms}, {.loss = 1.0, .delay = 5ms}, 41);
  const Bytes data = pattern(64 * 1024, 41);
  const ChunkId id = p.b->serve(data);
  auto s = p.a->download(id);

  const auto idle = p.a->config().download_idle_timeout;
  ASSERT_TRUE(p.run_until([&] { return p.b->sim_tunnel()->state().is_dead() && !s->state().is_downloading(); },
                          idle + 90s));
  ASSERT_FALSE(p.b->tick_errors.empty());
  const auto& brk = p.b->tick_errors.front();
  EXPECT_EQ(brk.code(), ErrorCode::Timeout);
  EXPECT_EQ(brk.msg(), "udp outcome break");
  EXPECT_EQ(p.b->sim_tunnel()->dead_marks, 1);
  EXPECT_GT(p.b->sent.pieces, 0u);

  ASSERT_TRUE(s->state().is_canceled());
  EXPECT_EQ(s->state().error->code(), ErrorCode::Timeout) << s->state().to_string();
  EXPECT_EQ(p.a->heard.pieces, 0u);
  EXPECT_GE(p.a->sent.interests, 5u) << "the Interest was sent again, doubling, until the idle end";
  EXPECT_TRUE(p.a->downloaded(id) == Bytes(data.size(), 0));
}

// An outage of the piece direction shorter than the break: passes time out, the window
// backs off, and once the link is back the download finishes with the exact bytes.
TEST(NdnSim, ShortOutageOfThePieceDirectionRecovers) {
  const LinkFaults clean{.loss = 0.01, .delay = 5ms};
  SimPair p(Kind::Udp, clean, clean, 51);
  const Bytes data = pattern(kMiB / 2, 51);
  const ChunkId id = p.b->serve(data);
  auto s = p.a->download(id);
  ASSERT_TRUE(p.run_until([&] { return p.a->heard.pieces > 100; }, 30s));
  p.net.set_faults(1, 0, {.loss = 1.0, .delay = 5ms});
  p.run_for(60ms);
  p.net.set_faults(1, 0, clean);
  ASSERT_TRUE(p.run_until([&] { return !s->state().is_downloading(); }, 120s));
  ASSERT_TRUE(s->state().is_finished()) << s->state().to_string();
  EXPECT_TRUE(p.a->downloaded(id) == data);
  EXPECT_FALSE(p.b->sim_tunnel()->state().is_dead());
  EXPECT_GT(p.b->heard.control(PieceControlCommand::Continue), 0u);
}

// The UDP kind sends as the answers come back, not once per tick. Sending once per
// tick, LEDBAT's window grows by at most 8 pieces per answered pass from its 2, so k
// ticks move at most 2k + 4k(k - 1) pieces; with a 2 ms round trip against the 10 ms
// tick the answers clock the passes about five times as often. Table: a clean link, and
// one whose bottleneck queues what the window lets out (the queue's delay is the
// round trip the answers follow).
TEST(NdnSim, UdpPassesFollowTheAnswersAndNeedFarFewerTicks) {
  struct Case {
    const char* name;
    LinkFaults pieces;
    uint32_t seed;
  };
  const Case cases[] = {
      {"clean", {.delay = 1ms}, 71},
      {"bottleneck 400 MB/s", {.delay = 1ms, .rate = 400'000'000}, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimPair p(Kind::Udp, {.delay = 1ms}, c.pieces, c.seed);
    const Bytes data = pattern(8 * kMiB, c.seed);
    const ChunkId id = p.b->serve(data);
    const uint64_t ticks_before = p.b->ticks;
    auto s = p.a->download(id);
    ASSERT_TRUE(p.run_until([&] { return !s->state().is_downloading(); }, 120s));
    ASSERT_TRUE(s->state().is_finished()) << s->state().to_string();
    EXPECT_TRUE(p.a->downloaded(id) == data);
    const uint64_t ticks = p.b->ticks - ticks_before;

    const uint64_t pieces = cache::piece_count(data.size(), cache::kPieceSize);
    uint64_t tick_bound = 0;  // the fewest ticks that once-per-tick sending needs
    while (2 * tick_bound + 4 * tick_bound * (tick_bound > 0 ? tick_bound - 1 : 0) < pieces) ++tick_bound;
    EXPECT_LE(ticks * 3, tick_bound) << ticks << " ticks; sending once per tick needs at least " << tick_bound;
    auto* udp = p.b->udp();
    ASSERT_NE(udp, nullptr);
    EXPECT_GT(udp->ack_passes(), 2 * ticks) << "most passes were sent by answers";
    RecordProperty(std::string(c.name) + " ticks", std::to_string(ticks));
    RecordProperty(std::string(c.name) + " tick bound", std::to_string(tick_bound));
  }
}

// The TCP kind: the ring fills, the tunnel stops taking pieces, and it resumes as the
// ring drains; the slots written are whole and every piece goes exactly once.
TEST(NdnSim, TcpRingFullStopsAndResumes) {
  EndOptions small;
  small.tcp_slots = 4;
  small.tcp_slots_per_ms = 1;
  SimPair p(Kind::Tcp, {.delay = 2ms}, {.delay = 2ms}, 61, {}, small);
  const Bytes data = pattern(300 * 1024, 61);
  const ChunkId id = p.b->serve(data);
  auto s = p.a->download(id);
  size_t peak = 0;
  ASSERT_TRUE(p.run_until(
      [&] {
        peak = std::max(peak, p.b->queue()->size());
        return !s->state().is_downloading();
      },
      60s));
  ASSERT_TRUE(s->state().is_finished());
  EXPECT_TRUE(p.a->downloaded(id) == data);
  EXPECT_EQ(peak, 4u);
  EXPECT_TRUE(p.b->tick_errors.empty()) << p.b->tick_errors.front().to_string();
  EXPECT_EQ(p.b->sent.resent_pieces, 0u);
  EXPECT_EQ(p.b->sent.pieces, cache::piece_count(data.size(), cache::kPieceSize));
}

// A long path: 25 ms each way (a 51 ms round trip with the queue), the piece direction
// through a 12.5 MB/s bottleneck with a 400 KB queue.
constexpr auto kLongRtt = 51ms;
SimPair long_path(uint32_t seed) {
  return SimPair(Kind::Udp, {.delay = 25ms}, {.delay = 25ms, .rate = 12'500'000, .queue_limit = 400'000}, seed);
}

// The UDP channel tunnel opens its window by doubling per round trip while the path
// shows neither loss nor queue, and splits an open window into several passes, each
// asking for its own estimate: a window sent as one pass heard one answer per round
// trip, and lost the whole window's acknowledgement until the RTO with that one piece.
// LEDBAT alone adds at most 8 pieces per round trip, so 256 pieces on the air took about
// 32 round trips.
TEST(NdnSim, LongPathWindowOpensWithinRoundTripsAndSpreadsOverSeveralEstimates) {
  SimPair p = long_path(81);
  const Bytes data = pattern(8 * kMiB, 81);
  const ChunkId id = p.b->serve(data);
  auto s = p.a->download(id);
  auto* udp = p.b->udp();
  ASSERT_NE(udp, nullptr);
  int round_trips = 0;
  size_t most_batches = 0;
  while (udp->on_air() < 256 && round_trips < 60 && s->state().is_downloading()) {
    p.run_for(kLongRtt);
    ++round_trips;
    most_batches = std::max(most_batches, udp->batches().size());
  }
  EXPECT_LE(round_trips, 10) << "on the air: " << udp->on_air();
  // With the window open, what is on the air waits on several estimate requests.
  for (int i = 0; i < 5; ++i) {
    p.run_for(10ms);
    most_batches = std::max(most_batches, udp->batches().size());
  }
  EXPECT_GE(most_batches, 4u);
  ASSERT_TRUE(p.run_until([&] { return !s->state().is_downloading(); }, 120s));
  ASSERT_TRUE(s->state().is_finished()) << s->state().to_string();
  EXPECT_TRUE(p.a->downloaded(id) == data);
  // The doubling ends on the queue's growing delay, before the queue overflows: a start
  // that ends only on loss drops a window's worth at the bottleneck.
  const auto to_a = p.net.model(1, 0).flow_stats(kRawFlow);
  const uint64_t pieces = cache::piece_count(data.size(), cache::kPieceSize);
  EXPECT_LE(to_a.queue_dropped * 50, pieces) << to_a.queue_dropped << " dropped at the bottleneck";
  RecordProperty("queue_dropped", std::to_string(to_a.queue_dropped));
  RecordProperty("round_trips_to_256", std::to_string(round_trips));
  RecordProperty("virtual_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(p.net.elapsed()).count()));
}

// A piece lost in the middle of a chunk is asked for while the rest still flows, so it
// comes back long before the uploader runs out of new pieces; it was asked for only once
// the flow stopped and the download timer (200 ms at least) expired.
TEST(NdnSim, APieceLostMidChunkComesBackBeforeTheStreamEnds) {
  SimPair p = long_path(82);
  const Bytes data = pattern(8 * kMiB, 82);
  const uint64_t pieces = cache::piece_count(data.size(), cache::kPieceSize);
  const ChunkId id = p.b->serve(data);
  auto s = p.a->download(id);
  p.run_for(300ms);
  p.b->sim_tunnel()->drop_pieces = 2;
  std::optional<uint64_t> sent_at_first_resend;
  while (s->state().is_downloading() && p.net.elapsed() < 120s) {
    p.run_for(5ms);
    if (!sent_at_first_resend && p.b->sent.resent_pieces > 0) sent_at_first_resend = p.b->sent.pieces;
  }
  ASSERT_TRUE(s->state().is_finished()) << s->state().to_string();
  EXPECT_TRUE(p.a->downloaded(id) == data);
  ASSERT_TRUE(sent_at_first_resend);
  EXPECT_LT(*sent_at_first_resend, pieces / 2) << "of " << pieces << " pieces";
  // Only what was lost came again: the Continue named no piece on the air.
  auto to_a = p.net.model(1, 0).flow_stats(kRawFlow);
  EXPECT_LE(p.b->sent.resent_pieces, to_a.dropped + to_a.queue_dropped + 2);
}

// Loss on a long path: the rate stays near its loss-free one. Virtual time of the same
// chunk over the same path with 1 % and 5 % of the datagrams of both directions lost.
TEST(NdnSim, LongPathLossCostsLittleOfTheLossFreeTime) {
  auto run = [](double loss, uint32_t seed) {
    SimPair p(Kind::Udp, {.loss = loss, .delay = 25ms},
              {.loss = loss, .delay = 25ms, .rate = 12'500'000, .queue_limit = 400'000}, seed);
    const Bytes data = pattern(8 * kMiB, seed);
    const ChunkId id = p.b->serve(data);
    auto s = p.a->download(id);
    EXPECT_TRUE(p.run_until([&] { return !s->state().is_downloading(); }, 300s));
    EXPECT_TRUE(s->state().is_finished()) << s->state().to_string();
    EXPECT_TRUE(p.a->downloaded(id) == data);
    return std::chrono::duration_cast<std::chrono::milliseconds>(p.net.elapsed()).count();
  };
  const auto clean = run(0, 91), loss1 = run(0.01, 92), loss5 = run(0.05, 93);
  RecordProperty("clean_ms", std::to_string(clean));
  RecordProperty("loss1_ms", std::to_string(loss1));
  RecordProperty("loss5_ms", std::to_string(loss5));
  // Well inside the goals (0.7 and 0.5 of the loss-free rate): lost pieces come back
  // while the rest flows, and random loss costs the window only where it ends the start.
  // Before, the same runs took 1.32 and 1.95 times the loss-free time.
  EXPECT_LE(loss1 * 100, clean * 115) << loss1 << " ms against " << clean;
  EXPECT_LE(loss5 * 100, clean * 130) << loss5 << " ms against " << clean;
}

// The chunk channel gives way to other traffic: a loss-based AIMD flow joins it on a
// 10 Mbit/s, 20 ms path whose FIFO holds 600 ms, in the piece direction. Once the
// channel has filled the link alone, the competitor pushes the queue past LEDBAT's
// target and the channel's share of what both deliver falls to at most 15 % within 5 s
// (every one-second window from 4 s after the join until the flow leaves); once it
// leaves, the channel has 70 % of the link back within 10 s.
TEST(NdnSim, YieldsToAQueueFillingAimdFlowAndTakesTheLinkBack) {
  constexpr uint64_t kRate = 1'250'000;
  constexpr uint32_t kAimdFlow = 3;
  constexpr int kStep = 100;  // ms between samples
  constexpr int kJoin = 5'000, kLeave = 11'000, kRegainLimit = 10'000;
  SimPair p(Kind::Udp, {.delay = 20ms}, {.delay = 20ms, .rate = kRate, .queue_limit = kRate * 600 / 1000}, 95);
  const Bytes data = pattern(32 * kMiB, 95);
  const ChunkId id = p.b->serve(data);
  sim_aimd::AimdFlow aimd(p.net, 1, 0, kAimdFlow);
  aimd.start_at(std::chrono::milliseconds(kJoin));
  aimd.stop_at(std::chrono::milliseconds(kLeave));
  auto s = p.a->download(id);

  // Bytes each flow had delivered at every sample, kStep apart from the start.
  std::vector<uint64_t> chunk{0}, other{0};
  auto sample_to = [&](int ms) {
    while (static_cast<int>(chunk.size() - 1) * kStep < ms && s->state().is_downloading()) {
      p.run_for(std::chrono::milliseconds(kStep));
      chunk.push_back(p.a->heard.piece_bytes);
      other.push_back(aimd.payload_bytes());
    }
  };
  auto delivered = [](const std::vector<uint64_t>& v, int from_ms, int to_ms) {
    return double(v[to_ms / kStep] - v[from_ms / kStep]);
  };
  auto link_share = [&](int from_ms, int to_ms) {
    return delivered(chunk, from_ms, to_ms) * 1000 / double(to_ms - from_ms) / double(kRate);
  };
  sample_to(kLeave);
  ASSERT_TRUE(s->state().is_downloading()) << "the chunk ended before the competitor left";
  const double before = link_share(kJoin - 1'000, kJoin);
  double worst_share = 0;
  for (int end = kJoin + 5'000; end <= kLeave; end += kStep) {
    const double c = delivered(chunk, end - 1'000, end), o = delivered(other, end - 1'000, end);
    worst_share = std::max(worst_share, c / std::max(c + o, 1.0));
  }
  std::optional<int> regained;
  for (int end = kLeave + 1'000; !regained && end <= kLeave + kRegainLimit; end += kStep) {
    sample_to(end);
    if (static_cast<int>(chunk.size() - 1) * kStep < end) break;  // the chunk is done
    if (link_share(end - 1'000, end) >= 0.70) regained = end - kLeave;
  }
  auto* udp = p.b->udp();
  ASSERT_NE(udp, nullptr);
  std::printf("[chunk channel vs aimd] before %.1f %% of the link (>= 85 %%); worst one-second share from 5 s after "
              "the join until the flow left %.1f %% (<= 15 %%); AIMD halvings %llu; 70 %% of the link back %d ms "
              "after it left (<= %d; -1: never)\n",
              before * 100, worst_share * 100, static_cast<unsigned long long>(aimd.sender().loss_events()),
              regained.value_or(-1), kRegainLimit);
  // The competitor really fills the FIFO: it loses at its tail and halves.
  EXPECT_GT(p.net.model(1, 0).flow_stats(kAimdFlow).queue_dropped, 0u);
  EXPECT_GE(before, 0.85) << "the channel did not fill the link alone";
  EXPECT_LE(worst_share, 0.15);
  ASSERT_TRUE(regained.has_value());
  EXPECT_LE(*regained, kRegainLimit);
}

}  // namespace

}  // namespace ndn_sim_test

