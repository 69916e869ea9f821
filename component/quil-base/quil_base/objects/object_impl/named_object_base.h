#pragma once
// `NamedObjectBase<O>`: a whole named object of kind O: its descriptor, an optional
// mutable body, the signature lists and an optional 128-bit nonce.
//
// Binary form, in this order, with no length prefix, padding or trailer:
//   obj_type u16, obj_flags u16       the NamedObjectContext
//   descriptor                        NamedObjectDesc<T> after its context
//   body                     0x0002   ObjectMutBody<B, O>
//   desc signatures          0x0004   VarSize count, each Signature
//   body signatures          0x0008   the same
//   nonce                    0x0010   16 bytes, big-endian
// The bits are set by the measure; a present but empty signature list still sets its
// bit and is written as one count byte. Bits 0x0001 and 0x8000 are never written.
//
// The object id depends on the descriptor alone (see NamedObjectDesc::calculate_id).
// Objects are plain values: a copy duplicates every part.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/panic.h"
#include "quil_base/codec/raw.h"
#include "quil_base/objects/named_object_context.h"
#include "quil_base/objects/object_impl/binding.h"
#include "quil_base/objects/object_impl/named_object_desc.h"
#include "quil_base/objects/object_impl/object_mut_body.h"
#include "quil_base/objects/object_impl/step_report.h"
#include "quil_base/objects/object_signs.h"
#include "quil_base/objects/typeless_desc.h"

namespace quil_base::objects::object_impl {

namespace detail {
// Appends the whole file to `out` and returns the number of bytes read. Open and read
// failures come back through Error::from_io; nothing is logged.
Result<size_t> read_file_append(const std::filesystem::path& path, std::vector<uint8_t>& out);
// The error of a body accessor on an object that has none (NotFound).
Error no_body_error(const KindInfo& kind);
// The whole-object type check's failure (Unmatch), logged as the whole record.
Error obj_type_mismatch(uint16_t required, uint16_t got);
std::string typeless_desc_debug(const TypelessObjectDesc& d);
}  // namespace detail

template <class O>
class NamedObjectBase {
 public:
  using Kind = O;
  using Binding = ObjectBinding<O>;
  using Desc = DescOf<O>;
  using BodyContent = typename Binding::BodyContent;
  using Body = ObjectMutBody<BodyContent, O>;

  Desc desc;
  std::optional<Body> body;
  ObjectSigns signs;
  std::optional<codec::u128> nonce;

  // The kind's obj_type and type code.
  static constexpr uint16_t obj_type() { return O::obj_type(); }
  static constexpr ObjectTypeCode obj_type_code() { return ObjectTypeCode::from_u16(O::obj_type()); }

  NamedObjectBase() = default;
  // Without a body, signatures or nonce.
  explicit NamedObjectBase(Desc d) : desc(std::move(d)) {}
  NamedObjectBase(Desc d, std::optional<Body> b, ObjectSigns s = {}, std::optional<codec::u128> n = std::nullopt)
      : desc(std::move(d)), body(std::move(b)), signs(std::move(s)), nonce(n) {}

  // The encoded size, on a context of its own.
  Result<size_t> raw_measure(const codec::Purpose& p = std::nullopt) const;
  // The same count into a fresh context (made from the descriptor's obj_type with
  // obj_flags 0), which then holds every presence bit and both cached sizes.
  Result<size_t> raw_measure_ex(NamedObjectContext& ctx, const codec::Purpose& p = std::nullopt) const;
  // Writes the object at the start of `buf` and returns the rest. A buffer shorter than
  // the measured size fails with OutOfLimit "[raw_encode] not enough buffer for
  // NamedObjectBase, obj_type:<n>, obj_type_code:<name>" before anything is written.
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p = std::nullopt) const;
  // The object in a new vector of exactly its size, measured once.
  Result<std::vector<uint8_t>> encode_to_vec(const codec::Purpose& p = std::nullopt) const;

  // Reads one object from the start of `buf` and returns it with the bytes after it.
  // A standard kind refuses another obj_type (Unmatch); the typeless kind takes any.
  static Result<codec::Decoded<NamedObjectBase>> raw_decode(codec::Input buf);
  // Appends the file's bytes to `buf` and decodes one object from exactly those bytes
  // (what `buf` held before is neither read nor changed). Returns the object and the
  // number of the file's bytes it used; bytes after the object are not an error.
  static Result<std::pair<NamedObjectBase, size_t>> decode_from_file(const std::filesystem::path& path,
                                                                     std::vector<uint8_t>& buf);

  // The object id, from the descriptor alone.
  Result<ObjectId> calculate_id() const { return desc.calculate_id(); }

  // The body, or NotFound for an object that has none.
  Result<const Body*> expect_body() const {
    if (!body) return std::unexpected(detail::no_body_error(kind_info<O>()));
    return &*body;
  }
  Result<Body*> expect_body_mut() {
    if (!body) return std::unexpected(detail::no_body_error(kind_info<O>()));
    return &*body;
  }
  // The body's content, or NotFound for an object without a body.
  Result<const BodyContent*> body_content() const {
    QUIL_TRY(const Body* b, expect_body());
    return &b->content;
  }
  Result<BodyContent*> body_content_mut() {
    QUIL_TRY(Body * b, expect_body_mut());
    return &b->content;
  }

  // An independent copy: nothing is shared with the source that either could change.
  NamedObjectBase clone() const { return *this; }

  // "NamedObjectBase { desc: .., body: None, signs: ObjectSigns { .. }, nonce: None }"
  std::string debug_string() const;

  friend bool operator==(const NamedObjectBase&, const NamedObjectBase&) = default;

 private:
  // The writing phase, with the context raw_measure_ex has just filled.
  Result<codec::Region> raw_encode_with_context(codec::Region buf, const NamedObjectContext& ctx,
                                                const codec::Purpose& p) const;

  static std::unexpected<Error> fail(std::string_view method, std::string_view step, Error e) {
    return std::unexpected(report_step_error(method, step, kind_info<O>(), std::move(e)));
  }
};

// ---- definitions ----

template <class O>
Result<size_t> NamedObjectBase<O>::raw_measure(const codec::Purpose& p) const {
  NamedObjectContext ctx(desc.obj_type, 0);
  return raw_measure_ex(ctx, p);
}

template <class O>
Result<size_t> NamedObjectBase<O>::raw_measure_ex(NamedObjectContext& ctx, const codec::Purpose& p) const {
  static constexpr std::string_view kMethod = "NamedObjectBase<O>::raw_measure_ex";
  size_t n = NamedObjectContext::kRawSize;
  auto d = desc.raw_measure_with_context(ctx, p);
  if (!d) return fail(kMethod, "desc", std::move(d.error()));
  n += *d;
  if (body) {
    ctx.with_body();
    auto b = body->raw_measure_with_context(ctx, p);
    if (!b) return fail(kMethod, "body", std::move(b.error()));
    n += *b;
  }
  auto s = signs.raw_measure_with_context(ctx, p);
  if (!s) return fail(kMethod, "signs", std::move(s.error()));
  n += *s;
  if (nonce) {
    ctx.with_nonce();
    n += 16;
  }
  return n;
}

template <class O>
Result<codec::Region> NamedObjectBase<O>::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  NamedObjectContext ctx(desc.obj_type, 0);
  QUIL_TRY(size_t n, raw_measure_ex(ctx, p));
  if (buf.size() < n) return std::unexpected(short_buffer_error("NamedObjectBase", kind_info<O>()));
  return raw_encode_with_context(buf, ctx, p);
}

template <class O>
Result<std::vector<uint8_t>> NamedObjectBase<O>::encode_to_vec(const codec::Purpose& p) const {
  NamedObjectContext ctx(desc.obj_type, 0);
  QUIL_TRY(size_t n, raw_measure_ex(ctx, p));
  std::vector<uint8_t> out(n);
  QUIL_TRY(auto left, raw_encode_with_context(codec::Region(out), ctx, p));
  if (!left.empty()) panic("assertion failed: left_buf.len() == 0");
  return out;
}

template <class O>
Result<codec::Region> NamedObjectBase<O>::raw_encode_with_context(codec::Region buf, const NamedObjectContext& ctx,
                                                                  const codec::Purpose& p) const {
  static constexpr std::string_view kMethod = "NamedObjectBase<O>::raw_encode";
  auto r = ctx.raw_encode(buf, p);
  if (!r) return fail(kMethod, "raw_measure_ex", std::move(r.error()));
  // The descriptor's own step has reported a failure here (one its measure did not
  // foresee, such as an area code that does not fit its field); it is returned.
  r = desc.raw_encode_with_context(*r, ctx, p);
  if (!r) return r;
  if (body) {
    r = body->raw_encode_with_context(*r, ctx, p);
    if (!r) return fail(kMethod, "body", std::move(r.error()));
  }
  r = signs.raw_encode_with_context(*r, ctx, p);
  if (!r) return fail(kMethod, "signs", std::move(r.error()));
  if (nonce) {
    r = codec::raw_encode(*nonce, *r, p);
    if (!r) return fail(kMethod, "nonce", std::move(r.error()));
  }
  return r;
}

template <class O>
Result<codec::Decoded<NamedObjectBase<O>>> NamedObjectBase<O>::raw_decode(codec::Input buf) {
  static constexpr std::string_view kMethod = "NamedObjectBase<O>::raw_decode";
  auto ctx = NamedObjectContext::raw_decode(buf);
  if (!ctx) return fail(kMethod, "ctx", std::move(ctx.error()));
  const NamedObjectContext& c = ctx->first;
  if constexpr (kChecksObjType<O>) {
    if (c.obj_type() != O::obj_type()) return std::unexpected(detail::obj_type_mismatch(O::obj_type(), c.obj_type()));
  }
  auto d = Desc::raw_decode_with_context(ctx->second, c);
  if (!d) return fail(kMethod, "desc", std::move(d.error()));
  NamedObjectBase obj(std::move(d->first));
  codec::Input rest = d->second;
  if (c.has_body()) {
    auto b = Body::raw_decode(rest);
    if (!b) return fail(kMethod, "body", std::move(b.error()));
    obj.body = std::move(b->first);
    rest = b->second;
  }
  auto s = ObjectSigns::raw_decode_with_context(rest, c);
  if (!s) return fail(kMethod, "signs", std::move(s.error()));
  obj.signs = std::move(s->first);
  rest = s->second;
  if (c.has_nonce()) {
    auto n = codec::raw_decode<codec::u128>(rest);
    if (!n) return fail(kMethod, "nonce", std::move(n.error()));
    obj.nonce = n->first;
    rest = n->second;
  }
  return codec::Decoded<NamedObjectBase>{std::move(obj), rest};
}

template <class O>
Result<std::pair<NamedObjectBase<O>, size_t>> NamedObjectBase<O>::decode_from_file(const std::filesystem::path& path,
                                                                                     std::vector<uint8_t>& buf) {
  const size_t start = buf.size();
  QUIL_TRY(size_t read, detail::read_file_append(path, buf));
  QUIL_TRY(auto d, raw_decode(codec::Input(buf).subspan(start, read)));
  return std::pair<NamedObjectBase, size_t>{std::move(d.first), read - d.second.size()};
}

template <class O>
std::string NamedObjectBase<O>::debug_string() const {
  std::string d;
  if constexpr (std::is_same_v<Desc, TypelessObjectDesc>) {
    d = detail::typeless_desc_debug(desc);
  } else {
    d = desc.debug_string();
  }
  return fmt::format("NamedObjectBase {{ desc: {}, body: {}, signs: {}, nonce: {} }}", d,
                     body ? base::some(body->debug_string()) : std::string(base::kNone), signs.debug_string(),
                     nonce ? base::some(u128_to_string(*nonce)) : std::string(base::kNone));
}

}  // namespace quil_base::objects::object_impl
