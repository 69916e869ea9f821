#pragma once
// Small helpers shared by the codecs of the standard object contents.
#include <optional>
#include <span>
#include <vector>
#include <source_location>
#include <string>
#include <string_view>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"

namespace quil_base::objects {

// NotSupport "file:<source file without extension> line:<line> NotSupport", naming the
// place of the check that met a tag or value outside its table.
Error not_support_here(const std::source_location& where = std::source_location::current());

// OutOfLimit "[raw_encode] not enough buffer for <type>".
Error raw_encode_short_buffer(std::string_view type);

// Opaque bytes behind a VarSize length, the form of the data fields of the Tx,
// Contract and ProofOfService contents. `type` names the value in the texts of the
// short-region failures (OutOfLimit); nothing past the region is read or written.
size_t measure_sized_bytes(std::span<const uint8_t> bytes);
Result<codec::Region> encode_sized_bytes(std::span<const uint8_t> bytes, codec::Region buf, std::string_view type);
Result<codec::Decoded<std::vector<uint8_t>>> decode_sized_bytes(codec::Input buf, std::string_view type);

// The version and format bytes that the object body codec records for a content type:
// the content's kContentVersion and kContentFormat where it declares them (the
// contents carried through the protobuf bridge: version 0, format 1), else 0 and 0.
template <class T>
constexpr uint8_t content_version_of() {
  if constexpr (requires { T::kContentVersion; }) {
    return T::kContentVersion;
  } else {
    return 0;
  }
}
template <class T>
constexpr uint8_t content_format_of() {
  if constexpr (requires { T::kContentFormat; }) {
    return T::kContentFormat;
  } else {
    return 0;
  }
}

// Diagnostic forms of the fields of a content: lists as "[a, b]", optional values as
// "Some(..)" or "None", text as a quoted literal.
template <class R, class F>
std::string debug_list(const R& items, F&& show) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : items) {
    if (!first) out += ", ";
    first = false;
    out += show(e);
  }
  return out + "]";
}
template <class R>
std::string debug_list(const R& items) {
  return debug_list(items, [](const auto& e) { return e.debug_string(); });
}
template <class T, class F>
std::string debug_opt(const std::optional<T>& v, F&& show) {
  return v ? base::some(show(*v)) : std::string(base::kNone);
}
inline std::string debug_opt_text(const std::optional<std::string>& v) {
  return debug_opt(v, [](const std::string& s) { return base::debug_str(s); });
}

}  // namespace quil_base::objects
