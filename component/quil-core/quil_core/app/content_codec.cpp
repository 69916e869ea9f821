/*
 * Builds and logs the two errors that every ContentCodec instantiation shares, for a buffer too
 * short to encode into and for a message that does not decode.
 */
#include "quil_core/app/content_codec.h"

#include <fmt/format.h>

#include "quil_base/log/log.h"

namespace quil_core::app::detail {

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::log::Level;

Error content_encode_short(std::string_view target, size_t have, size_t need) {
  std::string msg = fmt::format("raw_encode failed.err {} except {}", have, need);
  // The log line comes before the move on the next line, which leaves msg without its text.
  QLOG_TARGET(Level::Error, target, "{}", msg);
  return Error(ErrorCode::OutOfLimit, std::move(msg));
}

Error content_decode_failed(std::string_view target, const codec::protos::DecodeError& e) {
  std::string msg = e.to_string();
  QLOG_TARGET(Level::Error, target, "{}", msg);
  return Error(ErrorCode::Failed, std::move(msg));
}

}  // namespace quil_core::app::detail
