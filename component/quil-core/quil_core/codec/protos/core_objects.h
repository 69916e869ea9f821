#pragma once
// The proto3 messages that carry the contents of the core application objects, with
// their own encoder and decoder.
//
// Writing: fields in ascending number, empty texts, empty bytes and zeros left out,
// the optional texts of DecAppContent written when present (even when empty), the
// items of AppListContent.source in ascending order of their app_id bytes.
//
// Reading: the whole given range is the message. Keys are checked (above 32 bits,
// wire type 6 or 7, field number 0), a known field must carry its own wire type, the
// last occurrence of a plain field wins, repeated items are appended, unknown fields
// are skipped (groups with a nesting budget of 100) and dropped. A failure names the
// message and field where it happened, innermost first:
//   "failed to decode Protobuf message: StringBytesMapItem.key: DecAppContent.source:
//    invalid string value: data is not UTF-8 encoded"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quil_base/codec/raw.h"

namespace quil_core::codec::protos {

using quil_base::codec::Input;
using quil_base::codec::Region;

// Where and why a message could not be read.
struct DecodeError {
  std::string description;
  // (message, field) pairs, innermost first.
  std::vector<std::pair<std::string_view, std::string_view>> stack;

  // "failed to decode Protobuf message: <Msg>.<field>: ... <description>"
  std::string to_string() const;
};
template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// Every message: encoded_len() is the exact size encode_to() writes; encode_to() needs
// a region of at least that size and returns the rest behind the message; decode()
// reads the whole range.

struct AppListDescContent {
  std::string id;
  std::string category;

  size_t encoded_len() const;
  Region encode_to(Region out) const;
  static DecodeResult<AppListDescContent> decode(Input in);
  friend bool operator==(const AppListDescContent&, const AppListDescContent&) = default;
};

struct AppListSourceItem {
  std::vector<uint8_t> app_id;
  std::vector<uint8_t> app_status;

  size_t encoded_len() const;
  Region encode_to(Region out) const;
  static DecodeResult<AppListSourceItem> decode(Input in);
  friend bool operator==(const AppListSourceItem&, const AppListSourceItem&) = default;
};

struct AppListContent {
  std::vector<AppListSourceItem> source;

  size_t encoded_len() const;
  // Items go out sorted by app_id bytes (stable), whatever their order here.
  Region encode_to(Region out) const;
  static DecodeResult<AppListContent> decode(Input in);
  friend bool operator==(const AppListContent&, const AppListContent&) = default;
};

struct DecAppDescContent {
  std::string id;

  size_t encoded_len() const;
  Region encode_to(Region out) const;
  static DecodeResult<DecAppDescContent> decode(Input in);
  friend bool operator==(const DecAppDescContent&, const DecAppDescContent&) = default;
};

struct StringBytesMapItem {
  std::string key;
  std::vector<uint8_t> value;

  size_t encoded_len() const;
  Region encode_to(Region out) const;
  static DecodeResult<StringBytesMapItem> decode(Input in);
  friend bool operator==(const StringBytesMapItem&, const StringBytesMapItem&) = default;
};

struct StringStringMapItem {
  std::string key;
  std::string value;

  size_t encoded_len() const;
  Region encode_to(Region out) const;
  static DecodeResult<StringStringMapItem> decode(Input in);
  friend bool operator==(const StringStringMapItem&, const StringStringMapItem&) = default;
};

struct DecAppContent {
  std::vector<StringBytesMapItem> source;
  std::vector<StringStringMapItem> source_desc;
  std::optional<std::string> icon;
  std::optional<std::string> desc;
  std::vector<StringStringMapItem> tags;

  // The system only reads this message; the writer exists for tests and tools and
  // writes the lists in their order here.
  size_t encoded_len() const;
  Region encode_to(Region out) const;
  static DecodeResult<DecAppContent> decode(Input in);
  friend bool operator==(const DecAppContent&, const DecAppContent&) = default;
};

struct AppStatusDescContent {
  std::vector<uint8_t> id;

  size_t encoded_len() const;
  Region encode_to(Region out) const;
  static DecodeResult<AppStatusDescContent> decode(Input in);
  friend bool operator==(const AppStatusDescContent&, const AppStatusDescContent&) = default;
};

struct AppStatusContent {
  std::string version;
  uint32_t status = 0;

  size_t encoded_len() const;
  Region encode_to(Region out) const;
  static DecodeResult<AppStatusContent> decode(Input in);
  friend bool operator==(const AppStatusContent&, const AppStatusContent&) = default;
};

struct NftFileDesc {
  std::vector<uint8_t> desc;

  size_t encoded_len() const;
  Region encode_to(Region out) const;
  static DecodeResult<NftFileDesc> decode(Input in);
  friend bool operator==(const NftFileDesc&, const NftFileDesc&) = default;
};

struct NftListDescContent {
  std::vector<NftFileDesc> nft_list;

  size_t encoded_len() const;
  Region encode_to(Region out) const;
  static DecodeResult<NftListDescContent> decode(Input in);
  friend bool operator==(const NftListDescContent&, const NftListDescContent&) = default;
};

// The message in a new vector of exactly its encoded length.
template <class M>
std::vector<uint8_t> encode_to_vec(const M& m) {
  std::vector<uint8_t> out(m.encoded_len());
  m.encode_to(out);
  return out;
}

}  // namespace quil_core::codec::protos
