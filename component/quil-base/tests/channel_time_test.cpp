#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "quil_base/base/channel.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"

namespace channel_time_test {

using namespace quil_base::base;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

namespace {

// Sets QUIL_CHANNEL (or removes it) and forgets the channel read so far; restores both
// on exit so no test sees another's variable.
class ChannelEnv {
 public:
  explicit ChannelEnv(const char* value) {
    if (const char* old = std::getenv("QUIL_CHANNEL")) saved_ = old;
    set(value);
  }
  ~ChannelEnv() {
    set(saved_ ? saved_->c_str() : nullptr);
  }
  static void set(const char* value) {
    if (value)
      setenv("QUIL_CHANNEL", value, 1);
    else
      unsetenv("QUIL_CHANNEL");
    channel::detail::reset_for_tests();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

TEST(ReleaseChannel, FromStrIsExactAndFallsBackToNightly) {
  struct Case {
    const char* text;
    ReleaseChannel channel;
    bool warned;
  };
  const Case cases[] = {
      {"nightly", ReleaseChannel::Nightly, false}, {"beta", ReleaseChannel::Beta, false},
      {"stable", ReleaseChannel::Stable, false},   {"Stable", ReleaseChannel::Nightly, true},
      {"", ReleaseChannel::Nightly, true},         {"dev", ReleaseChannel::Nightly, true},
      {" beta", ReleaseChannel::Nightly, true},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    EXPECT_EQ(ReleaseChannel::from_str(c.text), c.channel) << c.text;
    const std::string warning = std::string("unknown channel name ") + c.text + ", use default nightly channel";
    EXPECT_EQ(cap.capture().count(warning, Level::Warn), c.warned ? 1u : 0u) << c.text;
  }
  EXPECT_EQ(ReleaseChannel(ReleaseChannel::Beta).to_string(), "beta");
  EXPECT_EQ(ReleaseChannel(ReleaseChannel::Stable).number(), 2);
}

TEST(Channel, ReadFromTheEnvironmentOnce) {
  struct Case {
    const char* env;  // nullptr: unset
    ReleaseChannel channel;
    const char* version;
    const char* info;
  };
  const Case cases[] = {
      {nullptr, ReleaseChannel::Beta, "1.1.1.33-beta (23-05-15)", "use default channel config: channel=beta"},
      {"stable", ReleaseChannel::Stable, "1.1.2.33-stable (23-05-15)",
       "got channel config from QUIL_CHANNEL env: channel=stable"},
      {"nightly", ReleaseChannel::Nightly, "1.1.0.33-nightly (23-05-15)",
       "got channel config from QUIL_CHANNEL env: channel=nightly"},
      {"Stable", ReleaseChannel::Nightly, "1.1.0.33-nightly (23-05-15)",
       "got channel config from QUIL_CHANNEL env: channel=Stable"},
      {"", ReleaseChannel::Nightly, "1.1.0.33-nightly (23-05-15)", "got channel config from QUIL_CHANNEL env: channel="},
      {"dev", ReleaseChannel::Nightly, "1.1.0.33-nightly (23-05-15)",
       "got channel config from QUIL_CHANNEL env: channel=dev"},
      // Not valid text: treated as unset.
      {"\xff", ReleaseChannel::Beta, "1.1.1.33-beta (23-05-15)", "use default channel config: channel=beta"},
  };
  for (const auto& c : cases) {
    ChannelEnv env(c.env);
    ScopedCapture cap;
    EXPECT_EQ(channel::get_channel(), c.channel) << (c.env ? c.env : "unset");
    EXPECT_EQ(channel::get_version(), c.version);
    EXPECT_EQ(cap.capture().count(c.info, Level::Info), 1u) << c.info;
    // Later changes of the variable have no effect.
    setenv("QUIL_CHANNEL", "stable", 1);
    EXPECT_EQ(channel::get_channel(), c.channel);
    EXPECT_EQ(channel::get_version(), c.version);
    EXPECT_EQ(cap.capture().count("channel config", Level::Info), 1u);
  }
  EXPECT_EQ(channel::get_target(), "x86_64-unknown-linux-gnu");
}

TEST(Channel, ConcurrentFirstUseReadsOnce) {
  ChannelEnv env("stable");
  ScopedCapture cap;
  std::vector<std::thread> threads;
  std::vector<const std::string*> versions(8);
  for (size_t i = 0; i < versions.size(); ++i)
    threads.emplace_back([&versions, i] { versions[i] = &channel::get_version(); });
  for (auto& t : threads) t.join();
  for (const auto* v : versions) EXPECT_EQ(v, versions[0]);
  EXPECT_EQ(*versions[0], "1.1.2.33-stable (23-05-15)");
  EXPECT_EQ(cap.capture().count("got channel config from QUIL_CHANNEL env", Level::Info), 1u);
}

TEST(NodeTime, Conversions) {
  using namespace std::chrono;
  EXPECT_EQ(time::unix_micros_to_node_time(0), 11644473600000000ull);
  EXPECT_EQ(time::unix_micros_to_node_time(UINT64_MAX), UINT64_MAX);
  struct Case {
    uint64_t node;
    int64_t unix_micros;
  };
  const Case cases[] = {
      {0, 0},
      {11644473600000000ull - 1, 0},
      {11644473600000000ull, 0},
      {11644473600000000ull + 1, 1},
      {13330000000000000ull, 13330000000000000ll - 11644473600000000ll},
  };
  for (const auto& c : cases) {
    const auto t = time::node_time_to_system_time(c.node);
    EXPECT_EQ(duration_cast<microseconds>(t.time_since_epoch()).count(), c.unix_micros) << c.node;
  }
  // Sub-microsecond parts are dropped.
  const system_clock::time_point one_s(duration_cast<system_clock::duration>(nanoseconds(1000000900)));
  EXPECT_EQ(time::system_time_to_node_time(one_s), 11644473601000000ull);
  EXPECT_EQ(time::system_time_to_node_time(system_clock::time_point{}), 11644473600000000ull);
  // Before the Unix epoch: clamped to it.
  EXPECT_EQ(time::system_time_to_node_time(system_clock::time_point{} - seconds(5)), 11644473600000000ull);
  // Beyond the clock's range: the latest representable time, not an overflow.
  const auto far = time::node_time_to_system_time(UINT64_MAX);
  EXPECT_GT(far, system_clock::time_point{} + hours(24 * 365 * 200));
  EXPECT_EQ(time::node_time_to_unix_micros(11644473600000005ull), 5u);
  EXPECT_EQ(time::node_time_to_unix_micros(7), 0u);
}

TEST(NodeTime, NowReadsTheProcessClock) {
  using namespace std::chrono;
  ScopedManualClock clock;
  clock->set_wall(system_clock::time_point(duration_cast<system_clock::duration>(microseconds(1684108800123456ll))));
  EXPECT_EQ(time::node_time_now(), 1684108800123456ull + 11644473600000000ull);
  clock->advance(milliseconds(1500));
  EXPECT_EQ(time::node_time_now(), 1684108801623456ull + 11644473600000000ull);
  const uint64_t now = time::node_time_now();
  EXPECT_EQ(time::system_time_to_node_time(time::node_time_to_system_time(now)), now);
}

}  // namespace channel_time_test
