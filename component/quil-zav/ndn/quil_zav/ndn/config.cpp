#include "quil_zav/ndn/config.h"

#include <string>

namespace quil_zav::ndn {

namespace {

using quil_base::Error;
using quil_base::ErrorCode;

}  // namespace

namespace ndn_config {
namespace {

quil_base::Result<void> bad(const std::string& field, const char* what) {
  return std::unexpected(Error(ErrorCode::InvalidParam, field + " " + what));
}

}  // namespace
}  // namespace ndn_config

quil_base::Result<void> ChannelConfig::validate() const {
  if (auto r = speed.validate(); !r) return r;
  if (auto r = cc.validate("channel.cc"); !r) return r;
  // Each duration drives a resend, a wait or an expiry: 0 would spin or expire at once.
  const std::pair<const char*, microseconds> durations[] = {
      {"channel.resend_interval", resend_interval},
      {"channel.reserved_interval", reserved_interval},
      {"channel.block_interval", block_interval},
      {"channel.history_time", history_time},
      {"channel.idle_time", idle_time},
      {"channel.download_idle_timeout", download_idle_timeout},
  };
  for (const auto& [name, d] : durations)
    if (d.count() <= 0) return ndn_config::bad(name, "must be above 0");
  const std::pair<const char*, uint32_t> counts[] = {
      {"channel.no_resp_limit", no_resp_limit},
      {"channel.break_limit", break_limit},
      {"channel.max_uploads_per_channel", max_uploads_per_channel},
      {"channel.max_interest_tasks", max_interest_tasks},
      {"channel.upload_history", upload_history},
  };
  for (const auto& [name, n] : counts)
    if (n == 0) return ndn_config::bad(name, "must be above 0");
  return {};
}

quil_base::Result<void> NdnConfig::validate() const {
  if (tick.count() <= 0) return ndn_config::bad("ndn.tick", "must be above 0");
  if (maintain_interval.count() <= 0) return ndn_config::bad("ndn.maintain_interval", "must be above 0");
  if (raw_cache_capacity == 0) return ndn_config::bad("chunk.raw_cache_capacity", "must be above 0");
  return channel.validate();
}

}  // namespace quil_zav::ndn
