#pragma once
// The extension payload (an opaque byte array behind a one-variant tag) and the payload
// of meta transaction body kind 24.
#include <cstdint>
#include <variant>

#include "quil_base_meta/record_codec.h"

namespace quil_base_meta {

// Tag 0 `Data`: a byte array. Any other tag fails with NotSupport (line 10).
struct ExtensionPayload {
  enum Kind : uint8_t { Data = 0 };
  using Variant = std::variant<Bytes>;
  Variant value;

  static ExtensionPayload data(Bytes b) { return ExtensionPayload{Variant(std::in_place_index<Data>, std::move(b))}; }
  const Bytes& bytes() const { return std::get<Data>(value); }
  QUIL_META_UNION(ExtensionPayload);
};

struct ExtensionTx {
  ExtensionPayload payload;
  QUIL_META_RECORD(ExtensionTx, payload);
};

}  // namespace quil_base_meta
