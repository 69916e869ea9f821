#pragma once
// The binary codec's operation sets and primitive values.
//
// One pattern everywhere: a type T is encodable through RawCodec<T>. For a record
// type, RawCodec<T> forwards to its members
//   Result<size_t> raw_measure(const Purpose&) const;
//   Result<Region> raw_encode(Region buf, const Purpose&) const;   // returns the unused tail
//   static Result<Decoded<T>> raw_decode(Input buf);               // value and unread tail
// Primitive and generic container types specialise RawCodec instead. Callers use the
// free functions raw_measure / raw_encode / raw_decode<T>, never the members directly,
// so containers work for both kinds.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quil_base/base/error.h"

namespace quil_base::codec {

// Why a value is being encoded. Absent behaves as Serialize.
enum class EncodePurpose : uint8_t { Serialize = 0, Hash = 1 };
using Purpose = std::optional<EncodePurpose>;
inline bool is_hash(const Purpose& p) { return p && *p == EncodePurpose::Hash; }

using Region = std::span<uint8_t>;      // writable output region
using Input = std::span<const uint8_t>; // readable input region
template <class T>
using Decoded = std::pair<T, Input>;

template <class T, class Enable = void>
struct RawCodec {
  static Result<size_t> measure(const T& v, const Purpose& p) { return v.raw_measure(p); }
  static Result<Region> encode(const T& v, Region buf, const Purpose& p) { return v.raw_encode(buf, p); }
  static Result<Decoded<T>> decode(Input buf) { return T::raw_decode(buf); }
};

// The encoded size of types whose encoding always has the same length.
template <class T, class Enable = void>
struct RawFixedSize {
  static constexpr std::optional<size_t> value = std::nullopt;
};

template <class T>
Result<size_t> raw_measure(const T& v, const Purpose& p = std::nullopt) {
  return RawCodec<T>::measure(v, p);
}
template <class T>
Result<Region> raw_encode(const T& v, Region buf, const Purpose& p = std::nullopt) {
  return RawCodec<T>::encode(v, buf, p);
}
template <class T>
Result<Decoded<T>> raw_decode(Input buf) {
  return RawCodec<T>::decode(buf);
}

// "not enough buffer for <what>", code OutOfLimit.
inline Error not_enough_buffer(std::string_view what) {
  return Error(ErrorCode::OutOfLimit, "not enough buffer for " + std::string(what));
}

// ---- fixed-width big-endian integers ----

namespace detail {
template <class T>
inline constexpr std::string_view int_name = "";
template <> inline constexpr std::string_view int_name<uint8_t> = "u8";
template <> inline constexpr std::string_view int_name<uint16_t> = "u16";
template <> inline constexpr std::string_view int_name<uint32_t> = "u32";
template <> inline constexpr std::string_view int_name<uint64_t> = "u64";
template <> inline constexpr std::string_view int_name<int64_t> = "i64";
template <> inline constexpr std::string_view int_name<unsigned __int128> = "u128";

// std::make_unsigned does not know __int128 in strict standard mode.
template <class T>
struct unsigned_of {
  using type = std::make_unsigned_t<T>;
};
template <>
struct unsigned_of<unsigned __int128> {
  using type = unsigned __int128;
};

template <class T>
inline void store_be(uint8_t* p, T v) {
  using U = typename unsigned_of<T>::type;
  U u = U(v);
  for (size_t i = 0; i < sizeof(T); ++i) p[sizeof(T) - 1 - i] = uint8_t(u >> (8 * i));
}
template <class T>
inline T load_be(const uint8_t* p) {
  using U = typename unsigned_of<T>::type;
  U u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u = U((u << 8) | p[i]);
  return T(u);
}
}  // namespace detail

template <class T>
concept CodecInt = !detail::int_name<T>.empty();

template <CodecInt T>
struct RawCodec<T> {
  static Result<size_t> measure(const T&, const Purpose&) { return sizeof(T); }
  static Result<Region> encode(const T& v, Region buf, const Purpose&) {
    if (buf.size() < sizeof(T)) return std::unexpected(not_enough_buffer(detail::int_name<T>));
    detail::store_be<T>(buf.data(), v);
    return buf.subspan(sizeof(T));
  }
  static Result<Decoded<T>> decode(Input buf) {
    if (buf.size() < sizeof(T)) return std::unexpected(not_enough_buffer(detail::int_name<T>));
    return Decoded<T>{detail::load_be<T>(buf.data()), buf.subspan(sizeof(T))};
  }
};
template <CodecInt T>
struct RawFixedSize<T> {
  static constexpr std::optional<size_t> value = sizeof(T);
};

using u128 = unsigned __int128;

// ---- VarSize ----

// The var-length unsigned size used for every length, count and small tag.
// First byte's top bits: 00 -> 1 byte, 01 -> 2, 11 -> 4, 10 -> 8.
struct VarSize {
  static constexpr uint64_t kMax = 0x3FFFFFFFFFFFFFFFull;
  uint64_t value = 0;

  // Size of the shortest form, without logging or failing for in-range values.
  static constexpr size_t size_of(uint64_t v) {
    return v < 64 ? 1 : v <= 16383 ? 2 : v < 1073741824ull ? 4 : 8;
  }
  static Result<size_t> measure(uint64_t v);
  static Result<Region> encode(uint64_t v, Region buf);
  static Result<Decoded<uint64_t>> decode(Input buf);

  Result<size_t> raw_measure(const Purpose&) const { return measure(value); }
  Result<Region> raw_encode(Region buf, const Purpose&) const { return encode(value, buf); }
  static Result<Decoded<VarSize>> raw_decode(Input buf) {
    QUIL_TRY(auto r, decode(buf));
    return Decoded<VarSize>{VarSize{r.first}, r.second};
  }
  friend bool operator==(const VarSize&, const VarSize&) = default;
};

// Measure of a count held in memory; a count that cannot be measured cannot exist,
// so a failure there is a violated invariant.
size_t var_size_of_count(uint64_t n);

}  // namespace quil_base::codec
