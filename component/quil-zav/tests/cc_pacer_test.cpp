// The pacer: bursts of a quantum, the delay a closed burst earns, and the cases that
// never delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <optional>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_zav/cc/pacer.h"
#include "cc_support.h"

namespace cc_pacer_test {

namespace {
using namespace std::chrono_literals;
using quil_zav::cc::Pacer;
using Instant = Pacer::Instant;

// A pacer of 1292-byte packages and a ten-package burst, started at `t0_us`, on at `rate`.
Pacer paced_at(uint64_t rate, uint64_t t0_us) {
  Pacer p{1292, 12'920, t0_us};
  p.set_enabled(true);
  p.set_rate(rate);
  return p;
}

const Instant kT0 = Instant{} + 1000s;

struct Send {
  uint64_t bytes;
  std::chrono::microseconds at;  // after kT0
  std::optional<std::chrono::microseconds> held_until;  // after kT0; none = send now
};

struct PacerCase {
  const char* name;
  bool enabled;
  uint64_t rate;
  std::vector<Send> sends;
};

std::vector<Send> ten_then(std::vector<Send> tail) {
  std::vector<Send> s(10, Send{1292, 0us, std::nullopt});
  s.insert(s.end(), tail.begin(), tail.end());
  return s;
}

const PacerCase kCases[] = {
    {"disabled never delays", false, 1'000'000, ten_then({{1292, 0us, std::nullopt}, {1292, 1us, std::nullopt}})},
    {"rate 0 never delays", true, 0, ten_then({{1292, 0us, std::nullopt}, {100, 0us, std::nullopt}})},
    {"ten packages close a burst and the next is held 12.92 ms", true, 1'000'000,
     ten_then({{1292, 0us, 12'920us}})},
    {"held instant stays while the burst continues", true, 1'000'000,
     ten_then({{1292, 0us, 12'920us}, {1292, 5'000us, 12'920us}})},
    // The delay a burst earned is added at the next call, from that call's instant.
    {"the earned delay counts from the next package", true, 1'000'000, ten_then({{1292, 13'000us, 25'920us}})},
    {"a size change closes the burst early", true, 1'000'000,
     {{1292, 0us, std::nullopt}, {1292, 0us, std::nullopt}, {500, 0us, std::nullopt}, {500, 0us, 3'084us}}},
    {"a first size in a fresh burst is no change", true, 1'000'000,
     {{500, 0us, std::nullopt}, {500, 0us, std::nullopt}, {500, 0us, std::nullopt}}},
    {"a quiet gap longer than a burst time starts a fresh burst", true, 1'000'000,
     {{1292, 0us, std::nullopt}, {1292, 0us, std::nullopt}, {1292, 20'000us, std::nullopt},
      {1292, 20'000us, std::nullopt}}},
    {"one package of a quantum closes a burst on its own", true, 2'000'000,
     {{12'920, 0us, std::nullopt}, {12'920, 0us, 6'460us}, {12'920, 6'460us, 12'920us}}},
};

class PacerTable : public ::testing::TestWithParam<PacerCase> {};

TEST_P(PacerTable, Holds) {
  const auto& c = GetParam();
  Pacer p{1292, kT0};
  p.set_enabled(c.enabled);
  p.set_rate(c.rate);
  // The same pacer in controller microseconds, as the package stream drives it.
  constexpr uint64_t kT0Us = 1'000'000'000;
  Pacer q{1292, 12'920, kT0Us};
  q.set_enabled(c.enabled);
  q.set_rate(c.rate);
  for (size_t i = 0; i < c.sends.size(); ++i) {
    const auto& s = c.sends[i];
    const auto got = p.send(s.bytes, kT0 + s.at);
    const auto got_us = q.send(s.bytes, kT0Us + static_cast<uint64_t>(s.at.count()));
    if (s.held_until) {
      ASSERT_TRUE(got.has_value()) << "package " << i;
      EXPECT_EQ(*got - kT0, std::chrono::nanoseconds(*s.held_until)) << "package " << i;
      ASSERT_TRUE(got_us.has_value()) << "package " << i;
      EXPECT_EQ(*got_us - kT0Us, static_cast<uint64_t>(s.held_until->count())) << "package " << i;
    } else {
      EXPECT_FALSE(got.has_value()) << "package " << i << " held "
                                    << std::chrono::duration_cast<std::chrono::microseconds>(*got - kT0).count();
      EXPECT_FALSE(got_us.has_value()) << "package " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cc, PacerTable, ::testing::ValuesIn(kCases), cc_test::CaseName{});

TEST(CcPacer, DefaultsAndTheProjectClock) {
  quil_base::base::ScopedManualClock clk;
  Pacer p;
  EXPECT_FALSE(p.enabled());
  EXPECT_EQ(p.rate(), 0u);
  EXPECT_EQ(p.quantum(), 12'920u);
  EXPECT_EQ(p.mss(), 1292u);
  EXPECT_EQ(p.next_send(), clk->mono_now()) << "created at the project clock's now";
}

TEST(CcPacer, KeepsTheRateOverALongRun) {
  // Sending whenever allowed, the pacer lets 2 MB/s through, not more.
  Pacer p{1292, kT0};
  p.set_enabled(true);
  p.set_rate(2'000'000);
  Instant now = kT0;
  uint64_t sent = 0;
  while (now - kT0 < 1s) {
    if (auto hold = p.send(1292, now)) now = *hold;  // held: goes out at the instant
    sent += 1292;
  }
  EXPECT_NEAR(static_cast<double>(sent), 2'000'000.0, 2 * 12'920.0);
}

// Every held burst costs a timer wake-up, and a wake-up lands late (tens of
// microseconds on a loaded machine). At 200 MB/s a burst of ten segments lasts 65 us,
// so such lateness after each would hold a fast path to about half its rate; a burst
// that spans a millisecond at the rate loses a few percent.
TEST(CcPacer, AtAHighRateABurstSpansAMillisecondSoLateWakeUpsCostLittle) {
  struct Case {
    uint64_t rate;
    uint64_t burst;  // bytes that pass before the first hold
  };
  // The burst is whole segments up to the first that reaches the burst size.
  for (const auto& c : {Case{1'000'000, 12'920}, Case{12'920'000, 12'920}, Case{200'000'000, 155 * 1292}}) {
    SCOPED_TRACE("rate " + std::to_string(c.rate));
    Pacer p{1292, kT0};
    p.set_enabled(true);
    p.set_rate(c.rate);
    EXPECT_EQ(p.burst_quantum(), std::max<uint64_t>(12'920, c.rate / 1000));
    uint64_t passed = 0;
    while (!p.send(1292, kT0)) passed += 1292;
    EXPECT_EQ(passed, c.burst) << "one burst, then a hold";

    // Sending whenever allowed, each hold ending 60 us late.
    Pacer q{1292, kT0};
    q.set_enabled(true);
    q.set_rate(c.rate);
    Instant now = kT0;
    uint64_t sent = 0;
    while (now - kT0 < 1s) {
      if (auto hold = q.send(1292, now)) now = *hold + 60us;
      sent += 1292;
    }
    EXPECT_GE(double(sent), 0.9 * double(c.rate)) << "the path keeps its rate";
    // A late send starts a fresh burst, which forgets the package held to that instant:
    // one package a burst above the rate at most.
    EXPECT_LE(double(sent), 1.1 * double(c.rate) + 2.0 * double(c.burst)) << "and not much more";
  }
}

TEST(CcPacer, MicrosecondFormRoundsHoldsUpAndTakesItsQuantum) {
  // 3 MB/s: ten 1292-byte packages earn 4306.67 us; the hold must not end early.
  constexpr uint64_t kT0Us = 5'000'000;
  Pacer p = paced_at(3'000'000, kT0Us);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(p.send(1292, kT0Us));
  const auto held = p.send(1292, kT0Us);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held - kT0Us, 4307u);
  EXPECT_EQ(Pacer::instant_of_us(kT0Us) - Pacer::instant_of_us(0), std::chrono::microseconds(kT0Us));

  // A quantum of two packages closes the burst after two.
  Pacer two{1292, 2 * 1292, kT0Us};
  two.set_enabled(true);
  two.set_rate(1'000'000);
  EXPECT_EQ(two.quantum(), 2584u);
  EXPECT_FALSE(two.send(1292, kT0Us));
  EXPECT_FALSE(two.send(1292, kT0Us));
  const auto h2 = two.send(1292, kT0Us);
  ASSERT_TRUE(h2.has_value());
  EXPECT_EQ(*h2 - kT0Us, 2584u);

  EXPECT_EQ(Pacer(1292, 0, kT0Us).quantum(), 1292u) << "a zero quantum is one mss";
}

TEST(CcPacer, RateZeroAfterPacingForgetsTheEarnedDelay) {
  Pacer p{1292, kT0};
  p.set_enabled(true);
  p.set_rate(1'000'000);
  for (int i = 0; i < 10; ++i) p.send(1292, kT0);
  EXPECT_GT(p.pending_delay().count(), 0);
  p.set_rate(0);
  EXPECT_FALSE(p.send(1292, kT0 + 1ms));
  EXPECT_EQ(p.pending_delay().count(), 0);
  EXPECT_EQ(p.burst_bytes(), 0u);
  p.set_rate(1'000'000);
  EXPECT_FALSE(p.send(1292, kT0 + 1ms)) << "no delay carried over";
}

// Packages held at one rate, the rate then changed, some time later: the pacer says
// whether their instants (and its own next send) are stretched beyond what the new rate
// needs (more than twice their time, plus a burst); re-timed from then, in order, they
// leave within their time at the new rate, the first at once, and a package queued after
// them waits behind the last.
TEST(CcPacer, StretchedHoldsAreTimedAgainAtTheNewRate) {
  struct Case {
    const char* name;
    uint64_t timed_at;  // rate the packages were held at
    int packages;       // of 1292 bytes, offered at once
    uint64_t now_rate;
    std::chrono::microseconds later;
    bool stretched;
  };
  const Case cases[] = {
      {"the rate of a deep cut, then 100 times more", 20'000, 30, 2'000'000, 0us, true},
      {"after half the queue left, 50 times more", 20'000, 30, 1'000'000, 900'000us, true},
      {"the rate 1.5 times higher stays", 1'000'000, 30, 1'500'000, 0us, false},
      {"the rate 1.6 times higher stays", 1'000'000, 30, 1'600'000, 0us, false},
      {"the rate they were held at stays", 2'000'000, 30, 2'000'000, 0us, false},
      // Its own next send counts: the delay the last closed burst earned.
      {"the rate twice as high, a burst owed besides", 1'000'000, 30, 2'000'000, 0us, true},
      {"a lower rate never re-times", 1'000'000, 30, 100'000, 0us, false},
      {"all due by now", 1'000'000, 30, 100'000'000, 60'000us, false},
      {"rate 0 never", 20'000, 30, 0, 0us, false},
  };
  constexpr uint64_t kT0Us = 5'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pacer p = paced_at(c.timed_at, kT0Us);
    std::vector<uint64_t> due;
    for (int i = 0; i < c.packages; ++i) due.push_back(p.send(1292, kT0Us).value_or(kT0Us));
    const uint64_t now = kT0Us + uint64_t(c.later.count());
    // What has not left by now.
    std::vector<uint64_t> held;
    for (uint64_t d : due)
      if (d > now) held.push_back(d);
    p.set_rate(c.now_rate);
    const std::optional<uint64_t> last = held.empty() ? std::nullopt : std::optional(held.back());
    EXPECT_EQ(p.stretched(1292 * held.size(), last, now), c.stretched);
    if (!c.stretched) continue;
    p.restart(now);
    std::vector<uint64_t> again;
    for (size_t i = 0; i < held.size(); ++i) again.push_back(p.send(1292, now).value_or(now));
    EXPECT_EQ(again.front(), now) << "the first leaves at once";
    EXPECT_TRUE(std::is_sorted(again.begin(), again.end())) << "order kept";
    const double at_rate_us = 1e6 * double(1292 * held.size()) / double(c.now_rate);
    EXPECT_LE(double(again.back() - now), at_rate_us + 1) << "within their time at the new rate";
    EXPECT_LT(again.back(), held.back());
    EXPECT_FALSE(p.stretched(1292 * held.size(), again.back(), now)) << "timed again, not stretched";
    const auto next = p.send(1292, now);
    ASSERT_TRUE(next.has_value());
    EXPECT_GE(*next, again.back()) << "a later package waits behind them";
  }
}

TEST(CcPacer, StretchedCountsItsOwnNextSendWithNothingHeld) {
  // A closed burst at 20 KB/s earned 646 ms; at 2 MB/s that is stretched, re-timed the
  // next package leaves at once.
  constexpr uint64_t kT0Us = 5'000'000;
  Pacer p = paced_at(20'000, kT0Us);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(p.send(1292, kT0Us));
  p.set_rate(2'000'000);
  EXPECT_TRUE(p.stretched(0, std::nullopt, kT0Us + 1000));
  p.restart(kT0Us + 1000);
  EXPECT_FALSE(p.send(1292, kT0Us + 1000));
  Pacer off{1292, 12'920, kT0Us};
  off.set_rate(20'000);
  EXPECT_FALSE(off.stretched(12'920, kT0Us + 1'000'000, kT0Us)) << "a disabled pacer holds nothing";
}

}  // namespace

}  // namespace cc_pacer_test
