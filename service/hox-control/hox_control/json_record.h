#pragma once
// A strict reader of small JSON records: an object whose listed keys each appear
// exactly once (other keys are skipped), or an array of exactly as many elements in
// field order; only whitespace may follow. Fields come back in field order.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quil_base/base/error.h"

namespace hox_control::json_record {

// `record` names the type in messages ("struct ActivateInfo"). Failures are
// InvalidFormat with the reader's text: "missing field `owner`", "duplicate field
// `owner`", "invalid length 5, expected struct ActivateInfo with 4 elements", ...
quil_base::Result<std::vector<nlohmann::json>> read(std::string_view text, std::string_view record,
                                                    std::span<const std::string_view> fields);

// A JSON reader's error text with everything taken from the input cut out, so it can
// go into a log line or a reply: the input the reader read last ("; last read: ...")
// and the value of a wrong type or value ("invalid type: string \"x\", expected u64"
// becomes "invalid type: string, expected u64"). Every error of a JSON request body
// passes here before it is logged or answered.
std::string safe_error_text(std::string_view reader_text);

// The field as text; InvalidFormat "invalid type: ..., expected a string" otherwise.
quil_base::Result<std::string> as_string(const nlohmann::json& v);
// The field as a signed 32-bit integer; fractions and out-of-range numbers fail.
quil_base::Result<int32_t> as_i32(const nlohmann::json& v);

}  // namespace hox_control::json_record
