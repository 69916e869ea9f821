/*
 * Converts a union account's descriptor content to its fixed-size bytes, back again, and to debug
 * text. Each step starts where the previous one stopped, so encoder and decoder must keep the same
 * field order.
 */
#include "quil_base/objects/union_account_content.h"

#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_base/objects/content_codec.h"

namespace quil_base::objects {
namespace {

constexpr std::string_view kLogTarget = "quil_base::objects::union_account";

}  // namespace

namespace objects_union_account_content {
namespace {

// Runs one step; a failure is account_step with the step's prefix and passed up.
template <class R>
R account_step(R r, std::string_view prefix) {
  // The result is passed through unchanged, good or bad, so the call can be wrapped around a step
  // inside QUIL_TRY.
  if (!r) QLOG_ERROR("{}{}", prefix, r.error().to_string());
  return r;
}
}  // namespace
}  // namespace objects_union_account_content

Result<codec::Region> UnionAccountDescContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  // Checking the whole size first keeps a failed call from writing anything: a 40-byte region
  // would otherwise receive left before right ran out of room.
  if (buf.size() < kRawSize) return std::unexpected(raw_encode_short_buffer("UnionAccountDescContent"));
  QUIL_TRY(buf, objects_union_account_content::account_step(left.raw_encode(buf, p), "UnionAccountDescContent::raw_encode/left error:"));
  QUIL_TRY(buf, objects_union_account_content::account_step(right.raw_encode(buf, p), "UnionAccountDescContent::raw_encode/right error:"));
  return objects_union_account_content::account_step(codec::raw_encode(service_type, buf, p), "UnionAccountDescContent::raw_encode/service_type error:");
}

// There is no size check up front; short input fails at the field that runs out. With 64 bytes
// both ids are read and service_type fails.
Result<codec::Decoded<UnionAccountDescContent>> UnionAccountDescContent::raw_decode(codec::Input buf) {
  QUIL_TRY(auto left, objects_union_account_content::account_step(ObjectId::raw_decode(buf), "UnionAccountDescContent::raw_decode/left error:"));
  QUIL_TRY(auto right, objects_union_account_content::account_step(ObjectId::raw_decode(left.second), "UnionAccountDescContent::raw_decode/right error:"));
  QUIL_TRY(auto service_type, objects_union_account_content::account_step(codec::raw_decode<uint8_t>(right.second),
                                     "UnionAccountDescContent::raw_decode/service_type error:"));
  return codec::Decoded<UnionAccountDescContent>{
      UnionAccountDescContent{left.first, right.first, service_type.first}, service_type.second};
}

std::string UnionAccountDescContent::debug_string() const {
  return fmt::format("UnionAccountDescContent {{ left: {}, right: {}, service_type: {} }}", left.debug_string(),
                     right.debug_string(), service_type);
}

}  // namespace quil_base::objects
