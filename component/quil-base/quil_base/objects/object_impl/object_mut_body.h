#pragma once
// `ObjectMutBody<B, O>`: the mutable body of a named object of kind O, with body
// content type B. The descriptor names the object; the body is the part that changes
// over its life and is covered by the body signatures instead.
//
// Binary form (all integers big-endian):
//   body_flags    u8: 0x01 prev_version follows, 0x02 user_data follows,
//                 0x04 an ext block follows update_time (never written; skipped)
//   prev_version  32 bytes                               (0x01)
//   update_time   u64 node time
//   ext block     u16 length L, then L bytes             (0x04)
//   version, format   u8 each: constants of the content type (the typeless body
//                 keeps them as read)
//   content size  VarSize N, then the N content bytes
//   user_data     u64 length M, then M bytes             (0x02)
//
// Measure (which caches N in the context) and encode go as for the descriptor. The
// content is written into a window of exactly N bytes; bytes it leaves are zeroed.
// The decoder is tolerant: unknown flag bits are ignored, an ext block is stepped
// over, version and format are accepted whatever they hold, and an unread content
// tail only warns; sizes that point past the input are refused.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/time.h"
#include "quil_base/codec/raw.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/named_object_context.h"
#include "quil_base/objects/object_impl/binding.h"
#include "quil_base/objects/object_impl/step_report.h"

namespace quil_base::objects::object_impl {

// The body content of the typeless kind: the version and format bytes as read and the
// content bytes undecoded.
struct TypelessBodyContent {
  uint8_t version = 0;
  uint8_t format = 0;
  std::vector<uint8_t> data;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return data.size(); }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // "TypelessBodyContent { version: 3, format: 7, data: [..] }"
  std::string debug_string() const;
  friend bool operator==(const TypelessBodyContent&, const TypelessBodyContent&) = default;
};

namespace detail {
template <class B>
concept EncodableContent = requires(const B& b, codec::Region r, const codec::Purpose& p) {
  { b.raw_measure(p) } -> std::same_as<Result<size_t>>;
  { b.raw_encode(r, p) } -> std::same_as<Result<codec::Region>>;
};
// The failure of a body whose content type is decode-only.
Error body_content_encode_not_supported(const KindInfo& kind);

// Helpers of the body codec, outside the template.
std::string body_decode_step_error(std::string_view step, const Error& inner, bool with_label);
Error body_failure(ErrorCode code, std::string msg);  // logs msg at error (body target)
void body_log_error(std::string_view msg);
void body_log_warn(std::string_view msg);
uint64_t body_touch_time(uint64_t current);
}  // namespace detail

// The label the body decoder's messages carry after "body=".
inline std::string body_content_label() { return "BodyContent"; }

template <class B, class O>
class ObjectMutBody {
 public:
  using Content = B;
  static constexpr bool kTypeless = std::is_same_v<B, TypelessBodyContent>;

  std::optional<crypto::HashValue> prev_version;
  // Node time of the last update.
  uint64_t update_time = 0;
  B content{};
  // Opaque bytes that travel with the body; present and empty differs from absent.
  std::optional<std::vector<uint8_t>> user_data;

  ObjectMutBody() = default;
  ObjectMutBody(std::optional<crypto::HashValue> prev, uint64_t time, B c)
      : prev_version(prev), update_time(time), content(std::move(c)) {}
  ObjectMutBody(std::optional<crypto::HashValue> prev, uint64_t time, B c, std::vector<uint8_t> user)
      : prev_version(prev), update_time(time), content(std::move(c)), user_data(std::move(user)) {}

  // The version and format bytes this body writes and prints.
  uint8_t version() const {
    if constexpr (kTypeless) {
      return content.version;
    } else {
      return ObjectBinding<O>::kBodyVersion;
    }
  }
  uint8_t format() const {
    if constexpr (kTypeless) {
      return content.format;
    } else {
      return ObjectBinding<O>::kBodyFormat;
    }
  }

  // Caches the content size in the context (a second measure into one context is a
  // violated invariant). Does not touch obj_flags. A decode-only content type fails
  // with NotSupport.
  Result<size_t> raw_measure_with_context(NamedObjectContext& ctx, const codec::Purpose& p = std::nullopt) const;
  // Needs the measured context and the same purpose. A buffer shorter than the body
  // fails with OutOfLimit at the step that does not fit.
  Result<codec::Region> raw_encode_with_context(codec::Region buf, const NamedObjectContext& ctx,
                                                const codec::Purpose& p = std::nullopt) const;
  // The context is not consulted. Every failure is logged once and returned.
  static Result<codec::Decoded<ObjectMutBody>> raw_decode(codec::Input buf);
  static Result<codec::Decoded<ObjectMutBody>> raw_decode_with_context(codec::Input buf, const NamedObjectContext&) {
    return raw_decode(buf);
  }

  // SHA-256 of the body's encoding with the Hash purpose: what a body signature covers.
  Result<crypto::HashValue> body_hash() const;
  // Sets the update time to now; a clock that reads earlier than the current update
  // time (warned) gives the current time plus 1 instead.
  void touch_update_time() { update_time = detail::body_touch_time(update_time); }

  // "ObjectMutBody:{ prev_version:None, update_time:7, version=0, format=0,
  //  content:ActionBodyContent, user_data: ... }", always one line; user data is never shown.
  std::string debug_string() const;

  friend bool operator==(const ObjectMutBody&, const ObjectMutBody&) = default;
};

// ---- definitions ----

template <class B, class O>
Result<size_t> ObjectMutBody<B, O>::raw_measure_with_context(NamedObjectContext& ctx, const codec::Purpose& p) const {
  if constexpr (!detail::EncodableContent<B>) {
    (void)ctx;
    (void)p;
    Error e = detail::body_content_encode_not_supported(kind_info<O>());
    detail::body_log_error(fmt::format("ObjectMutBody<B, O>::raw_measure/content error:{}", e.to_string()));
    return std::unexpected(std::move(e));
  } else {
    size_t size = 1;
    if (prev_version) size += crypto::HashValue::kLen;
    size += 8 + 2;
    auto n = content.raw_measure(p);
    if (!n) {
      detail::body_log_error(fmt::format("ObjectMutBody<B, O>::raw_measure/content error:{}", n.error().to_string()));
      return std::unexpected(std::move(n.error()));
    }
    QUIL_TRY(size_t n_size, codec::VarSize::measure(*n));
    ctx.cache_body_content_size(*n);
    if (user_data) size += 8 + user_data->size();
    return size + n_size + *n;
  }
}

template <class B, class O>
Result<codec::Region> ObjectMutBody<B, O>::raw_encode_with_context(codec::Region buf, const NamedObjectContext& ctx,
                                                                   const codec::Purpose& p) const {
  if constexpr (!detail::EncodableContent<B>) {
    (void)buf;
    (void)ctx;
    (void)p;
    Error e = detail::body_content_encode_not_supported(kind_info<O>());
    detail::body_log_error(fmt::format("ObjectMutBody<B, O>::raw_encode/content error:{}", e.to_string()));
    return std::unexpected(std::move(e));
  } else {
    auto fail = [](std::string_view step, Error e) {
      detail::body_log_error(fmt::format("ObjectMutBody<B, O>::raw_encode/{} error:{}", step, e.to_string()));
      return std::unexpected(std::move(e));
    };
    const uint8_t flags = uint8_t((prev_version ? 0x01 : 0) | (user_data ? 0x02 : 0));
    auto r = codec::raw_encode(flags, buf, p);
    if (!r) return fail("body_flags", std::move(r.error()));
    if (prev_version) {
      r = prev_version->raw_encode(*r, p);
      if (!r) return fail("prev_version", std::move(r.error()));
    }
    r = codec::raw_encode(update_time, *r, p);
    if (!r) return fail("update_time", std::move(r.error()));
    r = codec::raw_encode(version(), *r, p);
    if (!r) return fail("version", std::move(r.error()));
    r = codec::raw_encode(format(), *r, p);
    if (!r) return fail("format", std::move(r.error()));
    // Never measured: a violated invariant, which the context reports.
    const uint64_t n = ctx.body_content_cached_size();
    r = codec::VarSize::encode(n, *r);
    if (!r) return fail("content_usize", std::move(r.error()));
    codec::Region rest = *r;
    if (rest.size() < n) {
      return fail("content", codec::not_enough_buffer(fmt::format("body content, except={}, got={}", n, rest.size())));
    }
    // The content sees exactly its window: it can neither write past it nor see beyond.
    const codec::Region window = rest.first(size_t(n));
    auto c = content.raw_encode(window, p);
    if (!c) return fail("content", std::move(c.error()));
    if (!c->empty()) {
      if (warn_enabled()) {
        detail::body_log_warn(
            fmt::format("encode body content by remaining buf is not empty! obj_type={}, body_size={}, remaining={}",
                        O::obj_type(), n, c->size()));
      }
      // Stale bytes of the caller's buffer must not end up in the object.
      std::memset(c->data(), 0, c->size());
    }
    rest = rest.subspan(size_t(n));
    if (user_data) {
      r = codec::raw_encode(uint64_t(user_data->size()), rest, p);
      if (!r) return fail("user_data len", std::move(r.error()));
      rest = *r;
      if (rest.size() < user_data->size()) {
        return fail("user_data", codec::not_enough_buffer(fmt::format("user_data, except={}, got={}",
                                                                      user_data->size(), rest.size())));
      }
      if (!user_data->empty()) std::memcpy(rest.data(), user_data->data(), user_data->size());
      rest = rest.subspan(user_data->size());
    }
    return rest;
  }
}

template <class B, class O>
Result<codec::Decoded<ObjectMutBody<B, O>>> ObjectMutBody<B, O>::raw_decode(codec::Input buf) {
  // A reading step that failed: InvalidData with the step text and the inner error.
  auto step_failed = [](std::string_view step, const Error& inner, bool with_label) {
    return std::unexpected(
        detail::body_failure(ErrorCode::InvalidData, detail::body_decode_step_error(step, inner, with_label)));
  };
  ObjectMutBody body;
  auto flags = codec::raw_decode<uint8_t>(buf);
  if (!flags) return step_failed("body_flags", flags.error(), false);
  buf = flags->second;
  if (flags->first & 0x01) {
    auto prev = crypto::HashValue::raw_decode(buf);
    if (!prev) return step_failed("prev_version", prev.error(), false);
    body.prev_version = prev->first;
    buf = prev->second;
  }
  auto time = codec::raw_decode<uint64_t>(buf);
  if (!time) return step_failed("update_time", time.error(), true);
  body.update_time = time->first;
  buf = time->second;
  if (flags->first & 0x04) {
    auto len = codec::raw_decode<uint16_t>(buf);
    if (!len) return step_failed("ext", len.error(), true);
    const uint16_t l = len->first;
    buf = len->second;
    if (warn_enabled()) {
      detail::body_log_warn(fmt::format("read unknown body ext content! len={}, body={}", l, body_content_label()));
    }
    if (l > buf.size()) {
      return std::unexpected(detail::body_failure(
          ErrorCode::OutOfLimit, fmt::format("read unknown body ext content but extend buffer limit, body={}, len={}, buf={}",
                                             body_content_label(), l, buf.size())));
    }
    buf = buf.subspan(l);
  }
  if (buf.empty()) return step_failed("version", codec::not_enough_buffer("u8"), false);
  if (buf.size() == 1) return step_failed("format", codec::not_enough_buffer("u8"), false);
  const uint8_t version = buf[0];
  const uint8_t format = buf[1];
  buf = buf.subspan(2);
  auto n = codec::VarSize::decode(buf);
  if (!n) return step_failed("content_usize", n.error(), true);
  buf = n->second;
  if (n->first > buf.size()) {
    return std::unexpected(detail::body_failure(
        ErrorCode::OutOfLimit, fmt::format("invalid body content buffer size: expect={}, buf={}, body={}", n->first,
                                           buf.size(), body_content_label())));
  }
  const codec::Input window = buf.first(size_t(n->first));
  if constexpr (kTypeless) {
    body.content.version = version;
    body.content.format = format;
    body.content.data.assign(window.begin(), window.end());
  } else {
    (void)version;
    (void)format;
    auto c = codec::raw_decode<B>(window);
    if (!c) return step_failed("content", c.error(), true);
    if (!c->second.empty() && warn_enabled()) {
      detail::body_log_warn(
          fmt::format("decode body content by remaining buf is not empty! obj_type={}, body_size={}, remaining={}",
                      O::obj_type(), window.size(), c->second.size()));
    }
    body.content = std::move(c->first);
  }
  buf = buf.subspan(window.size());
  if (flags->first & 0x02) {
    auto m = codec::raw_decode<uint64_t>(buf);
    if (!m) return step_failed("user_data len", m.error(), true);
    buf = m->second;
    if (m->first > buf.size()) {
      return std::unexpected(detail::body_failure(
          ErrorCode::InvalidData, fmt::format("ObjectMutBody<B, O>::raw_decode/user_data len overflow: body={}, len={}, left={}",
                                              body_content_label(), m->first, buf.size())));
    }
    body.user_data.emplace(buf.begin(), buf.begin() + ptrdiff_t(m->first));
    buf = buf.subspan(size_t(m->first));
  }
  return codec::Decoded<ObjectMutBody>{std::move(body), buf};
}

template <class B, class O>
Result<crypto::HashValue> ObjectMutBody<B, O>::body_hash() const {
  constexpr KindInfo kind = kind_info<O>();
  const codec::Purpose p = codec::EncodePurpose::Hash;
  NamedObjectContext ctx(O::obj_type(), 0);
  auto n = raw_measure_with_context(ctx, p);
  if (!n) {
    detail::body_log_error(fmt::format("ObjectMutBody<B, O>::rraw_measure_with_context error:{}, obj_type:{}, obj_type_code:{}",
                                       n.error().to_string(), kind.obj_type, kind.type_code.name()));
    return std::unexpected(std::move(n.error()));
  }
  std::vector<uint8_t> buf(*n);
  auto rest = raw_encode_with_context(codec::Region(buf), ctx, p);
  if (!rest) {
    detail::body_log_error(
        fmt::format("ObjectMutBody<B, O>::raw_encode/self.raw_encode_with_context error:{}, obj_type:{}, obj_type_code:{}",
                    rest.error().to_string(), kind.obj_type, kind.type_code.name()));
    return std::unexpected(std::move(rest.error()));
  }
  if (!rest->empty() && warn_enabled()) {
    detail::body_log_warn(fmt::format("encode body content by remaining buf is not empty! obj_type={}, body_size={}, remaining={}",
                                      kind.obj_type, *n, rest->size()));
  }
  return crypto::hash_data(std::span<const uint8_t>(buf));
}

template <class B, class O>
std::string ObjectMutBody<B, O>::debug_string() const {
  return fmt::format("ObjectMutBody:{{ prev_version:{}, update_time:{}, version={}, format={}, content:{}, user_data: ... }}",
                     prev_version ? base::some(prev_version->debug_string()) : std::string(base::kNone), update_time,
                     version(), format(), content.debug_string());
}

}  // namespace quil_base::objects::object_impl
