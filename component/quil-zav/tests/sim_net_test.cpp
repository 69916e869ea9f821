// The virtual-time network simulator: events run in (time, sequence) order with the
// project clock at their time and each end's own wall offset; a link's bottleneck
// delivers at its rate after its delay and drops the tail beyond its FIFO limit; loss,
// duplication and reordering come out near their chances for a seed; a run is the same
// for the same seed; flows sharing a bottleneck are counted apart; a package stream
// carries its bytes through the real box codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "sim_net.h"

namespace sim_net_test {

namespace {
using namespace std::chrono_literals;
using sim_link::index_of;
using sim_link::payload;
using sim_net::LinkDatagram;
using sim_net::LinkFaults;
using sim_net::Nanos;
using sim_net::Net;

struct Arrival {
  Nanos at;  // since the net's start
  uint32_t index;
  size_t size;
  friend bool operator==(const Arrival&, const Arrival&) = default;
};

// Two ends joined both ways; what reaches b on flow 0 is recorded.
struct Pair {
  explicit Pair(LinkFaults a_to_b, uint32_t seed = 1) {
    a = net.add_end("a");
    b = net.add_end("b");
    net.connect(a, b, a_to_b, LinkFaults{}, seed);
    net.on_receive(b, 0, [this](int from, LinkDatagram d) {
      EXPECT_EQ(from, a);
      got.push_back({net.elapsed(), index_of(d.data), d.data.size()});
    });
  }
  // Sends `count` datagrams of `size` from a at the current instant.
  void burst(uint32_t first, uint32_t count, size_t size) {
    for (uint32_t i = first; i < first + count; ++i) net.send(a, b, LinkDatagram{payload(i, size)});
  }
  Net net;
  int a = 0, b = 0;
  std::vector<Arrival> got;
};

TEST(SimNet, EventsRunInTimeThenSequenceOrderWithTheClockAtTheirTime) {
  Net net;
  const int a = net.add_end("a", 0ms);
  const int b = net.add_end("b", 1500ms);
  std::vector<std::string> order;
  const auto t0 = net.start();
  // Queued out of order; equal times keep the order they were queued in.
  net.at(t0 + 30ms, a, [&] { order.push_back("a30"); });
  net.at(t0 + 10ms, b, [&] { order.push_back("b10"); });
  net.at(t0 + 10ms, a, [&] { order.push_back("a10"); });
  net.at(t0 + 20ms, Net::kNoEnd, [&] {
    order.push_back("n20");
    // Queued from inside an event, for the same instant: after those already queued.
    net.after(0ns, b, [&] { order.push_back("b20"); });
  });
  net.at(t0 + 20ms, a, [&] { order.push_back("a20"); });

  // Each event sees the project clock at its own time, its end's wall offset, and the
  // common monotonic time.
  std::vector<std::pair<Nanos, Nanos>> seen;  // (mono since start, wall - mono)
  const auto wall0 = quil_base::base::clock().wall_now();
  for (int e : {a, b, int(Net::kNoEnd)})
    net.at(t0 + 40ms, e, [&] {
      const auto& c = quil_base::base::clock();
      seen.emplace_back(c.mono_now() - t0, std::chrono::duration_cast<Nanos>(c.wall_now() - wall0));
    });
  net.run_until(t0 + 35ms);
  EXPECT_EQ(order, (std::vector<std::string>{"b10", "a10", "n20", "a20", "b20", "a30"}));
  EXPECT_EQ(net.now(), t0 + 35ms) << "the clock stands at the end of the run";
  EXPECT_EQ(quil_base::base::clock().mono_now(), t0 + 35ms);
  net.run_for(10ms);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::pair(Nanos(40ms), Nanos(40ms)));
  EXPECT_EQ(seen[1], std::pair(Nanos(40ms), Nanos(1540ms))) << "end b's wall time is 1.5 s ahead";
  EXPECT_EQ(seen[2], std::pair(Nanos(40ms), Nanos(40ms)));
  EXPECT_EQ(net.wall_now(b) - net.wall_now(a), 1500ms);
  // An event asked for the past runs now, never before the events already run.
  bool late = false;
  net.at(t0, a, [&] { late = net.now() == t0 + 45ms; });
  net.run_for(0ns);
  EXPECT_TRUE(late);
}

TEST(SimNet, DelayAloneShiftsEveryDatagramByItAndKeepsTheirOrder) {
  for (auto delay : {0ms, 1ms, 25ms, 300ms}) {
    Pair p(LinkFaults{.delay = delay});
    p.burst(0, 3, 500);
    p.net.run_for(7ms);
    p.burst(3, 2, 1400);
    p.net.run_for(delay + 10ms);
    ASSERT_EQ(p.got.size(), 5u) << delay.count();
    for (uint32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(p.got[i].index, i);
      EXPECT_EQ(p.got[i].at, i < 3 ? Nanos(delay) : Nanos(delay + 7ms)) << "datagram " << i << ", delay "
                                                                          << delay.count();
    }
  }
}

TEST(SimNet, BottleneckDeliversAtItsRateAfterTheDelay) {
  struct Case {
    uint64_t rate;  // bytes per second
    std::chrono::milliseconds delay;
    size_t size;
    uint32_t count;
  } cases[] = {
      {2'500'000, 25ms, 1350, 200},  // 20 Mbit/s, full packages
      {1'250'000, 20ms, 1000, 100},
      {100'000, 0ms, 64, 300},
  };
  for (const auto& c : cases) {
    Pair p(LinkFaults{.delay = c.delay, .rate = c.rate});
    p.burst(0, c.count, c.size);
    p.net.run_for(10s);
    ASSERT_EQ(p.got.size(), c.count) << c.rate;
    const Nanos per = Nanos(c.size * 1'000'000'000ull / c.rate);
    for (uint32_t i = 0; i < c.count; ++i) {
      // Datagram i leaves the bottleneck after i + 1 serialisations, then the delay.
      ASSERT_EQ(p.got[i].at, per * (i + 1) + c.delay) << "rate " << c.rate << ", datagram " << i;
      ASSERT_EQ(p.got[i].index, i);
    }
    const double secs = std::chrono::duration<double>(p.got.back().at - c.delay).count();
    std::printf("[sim] bottleneck %llu B/s: %u x %zu B in %.4f s: %.0f B/s\n", (unsigned long long)c.rate, c.count,
                c.size, secs, c.count * c.size / secs);
    EXPECT_EQ(p.net.model(p.a, p.b).stats().sent_bytes, c.count * c.size);
  }
  // The link idles when nothing comes: a datagram sent later is not charged for the gap.
  Pair p(LinkFaults{.delay = 5ms, .rate = 1'000'000});
  p.burst(0, 1, 1000);
  p.net.run_for(50ms);
  p.burst(1, 1, 1000);
  p.net.run_for(50ms);
  ASSERT_EQ(p.got.size(), 2u);
  EXPECT_EQ(p.got[0].at, 6ms);
  EXPECT_EQ(p.got[1].at, 56ms);
}

TEST(SimNet, FifoLimitDropsTheTailAndTheQueueDelayFollowsTheQueue) {
  // 1000-byte datagrams at 100 kB/s: one leaves every 10 ms; the queue holds ten.
  Pair p(LinkFaults{.rate = 100'000, .queue_limit = 10'000});
  auto& m = p.net.model(p.a, p.b);
  p.burst(0, 25, 1000);
  EXPECT_EQ(m.stats().queue_dropped, 15u);
  EXPECT_EQ(m.stats().dropped, 0u) << "tail drops are not losses";
  EXPECT_EQ(m.queued_bytes(p.net.now()), 10'000u);
  EXPECT_EQ(m.queue_delay(p.net.now()), 100ms);
  p.net.run_for(35ms);
  EXPECT_EQ(m.queue_delay(p.net.now()), 65ms);
  EXPECT_EQ(m.queued_bytes(p.net.now()), 7'000u);
  // Three places came free: three of five more get in.
  p.burst(100, 5, 1000);
  EXPECT_EQ(m.stats().queue_dropped, 17u);
  p.net.run_for(1s);
  EXPECT_EQ(m.queue_delay(p.net.now()), 0ns);
  std::vector<uint32_t> idx;
  for (auto& g : p.got) idx.push_back(g.index);
  EXPECT_EQ(idx, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 101, 102}));
}

// Statistics over many datagrams of one seed.
struct Tally {
  size_t delivered = 0, distinct = 0, repeats = 0, inversions = 0;
};
Tally run_faults(const LinkFaults& f, uint32_t seed, uint32_t count) {
  Pair p(f, seed);
  // Spaced by 1 ms, so only the link's own reordering changes the order.
  for (uint32_t i = 0; i < count; ++i) {
    p.burst(i, 1, 200);
    p.net.run_for(1ms);
  }
  p.net.run_for(1s);
  Tally t;
  std::vector<int> seen(count);
  uint32_t highest = 0;
  for (auto& g : p.got) {
    ++t.delivered;
    if (seen[g.index]++) ++t.repeats;
    if (g.index < highest) ++t.inversions;
    highest = std::max(highest, g.index);
  }
  t.distinct = size_t(std::count_if(seen.begin(), seen.end(), [](int n) { return n > 0; }));
  return t;
}

TEST(SimNet, LossDuplicationAndReorderingComeNearTheirChancesForASeed) {
  struct Case {
    LinkFaults f;
    uint32_t seed;
  } cases[] = {
      {{.loss = 0.01}, 7},
      {{.loss = 0.03, .reorder = 0.02}, 8},
      {{.loss = 0.1, .duplicate = 0.05, .reorder = 0.05}, 9},
      {{.duplicate = 0.2}, 10},
      {{.reorder = 0.3, .reorder_hold = 5ms}, 11},
  };
  constexpr uint32_t kCount = 20000;
  for (const auto& c : cases) {
    const auto t = run_faults(c.f, c.seed, kCount);
    const double lost = 1.0 - double(t.distinct) / kCount;
    const double dup = double(t.repeats) / kCount;
    const double inv = double(t.inversions) / kCount;
    std::printf("[sim] loss %.3f dup %.3f reorder %.3f seed %u: lost %.4f, repeated %.4f, out of order %.4f\n",
                c.f.loss, c.f.duplicate, c.f.reorder, c.seed, lost, dup, inv);
    // Within four standard deviations of the chance.
    auto near = [](double got, double p, double n) { return std::abs(got - p) <= 4 * std::sqrt(p * (1 - p) / n) + 1e-9; };
    EXPECT_TRUE(near(lost, c.f.loss, kCount)) << lost;
    // Duplicates and held datagrams are drawn among those that passed the loss draw.
    const double passed = kCount * (1 - c.f.loss);
    EXPECT_TRUE(near(dup * kCount / passed, c.f.duplicate * (1 - c.f.reorder), passed)) << dup;
    if (c.f.reorder > 0) {
      // A held datagram arrives after the next one: one inversion each, unless the one
      // behind it was lost too.
      EXPECT_GT(inv, c.f.reorder * 0.5) << inv;
      EXPECT_LT(inv, c.f.reorder * 1.2) << inv;
    } else {
      EXPECT_EQ(t.inversions, 0u);
    }
  }
}

TEST(SimNet, ARunIsTheSameForTheSameSeed) {
  auto run = [](uint32_t seed) {
    Pair p(LinkFaults{.loss = 0.05, .duplicate = 0.05, .reorder = 0.1, .delay = 3ms, .rate = 300'000,
                      .queue_limit = 20'000, .reorder_hold = 2ms},
           seed);
    for (uint32_t i = 0; i < 400; ++i) {
      p.burst(i, 1 + i % 3, 200 + (i * 37) % 1200);
      p.net.run_for(Nanos(1'500'000 + (i % 7) * 100'000));
    }
    p.net.run_for(2s);
    return p.got;
  };
  const auto first = run(42);
  ASSERT_GT(first.size(), 300u);
  EXPECT_EQ(run(42), first);
  EXPECT_NE(run(43), first) << "another seed, other draws";
}

TEST(SimNet, HeldDatagramLeavesAfterTheNextOrAtTheEndOfItsHold) {
  // reorder 1.0 holds every datagram that comes while none is held.
  for (auto hold : {0ms, 20ms}) {
    Pair p(LinkFaults{.reorder = 1.0, .delay = 1ms, .reorder_hold = hold});
    p.burst(0, 1, 100);
    p.net.run_for(50ms);
    if (hold == 0ms) {
      EXPECT_TRUE(p.got.empty()) << "held until the next one comes";
      EXPECT_EQ(p.net.model(p.a, p.b).in_flight(), 1u);
    } else {
      ASSERT_EQ(p.got.size(), 1u);
      EXPECT_EQ(p.got[0].at, 21ms);
    }
    p.burst(1, 1, 100);  // held again when the first already left
    p.burst(2, 1, 100);
    p.net.run_for(hold == 0ms ? 5ms : 50ms);
    std::vector<uint32_t> idx;
    for (auto& g : p.got) idx.push_back(g.index);
    EXPECT_EQ(idx, hold == 0ms ? (std::vector<uint32_t>{1, 0}) : (std::vector<uint32_t>{0, 2, 1}))
        << hold.count();
  }
}

TEST(SimNet, FlowsThroughOneBottleneckAreCountedApart) {
  Net net;
  const int a = net.add_end("a"), b = net.add_end("b");
  net.connect(a, b, LinkFaults{.delay = 10ms, .rate = 1'000'000, .queue_limit = 50'000}, LinkFaults{}, 3);
  uint64_t got[3] = {};
  for (uint32_t flow : {1u, 2u})
    net.on_receive(b, flow, [&, flow](int, LinkDatagram d) { got[flow] += d.data.size(); });
  // Flow 1 sends twice as much as flow 2, interleaved, beyond what the queue holds.
  for (int i = 0; i < 60; ++i) {
    net.send(a, b, LinkDatagram{payload(i, 1000), 1});
    net.send(a, b, LinkDatagram{payload(i, 1000), 1});
    net.send(a, b, LinkDatagram{payload(i, 1000), 2});
  }
  auto& m = net.model(a, b);
  EXPECT_EQ(m.queue_delay(net.now()), 50ms);
  net.run_for(1s);
  const auto f1 = m.flow_stats(1), f2 = m.flow_stats(2);
  EXPECT_EQ(f1.received, 120u);
  EXPECT_EQ(f2.received, 60u);
  EXPECT_EQ(f1.sent + f2.sent, 50u);
  EXPECT_EQ(f1.queue_dropped + f2.queue_dropped, 130u);
  EXPECT_EQ(got[1], f1.sent_bytes);
  EXPECT_EQ(got[2], f2.sent_bytes);
  EXPECT_EQ(f1.sent, 34u) << "the first 50 places went two to one";
  EXPECT_EQ(m.stats().sent_bytes, f1.sent_bytes + f2.sent_bytes);
}

TEST(SimNet, PackageStreamCarriesItsBytesThroughTheBoxCodecBothWays) {
  Net net;
  const int a = net.add_end("a"), b = net.add_end("b", 250ms);
  net.connect(a, b, LinkFaults{.delay = 10ms, .rate = 1'000'000}, LinkFaults{.delay = 10ms, .rate = 1'000'000}, 5);
  auto pair = sim_net::StreamPair::open(net, a, b, 0);
  constexpr uint64_t kBytes = 300'000;
  auto wa = std::make_shared<sim_net::BulkWriter>(pair.a, 1, kBytes);
  auto wb = std::make_shared<sim_net::BulkWriter>(pair.b, 2, kBytes / 3);
  auto ra = std::make_shared<sim_net::PatternReader>(pair.a, 2);
  auto rb = std::make_shared<sim_net::PatternReader>(pair.b, 1);
  for (auto& w : {wa, wb}) w->start();
  for (auto& r : {ra, rb}) r->start();
  ASSERT_TRUE(net.run_until([&] { return ra->at_end() && rb->at_end(); }, net.now() + 20s))
      << "a read " << ra->bytes() << ", b read " << rb->bytes();
  EXPECT_EQ(rb->bytes(), kBytes);
  EXPECT_EQ(ra->bytes(), kBytes / 3);
  EXPECT_FALSE(rb->mismatch()) << *rb->mismatch();
  EXPECT_FALSE(ra->mismatch()) << *ra->mismatch();
  EXPECT_EQ(rb->digest(), wa->digest());
  EXPECT_EQ(ra->digest(), wb->digest());
  for (auto* s : {pair.a.get(), pair.b.get()}) {
    EXPECT_EQ(s->report().decode_errors, 0u);
    EXPECT_TRUE(s->report().breaks.empty()) << s->report().breaks.front();
  }
  // What crossed the link is what the tunnels sent: boxes, not bare payloads.
  const auto& ab = net.model(a, b).stats();
  EXPECT_EQ(ab.sent_bytes, pair.a->report().wire_bytes_sent);
  EXPECT_GT(ab.sent_bytes, kBytes + kBytes / 3 / 20);
  // Both sides close once both directions are done.
  net.run_for(2s);
  EXPECT_EQ(pair.a->report().closed, 1);
  EXPECT_EQ(pair.b->report().closed, 1);
  std::printf("[sim] 300 kB + 100 kB over 1 MB/s each way: done at %.3f s, %llu + %llu packages\n",
              std::chrono::duration<double>(net.elapsed()).count(),
              (unsigned long long)pair.a->report().packages_sent, (unsigned long long)pair.b->report().packages_sent);
}

}  // namespace

}  // namespace sim_net_test
