#pragma once
// `NamedObjectDesc<T>`: the descriptor of a named object whose kind has the desc
// content type T. It is the object's fixed part; its hash encoding names the object.
//
// Binary form (after the 4-byte NamedObjectContext, whose obj_flags carry the
// presence bits; optional fields appear only when present, in this order):
//   dec_id            0x0020  32 bytes
//   ref_objects       0x0040  VarSize count, each ObjectLink (33 or 65 bytes)
//   prev              0x0080  32 bytes
//   create_timestamp  0x0100  32 bytes
//   create_time       0x0200  u64
//   expired_time      0x0400  u64
//   owner             0x0800  32 bytes, no tag
//   area              0x1000  5 bytes, no tag
//   author            0x2000  32 bytes, no tag
//   public key        0x4000  key-type byte (1 single, 2 multi-key), then the key
//   ext               0x8000  u16 length and bytes; never written, skipped when read
//   version u8, format u8, desc content size u16, desc content (at most 65535 bytes)
// All integers big-endian. The standalone form is the 4-byte context followed by this.
//
// Measure first, then encode with the same context and purpose: the measure sets the
// presence bits and caches the content size; the encode writes from that cache.
// Decoders pass over what they do not use (ext block, version and format, an unread
// tail of the content) and refuse a set bit of a field the kind does not have.
//
// The template's members are defined below the class; each kind instantiates them
// once in its own .cpp (see the kind headers), so including this header does not.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/panic.h"
#include "quil_base/codec/collections.h"
#include "quil_base/codec/raw.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/objects/area.h"
#include "quil_base/objects/named_object_context.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/object_impl/binding.h"
#include "quil_base/objects/object_impl/desc_fields.h"
#include "quil_base/objects/object_impl/step_report.h"
#include "quil_base/objects/object_link.h"

namespace quil_base::objects::object_impl {

template <class T>
class NamedObjectDesc {
 public:
  using Kind = typename DescContentKind<T>::type;
  using Binding = ObjectBinding<Kind>;
  using DescContent = T;
  using OwnerType = typename Binding::OwnerType;
  using AreaType = typename Binding::AreaType;
  using AuthorType = typename Binding::AuthorType;
  using PublicKeyType = typename Binding::PublicKeyType;

  static constexpr uint16_t kObjType = Kind::obj_type();
  static constexpr size_t kMaxContentLen = 65535;

  // Set to the kind's number when built; a decoded descriptor takes the context's.
  uint16_t obj_type = kObjType;
  std::optional<ObjectId> dec_id;
  // A present empty list differs from an absent one: it sets its bit and encodes 00.
  std::optional<std::vector<ObjectLink>> ref_objects;
  std::optional<ObjectId> prev;
  std::optional<crypto::HashValue> create_timestamp;
  // Node time: microseconds since 1601-01-01 00:00 UTC.
  std::optional<uint64_t> create_time;
  std::optional<uint64_t> expired_time;
  OwnerType owner{};
  AreaType area{};
  AuthorType author{};
  // A kind with a key always writes it; decoded without its bit it holds the Invalid
  // key (or a multi-key of threshold 0 and no keys), which then fails to measure.
  PublicKeyType public_key{};
  T desc_content;

  // A default descriptor exists where the content type has a default value.
  NamedObjectDesc() = default;
  explicit NamedObjectDesc(T content) : desc_content(std::move(content)) {}

  // With a caller's context (no context bytes counted or written). The measure ORs the
  // presence bits into the context and caches the content size there; measuring one
  // context twice is a violated invariant. The encode needs that measured context and
  // the same purpose.
  Result<size_t> raw_measure_with_context(NamedObjectContext& ctx, const codec::Purpose& p = std::nullopt) const;
  Result<codec::Region> raw_encode_with_context(codec::Region buf, const NamedObjectContext& ctx,
                                                const codec::Purpose& p = std::nullopt) const;
  // Reads the fields announced by ctx's obj_flags; obj_type is taken from ctx and not
  // compared with the kind's (the whole-object decoder checks it).
  static Result<codec::Decoded<NamedObjectDesc>> raw_decode_with_context(codec::Input buf,
                                                                          const NamedObjectContext& ctx);

  // The standalone form: a context of its own (obj_type, obj_flags 0) and the
  // descriptor. A buffer shorter than the measured size fails with OutOfLimit before
  // anything is written.
  Result<size_t> raw_measure(const codec::Purpose& p = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p = std::nullopt) const;
  static Result<codec::Decoded<NamedObjectDesc>> raw_decode(codec::Input buf);
  // The standalone form in a new vector of exactly its size (purpose absent).
  Result<std::vector<uint8_t>> encode_to_vec() const;

  // The bytes an object id is computed from: a fresh context and the descriptor, both
  // written with the Hash purpose. Body, signatures and nonce never enter them.
  Result<std::vector<uint8_t>> raw_hash_encode_bytes() const;
  // SHA-256 of raw_hash_encode_bytes.
  Result<crypto::HashValue> raw_hash_encode() const;
  // The object id. A descriptor that cannot be hashed (a key that cannot be measured,
  // such as the Invalid key of a device decoded without one) has no id: the error.
  Result<ObjectId> calculate_id() const;

  // The area the id records: the held area where the kind has one, else absent.
  std::optional<Area> id_area() const {
    if constexpr (kIsSubDescNone<AreaType>) {
      return std::nullopt;
    } else {
      return area;
    }
  }

  // "NamedObjectDesc { obj_type: 1, dec_id: None, ..., desc_content: .. }"
  std::string debug_string() const;

  friend bool operator==(const NamedObjectDesc&, const NamedObjectDesc&) = default;

 private:
  static std::unexpected<Error> fail(std::string_view method, std::string_view step, Error e) {
    return std::unexpected(report_step_error(method, step, kind_info<Kind>(), std::move(e)));
  }
};

// ---- definitions ----

template <class T>
Result<size_t> NamedObjectDesc<T>::raw_measure_with_context(NamedObjectContext& ctx, const codec::Purpose& p) const {
  static constexpr std::string_view kMethod = "NamedObjectDesc<T>::raw_measure_with_context";
  size_t n = 0;
  if (dec_id) {
    ctx.with_dec_id();
    n += ObjectId::kSize;
  }
  if (ref_objects) {
    ctx.with_ref_objects();
    auto r = codec::raw_measure(*ref_objects, p);
    if (!r) return fail(kMethod, "ref_objects", std::move(r.error()));
    n += *r;
  }
  if (prev) {
    ctx.with_prev();
    n += ObjectId::kSize;
  }
  if (create_timestamp) {
    ctx.with_create_timestamp();
    n += crypto::HashValue::kLen;
  }
  if (create_time) {
    ctx.with_create_time();
    n += 8;
  }
  if (expired_time) {
    ctx.with_expired_time();
    n += 8;
  }
  if constexpr (!kIsSubDescNone<OwnerType>) {
    if (field_is_some(owner)) {
      ctx.with_owner();
      auto r = field_inner_measure(owner, p);
      if (!r) return fail(kMethod, "owner", std::move(r.error()));
      n += *r;
    }
  }
  if constexpr (!kIsSubDescNone<AreaType>) {
    if (field_is_some(area)) {
      ctx.with_area();
      auto r = field_inner_measure(area, p);
      if (!r) return fail(kMethod, "area", std::move(r.error()));
      n += *r;
    }
  }
  if constexpr (!kIsSubDescNone<AuthorType>) {
    if (field_is_some(author)) {
      ctx.with_author();
      auto r = field_inner_measure(author, p);
      if (!r) return fail(kMethod, "author", std::move(r.error()));
      n += *r;
    }
  }
  if constexpr (!kIsSubDescNone<PublicKeyType>) {
    ctx.with_public_key();
    auto r = field_inner_measure(public_key, p);
    if (!r) return fail(kMethod, "public_key", std::move(r.error()));
    n += 1 + *r;
  }
  auto s = codec::raw_measure(desc_content, p);
  if (!s) return fail(kMethod, "desc_content", std::move(s.error()));
  if (*s > kMaxContentLen) {
    std::string msg = fmt::format("desc content encode length extend max limit! len={}, max={}", *s, kMaxContentLen);
    log_impl_error(kImplLogTarget, msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  ctx.cache_desc_content_size(uint16_t(*s));
  return n + 4 + *s;
}

template <class T>
Result<codec::Region> NamedObjectDesc<T>::raw_encode_with_context(codec::Region buf, const NamedObjectContext& ctx,
                                                                  const codec::Purpose& p) const {
  static constexpr std::string_view kMethod = "NamedObjectDesc<T>::raw_encode_with_context";
  // Each step writes into what the one before left.
  auto step = [&](std::string_view name, Result<codec::Region> r) -> Result<void> {
    if (!r) return fail(kMethod, name, std::move(r.error()));
    buf = *r;
    return {};
  };
  if (dec_id) QUIL_TRY_VOID(step("dec_id", dec_id->raw_encode(buf, p)));
  if (ref_objects) QUIL_TRY_VOID(step("ref_objects", codec::raw_encode(*ref_objects, buf, p)));
  if (prev) QUIL_TRY_VOID(step("prev", prev->raw_encode(buf, p)));
  if (create_timestamp) QUIL_TRY_VOID(step("create_timestamp", create_timestamp->raw_encode(buf, p)));
  if (create_time) QUIL_TRY_VOID(step("create_time", codec::raw_encode(*create_time, buf, p)));
  if (expired_time) QUIL_TRY_VOID(step("expired_time", codec::raw_encode(*expired_time, buf, p)));
  if constexpr (!kIsSubDescNone<OwnerType>) {
    if (field_is_some(owner)) QUIL_TRY_VOID(step("owner", field_inner_encode(owner, buf, p)));
  }
  if constexpr (!kIsSubDescNone<AreaType>) {
    if (field_is_some(area)) QUIL_TRY_VOID(step("area", field_inner_encode(area, buf, p)));
  }
  if constexpr (!kIsSubDescNone<AuthorType>) {
    if (field_is_some(author)) QUIL_TRY_VOID(step("inner_raw_encode", field_inner_encode(author, buf, p)));
  }
  if constexpr (!kIsSubDescNone<PublicKeyType>) {
    QUIL_TRY_VOID(step("key_type", codec::raw_encode(key_type_byte(public_key), buf, p)));
    QUIL_TRY_VOID(step("public_key", field_inner_encode(public_key, buf, p)));
  }
  QUIL_TRY_VOID(step("version", codec::raw_encode(uint8_t(Binding::kDescVersion), buf, p)));
  QUIL_TRY_VOID(step("format", codec::raw_encode(uint8_t(Binding::kDescFormat), buf, p)));
  // Never measured: a violated invariant, which the context reports.
  const uint16_t size = ctx.desc_content_cached_size();
  QUIL_TRY_VOID(step("desc_content_size", codec::raw_encode(size, buf, p)));
  if (buf.size() < size) {
    // Too short for the content: the content's own encoder says why.
    auto r = codec::raw_encode(desc_content, buf, p);
    if (!r) return fail(kMethod, "desc_content", std::move(r.error()));
    return fail(kMethod, "desc_content",
                codec::not_enough_buffer(fmt::format("desc content, except={}, got={}", size, buf.size())));
  }
  // The content writes into exactly its measured window; bytes it leaves are zeroed,
  // so the descriptor always takes its measured size.
  const codec::Region window = buf.first(size);
  auto r = codec::raw_encode(desc_content, window, p);
  if (!r) return fail(kMethod, "desc_content", std::move(r.error()));
  if (!r->empty()) std::memset(r->data(), 0, r->size());
  return buf.subspan(size);
}

template <class T>
Result<codec::Decoded<NamedObjectDesc<T>>> NamedObjectDesc<T>::raw_decode_with_context(codec::Input buf,
                                                                                        const NamedObjectContext& ctx) {
  static constexpr std::string_view kMethod = "NamedObjectDesc<T>::raw_decode_with_context";
  static constexpr std::string_view kOwnMethod = "NamedObjectDesc<T>::raw_decode";
  // The fields are gathered first: the descriptor is made once its content is read.
  std::optional<ObjectId> dec_id;
  std::optional<std::vector<ObjectLink>> ref_objects;
  std::optional<ObjectId> prev;
  std::optional<crypto::HashValue> create_timestamp;
  std::optional<uint64_t> create_time;
  std::optional<uint64_t> expired_time;
  OwnerType owner{};
  AreaType area{};
  AuthorType author{};
  PublicKeyType public_key{};

  // Reads one field into `out` with `decode`, reporting a failure under `name`.
  auto field = [&](std::string_view method, std::string_view name, auto& out, auto decode) -> Result<void> {
    auto r = decode(buf);
    if (!r) return fail(method, name, std::move(r.error()));
    out = std::move(r->first);
    buf = r->second;
    return {};
  };

  if (ctx.has_dec_id()) {
    QUIL_TRY_VOID(field(kMethod, "dec_id", dec_id, [](codec::Input in) { return ObjectId::raw_decode(in); }));
  }
  if (ctx.has_ref_objects()) {
    QUIL_TRY_VOID(field(kMethod, "ref_objects", ref_objects,
                        [](codec::Input in) { return codec::raw_decode<std::vector<ObjectLink>>(in); }));
  }
  if (ctx.has_prev()) {
    QUIL_TRY_VOID(field(kMethod, "prev", prev, [](codec::Input in) { return ObjectId::raw_decode(in); }));
  }
  if (ctx.has_create_timestamp()) {
    QUIL_TRY_VOID(field(kMethod, "create_timestamp", create_timestamp,
                        [](codec::Input in) { return crypto::HashValue::raw_decode(in); }));
  }
  if (ctx.has_create_time()) {
    QUIL_TRY_VOID(field(kMethod, "create_time", create_time,
                        [](codec::Input in) { return codec::raw_decode<uint64_t>(in); }));
  }
  if (ctx.has_expired_time()) {
    QUIL_TRY_VOID(field(kMethod, "expired_time", expired_time,
                        [](codec::Input in) { return codec::raw_decode<uint64_t>(in); }));
  }
  if (ctx.has_owner()) {
    if constexpr (kIsSubDescNone<OwnerType>) {
      return std::unexpected(field_not_supported("owner", ctx.obj_type()));
    } else {
      QUIL_TRY_VOID(field(kMethod, "owner", owner, FieldDecoder<OwnerType>::decode));
    }
  }
  if (ctx.has_area()) {
    if constexpr (kIsSubDescNone<AreaType>) {
      return std::unexpected(field_not_supported("area", ctx.obj_type()));
    } else {
      QUIL_TRY_VOID(field(kMethod, "area", area, FieldDecoder<AreaType>::decode));
    }
  }
  if (ctx.has_author()) {
    if constexpr (kIsSubDescNone<AuthorType>) {
      return std::unexpected(field_not_supported("author", ctx.obj_type()));
    } else {
      QUIL_TRY_VOID(field(kMethod, "author", author, FieldDecoder<AuthorType>::decode));
    }
  }
  if (ctx.has_public_key()) {
    if constexpr (kIsSubDescNone<PublicKeyType>) {
      return std::unexpected(field_not_supported("public key", ctx.obj_type()));
    } else {
      // The key-type byte is skipped unread: the kind alone decides the key's form.
      if (buf.empty()) return fail(kOwnMethod, "_key_type", codec::not_enough_buffer("u8"));
      buf = buf.subspan(1);
      QUIL_TRY_VOID(field(kMethod, "T::PublicKeyType", public_key, FieldDecoder<PublicKeyType>::decode));
    }
  }
  if (ctx.has_ext()) {
    auto len = codec::raw_decode<uint16_t>(buf);
    if (!len) return fail(kOwnMethod, "ext", std::move(len.error()));
    const uint16_t n = len->first;
    buf = len->second;
    constexpr KindInfo kind = kind_info<Kind>();
    if (warn_enabled()) {
      log_impl_warn(kImplLogTarget, fmt::format("read unknown ext content! len={}, obj_type:{}, obj_type_code:{}", n,
                                                kind.obj_type, kind.type_code.name()));
    }
    if (n > buf.size()) {
      std::string msg = fmt::format("read unknown body ext content but extend buffer limit, obj_type:{}, len={}, buf={}",
                                    kind.obj_type, n, buf.size());
      log_impl_error(kImplLogTarget, msg);
      return err(ErrorCode::OutOfLimit, std::move(msg));
    }
    buf = buf.subspan(n);
  }
  auto version = codec::raw_decode<uint8_t>(buf);
  if (!version) return fail(kOwnMethod, "version", std::move(version.error()));
  auto format = codec::raw_decode<uint8_t>(version->second);
  if (!format) return fail(kOwnMethod, "format", std::move(format.error()));
  auto size = codec::raw_decode<uint16_t>(format->second);
  if (!size) return fail(kOwnMethod, "_desc_content_size", std::move(size.error()));
  buf = size->second;
  const uint16_t s = size->first;
  if (s > buf.size()) {
    std::string msg = fmt::format("invalid desc content buffer size: expect={}, buf={}", s, buf.size());
    log_impl_error(kImplLogTarget, msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  auto content = codec::raw_decode<T>(buf.first(s));
  if (!content) return fail(kOwnMethod, "content", std::move(content.error()));
  if (!content->second.empty() && warn_enabled()) {
    log_impl_warn(kImplLogTarget,
                  fmt::format("decode desc content buffer but remaining buf is not empty: obj_type={}, "
                              "desc_content_size={}, remaining={}",
                              kObjType, s, content->second.size()));
  }
  NamedObjectDesc d(std::move(content->first));
  d.obj_type = ctx.obj_type();
  d.dec_id = dec_id;
  d.ref_objects = std::move(ref_objects);
  d.prev = prev;
  d.create_timestamp = create_timestamp;
  d.create_time = create_time;
  d.expired_time = expired_time;
  d.owner = std::move(owner);
  d.area = std::move(area);
  d.author = std::move(author);
  d.public_key = std::move(public_key);
  return codec::Decoded<NamedObjectDesc>{std::move(d), buf.subspan(s)};
}

template <class T>
Result<size_t> NamedObjectDesc<T>::raw_measure(const codec::Purpose& p) const {
  static constexpr std::string_view kMethod = "NamedObjectDesc<T>::raw_measure";
  NamedObjectContext ctx(obj_type, 0);
  auto c = ctx.raw_measure(p);
  if (!c) return fail(kMethod, "ctx", std::move(c.error()));
  auto n = raw_measure_with_context(ctx, p);
  if (!n) return fail(kMethod, "raw_measure_with_context", std::move(n.error()));
  return *c + *n;
}

template <class T>
Result<codec::Region> NamedObjectDesc<T>::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  static constexpr std::string_view kMethod = "NamedObjectDesc<T>::raw_encode";
  NamedObjectContext ctx(obj_type, 0);
  auto n = raw_measure_with_context(ctx, p);
  if (!n) return fail(kMethod, "raw_measure_with_context", std::move(n.error()));
  // The context's 4 bytes count too: nothing is written into a buffer too short.
  if (buf.size() < NamedObjectContext::kRawSize + *n) {
    return std::unexpected(short_buffer_error("NamedObjectDesc", kind_info<Kind>()));
  }
  auto rest = ctx.raw_encode(buf, p);
  if (!rest) return fail(kMethod, "ctx.raw_encode", std::move(rest.error()));
  auto out = raw_encode_with_context(*rest, ctx, p);
  if (!out) return fail(kMethod, "self.raw_encode_with_context", std::move(out.error()));
  return out;
}

template <class T>
Result<codec::Decoded<NamedObjectDesc<T>>> NamedObjectDesc<T>::raw_decode(codec::Input buf) {
  static constexpr std::string_view kMethod = "NamedObjectDesc<T>::raw_decode";
  auto ctx = NamedObjectContext::raw_decode(buf);
  if (!ctx) return fail(kMethod, "ctx", std::move(ctx.error()));
  auto d = raw_decode_with_context(ctx->second, ctx->first);
  if (!d) return fail(kMethod, "self.raw_decode_with_context", std::move(d.error()));
  return d;
}

template <class T>
Result<std::vector<uint8_t>> NamedObjectDesc<T>::encode_to_vec() const {
  static constexpr std::string_view kMeasure = "NamedObjectDesc<T>::raw_measure";
  static constexpr std::string_view kEncode = "NamedObjectDesc<T>::raw_encode";
  const codec::Purpose p = std::nullopt;
  NamedObjectContext ctx(obj_type, 0);
  auto c = ctx.raw_measure(p);
  if (!c) return fail(kMeasure, "ctx", std::move(c.error()));
  auto n = raw_measure_with_context(ctx, p);
  if (!n) return fail(kMeasure, "raw_measure_with_context", std::move(n.error()));
  std::vector<uint8_t> out(*c + *n);
  auto rest = ctx.raw_encode(codec::Region(out), p);
  if (!rest) return fail(kEncode, "ctx.raw_encode", std::move(rest.error()));
  auto left = raw_encode_with_context(*rest, ctx, p);
  if (!left) return fail(kEncode, "self.raw_encode_with_context", std::move(left.error()));
  if (!left->empty()) panic("assertion failed: left_buf.len() == 0");
  return out;
}

template <class T>
Result<std::vector<uint8_t>> NamedObjectDesc<T>::raw_hash_encode_bytes() const {
  static constexpr std::string_view kMethod = "NamedObjectDesc<T>::raw_hash_encode";
  const codec::Purpose p = codec::EncodePurpose::Hash;
  NamedObjectContext ctx(obj_type, 0);
  auto c = ctx.raw_measure(p);
  if (!c) return fail(kMethod, "ctx.raw_measure", std::move(c.error()));
  auto n = raw_measure_with_context(ctx, p);
  if (!n) return fail(kMethod, "raw_measure_with_context", std::move(n.error()));
  std::vector<uint8_t> out(*c + *n);
  auto rest = ctx.raw_encode(codec::Region(out), p);
  if (!rest) return fail(kMethod, "ctx.raw_encode", std::move(rest.error()));
  auto left = raw_encode_with_context(*rest, ctx, p);
  if (!left) return fail(kMethod, "raw_encode_with_context", std::move(left.error()));
  if (!left->empty()) panic("assertion failed: left_buf.len() == 0");
  return out;
}

template <class T>
Result<crypto::HashValue> NamedObjectDesc<T>::raw_hash_encode() const {
  QUIL_TRY(auto bytes, raw_hash_encode_bytes());
  return crypto::hash_data(std::span<const uint8_t>(bytes));
}

template <class T>
Result<ObjectId> NamedObjectDesc<T>::calculate_id() const {
  QUIL_TRY(auto digest, raw_hash_encode());
  ObjectIdBuilder b(obj_type);
  b.area(id_area());
  if constexpr (!kIsSubDescNone<OwnerType>) b.owner(owner.has_value());
  b.single_key(std::is_same_v<PublicKeyType, crypto::PublicKey>);
  b.mn_key(std::is_same_v<PublicKeyType, crypto::MNPublicKey>);
  return b.build(digest.as_slice());
}

template <class T>
std::string NamedObjectDesc<T>::debug_string() const {
  auto opt = [](const auto& v, auto show) { return v ? base::some(show(*v)) : std::string(base::kNone); };
  auto links = [](const std::vector<ObjectLink>& l) {
    std::string s = "[";
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) s += ", ";
      s += l[i].debug_string();
    }
    return s + "]";
  };
  auto num = [](uint64_t v) { return std::to_string(v); };
  return fmt::format(
      "NamedObjectDesc {{ obj_type: {}, dec_id: {}, ref_objects: {}, prev: {}, create_timestamp: {}, "
      "create_time: {}, expired_time: {}, owner: {}, area: {}, author: {}, public_key: {}, desc_content: {} }}",
      obj_type, opt(dec_id, [](const ObjectId& id) { return id.debug_string(); }), opt(ref_objects, links),
      opt(prev, [](const ObjectId& id) { return id.debug_string(); }),
      opt(create_timestamp, [](const crypto::HashValue& h) { return h.debug_string(); }), opt(create_time, num),
      opt(expired_time, num), field_debug(owner), field_debug(area), field_debug(author), field_debug(public_key),
      ContentDebug<T>::text(desc_content));
}

}  // namespace quil_base::objects::object_impl
