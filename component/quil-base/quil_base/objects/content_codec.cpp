/*
 * Builds the shared codec errors and handles byte strings stored behind a VarSize length.
 * measure_sized_bytes gives the room that encode_sized_bytes needs, and decode_sized_bytes reads
 * the same layout back, returning an owned copy and the rest of the input.
 */
#include "quil_base/objects/content_codec.h"

#include <cstring>

#include <fmt/format.h>

namespace quil_base::objects {

Error not_support_here(const std::source_location& where) {
  std::string_view file = where.file_name();
  // From the component folder on, so the text does not depend on where the tree sits.
  if (auto at = file.rfind("component/"); at != std::string_view::npos) file.remove_prefix(at);
  // A dot counts as an extension only when no slash follows it, so "component/a.b/c" stays whole
  // while "component/a/b.cpp" loses ".cpp".
  if (auto dot = file.rfind('.'); dot != std::string_view::npos && file.find('/', dot) == std::string_view::npos) {
    file.remove_suffix(file.size() - dot);
  }
  return Error(ErrorCode::NotSupport, fmt::format("file:{} line:{} NotSupport", file, where.line()));
}

Error raw_encode_short_buffer(std::string_view type) {
  return Error(ErrorCode::OutOfLimit, fmt::format("[raw_encode] not enough buffer for {}", type));
}

size_t measure_sized_bytes(std::span<const uint8_t> bytes) {
  return codec::var_size_of_count(bytes.size()) + bytes.size();
}

Result<codec::Region> encode_sized_bytes(std::span<const uint8_t> bytes, codec::Region buf, std::string_view type) {
  // From here buf is the region after the length, so when the bytes do not fit, the prefix has
  // already been written.
  QUIL_TRY(buf, codec::VarSize::encode(bytes.size(), buf));
  if (buf.size() < bytes.size()) {
    return err(ErrorCode::OutOfLimit, fmt::format("[raw_encode] not enough buffer for {}, except {}, actual {}", type,
                                                  bytes.size(), buf.size()));
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(buf.data(), bytes.data(), bytes.size());
  return buf.subspan(bytes.size());
}

Result<codec::Decoded<std::vector<uint8_t>>> decode_sized_bytes(codec::Input buf, std::string_view type) {
  QUIL_TRY(auto len, codec::VarSize::decode(buf));
  buf = len.second;
  // Compared before the narrowing to size_t and before the vector is allocated, so an oversized
  // length costs no memory.
  if (len.first > buf.size()) {
    return err(ErrorCode::OutOfLimit, fmt::format("[raw_decode] not enough buffer for {}, except {}, actual {}", type,
                                                  len.first, buf.size()));
  }
  const size_t n = size_t(len.first);
  return codec::Decoded<std::vector<uint8_t>>{std::vector<uint8_t>(buf.begin(), buf.begin() + ptrdiff_t(n)),
                                              buf.subspan(n)};
}

}  // namespace quil_base::objects
