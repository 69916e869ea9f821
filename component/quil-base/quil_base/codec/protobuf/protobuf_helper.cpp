/*
 * Builds the errors for the four steps at which the bridge can fail: content to message, message
 * to bytes, bytes to message and message to content. A size mismatch panics instead, since it
 * comes from a message type contradicting itself and not from bad input.
 */
#include "quil_base/codec/protobuf/protobuf_helper.h"

#include <fmt/format.h>

#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"

namespace quil_base::codec::protobuf::detail {
namespace {

constexpr std::string_view kLogTarget = "quil_base::codec::protobuf::protobuf_helper";

}  // namespace

namespace protobuf_protobuf_helper {
namespace {

Error protobuf_error(ErrorCode code, std::string msg) {
  // Logging comes first because the return below moves the text away.
  QLOG_ERROR("{}", msg);
  return Error(code, std::move(msg));
}
}  // namespace
}  // namespace protobuf_protobuf_helper

// Only the text of the conversion's error survives; its own code is replaced.
Error to_proto_failed(const Error& conversion) {
  return protobuf_protobuf_helper::protobuf_error(ErrorCode::InvalidFormat,
                "convert protobuf origin to protobuf::Message error! " + conversion.to_string());
}

// The writer's sole failure is a region without enough room, hence OutOfLimit here.
Error encode_failed(const WireError& failure) {
  return protobuf_protobuf_helper::protobuf_error(ErrorCode::OutOfLimit, "encode protobuf::Message to stream error! " + failure.description);
}

Error decode_failed(const WireError& failure) {
  return protobuf_protobuf_helper::protobuf_error(ErrorCode::InvalidFormat, "decode protobuf::Message from stream error! " + failure.description);
}

Error from_proto_failed(const Error& conversion) {
  return protobuf_protobuf_helper::protobuf_error(ErrorCode::InvalidFormat, "convert protobuf message to type error! " + conversion.to_string());
}

void size_mismatch(size_t measured, size_t written) {
  quil_base::panic(fmt::format("protobuf message wrote {} bytes but measured {}", written, measured));
}

}  // namespace quil_base::codec::protobuf::detail
