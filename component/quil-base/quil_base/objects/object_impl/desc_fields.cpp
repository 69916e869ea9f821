/*
 * Measures, writes, reads and prints the kind-dependent descriptor fields, with one overload or
 * specialisation per holder type, so the holder a kind picks selects the code at compile time.
 * Measuring and encoding assume a present field: an absent optional or a SubDescNone panics, so
 * callers check field_is_some first. Decoding runs only after the flag bit, and for a key its type
 * byte, has been read. The functions share no state.
 */
#include "quil_base/objects/object_impl/desc_fields.h"

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/panic.h"
#include "quil_base/codec/collections.h"
#include "quil_base/objects/object_impl/step_report.h"

namespace quil_base::objects::object_impl {

using codec::Decoded;
using codec::Input;
using codec::Purpose;
using codec::Region;

Result<size_t> field_inner_measure(const std::optional<ObjectId>& v, const Purpose&) {
  // Absence is told by a clear flag bit and has no bytes to count, so an empty optional here means
  // that the caller skipped the presence check.
  if (!v) panic("assertion failed: self.is_some()");
  return ObjectId::kSize;
}
Result<size_t> field_inner_measure(const std::optional<Area>& v, const Purpose&) {
  if (!v) panic("assertion failed: self.is_some()");
  return Area::kRawSize;
}
// Unlike an id or an area, a key has no fixed size here: it measures itself, and its error goes
// straight to the caller.
Result<size_t> field_inner_measure(const crypto::PublicKey& v, const Purpose& p) { return v.raw_measure(p); }
Result<size_t> field_inner_measure(const crypto::MNPublicKey& v, const Purpose& p) { return v.raw_measure(p); }
// Gives SubDescNone an overload of its own, so a call resolves for every holder type; running it
// is a violated invariant.
Result<size_t> field_inner_measure(const SubDescNone&, const Purpose&) { panic("Should not call here!!!"); }

Result<Region> field_inner_encode(const std::optional<ObjectId>& v, Region buf, const Purpose& p) {
  if (!v) panic("assertion failed: self.is_some()");
  return v->raw_encode(buf, p);
}
Result<Region> field_inner_encode(const std::optional<Area>& v, Region buf, const Purpose& p) {
  if (!v) panic("assertion failed: self.is_some()");
  return v->raw_encode(buf, p);
}
Result<Region> field_inner_encode(const crypto::PublicKey& v, Region buf, const Purpose& p) {
  return v.raw_encode(buf, p);
}
Result<Region> field_inner_encode(const crypto::MNPublicKey& v, Region buf, const Purpose& p) {
  return v.raw_encode(buf, p);
}
Result<Region> field_inner_encode(const SubDescNone&, Region, const Purpose&) { panic("Should not call here!!!"); }

Result<Decoded<std::optional<ObjectId>>> FieldDecoder<std::optional<ObjectId>>::decode(Input buf) {
  auto r = ObjectId::raw_decode(buf);
  if (!r) return std::unexpected(report_field_error("Option<ObjectId>::inner_raw_decode/id", std::move(r.error())));
  // The decoded id is wrapped in a filled optional, so success never yields an absent owner or
  // author.
  return Decoded<std::optional<ObjectId>>{r->first, r->second};
}

Result<Decoded<std::optional<Area>>> FieldDecoder<std::optional<Area>>::decode(Input buf) {
  auto r = Area::raw_decode(buf);
  if (!r) return std::unexpected(report_field_error("Option<Area>::inner_raw_decode/area", std::move(r.error())));
  return Decoded<std::optional<Area>>{r->first, r->second};
}

Result<Decoded<crypto::PublicKey>> FieldDecoder<crypto::PublicKey>::decode(Input buf) {
  auto r = crypto::PublicKey::raw_decode(buf);
  if (!r) return std::unexpected(report_field_error("PublicKey::inner_raw_decode/public_key", std::move(r.error())));
  // The key is its own holder, so the decoder's result needs no wrapping and is returned as it is.
  return r;
}

Result<Decoded<crypto::MNPublicKey>> FieldDecoder<crypto::MNPublicKey>::decode(Input buf) {
  auto r = crypto::MNPublicKey::raw_decode(buf);
  if (!r) {
    return std::unexpected(report_field_error("MNPublicKey::inner_raw_decode/mn_public_key", std::move(r.error())));
  }
  return r;
}

Error field_not_supported(std::string_view field, uint16_t ctx_obj_type) {
  std::string msg = fmt::format("{} field not support for object type={}", field, ctx_obj_type);
  // Logged before the move below, which may leave msg empty; log and error thus carry the same
  // text. For field "area" and object type 8 it is "area field not support for object type=8".
  log_impl_error(kImplLogTarget, msg);
  return Error(ErrorCode::InvalidData, std::move(msg));
}

std::string field_debug(const std::optional<ObjectId>& v) {
  return v ? base::some(v->debug_string()) : std::string(base::kNone);
}
std::string field_debug(const std::optional<Area>& v) {
  return v ? base::some(v->debug_string()) : std::string(base::kNone);
}
std::string field_debug(const crypto::PublicKey& v) { return v.debug_string(); }
// The threshold comes first, then the keys in stored order: threshold 2 with keys a and b gives
// "(2, [a, b])", and an empty multi-key gives "(0, [])".
std::string field_debug(const crypto::MNPublicKey& v) {
  std::string keys = "[";
  for (size_t i = 0; i < v.keys.size(); ++i) {
    if (i) keys += ", ";
    keys += v.keys[i].debug_string();
  }
  keys += "]";
  return fmt::format("({}, {})", v.threshold, keys);
}

}  // namespace quil_base::objects::object_impl
