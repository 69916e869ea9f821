#pragma once
// The list and optional forms that other modules' records hold, built on the one
// generic list and optional codec (collections.h), and the few helpers those modules
// build directly on it.
//
// No form adds a limit, a message or a check of its own: counts, the empty-buffer and
// count checks, their texts and the handling of element failures are the generic
// codec's. What differs is only the element codec:
//   std::vector<uint8_t>                 byte list: VarSize count, then the bytes; a count
//                                        beyond the input is "not enough buffer for u8"
//   std::vector<std::array<uint8_t, N>>  each element its N bytes, no prefix; a short
//                                        element is OutOfLimit "not enough buffer for
//                                        GenericArray"
//   std::vector<std::optional<H256>>     per element 1 and 32 bytes, or 0
//   std::vector<objects::DeviceId>       32 bytes each, the type code checked on decode;
//                                        a non-device id ends the decode with the typed-id
//                                        mismatch error
//   tuples / pairs                       members one after another, no count
//
// The forms in use, by element type (each instantiated once in the .cpp):
//   lists      ObjectLink, Signature, String, u8, 32-byte array, optional H256,
//              (ObjectId, i64), (CoinOrTokenId, i64), (CoinOrTokenId, u64),
//              CoinOrTokenId, {CoinOrTokenId, i64 x5}, {ObjectId, u64, CoinOrTokenId},
//              {list of H256, byte list}, (u32, u32), Device descriptor (own 4-byte
//              context each), DeviceId, Endpoint
//   optionals  String, byte list, ObjectId, {u8, u32}, (ObjectId, CoinOrTokenId, u64),
//              (NameInfo, NameState), list of DeviceId, list of Endpoint
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/name.h"
#include "quil_base/codec/collections.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/codec/types.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/signature.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_link.h"
#include "quil_base/objects/tx_content.h"

namespace quil_base::codec {

// ---- fixed byte arrays ----

// An N-byte array, written as its bytes with no prefix and copied as it is.
template <size_t N>
struct RawCodec<std::array<uint8_t, N>> {
  using Array = std::array<uint8_t, N>;
  static Result<size_t> measure(const Array&, const Purpose&) { return N; }
  static Result<Region> encode(const Array& v, Region buf, const Purpose&) {
    if (buf.size() < N) return std::unexpected(not_enough_buffer("GenericArray"));
    std::memcpy(buf.data(), v.data(), N);
    return buf.subspan(N);
  }
  static Result<Decoded<Array>> decode(Input buf) {
    if (buf.size() < N) return std::unexpected(not_enough_buffer("GenericArray"));
    Array out;
    std::memcpy(out.data(), buf.data(), N);
    return Decoded<Array>{out, buf.subspan(N)};
  }
};
template <size_t N>
struct RawFixedSize<std::array<uint8_t, N>> {
  static constexpr std::optional<size_t> value = N;
};

// ---- helpers built on the codec ----

// The SHA-256 of a stored record's plain encoding (purpose absent): measured, encoded
// into a zero-filled buffer of exactly that size (a rest left over is a violated
// invariant: measure and encode disagree) and hashed. Measure and encode errors are
// returned. The meta chain client names a stored object's descriptor with it.
template <class T>
Result<crypto::HashValue> saved_object_hash(const T& v) {
  QUIL_TRY(auto bytes, detail::encode_exact(v, std::nullopt));
  return crypto::hash_data(std::span<const uint8_t>(bytes));
}

// The 8-byte big-endian encoding of a u64, as package signing hashes it.
std::vector<uint8_t> u64_to_vec(uint64_t v);

// ---- the element types of the forms in use ----

using Bytes32 = std::array<uint8_t, 32>;
using IdI64 = std::pair<objects::ObjectId, int64_t>;
using CoinI64 = std::pair<objects::CoinOrTokenId, int64_t>;
using CoinU64 = std::pair<objects::CoinOrTokenId, uint64_t>;
using CoinFiveI64 = std::tuple<objects::CoinOrTokenId, int64_t, int64_t, int64_t, int64_t, int64_t>;
using IdU64Coin = std::tuple<objects::ObjectId, uint64_t, objects::CoinOrTokenId>;
using HashesAndBytes = std::pair<std::vector<H256>, std::vector<uint8_t>>;
using U32Pair = std::pair<uint32_t, uint32_t>;
using U8U32 = std::tuple<uint8_t, uint32_t>;
using IdCoinU64 = std::tuple<objects::ObjectId, objects::CoinOrTokenId, uint64_t>;
using NameInfoState = std::pair<base::NameInfo, base::NameState>;

}  // namespace quil_base::codec

// Instantiated once in collection_instances.cpp.
#define QUIL_COLLECTION_FORMS(X)                                  \
  X(std::vector<::quil_base::objects::ObjectLink>)                \
  X(std::vector<::quil_base::crypto::Signature>)                  \
  X(std::vector<std::string>)                                     \
  X(std::vector<uint8_t>)                                         \
  X(std::vector<::quil_base::codec::Bytes32>)                     \
  X(std::vector<std::optional<::quil_base::codec::H256>>)         \
  X(std::vector<::quil_base::codec::IdI64>)                       \
  X(std::vector<::quil_base::codec::CoinI64>)                     \
  X(std::vector<::quil_base::codec::CoinU64>)                     \
  X(std::vector<::quil_base::objects::CoinOrTokenId>)             \
  X(std::vector<::quil_base::codec::CoinFiveI64>)                 \
  X(std::vector<::quil_base::codec::IdU64Coin>)                   \
  X(std::vector<::quil_base::codec::HashesAndBytes>)              \
  X(std::vector<::quil_base::codec::U32Pair>)                     \
  X(std::vector<::quil_base::objects::DeviceDesc>)                \
  X(std::vector<::quil_base::objects::DeviceId>)                  \
  X(std::vector<::quil_base::base::Endpoint>)                     \
  X(std::optional<std::string>)                                   \
  X(std::optional<std::vector<uint8_t>>)                          \
  X(std::optional<::quil_base::objects::ObjectId>)                \
  X(std::optional<::quil_base::codec::U8U32>)                     \
  X(std::optional<::quil_base::codec::IdCoinU64>)                 \
  X(std::optional<::quil_base::codec::NameInfoState>)             \
  X(std::optional<std::vector<::quil_base::objects::DeviceId>>)   \
  X(std::optional<std::vector<::quil_base::base::Endpoint>>)

#define QUIL_COLLECTION_EXTERN(T) extern template struct ::quil_base::codec::RawCodec<T>;
QUIL_COLLECTION_FORMS(QUIL_COLLECTION_EXTERN)
#undef QUIL_COLLECTION_EXTERN
