// The package stream's send queue as a plain machine: how writes are cut into blocks
// and the nagle tail, the window walk (what goes on air, what is resent, what falls
// back to Wait), FIN handling, and what an acknowledgement may confirm.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "quil_zav/stream/package/send_queue.h"

namespace package_send_queue_test {

namespace {

using quil_zav::protocol::SessionData;
using quil_zav::stream::package::Block;
using quil_zav::stream::package::BlockOnAir;
using quil_zav::stream::package::BlockState;
using quil_zav::stream::package::BlockWait;
using quil_zav::stream::package::kMss;
using quil_zav::stream::package::Packages;
using quil_zav::stream::package::SendQueue;

constexpr std::string_view kName = "StreamContainer {sequence:1}";

// Bytes whose value tells their stream position.
std::vector<uint8_t> pattern(uint64_t from, uint64_t n) {
  std::vector<uint8_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((from + i) * 7 + (from + i) / 251);
  return v;
}

std::vector<uint64_t> block_lens(const SendQueue& q) {
  std::vector<uint64_t> v;
  for (const auto& b : q.blocks()) v.push_back(b.len());
  return v;
}

std::vector<BlockState> states(const SendQueue& q) {
  std::vector<BlockState> v;
  for (const auto& b : q.blocks()) v.push_back(b.state);
  return v;
}

// Every byte taken is in exactly one place: the blocks from `confirmed`, then the nagle
// bytes, in order.
void expect_stream(const SendQueue& q, uint64_t written) {
  uint64_t pos = q.confirmed();
  for (const auto& b : q.blocks()) {
    ASSERT_EQ(b.stream_pos, pos);
    EXPECT_EQ(b.data, pattern(pos, b.len()));
    pos = b.end();
  }
  EXPECT_EQ(pos, q.end());
  EXPECT_EQ(std::vector<uint8_t>(q.nagle_bytes().begin(), q.nagle_bytes().end()), pattern(pos, q.nagle_len()));
  EXPECT_EQ(pos + q.nagle_len(), written);
}

struct AppendCase {
  std::string label;
  uint64_t capacity;
  std::vector<uint64_t> writes;
  std::vector<uint64_t> taken;
  std::vector<uint64_t> blocks;
  uint64_t nagle;
};

TEST(SendQueueAppend, CutsWritesIntoSegmentsAndNagleTail) {
  const uint64_t big = 1 << 20;
  const std::vector<AppendCase> cases = {
      {"3000 bytes: two blocks and 416 waiting", big, {3000}, {3000}, {1292, 1292}, 416},
      {"100 then 1250: the nagle buffer fills into one block, 58 wait", big, {100, 1250}, {100, 1250}, {1292}, 58},
      {"exactly one segment", big, {1292}, {1292}, {1292}, 0},
      {"nagle filled exactly", big, {100, 1192}, {100, 1192}, {1292}, 0},
      {"nagle filled then two more segments", big, {1, 1291 + 2584 + 5}, {1, 3880}, {1292, 1292, 1292}, 5},
      {"small writes stay in the nagle buffer", big, {10, 20, 30}, {10, 20, 30}, {}, 60},
      {"capacity bounds what is taken, then full", 2000, {3000, 5}, {2000, 0}, {1292}, 708},
      {"capacity reached inside the nagle buffer", 1300, {1000, 1000, 1}, {1000, 300, 0}, {1292}, 8},
      {"empty write takes nothing", big, {0}, {0}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SendQueue q(c.capacity);
    uint64_t written = 0;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const auto buf = pattern(written, c.writes[i]);
      const uint64_t n = q.append_nagle(kName, buf, 1000 + i);
      EXPECT_EQ(n, c.taken[i]) << "write " << i;
      written += n;
    }
    EXPECT_EQ(block_lens(q), c.blocks);
    EXPECT_EQ(q.nagle_len(), c.nagle);
    EXPECT_EQ(q.pending(), written);
    EXPECT_LE(q.pending(), q.capacity());
    expect_stream(q, written);
    for (const auto& b : q.blocks()) EXPECT_EQ(b.state, BlockState(BlockWait{}));
  }
}

TEST(SendQueueAppend, NagleSinceIsWhenTheBufferBecameNonEmpty) {
  SendQueue q(1 << 20);
  q.append_nagle(kName, pattern(0, 10), 500);
  q.append_nagle(kName, pattern(10, 10), 900);
  EXPECT_EQ(q.nagle_since(), 500u);
  // A write that empties the buffer into a block and leaves a new tail starts again.
  q.append_nagle(kName, pattern(20, 1300), 1200);
  EXPECT_EQ(q.nagle_len(), 28u);
  EXPECT_EQ(q.nagle_since(), 1200u);
}

struct NagleTimeoutCase {
  uint64_t since, now, timeout;
  bool flushed;
};

TEST(SendQueueAppend, NagleTimeoutIsStrict) {
  const std::vector<NagleTimeoutCase> cases = {
      {100, 100, 0, false},    // same instant: not yet
      {100, 101, 0, true},     // any later tick with time-out 0
      {100, 101, 1, false},    // exactly the time-out: not yet
      {100, 102, 1, true},
      {100, 50, 0, false},     // a clock behind the buffer never flushes
      {100, 20100, 20000, false},
      {100, 20101, 20000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.since << " " << c.now << " " << c.timeout);
    SendQueue q(1 << 20);
    q.append_nagle(kName, pattern(0, 416), c.since);
    EXPECT_EQ(q.check_nagle_timeout(kName, c.now, c.timeout), c.flushed);
    EXPECT_EQ(block_lens(q), c.flushed ? std::vector<uint64_t>{416} : std::vector<uint64_t>{});
    EXPECT_EQ(q.has_nagle(), !c.flushed);
    expect_stream(q, 416);
  }
  SendQueue empty(100);
  EXPECT_FALSE(empty.check_nagle_timeout(kName, 1'000'000, 0));
}

TEST(SendQueueClose, QueuesTheEndOnce) {
  // No nagle bytes: one empty FIN block, whatever the number of closes.
  SendQueue q(1 << 20);
  q.append_nagle(kName, pattern(0, 1292), 1);
  q.close(kName);
  q.close(kName);
  ASSERT_EQ(q.blocks().size(), 2u);
  EXPECT_TRUE(q.blocks().back().fin);
  EXPECT_EQ(q.blocks().back().len(), 0u);
  EXPECT_EQ(q.blocks().back().stream_pos, 1292u);
  EXPECT_FALSE(q.blocks().front().fin);

  // Nagle bytes become the FIN block.
  SendQueue n(1 << 20);
  n.append_nagle(kName, pattern(0, 100), 1);
  n.close(kName);
  n.close(kName);
  ASSERT_EQ(n.blocks().size(), 1u);
  EXPECT_TRUE(n.blocks().front().fin);
  EXPECT_EQ(n.blocks().front().len(), 100u);
  EXPECT_FALSE(n.has_nagle());
  expect_stream(n, 100);
}

TEST(SendQueueBlock, PackageAndText) {
  Block b{BlockWait{}, 2584, pattern(2584, 3), false};
  const SessionData p = b.to_session_data(99);
  EXPECT_EQ(p.stream_pos, 2584u);
  EXPECT_EQ(p.send_time, 99u);
  EXPECT_EQ(p.payload.data, pattern(2584, 3));
  EXPECT_EQ(p.flags, 0x0080);
  EXPECT_FALSE(p.id_part || p.sack || p.syn_info || p.to_session_id);
  EXPECT_EQ(p.ack_stream_pos, 0u);
  EXPECT_EQ(b.to_string(), "Block [2584..2587) state Wait fin false");
  Block fin{BlockOnAir{12}, 7, {}, true};
  EXPECT_EQ(fin.to_session_data(1).flags, 0x0480);
  EXPECT_EQ(fin.to_string(), "Block [7..7) state OnAir(12) fin true");
}

// A block's package shares the block's bytes, and a package that outlives its block's
// confirmation (one still waiting in the stream's pacer) keeps them: the queue reuses a
// confirmed block's buffer for later writes only once no package holds it. Later
// writes carry other bytes, so a buffer reused too early shows in the kept packages.
TEST(SendQueueBlock, KeptPackagesKeepTheirBytesAcrossConfirmationAndReuse) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "packages kept" : "packages dropped");
    SendQueue q(1 << 20);
    constexpr uint64_t kBlocks = 8;
    q.append_nagle(kName, pattern(0, kBlocks * kMss), 1);
    Packages out;
    q.check_wnd(kName, 10, 1, 1000, 1 << 20, out, false);
    ASSERT_EQ(out.size(), kBlocks);
    for (const auto& p : out) EXPECT_EQ(p.payload.data.data(), q.blocks()[p.stream_pos / kMss].data.data());
    if (!keep) out.clear();
    EXPECT_EQ(q.confirm(kName, kBlocks * kMss, false).bytes, kBlocks * kMss);
    // The next writes, into whatever buffers the queue has spare.
    q.append_nagle(kName, std::vector<uint8_t>(kBlocks * kMss, 0xAB), 2);
    for (const auto& b : q.blocks()) EXPECT_EQ(b.data, std::vector<uint8_t>(kMss, 0xAB));
    for (const auto& p : out) EXPECT_EQ(p.payload.data, pattern(p.stream_pos, kMss)) << p.stream_pos;
  }
}

// A queue of `n` full blocks (and optionally a FIN of `fin_len` bytes from the nagle buffer).
SendQueue queue_of(size_t n, std::optional<uint64_t> fin_len = std::nullopt) {
  SendQueue q(1 << 20);
  q.append_nagle(kName, pattern(0, n * kMss + fin_len.value_or(0)), 1);
  if (fin_len) q.close(kName);
  return q;
}

const BlockState W = BlockWait{};
BlockState A(uint64_t t) { return BlockOnAir{t}; }

struct WndStep {
  uint64_t now;
  uint64_t wnd;
  std::vector<uint64_t> sent;  // stream positions of the packages, in order
  std::vector<BlockState> after;
  uint64_t on_air;
};

struct WndCase {
  std::string label;
  size_t blocks;
  std::optional<uint64_t> fin_len;
  uint64_t timeout;
  std::vector<WndStep> steps;
};

TEST(SendQueueWindow, BlockStateTransitions) {
  const uint64_t M = kMss;
  const std::vector<WndCase> cases = {
      {"a window smaller than the first block sends nothing",
       2, std::nullopt, 1000, {{10, M - 1, {}, {W, W}, 0}}},
      {"Wait -> OnAir(now) as far as the window allows",
       3, std::nullopt, 1000, {{10, 2 * M, {0, M}, {A(10), A(10), W}, 2 * M}}},
      {"OnAir within the time-out is not resent; the window grows and the rest goes",
       3, std::nullopt, 1000,
       {{10, 2 * M, {0, M}, {A(10), A(10), W}, 2 * M}, {1010, 3 * M, {2 * M}, {A(10), A(10), A(1010)}, 3 * M}}},
      {"OnAir(t) -> OnAir(now) once overdue by more than the time-out",
       2, std::nullopt, 1000,
       {{10, 2 * M, {0, M}, {A(10), A(10)}, 2 * M},
        {1010, 2 * M, {}, {A(10), A(10)}, 2 * M},
        {1011, 2 * M, {0, M}, {A(1011), A(1011)}, 2 * M}}},
      {"OnAir -> Wait beyond a shrunk window, and every later OnAir block too",
       4, std::nullopt, 1000,
       {{10, 4 * M, {0, M, 2 * M, 3 * M}, {A(10), A(10), A(10), A(10)}, 4 * M},
        {20, M, {}, {A(10), W, W, W}, M},
        {30, 4 * M, {M, 2 * M, 3 * M}, {A(10), A(30), A(30), A(30)}, 4 * M}}},
      {"a Wait block that does not fit stops the walk: a smaller later block waits",
       2, 100, 1000, {{10, 2 * M - 1, {0}, {A(10), W, W}, M}}},
      {"a bare FIN always fits, even in a full window",
       2, 0, 1000, {{10, 2 * M, {0, M, 2 * M}, {A(10), A(10), A(10)}, 2 * M}}},
      {"a bare FIN behind a block that does not fit waits",
       2, 0, 1000, {{10, M, {0}, {A(10), W, W}, M}}},
      {"a clock that went back resends nothing",
       1, std::nullopt, 0, {{500, M, {0}, {A(500)}, M}, {400, M, {}, {A(500)}, M}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SendQueue q = queue_of(c.blocks, c.fin_len);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i);
      const auto& s = c.steps[i];
      Packages out;
      q.check_wnd(kName, s.now, 777, c.timeout, s.wnd, out, true);
      std::vector<uint64_t> sent;
      for (const auto& p : out) {
        sent.push_back(p.stream_pos);
        EXPECT_EQ(p.send_time, 777u);
        EXPECT_EQ(p.payload.data, pattern(p.stream_pos, p.payload.data.size()));
      }
      EXPECT_EQ(sent, s.sent);
      EXPECT_EQ(states(q), s.after);
      EXPECT_EQ(q.on_air(), s.on_air);
    }
  }
}

TEST(SendQueueConfirm, OnlyWhatWasSentAndAcknowledged) {
  const uint64_t M = kMss;
  struct Case {
    std::string label;
    size_t blocks;
    std::optional<uint64_t> fin_len;
    uint64_t wnd;  // window of one send walk at time 10 (then 20 for the rest)
    uint64_t ack;
    bool fin_acked;
    uint64_t bytes;
    bool fin;
    uint64_t confirmed;
  };
  const std::vector<Case> cases = {
      {"whole blocks only", 3, std::nullopt, 3 * M, M + 5, false, M, false, M},
      {"everything sent", 3, std::nullopt, 3 * M, 3 * M, false, 3 * M, false, 3 * M},
      {"clamped to the highest position sent", 3, std::nullopt, 2 * M, 3 * M, false, 2 * M, false, 2 * M},
      {"far beyond the stream", 1, std::nullopt, M, ~0ull, false, M, false, M},
      {"nothing sent, nothing confirmed", 2, std::nullopt, 0, 2 * M, false, 0, false, 0},
      {"covering the FIN without FinAck stops before it", 2, 0, 2 * M, 2 * M, false, 2 * M, false, 2 * M},
      {"FIN with data, covered, no FinAck", 1, 100, 2 * M, M + 100, false, M, false, M},
      {"FinAck confirms the FIN", 2, 0, 2 * M, 2 * M, true, 2 * M, true, 2 * M},
      {"FinAck confirms a FIN with data", 1, 100, 2 * M, M + 100, true, M + 100, true, M + 100},
      {"FinAck before the FIN was sent confirms the data only", 2, 0, M, 2 * M, true, M, false, M},
      {"FinAck short of the FIN's end", 1, 100, 2 * M, M + 99, true, M, false, M},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SendQueue q = queue_of(c.blocks, c.fin_len);
    Packages out;
    if (c.wnd > 0) {
      q.check_wnd(kName, 10, 1, 1000, c.wnd, out, false);
      // A second, later walk puts the rest on air at 20 where the window allows.
      q.check_wnd(kName, 20, 1, 1000, c.wnd, out, false);
    }
    const uint64_t on_air_before = q.on_air();
    auto r = q.confirm(kName, c.ack, c.fin_acked);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.fin, c.fin);
    EXPECT_EQ(q.confirmed(), c.confirmed);
    EXPECT_EQ(q.on_air(), on_air_before - c.bytes);
    EXPECT_LE(q.confirmed(), q.highest_sent());
    if (c.bytes > 0 || c.fin) {
      EXPECT_EQ(r.newest_on_air, std::optional<uint64_t>(10));
    } else {
      EXPECT_FALSE(r.newest_on_air);
    }
    expect_stream(q, c.blocks * M + c.fin_len.value_or(0));
  }
}

TEST(SendQueueConfirm, MarkerIsTheNewestConfirmedOnAirTime) {
  SendQueue q = queue_of(3);
  Packages out;
  q.check_wnd(kName, 10, 1, 1000, kMss, out, false);      // block 0 at 10
  q.check_wnd(kName, 20, 1, 1000, 2 * kMss, out, false);  // block 1 at 20
  q.check_wnd(kName, 30, 1, 1000, 3 * kMss, out, false);  // block 2 at 30
  auto r = q.confirm(kName, 2 * kMss, false);
  EXPECT_EQ(r.bytes, 2 * kMss);
  EXPECT_EQ(r.newest_on_air, std::optional<uint64_t>(20));
  // A block that fell back to Wait confirms without a marker.
  q.check_wnd(kName, 40, 1, 1000, 0, out, false);
  EXPECT_EQ(states(q), (std::vector<BlockState>{W}));
  r = q.confirm(kName, 3 * kMss, false);
  EXPECT_EQ(r.bytes, kMss);
  EXPECT_FALSE(r.newest_on_air);
  EXPECT_EQ(q.on_air(), 0u);
  EXPECT_TRUE(q.blocks().empty());
  // Repeating an old acknowledgement confirms nothing more.
  EXPECT_EQ(q.confirm(kName, kMss, false).bytes, 0u);
  EXPECT_EQ(q.confirmed(), 3 * kMss);
}

TEST(SendQueueOverdue, CountsOverdueOnAirBlocksAndBareFin) {
  SendQueue q = queue_of(2, 0);
  Packages out;
  q.check_wnd(kName, 100, 1, 1000, kMss, out, false);      // block 0 at 100
  q.check_wnd(kName, 600, 1, 1000, 2 * kMss, out, false);  // block 1 and the FIN at 600
  struct Case {
    uint64_t now, rto, lost, overdue;
  };
  const std::vector<Case> cases = {
      {1100, 1000, 0, 0},           // exactly the RTO
      {1101, 1000, kMss, 1},        // the first block only
      {1601, 1000, 2 * kMss, 3},    // all, the bare FIN included
      {50, 1000, 0, 0},             // clock behind
      {1100, 1000, 0, 0},           // after walks that found some: still none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto o = q.overdue(c.now, c.rto);
    EXPECT_EQ(o.lost_bytes, c.lost);
    EXPECT_EQ(o.overdue, c.overdue);
    // The flight's bytes come with what is overdue; with nothing overdue every count is 0.
    EXPECT_EQ(o.on_air_bytes, c.overdue > 0 ? 2 * kMss : 0);
  }
}

// The tick asks every stream for its overdue blocks every tick, and the queue answers
// from the earliest instant of its flight, without a walk, while that is recent. That
// bound must cover every block in flight whatever happened to the flight since: the
// block that set it confirmed, a selective mark forgotten (a block delivered long ago
// in flight again, with its old instant), a block judged lost and not yet resent.
// Block 0 goes on air at 100, blocks 1..3 at 600; the RTO is 1000.
TEST(SendQueueOverdue, NoOverdueBlockHidesBehindTheQuickAnswer) {
  const uint64_t M = kMss;
  struct Case {
    std::string label;
    std::function<void(SendQueue&)> after;
    uint64_t at_1150;  // overdue at 1150 (a walk: block 0 is past the RTO by then)
    std::function<void(SendQueue&)> then;
    uint64_t now;
    uint64_t overdue;
  };
  const std::vector<Case> cases = {
      {"untouched", [](SendQueue&) {}, 1, [](SendQueue&) {}, 1601, 4},
      {"block 0 confirmed", [](SendQueue& q) { q.confirm(kName, kMss, false, 700); }, 0, [](SendQueue&) {}, 1601,
       3},
      {"block 0 delivered, its mark then forgotten",
       [](SendQueue& q) {
         const quil_zav::protocol::StreamRange r{0, uint32_t(kMss)};
         q.confirm(kName, 0, false, 700, std::span(&r, 1));
       },
       0, [](SendQueue& q) { EXPECT_TRUE(q.forget_sacks()); }, 1160, 1},
      {"block 0 judged lost",
       [](SendQueue& q) {
         const quil_zav::protocol::StreamRange r{3 * kMss, uint32_t(kMss)};
         q.confirm(kName, 0, false, 700, std::span(&r, 1));
         EXPECT_EQ(q.detect_losses(700, 500, 10, false), kMss);
       },
       1, [](SendQueue&) {}, 1160, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SendQueue q = queue_of(4);
    Packages out;
    q.check_wnd(kName, 100, 1, 100000, M, out, false);
    q.check_wnd(kName, 600, 1, 100000, 4 * M, out, false);
    EXPECT_EQ(q.overdue(650, 1000).overdue, 0u);
    c.after(q);
    EXPECT_EQ(q.overdue(1150, 1000).overdue, c.at_1150);
    c.then(q);
    EXPECT_EQ(q.overdue(c.now, 1000).overdue, c.overdue);
  }
}

// Loss repair from what the acknowledgements show. Blocks 0..3 go on air at 100, blocks
// 4..7 at 200; one acknowledgement at `now` then tells what arrived. With selective
// ranges, a block none of them holds is judged lost once a block sent a reorder window
// after it arrived, or once it has been out a round trip and the window; nothing above
// the last range is judged. Without ranges only the first block is judged, on an
// acknowledgement that moved nothing.
TEST(SendQueueLoss, JudgesHolesBehindDeliveredBlocks) {
  const uint64_t M = kMss;
  using Ranges = std::vector<quil_zav::protocol::StreamRange>;
  struct Case {
    std::string label;
    uint64_t ack;
    Ranges sack;
    uint64_t now, rtt, reorder;
    bool dup_ack;
    uint64_t sacked;               // bytes the ranges newly showed delivered
    std::vector<uint64_t> lost;    // positions judged lost
  };
  const std::vector<Case> cases = {
      {"holes 0 and 1 below blocks sent later", 0, {{2 * M, uint32_t(6 * M)}}, 300, 1000, 50, true, 6 * M, {0, M}},
      {"the later blocks left within the reorder window", 0, {{2 * M, uint32_t(6 * M)}}, 300, 1000, 150, true, 6 * M,
       {}},
      {"sent together: judged once out a round trip and the window", 2 * M, {{3 * M, uint32_t(M)}}, 300, 100, 50,
       true, M, {2 * M}},
      {"sent together, not out long enough", 2 * M, {{3 * M, uint32_t(M)}}, 300, 200, 50, true, M, {}},
      {"nothing above the last range is judged", 0, {{M, uint32_t(M)}, {5 * M, uint32_t(M)}}, 300, 1000, 50, true,
       2 * M, {0, 2 * M, 3 * M}},
      {"a range below the confirmed position says nothing", 2 * M, {{0, uint32_t(M)}}, 300, 10, 1, true, 0, {}},
      {"no ranges: the first block on a duplicate ack", M, {}, 1200, 1000, 50, true, 0, {M}},
      {"no ranges: not out long enough", M, {}, 1100, 1000, 50, true, 0, {}},
      {"no ranges: an ack that moved the position", M, {}, 1200, 1000, 50, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SendQueue q = queue_of(8);
    Packages out;
    q.check_wnd(kName, 100, 1, 100000, 4 * M, out, false);
    q.check_wnd(kName, 200, 1, 100000, 8 * M, out, false);
    const auto r = q.confirm(kName, c.ack, false, c.now, c.sack);
    EXPECT_EQ(r.sacked, c.sacked);
    EXPECT_EQ(r.delivered, c.ack + c.sacked);
    const uint64_t lost = q.detect_losses(c.now, c.rtt, c.reorder, c.dup_ack);
    EXPECT_EQ(lost, c.lost.size() * M);
    EXPECT_EQ(q.lost_blocks(), c.lost.size());
    // In flight: every block on air that is neither confirmed, delivered nor lost.
    EXPECT_EQ(q.on_air(), 8 * M - c.ack - c.sacked - lost);
    // The next walk with room resends exactly the lost blocks, and never a delivered one
    // (the resend time-out is far off).
    out.clear();
    q.check_wnd(kName, c.now, 1, 100000, 8 * M, out, false);
    std::vector<uint64_t> sent;
    for (const auto& p : out) sent.push_back(p.stream_pos);
    EXPECT_EQ(sent, c.lost);
    EXPECT_EQ(q.lost_blocks(), 0u);
    EXPECT_EQ(q.on_air(), 8 * M - c.ack - c.sacked);
    // Judged once: the resent copies are out from now.
    EXPECT_EQ(q.detect_losses(c.now, c.rtt, c.reorder, c.dup_ack), 0u);
  }
}

// A block whose package waits in the stream's pacer is not on the wire: its wait there
// is no overdue time (a pacer at a low rate can hold a flight longer than an RTO), so
// neither the overdue loss rule nor the time-out count it, and the tail probe leaves it
// alone. Once it departs it is judged like any other. The probe resends the newest
// block in flight, never a delivered one.
TEST(SendQueueLoss, BlocksHeldByThePacerAreNotOverdueUntilTheyLeave) {
  const uint64_t M = kMss;
  SendQueue q = queue_of(4);
  Packages out;
  q.check_wnd(kName, 100, 1, 100000, 4 * M, out, false);  // blocks 0..3 on air at 100
  // The pacer holds blocks 2 and 3; blocks 0 and 1 leave at once.
  EXPECT_TRUE(q.held(2 * M));
  EXPECT_TRUE(q.held(3 * M));
  EXPECT_FALSE(q.held(9 * M));
  // Block 1 is delivered. Long after, blocks 2 and 3 still wait: only block 0 (sent
  // before block 1) is overdue loss, only block 0 counts for the time-out.
  const quil_zav::protocol::StreamRange r1{M, uint32_t(M)};
  q.confirm(kName, 0, false, 200, std::span(&r1, 1));
  EXPECT_EQ(q.overdue(2000, 1000).overdue, 1u);
  EXPECT_EQ(q.overdue(2000, 1000).on_air_bytes, 3 * M);
  EXPECT_EQ(q.judge_overdue(2000, 1000), M);
  // The newest block in flight is held: no probe.
  EXPECT_FALSE(q.probe_tail(kName, 2000, 1, out));
  // A departure that never comes: past twice the RTO the held blocks count.
  EXPECT_EQ(q.overdue(2200, 1000).overdue, 3u);
  // They leave at 2000: from then they count like any other.
  EXPECT_TRUE(q.departed(2 * M, 2000));
  EXPECT_TRUE(q.departed(3 * M, 2000));
  EXPECT_EQ(q.overdue(2500, 1000).overdue, 1u);  // block 0 only
  EXPECT_EQ(q.overdue(3500, 1000).overdue, 3u);
  out.clear();
  EXPECT_TRUE(q.probe_tail(kName, 3500, 1, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].stream_pos, 3 * M);
  EXPECT_EQ(q.resends(), 1u);
  EXPECT_EQ(q.overdue(3500, 1000).overdue, 2u);  // the probe restarted block 3
}

// The pacer names blocks by position. Behind a short block (a sealed nagle tail) the
// positions no longer fall on whole segments from the front, and a position a whole
// number of segments from the front can then lie inside a block: only block starts on
// air are found, wherever the queue's front has moved to.
TEST(SendQueueLoss, HeldAndDepartedFindExactlyTheBlocksOnAir) {
  const uint64_t M = kMss;
  SendQueue q(64 * M);
  auto data = pattern(0, 2 * M + 100);
  ASSERT_EQ(q.append_nagle(kName, data, 1), data.size());  // [0,M) [M,2M), 100 in nagle
  ASSERT_TRUE(q.seal_nagle(kName));                        // [2M, 2M+100)
  auto more = pattern(2 * M + 100, 3 * M);
  ASSERT_EQ(q.append_nagle(kName, more, 1), more.size());  // [2M+100, ...) three blocks
  Packages out;
  q.check_wnd(kName, 100, 1, 100000, 4 * M + 100, out, false);  // all but the last on air
  ASSERT_EQ(out.size(), 5u);
  const uint64_t S = 2 * M + 100;  // the first block behind the short one
  struct Case {
    uint64_t pos;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{0, true}, {M, true}, {2 * M, true}, {S, true}, {S + M, true},
                                         {3 * M, false}, {4 * M, false}, {S + 2 * M, false}, {5, false}}) {
    SCOPED_TRACE(c.pos);
    EXPECT_EQ(q.held(c.pos), c.found);
  }
  // Once the front moved past the short block, positions count from the new front.
  q.confirm(kName, S, false, 200);
  for (const Case& c : std::vector<Case>{{0, false}, {2 * M, false}, {S, true}, {S + M, true}, {S + 2 * M, false}}) {
    SCOPED_TRACE(c.pos);
    EXPECT_EQ(q.departed(c.pos, 300), c.found);
  }
}

// A lost block that does not fit the window holds back new blocks; delivered blocks are
// never resent by the time-out, and the cumulative acknowledgement that later covers
// them counts as delivered only what the ranges had not shown. A repeated time-out may
// forget the ranges: then the time-out resends those blocks too.
TEST(SendQueueLoss, DeliveredBlocksStayOffTheWindowAndTheTimeout) {
  const uint64_t M = kMss;
  SendQueue q = queue_of(6);
  Packages out;
  q.check_wnd(kName, 100, 1, 1000, 4 * M, out, false);  // blocks 0..3
  const quil_zav::protocol::StreamRange r13{M, uint32_t(3 * M)};
  auto r = q.confirm(kName, 0, false, 300, std::span(&r13, 1));
  EXPECT_EQ(r.sacked, 3 * M);
  EXPECT_EQ(q.detect_losses(300, 50, 10, false), M);
  // Room for one block only (the window is one block): the lost block goes, block 4 not.
  out.clear();
  q.check_wnd(kName, 300, 1, 1000, M, out, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].stream_pos, 0u);
  // Long after, the time-out resends only what is in flight: block 0 (blocks 1..3 arrived).
  out.clear();
  q.check_wnd(kName, 5000, 1, 1000, 2 * M, out, false);
  std::vector<uint64_t> sent;
  for (const auto& p : out) sent.push_back(p.stream_pos);
  EXPECT_EQ(sent, (std::vector<uint64_t>{0, 4 * M}));
  r = q.confirm(kName, 4 * M, false, 5100);
  EXPECT_EQ(r.bytes, 4 * M);
  EXPECT_EQ(r.delivered, M);
  // Ranges forgotten: the blocks they had shown are resent by the time-out like any other.
  SendQueue f = queue_of(3);
  out.clear();
  f.check_wnd(kName, 100, 1, 1000, 3 * M, out, false);
  const quil_zav::protocol::StreamRange r1{M, uint32_t(M)};
  f.confirm(kName, 0, false, 200, std::span(&r1, 1));
  EXPECT_TRUE(f.forget_sacks());
  EXPECT_FALSE(f.forget_sacks());
  out.clear();
  f.check_wnd(kName, 5000, 1, 1000, 3 * M, out, false);
  EXPECT_EQ(out.size(), 3u);
}

}  // namespace

}  // namespace package_send_queue_test
