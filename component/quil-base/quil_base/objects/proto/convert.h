#pragma once
// Conversions between the values of the contents and the bytes fields of their
// messages. Ids and endpoints travel inside bytes fields in their binary form; a
// decoder reads from the start of the bytes and ignores what follows what it reads.
#include <span>
#include <utility>
#include <vector>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/proto/standard_objects.h"

namespace quil_base::objects::proto {

// A value read from the start of a bytes field with its binary decoder; too few bytes
// or a wrong kind fail with that decoder's own error.
template <class T>
Result<T> decode_from_bytes(std::span<const uint8_t> bytes) {
  QUIL_TRY(auto d, codec::raw_decode<T>(bytes));
  return std::move(d.first);
}

// A value's binary form as a bytes field.
template <class T>
Result<std::vector<uint8_t>> encode_to_bytes(const T& v) {
  QUIL_TRY(auto n, codec::raw_measure(v));
  std::vector<uint8_t> out(n);
  QUIL_TRY(auto r, codec::raw_encode(v, codec::Region(out)));
  out.resize(out.size() - r.size());
  return out;
}

// Each element of a repeated bytes field decoded as a T, in message order; the first
// element that fails ends the conversion with its error.
template <class T>
Result<std::vector<T>> protobuf_bytes_list_to_ids(const ByteList& list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    QUIL_TRY(auto v, decode_from_bytes<T>(e));
    out.push_back(std::move(v));
  }
  return out;
}

// Each value as its bytes, in list order.
template <class T>
Result<ByteList> ids_to_protobuf_bytes_list(const std::vector<T>& values) {
  ByteList out;
  out.reserve(values.size());
  for (const auto& v : values) {
    QUIL_TRY(auto b, encode_to_bytes(v));
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace quil_base::objects::proto
