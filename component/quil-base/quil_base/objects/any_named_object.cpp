#include "quil_base/objects/any_named_object.h"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_base/objects/named_object_context.h"

namespace quil_base::objects {
namespace {

constexpr std::string_view kLogTarget = "quil_base::objects::any_named_object";

}  // namespace

namespace objects_any_named_object {
namespace {

// The name a failing standard decoder is logged under, by type code (7 has none).
constexpr std::array<std::string_view, 16> kKindLogNames = {
    "",      "device", "people", "simple_group", "org",    "app_group", "ua",       "",
    "file",  "dir",    "diff",   "prof",         "tx",     "action",    "relation", "contract",
};

using Decoder = Result<codec::Decoded<AnyNamedObject>> (*)(codec::Input);

// Alternative I of the standard variant is the kind of type code I + 1. The decoded
// object is moved once, into the result built in place: a decode is several moves of a
// whole object otherwise, a good part of a small object's decode.
template <size_t I>
Result<codec::Decoded<AnyNamedObject>> decode_standard(codec::Input buf) {
  using T = std::variant_alternative_t<I, StandardObject::Variant>;
  auto d = T::raw_decode(buf);
  if (!d) return std::unexpected(std::move(d.error()));
  return Result<codec::Decoded<AnyNamedObject>>(std::in_place, std::piecewise_construct,
                                                std::forward_as_tuple(std::in_place_index<I>, std::move(d->first)),
                                                std::forward_as_tuple(d->second));
}

template <size_t... I>
constexpr std::array<Decoder, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_standard<I>...};
}
constexpr auto kStandardDecoders =
    make_decoders(std::make_index_sequence<std::variant_size_v<StandardObject::Variant>>());

}  // namespace
}  // namespace objects_any_named_object

AnyNamedObject::AnyNamedObject(TypelessObject v)
    : v_(v.desc.obj_type >= kApplicationObjTypeStart ? Variant(std::in_place_index<2>, std::move(v))
                                                     : Variant(std::in_place_index<1>, std::move(v))) {}

const TypelessObject* AnyNamedObject::typeless() const {
  if (const auto* o = std::get_if<1>(&v_)) return o;
  return std::get_if<2>(&v_);
}

uint16_t AnyNamedObject::obj_type() const {
  if (const auto* s = standard()) return s->type_code().to_u16();
  return typeless()->desc.obj_type;
}

Result<codec::Decoded<AnyNamedObject>> AnyNamedObject::raw_decode(codec::Input buf) {
  auto ctx = NamedObjectContext::raw_decode(buf);
  if (!ctx) {
    QLOG_ERROR("AnyNamedObject::raw_decode/obj_type_info error:{}", ctx.error().to_string());
    return std::unexpected(std::move(ctx.error()));
  }
  const uint16_t obj_type = ctx->first.obj_type();
  const ObjectTypeCode code = ctx->first.obj_type_code();
  if (code == ObjectTypeCode::Chunk) {
    // A chunk id is 32 bytes of its own kind, not an object with a context; whatever
    // starts with 00 07 here is not one this decoder can give back.
    return err(ErrorCode::NotSupport, fmt::format("chunk is not a named object: obj_type={}", obj_type));
  }
  if (code.is_standard()) {
    auto d = objects_any_named_object::kStandardDecoders[code.to_u16() - 1](buf);
    if (!d) QLOG_ERROR("AnyNamedObject::raw_decode/{} error:{}", objects_any_named_object::kKindLogNames[code.to_u16()], d.error().to_string());
    return d;
  }
  QUIL_TRY(auto d, TypelessObject::raw_decode(buf));
  return codec::Decoded<AnyNamedObject>{AnyNamedObject(std::move(d.first)), d.second};
}

Result<std::pair<AnyNamedObject, size_t>> AnyNamedObject::decode_from_file(const std::filesystem::path& path,
                                                                           std::vector<uint8_t>& buf) {
  const size_t start = buf.size();
  QUIL_TRY(size_t read, object_impl::detail::read_file_append(path, buf));
  QUIL_TRY(auto d, raw_decode(codec::Input(buf).subspan(start, read)));
  return std::pair<AnyNamedObject, size_t>{std::move(d.first), read - d.second.size()};
}

Result<size_t> AnyNamedObject::raw_measure(const codec::Purpose& p) const {
  return std::visit([&](const auto& o) -> Result<size_t> { return o.raw_measure(p); }, v_);
}

Result<codec::Region> AnyNamedObject::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return std::visit([&](const auto& o) -> Result<codec::Region> { return o.raw_encode(buf, p); }, v_);
}

Result<ObjectId> AnyNamedObject::calculate_id() const {
  if (const auto* s = standard()) return s->calculate_id();
  return typeless()->desc.calculate_id();
}

}  // namespace quil_base::objects
