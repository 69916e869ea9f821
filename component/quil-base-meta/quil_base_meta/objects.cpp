/*
 * Instantiates the named-object codecs of DeviceGroup and TaggedValue and writes by hand the
 * content codecs they use. Each decode returns its value with the unread input, which the next
 * decode continues from.
 */
#include "quil_base_meta/objects.h"

#include <fmt/format.h>

#include "quil_base/codec/collection_instances.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base_meta::DeviceGroupType, ::quil_base_meta::DeviceGroupDescContent,
                              ::quil_base_meta::DeviceGroupBodyContent);
QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base_meta::TaggedValueType, ::quil_base_meta::TaggedValueDescContent,
                              ::quil_base_meta::TaggedValueBodyContent);

namespace quil_base_meta {

namespace codec = quil_base::codec;

// ---- DeviceGroup ----

Result<size_t> DeviceGroupBodyContent::raw_measure(const codec::Purpose& p) const {
  // The body is the bare member list, so measure, encode and decode must all go through the same
  // vector codec to agree on its bytes.
  return codec::raw_measure(members, p);
}
Result<codec::Region> DeviceGroupBodyContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return codec::raw_encode(members, buf, p);
}
Result<codec::Decoded<DeviceGroupBodyContent>> DeviceGroupBodyContent::raw_decode(codec::Input buf) {
  QUIL_TRY(auto d, codec::raw_decode<std::vector<objects::DeviceDesc>>(buf));
  // d.second is the input after the list; bytes left there are no error here but go back to the
  // caller.
  return codec::Decoded<DeviceGroupBodyContent>{DeviceGroupBodyContent{std::move(d.first)}, d.second};
}
std::string DeviceGroupBodyContent::debug_string() const {
  return fmt::format("DeviceGroupBodyContent {{ members: {} }}", members.size());
}

// ---- TaggedValue ----

Result<codec::Region> TaggedValueDescContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  // buf becomes the region after the tag, so value lands right behind it. The 1 + 8 bytes must
  // match the constant 9 in raw_measure.
  QUIL_TRY(buf, codec::raw_encode(tag, buf, p));
  return codec::raw_encode(value, buf, p);
}
Result<codec::Decoded<TaggedValueDescContent>> TaggedValueDescContent::raw_decode(codec::Input buf) {
  QUIL_TRY(auto t, codec::raw_decode<uint8_t>(buf));
  // Reads on from where the tag ended, in the order raw_encode writes.
  QUIL_TRY(auto v, codec::raw_decode<uint64_t>(t.second));
  return codec::Decoded<TaggedValueDescContent>{TaggedValueDescContent{t.first, v.first}, v.second};
}
std::string TaggedValueDescContent::debug_string() const {
  return fmt::format("TaggedValueDescContent {{ tag: {}, value: {} }}", tag, value);
}

}  // namespace quil_base_meta
