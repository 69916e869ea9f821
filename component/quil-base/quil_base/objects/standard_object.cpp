#include "quil_base/objects/standard_object.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/named_object_context.h"

namespace quil_base::objects {
namespace {

constexpr std::string_view kLogTarget = "quil_base::objects::standard_object";

}  // namespace

namespace objects_standard_object {
namespace {

using Decoder = Result<codec::Decoded<StandardObject>> (*)(codec::Input);

// Alternative I of the variant is the kind of type code I + 1.
template <size_t I>
Result<codec::Decoded<StandardObject>> decode_alternative(codec::Input buf) {
  using T = std::variant_alternative_t<I, StandardObject::Variant>;
  auto d = T::raw_decode(buf);
  if (!d) return std::unexpected(std::move(d.error()));
  return codec::Decoded<StandardObject>{StandardObject(std::in_place_index<I>, std::move(d->first)), d->second};
}

template <size_t... I>
constexpr std::array<Decoder, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_alternative<I>...};
}
constexpr auto kDecoders = make_decoders(std::make_index_sequence<std::variant_size_v<StandardObject::Variant>>());

}  // namespace
}  // namespace objects_standard_object

namespace detail {
Result<codec::Decoded<StandardObject>> decode_standard_kind(ObjectTypeCode code, codec::Input buf) {
  if (!code.is_standard()) panic("decode_standard_kind called for a non-standard type code");
  return objects_standard_object::kDecoders[code.to_u16() - 1](buf);
}
}  // namespace detail

Result<codec::Decoded<StandardObject>> StandardObject::raw_decode(codec::Input buf) {
  auto ctx = NamedObjectContext::raw_decode(buf);
  if (!ctx) {
    QLOG_ERROR("StandardObject::raw_decode/NamedObjectContext error:{}", ctx.error().to_string());
    return std::unexpected(std::move(ctx.error()));
  }
  const ObjectTypeCode code = ctx->first.obj_type_code();
  if (!code.is_standard()) {
    // Ordinary input (a descriptor of another kind), so an error for the caller, not a log.
    return err(ErrorCode::NotSupport,
               fmt::format("not a standard object type: obj_type={}", ctx->first.obj_type()));
  }
  return detail::decode_standard_kind(code, buf);
}

Result<std::pair<StandardObject, size_t>> StandardObject::decode_from_file(const std::filesystem::path& path,
                                                                           std::vector<uint8_t>& buf) {
  const size_t start = buf.size();
  QUIL_TRY(size_t read, object_impl::detail::read_file_append(path, buf));
  QUIL_TRY(auto d, raw_decode(codec::Input(buf).subspan(start, read)));
  return std::pair<StandardObject, size_t>{std::move(d.first), read - d.second.size()};
}

Result<size_t> StandardObject::raw_measure(const codec::Purpose& p) const {
  return std::visit([&](const auto& o) -> Result<size_t> { return o.raw_measure(p); }, v_);
}

Result<codec::Region> StandardObject::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return std::visit([&](const auto& o) -> Result<codec::Region> { return o.raw_encode(buf, p); }, v_);
}

Result<ObjectId> StandardObject::calculate_id() const {
  return std::visit(
      [](const auto& o) -> Result<ObjectId> {
        if constexpr (std::is_same_v<std::decay_t<decltype(o)>, ChunkId>) {
          return o.object_id();
        } else {
          return o.calculate_id();
        }
      },
      v_);
}

}  // namespace quil_base::objects
