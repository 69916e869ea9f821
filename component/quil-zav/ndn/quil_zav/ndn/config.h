#pragma once
// The settings of the named-data part of a stack: the timer, the channel group every
// channel copies when it is made, and the limits that keep remote peers from growing
// the stack's state without bound.
#include <chrono>
#include <cstdint>
#include <string>

#include "quil_base/base/error.h"
#include "quil_zav/cc/cc.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/manager.h"
#include "quil_zav/ndn/types.h"

namespace quil_zav::ndn {

using std::chrono::microseconds;

struct ChannelConfig {
  // First Interest resend delay, and delay before a finished session's late control.
  microseconds resend_interval{500'000};
  // Carried; nothing reads it.
  microseconds reserved_interval{5'000'000};
  // Wait after a "would block" answer; ceiling of a download timer's deadline.
  microseconds block_interval{2'000'000};
  // Ended sessions stay in the histories for twice this time.
  microseconds history_time{60'000'000};
  // A channel nothing holds is dropped after this time.
  microseconds idle_time{60'000'000};
  SpeedSettings speed{};
  // Congestion control of UDP channel tunnels (LEDBAT).
  cc::CcConfig cc = cc::CcConfig::ledbat_default();
  // Ticks with timed-out estimate batches before the RTO backs off / the tunnel breaks.
  uint32_t no_resp_limit = 3;
  uint32_t break_limit = 10;

  // Limits on what remote peers can make a channel hold.
  // Running upload sessions per channel; an Interest past it is answered WouldBlock.
  uint32_t max_uploads_per_channel = 64;
  // Interests being served at once per channel; more are dropped.
  uint32_t max_interest_tasks = 16;
  // Entries of the upload history per channel; the oldest go first.
  uint32_t upload_history = 1024;
  // A download session that gets no piece and no answer for this long is canceled
  // (Timeout), so a silent source cannot stall its chunk for ever.
  microseconds download_idle_timeout{30'000'000};

  quil_base::Result<void> validate() const;
};

struct NdnConfig {
  // Period of the NDN timer.
  microseconds tick{10'000};
  // Least time between two maintenance (speed) passes.
  microseconds maintain_interval{1'000'000};
  ChannelConfig channel{};
  // Caps the memory of the chunk caches' raw caches.
  uint64_t raw_cache_capacity = chunk::cache::raw_cache::kDefaultRawCacheCapacity;
  // Folder the raw caches keep their bytes in (unnamed files); empty: in memory. The
  // build makes the folder when it is missing.
  std::string raw_cache_path{};

  quil_base::Result<void> validate() const;
};

}  // namespace quil_zav::ndn
