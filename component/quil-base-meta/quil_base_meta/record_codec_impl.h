#pragma once
// The definitions behind QUIL_META_RECORD and QUIL_META_UNION. Included only by the .cpp
// files of the record modules, each of which generates its records' operations once.
#include <array>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "quil_base/codec/collections.h"
#include "quil_base/codec/helpers.h"
#include "quil_base_meta/record_codec.h"

namespace quil_base_meta::detail {

template <class Tie>
Result<size_t> measure_fields(const Tie& fields, const codec::Purpose& p) {
  size_t total = 0;
  std::optional<Error> failure;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           auto r = codec::raw_measure(f, p);
           if (!r) {
             failure.emplace(std::move(r.error()));
             return false;
           }
           total += *r;
           return true;
         }()) &&
         ...);
      },
      fields);
  if (failure) return std::unexpected(std::move(*failure));
  return total;
}

template <class Tie>
Result<codec::Region> encode_fields(const Tie& fields, codec::Region buf, const codec::Purpose& p) {
  std::optional<Error> failure;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           auto r = codec::raw_encode(f, buf, p);
           if (!r) {
             failure.emplace(std::move(r.error()));
             return false;
           }
           buf = *r;
           return true;
         }()) &&
         ...);
      },
      fields);
  if (failure) return std::unexpected(std::move(*failure));
  return buf;
}

// The field types of a record, without references and const.
template <class T>
struct FieldTypes;
template <class... Refs>
struct FieldTypes<std::tuple<Refs...>> {
  using type = std::tuple<std::remove_cvref_t<Refs>...>;
};

// Decodes the remaining field types one after another, holding each decoded value in
// this frame while the next is read; the record is built from all of them at the end.
template <class T, class... Done>
Result<codec::Decoded<T>> decode_fields(codec::Input buf, std::tuple<>*, Done&&... done) {
  return codec::Decoded<T>{T{std::move(done)...}, buf};
}
template <class T, class F, class... Rest, class... Done>
Result<codec::Decoded<T>> decode_fields(codec::Input buf, std::tuple<F, Rest...>*, Done&&... done) {
  QUIL_TRY(auto r, codec::raw_decode<F>(buf));
  return decode_fields<T>(r.second, static_cast<std::tuple<Rest...>*>(nullptr), std::forward<Done>(done)...,
                          std::move(r.first));
}

template <class T>
Result<codec::Decoded<T>> decode_record(codec::Input buf) {
  using Types = typename FieldTypes<decltype(std::declval<const T&>().fields())>::type;
  return decode_fields<T>(buf, static_cast<Types*>(nullptr));
}

// ---- unions ----

template <class V>
Result<size_t> measure_union(const V& v, const codec::Purpose& p) {
  return std::visit(
      [&](const auto& payload) -> Result<size_t> {
        auto n = codec::raw_measure(payload, p);
        if (!n) return n;
        return codec::VarSize::size_of(v.index()) + *n;
      },
      v);
}

template <class V>
Result<codec::Region> encode_union(const V& v, codec::Region buf, const codec::Purpose& p) {
  auto r = codec::VarSize::encode(v.index(), buf);
  if (!r) return r;
  return std::visit([&](const auto& payload) { return codec::raw_encode(payload, *r, p); }, v);
}

template <class V, size_t I>
Result<codec::Decoded<V>> decode_alternative(codec::Input buf) {
  using T = std::variant_alternative_t<I, V>;
  // Not QUIL_TRY: its local copy of the decoded value, moved again into the variant,
  // trips g++ 12's maybe-uninitialized check on the alternative's vectors (-O2).
  auto d = codec::raw_decode<T>(buf);
  if (!d) return std::unexpected(std::move(d.error()));
  return codec::Decoded<V>{V(std::in_place_index<I>, std::move(d->first)), d->second};
}

template <class V, size_t... I>
Result<codec::Decoded<V>> decode_by_tag(size_t tag, codec::Input buf, std::index_sequence<I...>) {
  using Fn = Result<codec::Decoded<V>> (*)(codec::Input);
  static constexpr std::array<Fn, sizeof...(I)> kTable{&decode_alternative<V, I>...};
  return kTable[tag](buf);
}

// Reads the VarSize tag and the payload of that alternative; a tag past the last
// alternative fails with NotSupport naming `file` and `line`.
template <class V>
Result<codec::Decoded<V>> decode_union(codec::Input buf, std::string_view file, uint32_t line) {
  QUIL_TRY(auto tag, codec::VarSize::decode(buf));
  constexpr size_t n = std::variant_size_v<V>;
  if (tag.first >= n) return std::unexpected(codec::not_support_at(file, line));
  return decode_by_tag<V>(size_t(tag.first), tag.second, std::make_index_sequence<n>{});
}

}  // namespace quil_base_meta::detail

#define QUIL_META_RECORD_IMPL(Type)                                                                 \
  ::quil_base::Result<size_t> Type::raw_measure(const ::quil_base::codec::Purpose& p) const {      \
    return ::quil_base_meta::detail::measure_fields(fields(), p);                                  \
  }                                                                                                 \
  ::quil_base::Result<::quil_base::codec::Region> Type::raw_encode(::quil_base::codec::Region buf,  \
                                                                   const ::quil_base::codec::Purpose& p) const { \
    return ::quil_base_meta::detail::encode_fields(fields(), buf, p);                              \
  }                                                                                                 \
  ::quil_base::Result<::quil_base::codec::Decoded<Type>> Type::raw_decode(::quil_base::codec::Input buf) { \
    return ::quil_base_meta::detail::decode_record<Type>(buf);                                     \
  }

// `file` is the declaring module's source path as the unknown-tag message names it.
#define QUIL_META_UNION_IMPL(Type, file, line)                                                      \
  ::quil_base::Result<size_t> Type::raw_measure(const ::quil_base::codec::Purpose& p) const {      \
    return ::quil_base_meta::detail::measure_union(value, p);                                      \
  }                                                                                                 \
  ::quil_base::Result<::quil_base::codec::Region> Type::raw_encode(::quil_base::codec::Region buf,  \
                                                                   const ::quil_base::codec::Purpose& p) const { \
    return ::quil_base_meta::detail::encode_union(value, buf, p);                                  \
  }                                                                                                 \
  ::quil_base::Result<::quil_base::codec::Decoded<Type>> Type::raw_decode(::quil_base::codec::Input buf) { \
    auto d = ::quil_base_meta::detail::decode_union<Type::Variant>(buf, file, line);               \
    if (!d) return std::unexpected(std::move(d.error()));                                           \
    /* Built in place: moving a finished value into the result trips g++'s               \
       maybe-uninitialized check on the variant's other alternatives. */                   \
    ::quil_base::Result<::quil_base::codec::Decoded<Type>> out(                             \
        std::in_place, std::piecewise_construct, std::forward_as_tuple(std::move(d->first)), \
        std::forward_as_tuple(d->second));                                                  \
    return out;                                                                             \
  }
