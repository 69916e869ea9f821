#pragma once
// `EmptyContent`: the codec of every empty desc or body content. It measures 0,
// writes nothing and reads nothing; none of its operations fails.
//
// The empty contents of the standard kinds are distinct types over the same codec,
// so that code keyed by content type can tell them apart.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "quil_base/codec/raw.h"

namespace quil_base::objects {

struct EmptyContent {
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return size_t(0); }
  // Returns the region unchanged.
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const { return buf; }
  // Consumes nothing: the rest is the whole input.
  static Result<codec::Decoded<EmptyContent>> raw_decode(codec::Input buf) {
    return codec::Decoded<EmptyContent>{EmptyContent{}, buf};
  }
  std::string debug_string() const { return "EmptyContent"; }
  friend constexpr bool operator==(const EmptyContent&, const EmptyContent&) = default;
};

// A type name usable as a template argument.
template <size_t N>
struct ContentName {
  char text[N]{};
  constexpr ContentName(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: literal names
  constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

// An empty content of one kind, coded as EmptyContent.
template <ContentName Name>
struct NamedEmptyContent {
  static constexpr std::string_view name() { return Name.view(); }

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return size_t(0); }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const { return buf; }
  static Result<codec::Decoded<NamedEmptyContent>> raw_decode(codec::Input buf) {
    return codec::Decoded<NamedEmptyContent>{NamedEmptyContent{}, buf};
  }
  // The type's name alone.
  std::string debug_string() const { return std::string(name()); }
  friend constexpr bool operator==(const NamedEmptyContent&, const NamedEmptyContent&) = default;
};

using PeopleDescContent = NamedEmptyContent<"PeopleDescContent">;
using SimpleGroupDescContent = NamedEmptyContent<"SimpleGroupDescContent">;
using OrgDescContent = NamedEmptyContent<"OrgDescContent">;
using AppGroupDescContent = NamedEmptyContent<"AppGroupDescContent">;
using AppGroupBodyContent = NamedEmptyContent<"AppGroupBodyContent">;
using UnionAccountBodyContent = NamedEmptyContent<"UnionAccountBodyContent">;
using DiffBodyContent = NamedEmptyContent<"DiffBodyContent">;
using ActionDescContent = NamedEmptyContent<"ActionDescContent">;
using ActionBodyContent = NamedEmptyContent<"ActionBodyContent">;
using ObjectMapBodyContent = NamedEmptyContent<"ObjectMapBodyContent">;

}  // namespace quil_base::objects

template <quil_base::objects::ContentName Name>
struct quil_base::codec::RawFixedSize<quil_base::objects::NamedEmptyContent<Name>> {
  static constexpr std::optional<size_t> value = 0;
};
template <>
struct quil_base::codec::RawFixedSize<quil_base::objects::EmptyContent> {
  static constexpr std::optional<size_t> value = 0;
};
