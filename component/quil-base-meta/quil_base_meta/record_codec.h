#pragma once
// The derived codec of the meta chain's records, and of their tagged unions.
//
// A record lists its fields once, in wire order, with QUIL_META_RECORD(Type, f1, f2, ...):
// measure is the sum of the fields' sizes, encode writes them one after another with no
// header, length or padding, and decode reads them in the same order and stops at the
// first failure, whose error passes up unchanged. Each field goes through its own codec
// (quil_base/codec), so lists keep the codec core's count checks and reservation clamp.
// A record is an aggregate: decode builds it from the decoded fields, so no field type
// needs a default value.
//
// A tagged union is a std::variant whose alternative index is its wire tag: a VarSize
// tag, then the alternative's fields. Alternatives may repeat a type (kinds that share a
// payload); the tag keeps them apart. An unknown tag fails with NotSupport
// "file:<declaring module> line:<n> NotSupport".
//
// Headers declare the three operations (QUIL_META_RECORD, QUIL_META_UNION); the
// definitions are generated once in the record module's .cpp (QUIL_META_RECORD_IMPL,
// QUIL_META_UNION_IMPL, from record_codec_impl.h), so including a record header does not
// compile the codec again.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"

namespace quil_base_meta {

namespace codec = quil_base::codec;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;

// The payload of a variant without fields: no bytes.
struct Unit {
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return size_t(0); }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const { return buf; }
  static Result<codec::Decoded<Unit>> raw_decode(codec::Input buf) { return codec::Decoded<Unit>{Unit{}, buf}; }
  friend constexpr bool operator==(const Unit&, const Unit&) = default;
};

// Byte arrays of the records: a VarSize count, then the bytes; a count beyond the input
// fails with OutOfLimit before anything is copied.
using Bytes = std::vector<uint8_t>;

}  // namespace quil_base_meta

// Inside a record: the field list and the declarations of the three operations.
#define QUIL_META_RECORD(Type, ...)                                                                 \
  auto fields() const { return std::tie(__VA_ARGS__); }                                            \
  ::quil_base::Result<size_t> raw_measure(const ::quil_base::codec::Purpose& p = std::nullopt) const; \
  ::quil_base::Result<::quil_base::codec::Region> raw_encode(                                       \
      ::quil_base::codec::Region buf, const ::quil_base::codec::Purpose& p = std::nullopt) const;   \
  static ::quil_base::Result<::quil_base::codec::Decoded<Type>> raw_decode(::quil_base::codec::Input buf); \
  friend bool operator==(const Type&, const Type&) = default

// Inside a union wrapper holding `Variant value;`: the three operations and equality.
#define QUIL_META_UNION(Type)                                                                       \
  ::quil_base::Result<size_t> raw_measure(const ::quil_base::codec::Purpose& p = std::nullopt) const; \
  ::quil_base::Result<::quil_base::codec::Region> raw_encode(                                       \
      ::quil_base::codec::Region buf, const ::quil_base::codec::Purpose& p = std::nullopt) const;   \
  static ::quil_base::Result<::quil_base::codec::Decoded<Type>> raw_decode(::quil_base::codec::Input buf); \
  uint8_t tag() const { return uint8_t(value.index()); }                                            \
  friend bool operator==(const Type&, const Type&) = default
