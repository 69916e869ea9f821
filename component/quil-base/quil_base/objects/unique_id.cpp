/*
 * Builds a 16-byte id from a byte span, prints it as base58 and copies it to and from codec
 * buffers, checking the available size before each fixed-size copy.
 */
#include "quil_base/objects/unique_id.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "quil_base/base/encoding.h"
#include "quil_base/log/log.h"

namespace quil_base::objects {
namespace {
constexpr std::string_view kLogTarget = "quil_base::objects::unique_id";
}

UniqueId UniqueId::from_bytes_padded(std::span<const uint8_t> bytes) {
  UniqueId id;
  // Input of 20 bytes loses its last 4; input of 5 bytes leaves the other 11 at the zeros the
  // default constructor set.
  const size_t n = std::min(bytes.size(), kSize);
  // An empty span may hold a null pointer, which memcpy must not receive.
  if (n) std::memcpy(id.bytes_.data(), bytes.data(), n);
  return id;
}

std::string UniqueId::to_string() const { return base::base58_encode(bytes_); }

Result<codec::Region> UniqueId::raw_encode(codec::Region buf, const codec::Purpose&) const {
  if (buf.size() < kSize) {
    std::string msg = fmt::format("not enough buffer for encode UniqueId, except={}, got={}", kSize, buf.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  // No length is written in front, so the reader relies on the same kSize.
  std::memcpy(buf.data(), bytes_.data(), kSize);
  return buf.subspan(kSize);
}

Result<codec::Decoded<UniqueId>> UniqueId::raw_decode(codec::Input buf) {
  if (buf.size() < kSize) {
    std::string msg = fmt::format("not enough buffer for decode UniqueId, except={}, got={}", kSize, buf.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  UniqueId id;
  std::memcpy(id.bytes_.data(), buf.data(), kSize);
  return codec::Decoded<UniqueId>{id, buf.subspan(kSize)};
}

}  // namespace quil_base::objects
