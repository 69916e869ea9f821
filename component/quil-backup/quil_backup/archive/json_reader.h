#pragma once
// The reading side of the archive's JSON records. Text is parsed (through nlohmann's
// SAX interface) into a tree that keeps every key of an object in order, repeated keys
// included, so that a record can report a field given twice. The record helpers read
// fields with exact, case-sensitive keys and give the reader errors the archive
// messages embed ("duplicate field `id`", "missing field `device_id`", "invalid length
// 11, expected struct ObjectArchiveIndex with 12 elements", "unknown variant `zip`,
// expected `Zip`", "invalid type: string \"x\", expected u64", ...).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quil_backup::archive::json {

struct JValue {
  enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  // The scalar of the kind (a tree of many small values stays small).
  union {
    bool b;
    int64_t i;       // Int: a negative integer
    uint64_t u = 0;  // UInt: a non-negative integer
    double f;        // Float
  };
  std::string s;    // String
  // Array: the values. Object: the values, with keys[i] the key of items[i], in text
  // order.
  std::vector<JValue> items;
  std::vector<std::string> keys;
};

// The nesting limit of arrays and objects.
inline constexpr size_t kMaxDepth = 128;

using JResult = std::expected<JValue, std::string>;

// One JSON value, surrounded by whitespace only ("trailing characters" otherwise). A
// byte-order mark is not whitespace. Errors are the reader's texts.
// With `memory_limit`, a text whose tree would take more than that many bytes is
// refused as soon as it does ("JSON value too large to hold in memory ...").
JResult parse(std::string_view text, size_t memory_limit = SIZE_MAX);
// One record read from its text as a stream, so that what it may hold stays within a
// bound: a field's value is kept as a tree, except that the array of a streamed field
// is handed over one element at a time and kept by the caller, and a key that names no
// field is skipped unread. The record the fields come in is given back as read_record
// takes it: an object of the known keys in text order (a key given again stands there
// with null) or an array of the first values by position, a streamed array standing as
// an empty array.
struct RecordPlan {
  std::span<const std::string_view> fields;
  std::span<const bool> streamed;  // per field
  // One element of a streamed field's array, in order. An error text ends the field:
  // the rest of its elements are skipped, and the text is kept in `stream_errors`.
  std::function<std::optional<std::string>(size_t field, JValue element)> element;
};
struct StreamedRecord {
  JValue record;
  // Array form: how many values the array held (the record holds at most one more
  // than the fields).
  size_t values = 0;
  // Per field: its value was an array handed over by element, and the first error.
  std::vector<bool> streamed;
  std::vector<std::optional<std::string>> stream_errors;
};
// Syntax, nesting and memory errors as parse(); `memory_limit` bounds the trees kept
// together with the largest element tree at a time.
std::expected<StreamedRecord, std::string> parse_record(std::string_view text, const RecordPlan& plan,
                                                        size_t memory_limit = SIZE_MAX);
// "invalid length 11, expected struct ObjectArchiveIndex with 12 elements"
std::string record_length_error(size_t values, std::string_view record, size_t fields);

// The tree of an nlohmann value (objects come in its key order).
JValue from_nlohmann(const nlohmann::json& j);
// The nlohmann value of a tree; a repeated key keeps its last value.
nlohmann::json to_nlohmann(const JValue& v);

// serde's words for what was found: `string "x"`, `integer `5``, `map`, ...
std::string unexpected_text(const JValue& v);

template <class T>
using RResult = std::expected<T, std::string>;

// The fields of one record, by declaration order; null where absent. Object form:
// unknown keys skipped, a field given twice an error, then the first missing required
// field (required[i]) an error. Array form: exactly one value per field.
RResult<std::vector<const JValue*>> read_record(const JValue& v, std::string_view record,
                                                std::span<const std::string_view> fields,
                                                std::span<const bool> required);

RResult<std::string> read_string(const JValue& v);
RResult<uint64_t> read_u64(const JValue& v);
// A unit enumeration: its name as a string, or an object whose only key is the name and
// whose value is null. Returns the index of the name in `names`.
RResult<size_t> read_enum(const JValue& v, std::span<const std::string_view> names);
// Null and absent both read as none.
inline bool is_none(const JValue* v) { return !v || v->kind == JValue::Kind::Null; }

}  // namespace quil_backup::archive::json
