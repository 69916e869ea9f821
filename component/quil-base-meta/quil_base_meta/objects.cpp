#include "quil_base_meta/objects.h"

#include <fmt/format.h>

#include "quil_base/codec/collection_instances.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base_meta::DeviceGroupType, ::quil_base_meta::DeviceGroupDescContent,
                              ::quil_base_meta::DeviceGroupBodyContent);
QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base_meta::TaggedValueType, ::quil_base_meta::TaggedValueDescContent,
                              ::quil_base_meta::TaggedValueBodyContent);
template class ::quil_base::objects::object_impl::NamedObjectDesc<::quil_base_meta::NftListDescContent>;

namespace quil_base_meta {

namespace codec = quil_base::codec;
namespace pb = quil_base::codec::protobuf;

// ---- DeviceGroup ----

Result<size_t> DeviceGroupBodyContent::raw_measure(const codec::Purpose& p) const {
  return codec::raw_measure(members, p);
}
Result<codec::Region> DeviceGroupBodyContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return codec::raw_encode(members, buf, p);
}
Result<codec::Decoded<DeviceGroupBodyContent>> DeviceGroupBodyContent::raw_decode(codec::Input buf) {
  QUIL_TRY(auto d, codec::raw_decode<std::vector<objects::DeviceDesc>>(buf));
  return codec::Decoded<DeviceGroupBodyContent>{DeviceGroupBodyContent{std::move(d.first)}, d.second};
}
std::string DeviceGroupBodyContent::debug_string() const {
  return fmt::format("DeviceGroupBodyContent {{ members: {} }}", members.size());
}

// ---- TaggedValue ----

Result<codec::Region> TaggedValueDescContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  QUIL_TRY(buf, codec::raw_encode(tag, buf, p));
  return codec::raw_encode(value, buf, p);
}
Result<codec::Decoded<TaggedValueDescContent>> TaggedValueDescContent::raw_decode(codec::Input buf) {
  QUIL_TRY(auto t, codec::raw_decode<uint8_t>(buf));
  QUIL_TRY(auto v, codec::raw_decode<uint64_t>(t.second));
  return codec::Decoded<TaggedValueDescContent>{TaggedValueDescContent{t.first, v.first}, v.second};
}
std::string TaggedValueDescContent::debug_string() const {
  return fmt::format("TaggedValueDescContent {{ tag: {}, value: {} }}", tag, value);
}

// ---- NftList ----

namespace proto {

size_t NftFileDescMessage::byte_size() const { return desc.empty() ? 0 : pb::length_delimited_field_size(1, desc.size()); }
void NftFileDescMessage::write_to(Writer& w) const {
  if (!desc.empty()) w.bytes_field(1, desc);
}
WireResult<bool> NftFileDescMessage::merge_field(const Field& f) {
  if (f.number != 1) return false;
  auto b = pb::read_bytes(f, "NftFileDesc.desc");
  if (!b) return std::unexpected(std::move(b.error()));
  desc = std::move(*b);
  return true;
}

size_t NftListDescContentMessage::byte_size() const {
  size_t n = 0;
  for (const auto& item : nft_list) n += pb::length_delimited_field_size(1, item.byte_size());
  return n;
}
void NftListDescContentMessage::write_to(Writer& w) const {
  for (const auto& item : nft_list) w.message_field(1, item);
}
WireResult<bool> NftListDescContentMessage::merge_field(const Field& f) {
  if (f.number != 1) return false;
  auto m = pb::read_message<NftFileDescMessage>(f, "NftListDescContent.nft_list");
  if (!m) return std::unexpected(std::move(m.error()));
  nft_list.push_back(std::move(*m));
  return true;
}

}  // namespace proto

namespace {
using NftListBridge = pb::ProtobufConvertCodec<NftListDescContent, proto::NftListDescContentMessage>;
}

Result<size_t> NftListDescContent::raw_measure(const codec::Purpose& p) const { return NftListBridge::raw_measure(*this, p); }
Result<codec::Region> NftListDescContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return NftListBridge::raw_encode(*this, buf, p);
}
Result<codec::Decoded<NftListDescContent>> NftListDescContent::raw_decode(codec::Input buf) {
  return NftListBridge::raw_decode(buf);
}

Result<proto::NftListDescContentMessage> NftListDescContent::try_to_proto() const {
  proto::NftListDescContentMessage m;
  m.nft_list.reserve(nft_list.size());
  for (const auto& d : nft_list) {
    QUIL_TRY(auto bytes, d.encode_to_vec());
    m.nft_list.push_back(proto::NftFileDescMessage{std::move(bytes), {}});
  }
  return m;
}

Result<NftListDescContent> NftListDescContent::try_from_proto(proto::NftListDescContentMessage&& m) {
  NftListDescContent out;
  out.nft_list.reserve(m.nft_list.size());
  for (const auto& item : m.nft_list) {
    // Bytes after the descriptor inside an item are not part of it.
    QUIL_TRY(auto d, objects::FileDesc::raw_decode(codec::Input(item.desc)));
    out.nft_list.push_back(std::move(d.first));
  }
  return out;
}

std::string NftListDescContent::debug_string() const {
  return fmt::format("NftListDescContent {{ nft_list: {} }}", nft_list.size());
}

}  // namespace quil_base_meta
