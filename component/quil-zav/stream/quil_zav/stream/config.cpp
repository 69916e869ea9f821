#include "quil_zav/stream/config.h"

#include <string>
#include <utility>

namespace quil_zav::stream {
namespace stream_config {
namespace {
quil_base::Result<void> bad(const char* field, const char* why) {
  return quil_base::err(quil_base::ErrorCode::InvalidParam, std::string(field) + " " + why);
}
}  // namespace
}  // namespace stream_config

quil_base::Result<void> StreamConfig::validate() const {
  const std::pair<const char*, milliseconds> positive[] = {
      {"stream.sn_call_wait", sn_call_wait},
      {"stream.stream_connect_timeout", stream_connect_timeout},
      {"stream.read_timeout", read_timeout},
      {"stream.reverse_resend_interval", reverse_resend_interval},
      {"stream.tick_interval", tick_interval},
      {"stream.write_break_timeout", write_break_timeout},
      {"stream.read_break_timeout", read_break_timeout},
  };
  for (const auto& [name, d] : positive)
    if (d.count() <= 0) return stream_config::bad(name, "must be above 0");
  if (auto r = cc.validate("stream.cc"); !r) return r;
  if (nagle_timeout.count() < 0) return stream_config::bad("stream.nagle_timeout", "must not be negative");
  if (delayed_ack.count() < 0) return stream_config::bad("stream.delayed_ack", "must not be negative");
  if (keep_alive_interval.count() < 0) return stream_config::bad("stream.keep_alive_interval", "must not be negative");
  if (retain_time.count() < 0) return stream_config::bad("stream.retain_time", "must not be negative");
  if (recv_buffer == 0) return stream_config::bad("stream.recv_buffer", "must be above 0");
  if (send_buffer == 0) return stream_config::bad("stream.send_buffer", "must be above 0");
  if (!(drain_ratio > 0.0f && drain_ratio <= 1.0f)) return stream_config::bad("stream.drain_ratio", "must be in (0, 1]");
  if (max_record == 0 || max_record > kMaxRecordLimit) return stream_config::bad("stream.max_record", "must be in 1..65519");
  if (min_record > max_record) return stream_config::bad("stream.min_record", "must not be above max_record");
  if (recv_buffer < max_record) return stream_config::bad("stream.recv_buffer", "must hold one max_record");
  if (listen_backlog == 0) return stream_config::bad("stream.listen_backlog", "must be above 0");
  if (max_reserved_streams == 0) return stream_config::bad("stream.max_reserved_streams", "must be above 0");
  return {};
}

}  // namespace quil_zav::stream
