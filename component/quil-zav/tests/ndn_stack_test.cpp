// The NDN part of a stack: its build (configuration check, port 1), the tick's
// maintenance rule and the timer's pacing on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "ndn_support.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/async/timer.h"
#include "quil_testing/eventually.h"

namespace ndn_stack_test {

namespace {

using namespace ndn_test;
using namespace std::chrono_literals;
using std::chrono::microseconds;
using quil_testing::eventually;

TEST(NdnStackBuild, OpensWithDefaults) {
  auto a = NdnNode::open("a");
  ASSERT_TRUE(a.ndn);
  EXPECT_TRUE(a.stack->datagram_manager->is_bound(ndn::channel::kNdnVport));
  EXPECT_EQ(a.channels()->statistic(), "ChannelCount: 0, UploadSessionCount:0, DownloadSessionCount:0");
  EXPECT_EQ(a.ndn->local_device_id(), a.id());
  EXPECT_EQ(a.ndn->chunk_manager()->store() != nullptr, true);
  ASSERT_TRUE(a.ndn->roots());
  EXPECT_TRUE(a.ndn->roots()->upload_root && a.ndn->roots()->download_root);
}

// Port 1 is the channel manager's: a second NDN part on the same stack is refused.
TEST(NdnStackBuild, SecondBuildOnOneStackIsRefused) {
  auto a = NdnNode::open("a");
  auto again = ndn::NdnStack::build({a.stack.shared(), a.stack->datagram_manager}, ndn::NdnConfig{});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), quil_base::ErrorCode::AddrInUse) << again.error().to_string();
}

// Every setting that drives a wait, an expiry or a cap is refused at 0, by its name.
TEST(NdnStackBuild, RefusesABadConfigurationByFieldName) {
  struct Case {
    const char* field;
    std::function<void(ndn::NdnConfig&)> spoil;
  };
  const Case cases[] = {
      {"ndn.tick", [](auto& c) { c.tick = microseconds{0}; }},
      {"ndn.maintain_interval", [](auto& c) { c.maintain_interval = microseconds{0}; }},
      {"chunk.raw_cache_capacity", [](auto& c) { c.raw_cache_capacity = 0; }},
      {"channel.resend_interval", [](auto& c) { c.channel.resend_interval = microseconds{0}; }},
      {"channel.block_interval", [](auto& c) { c.channel.block_interval = microseconds{-1}; }},
      {"channel.history_time", [](auto& c) { c.channel.history_time = microseconds{0}; }},
      {"channel.idle_time", [](auto& c) { c.channel.idle_time = microseconds{0}; }},
      {"channel.download_idle_timeout", [](auto& c) { c.channel.download_idle_timeout = microseconds{0}; }},
      {"channel.no_resp_limit", [](auto& c) { c.channel.no_resp_limit = 0; }},
      {"channel.break_limit", [](auto& c) { c.channel.break_limit = 0; }},
      {"channel.max_uploads_per_channel", [](auto& c) { c.channel.max_uploads_per_channel = 0; }},
      {"channel.max_interest_tasks", [](auto& c) { c.channel.max_interest_tasks = 0; }},
      {"channel.upload_history", [](auto& c) { c.channel.upload_history = 0; }},
      {"channel.speed.sample_interval", [](auto& c) { c.channel.speed.slot = microseconds{0}; }},
      {"channel.speed.window", [](auto& c) { c.channel.speed.window = microseconds{10}; }},
      {"channel.cc.init_rto", [](auto& c) { c.channel.cc.init_rto = microseconds{0}; }},
  };
  EXPECT_TRUE(ndn::NdnConfig{}.validate().has_value());
  auto stack = tunnel_test::TestStack::open("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    ndn::NdnConfig config;
    c.spoil(config);
    auto v = config.validate();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code(), quil_base::ErrorCode::InvalidParam);
    EXPECT_NE(v.error().msg().find(c.field), std::string::npos) << v.error().msg();
    // The build checks first: nothing is bound.
    auto built = ndn::NdnStack::build({stack.shared(), stack->datagram_manager}, config);
    EXPECT_FALSE(built.has_value());
    EXPECT_FALSE(stack->datagram_manager->is_bound(ndn::channel::kNdnVport));
  }
}

// The first tick maintains (the last pass is at 0); later ones only when more than the
// interval passed, strictly; every tick ticks the channels.
TEST(NdnStackTick, MaintainsOnTheFirstTickThenOncePerInterval) {
  auto a = NdnNode::open("a");
  const uint64_t t = quil_base::async::mono_now_us();
  struct Step {
    uint64_t at;
    uint64_t maintains;
  };
  const Step steps[] = {
      {t, 1},
      {t + 10'000, 1},
      {t + 1'000'000, 1},  // exactly the interval: not more
      {t + 1'000'001, 2},
      {t + 1'000'001, 2},  // the same instant again
      {t + 500, 2},        // a clock stepped back does not maintain
      {t + 2'000'002, 3},
  };
  uint64_t ticks = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at - t);
    a.ndn->on_tick(s.at);
    EXPECT_EQ(a.ndn->tick_count(), ++ticks);
    EXPECT_EQ(a.ndn->maintain_count(), s.maintains);
  }
}

TEST(NdnStackTick, DelayFollowsTheCostOfTheTick) {
  const microseconds tick{10'000};
  EXPECT_EQ(ndn::NdnStack::tick_delay(0, tick), tick);
  EXPECT_EQ(ndn::NdnStack::tick_delay(3'000, tick), microseconds{7'000});
  EXPECT_EQ(ndn::NdnStack::tick_delay(10'000, tick), microseconds{0});
  EXPECT_EQ(ndn::NdnStack::tick_delay(15'000, tick), microseconds{0});
}

// On the manual clock: the first tick runs at once; a tick that takes 15 ms (the clock
// advanced inside it) is followed by the next at once; a quick one sleeps its 10 ms.
TEST(NdnStackTimer, SlowTickIsFollowedAtOnceQuickTickSleeps) {
  quil_base::base::ScopedManualClock clock;
  auto a = NdnNode::open("a");
  std::atomic<int> seen{0};
  a.ndn->set_tick_observer([&](uint64_t) {
    if (++seen == 1) clock->advance(15ms);
  });
  a.ndn->start_timer();
  a.ndn->start_timer();  // once only
  ASSERT_TRUE(eventually([&] { return seen.load() >= 2; })) << "the slow tick was not followed at once";
  // The quick second tick sleeps its 10 ms on the clock.
  ASSERT_TRUE(clock->wait_deadline(10ms));
  EXPECT_EQ(seen.load(), 2) << "a quick tick must sleep until the clock moves";
  ASSERT_TRUE(clock->advance_and_wake(9ms));
  ASSERT_TRUE(clock->wait_deadline(1ms));  // still asleep
  EXPECT_EQ(seen.load(), 2);
  ASSERT_TRUE(clock->advance_and_wake(1ms));
  EXPECT_TRUE(eventually([&] { return seen.load() == 3; }));
  ASSERT_TRUE(clock->wait_deadline(10ms));
  a.ndn->stop();
  // The timer wakes once more and ends instead of ticking.
  ASSERT_TRUE(clock->advance_and_wake(10ms));
  a.drain();
  EXPECT_EQ(seen.load(), 3) << "a stopped timer ticks no more";
}

}  // namespace

namespace {

// Which sources a download context offers: excluded ids never, listed ids (with a codec
// list: when their cutting covers one), and without a target list only by codec.
TEST(NdnSourceFilter, ChecksExcludedIncludedTargetsAndCodings) {
  auto x = tunnel_test::SilentPeer::make("x");
  auto y = tunnel_test::SilentPeer::make("y");
  const ChunkId chunk = ChunkId::calculate(pattern_bytes(5000, 1)).value();
  const auto filled = ndn::channel::ChunkCodingDesc::stream().fill(chunk).value();
  const ndn::DownloadSource any_stream{x.shared, ndn::channel::ChunkCodingDesc::stream()};
  const ndn::DownloadSource small_step{x.shared, ndn::channel::ChunkCodingDesc::stream(std::nullopt, std::nullopt, 100)};
  const ndn::DownloadSource raptor{x.shared, ndn::channel::ChunkCodingDesc::raptor()};
  using Ids = std::vector<quil_base::objects::DeviceId>;
  using Codecs = std::vector<ndn::channel::ChunkCodingDesc>;
  struct Case {
    const char* name;
    ndn::DownloadSourceFilter filter;
    const ndn::DownloadSource* source;
    bool pass;
  };
  const Case cases[] = {
      {"no lists: nothing passes", {}, &any_stream, false},
      {"codec only, covered", {std::nullopt, std::nullopt, Codecs{filled}}, &any_stream, true},
      {"codec only, step too small", {std::nullopt, std::nullopt, Codecs{filled}}, &small_step, false},
      {"codec only, raptor undecidable", {std::nullopt, std::nullopt, Codecs{filled}}, &raptor, false},
      {"excluded wins", {Ids{x.id.id}, std::nullopt, Codecs{filled}}, &any_stream, false},
      {"other excluded", {Ids{y.id.id}, std::nullopt, Codecs{filled}}, &any_stream, true},
      {"listed target, no codec list", {std::nullopt, Ids{x.id.id}, std::nullopt}, &small_step, true},
      {"listed target, codec not covered", {std::nullopt, Ids{x.id.id}, Codecs{filled}}, &small_step, false},
      {"listed target, codec covered", {std::nullopt, Ids{x.id.id}, Codecs{filled}}, &any_stream, true},
      {"target not listed", {std::nullopt, Ids{y.id.id}, std::nullopt}, &any_stream, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.filter.check(*c.source), c.pass) << c.filter.to_string();
  }
  EXPECT_EQ(any_stream.target_id(), x.id.id);
  EXPECT_EQ(any_stream.to_string(),
            "DownloadSource{target:" + x.id.id.to_string() + ", codec_desc:Stream{start:None, end:None, step:None}}");
}

}  // namespace

}  // namespace ndn_stack_test
