/*
 * Reads QUIL_CHANNEL on first use, turns it into a release channel with its version text, and
 * keeps both in one cached record. get_channel and get_version reach that record through
 * channel_info(), which takes the mutex only while the published pointer is null. A record is not
 * changed after it is published, so readers need no lock. The test reset clears the pointer alone,
 * and the next getter builds a new record.
 */
#include "quil_base/base/channel.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "quil_base/codec/collections.h"
#include "quil_base/log/log.h"

namespace quil_base::base {
namespace {

constexpr std::string_view kLogTarget = "quil_base::base::channel";

}  // namespace

namespace base_channel {
namespace {
constexpr std::string_view kChannelEnv = "QUIL_CHANNEL";

struct ChannelInfo {
  ReleaseChannel channel;
  std::string version;
};

struct ChannelState {
  std::mutex mu;
  // Null means not read yet; otherwise it points to a record owned by `kept`.
  std::atomic<const ChannelInfo*> info{nullptr};
  // Every value handed out stays alive until exit, also across test resets.
  std::vector<std::unique_ptr<ChannelInfo>> kept;
};

ChannelState& state() {
  static ChannelState* s = new ChannelState();  // never destroyed: read during exit
  return *s;
}

std::unique_ptr<ChannelInfo> read_channel() {
  const char* env = std::getenv(std::string(kChannelEnv).c_str());
  std::string text;
  // Text that is not UTF-8 counts as unset and gives beta, while a readable but unknown name such
  // as "dev" goes on to from_str and becomes Nightly.
  if (env && codec::is_utf8(std::string_view(env))) {
    text = env;
    QLOG_INFO("got channel config from QUIL_CHANNEL env: channel={}", text);
  } else {
    text = "beta";
    QLOG_INFO("use default channel config: channel={}", text);
  }
  auto info = std::make_unique<ChannelInfo>();
  info->channel = ReleaseChannel::from_str(text);
  info->version = channel::version_for(info->channel);
  return info;
}

const ChannelInfo& channel_info() {
  ChannelState& s = state();
  if (const ChannelInfo* p = s.info.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(s.mu);
  // Another thread may have published while this one waited for the lock. Relaxed is enough here,
  // since the mutex already orders the two.
  if (const ChannelInfo* p = s.info.load(std::memory_order_relaxed)) return *p;
  s.kept.push_back(read_channel());
  const ChannelInfo* p = s.kept.back().get();
  // Pairs with the acquire load above: a reader that sees the pointer also sees the filled record.
  s.info.store(p, std::memory_order_release);
  return *p;
}
}  // namespace
}  // namespace base_channel

ReleaseChannel ReleaseChannel::from_str(std::string_view text) {
  if (text == "nightly") return Nightly;
  if (text == "beta") return Beta;
  if (text == "stable") return Stable;
  QLOG_WARN("unknown channel name {}, use default nightly channel", text);
  return Nightly;
}

std::string_view ReleaseChannel::to_string() const {
  switch (v_) {
    case Nightly: return "nightly";
    case Beta: return "beta";
    case Stable: return "stable";
  }
  return "nightly";
}

namespace channel {

ReleaseChannel get_channel() { return base_channel::channel_info().channel; }

const std::string& get_version() { return base_channel::channel_info().version; }

std::string_view get_target() {
#if defined(__linux__) && defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__linux__) && defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#elif defined(_WIN32) && defined(_M_X64)
  return "x86_64-pc-windows-msvc";
#else
#error "unknown build target"
#endif
}

std::string version_for(ReleaseChannel c) {
  return fmt::format("1.1.{}.{}-{} ({})", c.number(), 33, c.to_string(), "23-05-15");
}

namespace detail {
void reset_for_tests() {
  base_channel::ChannelState& s = base_channel::state();
  std::lock_guard lock(s.mu);
  s.info.store(nullptr, std::memory_order_release);
}
}  // namespace detail

}  // namespace channel
}  // namespace quil_base::base
