#pragma once
// The generic codecs for text and containers of codec values.
//
// Forms (every count is a VarSize):
//   std::string                  u16 big-endian byte length, then the UTF-8 bytes (at most 65535)
//   std::vector<T>               count, then each element in vector order
//   std::optional<T>             1 and the value, or 0 alone; on decode any tag but 1 is absent
//   std::pair / std::tuple       the members one after another, no count
//   std::unordered_map<K, V>     count, then key and value per entry in ascending key order
//   std::map<K, V>               count, then key and value per entry in ascending key order
//   std::set<T>                  count, then each element in ascending order
// Maps and sets are written in ascending key order so equal values encode (and hash)
// identically; decoders accept any order and a repeated key's last value wins.
// The purpose given to a container is handed unchanged to every element.
//
// Decoders never read past their region, and never reserve more elements than the
// remaining input could hold, so a huge count in a short input fails fast.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quil_base/codec/raw.h"

namespace quil_base::codec {

// The most bytes a String may hold.
inline constexpr size_t kStringMaxLen = 65535;
// The most elements a decoded vector may hold.
inline constexpr uint64_t kVecMaxLen = 0xFFFFFFFFull;

// True if the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_utf8(std::span<const uint8_t> bytes);
inline bool is_utf8(std::string_view s) {
  return is_utf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// ---- String ----

template <>
struct RawCodec<std::string> {
  static Result<size_t> measure(const std::string& v, const Purpose&) { return v.size() + 2; }
  // Fails with OutOfLimit when the region is short (checked first) or the text is
  // longer than 65535 bytes; both are logged.
  static Result<Region> encode(const std::string& v, Region buf, const Purpose& p = std::nullopt) {
    return encode_view(v, buf, p);
  }
  // Copies the bytes into a new string; invalid UTF-8 is CryptoError "ParseUtf8Error".
  static Result<Decoded<std::string>> decode(Input buf);

  // The same encoding for text that is not held in a std::string.
  static Result<Region> encode_view(std::string_view v, Region buf, const Purpose& p = std::nullopt);
};

// ---- vectors ----

namespace detail {
// The fewest bytes one element's encoding can take, for bounding a reservation.
template <class T>
constexpr size_t min_encoded_size() {
  constexpr auto fixed = RawFixedSize<T>::value;
  if constexpr (fixed.has_value()) {
    return *fixed == 0 ? 1 : *fixed;
  } else {
    return 1;
  }
}
// Capacity worth reserving for `count` elements: no more than the remaining input
// could hold, and no more than 64 KiB of elements up front (growth covers the rest), so
// a short input with a large count cannot make a large allocation.
template <class T>
size_t bounded_reserve(uint64_t count, size_t remaining) {
  const uint64_t by_input = remaining / min_encoded_size<T>();
  const uint64_t by_memory = std::max<uint64_t>(16, 65536 / sizeof(T));
  return size_t(std::min({count, by_input, by_memory}));
}
inline Error not_enough_for_vec() { return Error(ErrorCode::OutOfLimit, "not enough buffer for vec"); }
}  // namespace detail

template <class T>
struct RawCodec<std::vector<T>> {
  using Vec = std::vector<T>;

  static Result<size_t> measure(const Vec& v, const Purpose& p) {
    size_t total = var_size_of_count(v.size());
    constexpr auto fixed = RawFixedSize<T>::value;
    if constexpr (fixed.has_value()) {
      return total + v.size() * *fixed;
    } else {
      for (const T& e : v) {
        QUIL_TRY(auto m, raw_measure(e, p));
        total += m;
      }
      return total;
    }
  }

  static Result<Region> encode(const Vec& v, Region buf, const Purpose& p) {
    if (buf.empty()) return std::unexpected(detail::not_enough_for_vec());
    QUIL_TRY(auto r, VarSize::encode(v.size(), buf));
    buf = r;
    if constexpr (std::is_same_v<T, uint8_t>) {
      // The generic path would fail at the first byte that does not fit.
      if (buf.size() < v.size()) return std::unexpected(not_enough_buffer("u8"));
      if (!v.empty()) std::memcpy(buf.data(), v.data(), v.size());
      return buf.subspan(v.size());
    } else {
      for (const T& e : v) {
        QUIL_TRY(auto er, raw_encode(e, buf, p));
        buf = er;
      }
      return buf;
    }
  }

  static Result<Decoded<Vec>> decode(Input buf) {
    if (buf.empty()) return std::unexpected(detail::not_enough_for_vec());
    QUIL_TRY(auto c, VarSize::decode(buf));
    const uint64_t count = c.first;
    buf = c.second;
    if (count > kVecMaxLen) return err(ErrorVariant::OutOfLimit, "vec len overflow");
    Vec out;
    if constexpr (std::is_same_v<T, uint8_t>) {
      if (buf.size() < count) return std::unexpected(not_enough_buffer("u8"));
      out.assign(buf.begin(), buf.begin() + ptrdiff_t(count));
      return Decoded<Vec>{std::move(out), buf.subspan(size_t(count))};
    } else {
      out.reserve(detail::bounded_reserve<T>(count, buf.size()));
      for (uint64_t i = 0; i < count; ++i) {
        QUIL_TRY(auto e, raw_decode<T>(buf));
        out.push_back(std::move(e.first));
        buf = e.second;
      }
      return Decoded<Vec>{std::move(out), buf};
    }
  }
};

// ---- optional ----

template <class T>
struct RawCodec<std::optional<T>> {
  static Result<size_t> measure(const std::optional<T>& v, const Purpose& p) {
    if (!v) return size_t(1);
    QUIL_TRY(auto m, raw_measure(*v, p));
    return m + 1;
  }
  static Result<Region> encode(const std::optional<T>& v, Region buf, const Purpose& p) {
    if (buf.empty()) return std::unexpected(not_enough_buffer("u8"));
    buf[0] = v ? 1 : 0;
    if (!v) return buf.subspan(1);
    return raw_encode(*v, buf.subspan(1), p);
  }
  // Tag 1 is present; any other tag byte is absent and nothing further is read.
  static Result<Decoded<std::optional<T>>> decode(Input buf) {
    if (buf.empty()) return std::unexpected(not_enough_buffer("u8"));
    if (buf[0] != 1) return Decoded<std::optional<T>>{std::nullopt, buf.subspan(1)};
    QUIL_TRY(auto r, raw_decode<T>(buf.subspan(1)));
    return Decoded<std::optional<T>>{std::optional<T>(std::move(r.first)), r.second};
  }
};

// ---- tuples ----

namespace detail {
template <class... Ts>
struct TupleDecoder;
template <>
struct TupleDecoder<> {
  static Result<Decoded<std::tuple<>>> decode(Input buf) { return Decoded<std::tuple<>>{std::tuple<>{}, buf}; }
};
template <class T, class... Rest>
struct TupleDecoder<T, Rest...> {
  static Result<Decoded<std::tuple<T, Rest...>>> decode(Input buf) {
    QUIL_TRY(auto head, raw_decode<T>(buf));
    QUIL_TRY(auto rest, TupleDecoder<Rest...>::decode(head.second));
    return Decoded<std::tuple<T, Rest...>>{
        std::tuple_cat(std::tuple<T>(std::move(head.first)), std::move(rest.first)), rest.second};
  }
};

template <class Tup>
Result<size_t> measure_members(const Tup& t, const Purpose& p) {
  size_t total = 0;
  std::optional<Error> failure;
  std::apply(
      [&](const auto&... m) {
        (([&] {
           auto r = raw_measure(m, p);
           if (!r) { failure.emplace(std::move(r.error())); return false; }
           total += *r;
           return true;
         }()) && ...);
      },
      t);
  if (failure) return std::unexpected(std::move(*failure));
  return total;
}
template <class Tup>
Result<Region> encode_members(const Tup& t, Region buf, const Purpose& p) {
  std::optional<Error> failure;
  std::apply(
      [&](const auto&... m) {
        (([&] {
           auto r = raw_encode(m, buf, p);
           if (!r) { failure.emplace(std::move(r.error())); return false; }
           buf = *r;
           return true;
         }()) && ...);
      },
      t);
  if (failure) return std::unexpected(std::move(*failure));
  return buf;
}
}  // namespace detail

template <class... Ts>
struct RawCodec<std::tuple<Ts...>> {
  static Result<size_t> measure(const std::tuple<Ts...>& v, const Purpose& p) { return detail::measure_members(v, p); }
  static Result<Region> encode(const std::tuple<Ts...>& v, Region buf, const Purpose& p) {
    return detail::encode_members(v, buf, p);
  }
  static Result<Decoded<std::tuple<Ts...>>> decode(Input buf) { return detail::TupleDecoder<Ts...>::decode(buf); }
};

template <class A, class B>
struct RawCodec<std::pair<A, B>> {
  static Result<size_t> measure(const std::pair<A, B>& v, const Purpose& p) { return detail::measure_members(v, p); }
  static Result<Region> encode(const std::pair<A, B>& v, Region buf, const Purpose& p) {
    return detail::encode_members(v, buf, p);
  }
  static Result<Decoded<std::pair<A, B>>> decode(Input buf) {
    QUIL_TRY(auto a, raw_decode<A>(buf));
    QUIL_TRY(auto b, raw_decode<B>(a.second));
    return Decoded<std::pair<A, B>>{std::pair<A, B>(std::move(a.first), std::move(b.first)), b.second};
  }
};

// ---- maps and sets ----

namespace detail {
template <class M>
Result<size_t> measure_entries(const M& m, const Purpose& p) {
  size_t total = var_size_of_count(m.size());
  for (const auto& [k, v] : m) {
    QUIL_TRY(auto km, raw_measure(k, p));
    QUIL_TRY(auto vm, raw_measure(v, p));
    total += km + vm;
  }
  return total;
}

// Decodes `count` key/value pairs into `out` with insert-or-assign (the last value of
// a repeated key wins).
template <class M>
Result<Decoded<M>> decode_entries(Input buf, M out) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  QUIL_TRY(auto c, VarSize::decode(buf));
  const uint64_t count = c.first;
  buf = c.second;
  if constexpr (requires { out.reserve(size_t{}); }) {
    out.reserve(bounded_reserve<K>(count, buf.size()));
  }
  for (uint64_t i = 0; i < count; ++i) {
    QUIL_TRY(auto k, raw_decode<K>(buf));
    QUIL_TRY(auto v, raw_decode<V>(k.second));
    buf = v.second;
    // Encoders write keys in ascending order, so the end is the usual place.
    out.insert_or_assign(out.end(), std::move(k.first), std::move(v.first));
  }
  return Decoded<M>{std::move(out), buf};
}
}  // namespace detail

// A hash map keeps no order of its own; the encoder sorts references to the entries by
// key (no entry is copied), so equal maps give identical bytes.
template <class K, class V, class H, class E, class A>
struct RawCodec<std::unordered_map<K, V, H, E, A>> {
  using Map = std::unordered_map<K, V, H, E, A>;
  static Result<size_t> measure(const Map& m, const Purpose& p) { return detail::measure_entries(m, p); }
  static Result<Region> encode(const Map& m, Region buf, const Purpose& p) {
    QUIL_TRY(auto r, VarSize::encode(m.size(), buf));
    buf = r;
    using Entry = typename Map::value_type;
    std::vector<const Entry*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    // Keys are distinct, so the order is total and no tie arises.
    std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
    for (const Entry* e : entries) {
      QUIL_TRY(auto kr, raw_encode(e->first, buf, p));
      QUIL_TRY(auto vr, raw_encode(e->second, kr, p));
      buf = vr;
    }
    return buf;
  }
  static Result<Decoded<Map>> decode(Input buf) { return detail::decode_entries(buf, Map{}); }
};

template <class K, class V, class C, class A>
struct RawCodec<std::map<K, V, C, A>> {
  using Map = std::map<K, V, C, A>;
  static Result<size_t> measure(const Map& m, const Purpose& p) { return detail::measure_entries(m, p); }
  static Result<Region> encode(const Map& m, Region buf, const Purpose& p) {
    QUIL_TRY(auto r, VarSize::encode(m.size(), buf));
    buf = r;
    for (const auto& [k, v] : m) {
      QUIL_TRY(auto kr, raw_encode(k, buf, p));
      QUIL_TRY(auto vr, raw_encode(v, kr, p));
      buf = vr;
    }
    return buf;
  }
  static Result<Decoded<Map>> decode(Input buf) { return detail::decode_entries(buf, Map{}); }
};

template <class T, class C, class A>
struct RawCodec<std::set<T, C, A>> {
  using Set = std::set<T, C, A>;
  static Result<size_t> measure(const Set& s, const Purpose& p) {
    size_t total = var_size_of_count(s.size());
    for (const T& e : s) {
      QUIL_TRY(auto m, raw_measure(e, p));
      total += m;
    }
    return total;
  }
  static Result<Region> encode(const Set& s, Region buf, const Purpose& p) {
    QUIL_TRY(auto r, VarSize::encode(s.size(), buf));
    buf = r;
    for (const T& e : s) {
      QUIL_TRY(auto er, raw_encode(e, buf, p));
      buf = er;
    }
    return buf;
  }
  // A repeated element is kept once.
  static Result<Decoded<Set>> decode(Input buf) {
    QUIL_TRY(auto c, VarSize::decode(buf));
    const uint64_t count = c.first;
    buf = c.second;
    Set out;
    for (uint64_t i = 0; i < count; ++i) {
      QUIL_TRY(auto e, raw_decode<T>(buf));
      buf = e.second;
      out.insert(out.end(), std::move(e.first));
    }
    return Decoded<Set>{std::move(out), buf};
  }
};

}  // namespace quil_base::codec
