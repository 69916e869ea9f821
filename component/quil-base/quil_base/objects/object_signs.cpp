#include "quil_base/objects/object_signs.h"

#include <algorithm>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/panic.h"
#include "quil_base/codec/collections.h"
#include "quil_base/log/log.h"

namespace quil_base::objects {
namespace {

constexpr std::string_view kLogTarget = "quil_base::objects::object_signs";

}  // namespace

namespace objects_object_signs {
namespace {

std::string list_debug(const std::optional<ObjectSigns::SignList>& list) {
  if (!list) return std::string(base::kNone);
  std::string items;
  for (const auto& s : *list) {
    if (!items.empty()) items += ", ";
    items += s.debug_string();
  }
  return base::some("[" + items + "]");
}

}  // namespace
}  // namespace objects_object_signs

void ObjectSigns::replace_signs(std::optional<SignList>& side, crypto::Signature sign) {
  if (!side) side.emplace();
  side->clear();
  side->push_back(std::move(sign));
}

uint64_t ObjectSigns::newest_sign_time() const {
  uint64_t newest = 0;
  for (const auto* list : {&desc_signs_, &body_signs_})
    if (*list)
      for (const auto& s : **list) newest = std::max(newest, s.sign_time());
  return newest;
}

Result<size_t> ObjectSigns::raw_measure_with_context(NamedObjectContext& ctx, const codec::Purpose& purpose) const {
  size_t size = 0;
  if (desc_signs_) {
    ctx.with_desc_signs();
    auto m = codec::raw_measure(*desc_signs_, purpose);
    if (!m) {
      QLOG_ERROR("ObjectSigns::raw_measure_with_context/desc_signs error:{}", m.error().to_string());
      return m;
    }
    size += *m;
  }
  if (body_signs_) {
    ctx.with_body_signs();
    auto m = codec::raw_measure(*body_signs_, purpose);
    if (!m) {
      QLOG_ERROR("ObjectSigns::raw_measure_with_context/body_signs error:{}", m.error().to_string());
      return m;
    }
    size += *m;
  }
  return size;
}

Result<codec::Region> ObjectSigns::raw_encode_with_context(codec::Region buf, const NamedObjectContext& ctx,
                                                           const codec::Purpose& purpose) const {
  if (desc_signs_) {
    if (!ctx.has_desc_signs()) quil_base::panic("assertion failed: ctx.has_desc_signs()");
    auto r = codec::raw_encode(*desc_signs_, buf, purpose);
    if (!r) {
      QLOG_ERROR("ObjectSigns::raw_encode_with_context/desc_signs error:{}", r.error().to_string());
      return r;
    }
    buf = *r;
  }
  if (body_signs_) {
    if (!ctx.has_body_signs()) quil_base::panic("assertion failed: ctx.has_body_signs()");
    auto r = codec::raw_encode(*body_signs_, buf, purpose);
    if (!r) {
      QLOG_ERROR("ObjectSigns::raw_encode_with_context/body_signs error:{}", r.error().to_string());
      return r;
    }
    buf = *r;
  }
  return buf;
}

Result<codec::Decoded<ObjectSigns>> ObjectSigns::raw_decode_with_context(codec::Input buf,
                                                                         const NamedObjectContext& ctx) {
  ObjectSigns out;
  if (ctx.has_desc_signs()) {
    auto r = codec::raw_decode<SignList>(buf);
    if (!r) {
      QLOG_ERROR("ObjectSigns::raw_decode_with_context/desc_signs error:{}", r.error().to_string());
      return std::unexpected(std::move(r.error()));
    }
    out.desc_signs_ = std::move(r->first);
    buf = r->second;
  }
  if (ctx.has_body_signs()) {
    auto r = codec::raw_decode<SignList>(buf);
    if (!r) {
      QLOG_ERROR("ObjectSigns::raw_decode_with_context/body_signs error:{}", r.error().to_string());
      return std::unexpected(std::move(r.error()));
    }
    out.body_signs_ = std::move(r->first);
    buf = r->second;
  }
  return codec::Decoded<ObjectSigns>{std::move(out), buf};
}

std::string ObjectSigns::debug_string() const {
  return fmt::format("ObjectSigns {{ desc_signs: {}, body_signs: {} }}", objects_object_signs::list_debug(desc_signs_), objects_object_signs::list_debug(body_signs_));
}

}  // namespace quil_base::objects
