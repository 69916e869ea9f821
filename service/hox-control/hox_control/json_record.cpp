/*
 * Reads a small JSON record into its fields and converts single fields to text or to a 32-bit
 * integer. The read step watches the parser's key events to catch repeated fields, then picks the
 * values in field order from an object or takes them from an array by position. Its error texts
 * follow fixed patterns such as "invalid type: ..., expected ...", and safe_error_text depends on
 * those patterns to find and cut out input values.
 */
#include "hox_control/json_record.h"

#include <fmt/format.h>

#include "quil_base/base/outside_text.h"

namespace hox_control::json_record {
namespace {

using quil_base::ErrorCode;

// Scalars are described with their value, as in integer `5`, while arrays and objects give only
// their kind. The leading words must stay in step with the kind list in safe_error_text, which
// keeps the kind and drops the rest.
std::string type_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::string safe_error_text(std::string_view text) {
  std::string out(text);
  // The reader quotes the input it read last: a password or key text among it.
  if (auto cut = out.find("; last read:"); cut != std::string::npos) out.resize(cut);
  // "invalid type: <kind> <value>, expected ...": keep the kind, drop the value.
  for (std::string_view head : {"invalid type: ", "invalid value: ", "unknown variant "}) {
    if (!out.starts_with(head)) continue;
    // Searches from the end, since a quoted value may itself contain the separator: invalid type:
    // string "a, expected b", expected i32 becomes invalid type: string, expected i32.
    const size_t expected = out.rfind(", expected ");
    if (expected == std::string::npos || expected < head.size()) break;
    const std::string_view found = std::string_view(out).substr(head.size(), expected - head.size());
    std::string_view kind;
    for (std::string_view k : {"floating point", "boolean", "integer", "string", "sequence", "map", "null", "unit"}) {
      if (found.starts_with(k)) {
        kind = k;
        break;
      }
    }
    std::string shown = std::string(head);
    // Without a known kind the head's trailing space goes too: unknown variant `foo`, expected
    // `bar` becomes unknown variant, expected `bar`.
    if (!kind.empty()) shown += kind;
    else if (shown.ends_with(' ')) shown.pop_back();
    out = shown + out.substr(expected);
    break;
  }
  return out;
}

quil_base::Result<std::vector<nlohmann::json>> read(std::string_view text, std::string_view record,
                                                    std::span<const std::string_view> fields) {
  // One counter per field. Repeats have to be noticed during parsing, because the finished tree
  // holds a single value per key.
  std::vector<int> seen(fields.size(), 0);
  std::optional<std::string> duplicate;
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 means a key of the outermost object; keys of nested objects are deeper and may
    // repeat a field's name freely.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (size_t i = 0; i < fields.size(); ++i) {
        // Only the step from one to two records a duplicate, and the first field to get there is
        // the one reported.
        if (fields[i] == key && ++seen[i] == 2 && !duplicate) duplicate = key;
      }
    }
    // Returning true keeps the element; false would make the parser discard it from the tree.
    return true;
  };
  // A request body from the network: nesting that the tree's recursive operations would
  // not survive is refused before the parser.
  auto parsed = quil_base::base::read_json_text(text, record, cb);
  if (!parsed) return quil_base::err(ErrorCode::InvalidFormat, safe_error_text(parsed.error().msg()));
  const nlohmann::json& doc = *parsed;
  std::vector<nlohmann::json> out;
  if (doc.is_object()) {
    // Tested before the fields are looked up, so a record with both a repeated and a missing field
    // reports the repeated one.
    if (duplicate) return quil_base::err(ErrorCode::InvalidFormat, fmt::format("duplicate field `{}`", *duplicate));
    for (auto f : fields) {
      auto it = doc.find(std::string(f));
      if (it == doc.end()) return quil_base::err(ErrorCode::InvalidFormat, fmt::format("missing field `{}`", f));
      out.push_back(*it);
    }
    return out;
  }
  if (doc.is_array()) {
    if (doc.size() != fields.size()) {
      return quil_base::err(ErrorCode::InvalidFormat, fmt::format("invalid length {}, expected {} with {} elements",
                                                                  doc.size(), record, fields.size()));
    }
    for (auto& v : doc) out.push_back(std::move(v));
    return out;
  }
  return quil_base::err(ErrorCode::InvalidFormat, fmt::format("invalid type: {}, expected {}", type_text(doc), record));
}

quil_base::Result<std::string> as_string(const nlohmann::json& v) {
  if (!v.is_string()) {
    return quil_base::err(ErrorCode::InvalidFormat, fmt::format("invalid type: {}, expected a string", type_text(v)));
  }
  return v.get<std::string>();
}

quil_base::Result<int32_t> as_i32(const nlohmann::json& v) {
  // Holds for signed and unsigned integers alike. A number written as 1.0 is parsed as floating
  // point and fails as a wrong type.
  if (v.is_number_integer()) {
    const bool neg = v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0;
    if (neg) {
      const int64_t n = v.get<int64_t>();
      if (n >= INT32_MIN) return int32_t(n);
    } else {
      // Read as unsigned so that a huge number cannot wrap to a negative one. 2147483647 passes;
      // 2147483648 is refused as an invalid value, not as a wrong type.
      const uint64_t n = v.get<uint64_t>();
      if (n <= uint64_t(INT32_MAX)) return int32_t(n);
    }
    return quil_base::err(ErrorCode::InvalidFormat,
                          fmt::format("invalid value: {}, expected i32", type_text(v)));
  }
  return quil_base::err(ErrorCode::InvalidFormat, fmt::format("invalid type: {}, expected i32", type_text(v)));
}

}  // namespace hox_control::json_record
