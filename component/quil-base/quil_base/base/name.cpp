#include "quil_base/base/name.h"

#include "quil_base/codec/collections.h"
#include "quil_base/codec/helpers.h"

namespace quil_base::base {
namespace base_name {
namespace {

// The source these messages name; peers and logs see the text, so it stays as it is.
constexpr std::string_view kNameSource = "component\\quil-base\\src\\base\\name";
constexpr uint32_t kLinkTagLine = 39;
constexpr uint32_t kStateLine = 12;

}  // namespace
}  // namespace base_name

// ---- NameLink ----

Result<size_t> NameLink::raw_measure(const codec::Purpose& p) const {
  const size_t tag = codec::VarSize::size_of(v_.index());
  return std::visit(
      [&](const auto& payload) -> Result<size_t> {
        QUIL_TRY(size_t n, codec::raw_measure(payload, p));
        return tag + n;
      },
      v_);
}

Result<codec::Region> NameLink::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  QUIL_TRY(auto rest, codec::VarSize::encode(v_.index(), buf));
  return std::visit([&](const auto& payload) { return codec::raw_encode(payload, rest, p); }, v_);
}

Result<codec::Decoded<NameLink>> NameLink::raw_decode(codec::Input buf) {
  QUIL_TRY(auto tag, codec::VarSize::decode(buf));
  switch (tag.first) {
    case 0: {
      QUIL_TRY(auto id, objects::ObjectId::raw_decode(tag.second));
      return codec::Decoded<NameLink>{NameLink::object(id.first), id.second};
    }
    case 1: {
      QUIL_TRY(auto text, codec::raw_decode<std::string>(tag.second));
      return codec::Decoded<NameLink>{NameLink::text(std::move(text.first)), text.second};
    }
    case 2: {
      QUIL_TRY(auto ip, codec::IpAddr::raw_decode(tag.second));
      return codec::Decoded<NameLink>{NameLink::address(ip.first), ip.second};
    }
    default:
      return std::unexpected(codec::not_support_at(base_name::kNameSource, base_name::kLinkTagLine));
  }
}

// ---- NameBinding ----

Result<size_t> NameBinding::raw_measure(const codec::Purpose& p) const {
  QUIL_TRY(size_t link_size, link.raw_measure(p));
  QUIL_TRY(size_t remark_size, codec::raw_measure(remark, p));
  return link_size + remark_size;
}

Result<codec::Region> NameBinding::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  QUIL_TRY(auto rest, link.raw_encode(buf, p));
  return codec::raw_encode(remark, rest, p);
}

Result<codec::Decoded<NameBinding>> NameBinding::raw_decode(codec::Input buf) {
  QUIL_TRY(auto link, NameLink::raw_decode(buf));
  QUIL_TRY(auto remark, codec::raw_decode<std::string>(link.second));
  return codec::Decoded<NameBinding>{NameBinding{std::move(link.first), std::move(remark.first)}, remark.second};
}

// ---- NameInfo ----

Result<size_t> NameInfo::raw_measure(const codec::Purpose& p) const {
  QUIL_TRY(size_t b, codec::raw_measure(bindings, p));
  QUIL_TRY(size_t own, own_binding.raw_measure(p));
  QUIL_TRY(size_t i, codec::raw_measure(id, p));
  return b + own + i;
}

Result<codec::Region> NameInfo::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  QUIL_TRY(auto rest, codec::raw_encode(bindings, buf, p));
  QUIL_TRY(rest, own_binding.raw_encode(rest, p));
  return codec::raw_encode(id, rest, p);
}

Result<codec::Decoded<NameInfo>> NameInfo::raw_decode(codec::Input buf) {
  using Bindings = std::unordered_map<std::string, NameBinding>;
  QUIL_TRY(auto bindings, codec::raw_decode<Bindings>(buf));
  QUIL_TRY(auto own, NameBinding::raw_decode(bindings.second));
  QUIL_TRY(auto id, codec::raw_decode<std::optional<objects::ObjectId>>(own.second));
  return codec::Decoded<NameInfo>{NameInfo{std::move(bindings.first), std::move(own.first), id.first}, id.second};
}

// ---- NameState ----

Result<NameState> NameState::from_u8(uint8_t v) {
  if (v > kMax) return std::unexpected(codec::not_support_at(base_name::kNameSource, base_name::kStateLine));
  return NameState(v);
}

Result<codec::Region> NameState::raw_encode(codec::Region buf, const codec::Purpose&) const {
  return codec::VarSize::encode(v_, buf);
}

Result<codec::Decoded<NameState>> NameState::raw_decode(codec::Input buf) {
  QUIL_TRY(auto v, codec::VarSize::decode(buf));
  if (v.first > kMax) return std::unexpected(codec::not_support_at(base_name::kNameSource, base_name::kStateLine));
  return codec::Decoded<NameState>{NameState(uint8_t(v.first)), v.second};
}

}  // namespace quil_base::base
