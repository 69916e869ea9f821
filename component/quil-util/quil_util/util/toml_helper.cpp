/*
 * Converts single TOML nodes to strings, booleans and unsigned integers without converting between
 * other kinds. Failures are worded once, logged and returned with the same text, through fail here
 * or through parse_failure for the header's decode_from_str template. The integer decoders share
 * one routine that works in uint64_t and takes the target's width and maximum as arguments.
 */
#include "quil_util/util/toml_helper.h"

#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"

namespace quil_util::util {
namespace {

constexpr std::string_view kLogTarget = "quil_util::util::toml_helper";

}  // namespace

namespace util_toml_helper {
namespace {

// The text of a failed range conversion of an integer.
constexpr std::string_view kIntConversionError = quil_base::base::kTryFromIntError;

// Returns the bare unexpected value, which converts to a Result of whatever type the caller
// returns. The log call must come first, because the message is moved away afterwards; passing it
// as an argument keeps braces in TOML text from being read as format fields.
std::unexpected<quil_base::Error> fail(quil_base::ErrorCode code, std::string msg) {
  QLOG_WARN("{}", msg);
  return std::unexpected(quil_base::Error(code, std::move(msg)));
}

}  // namespace
}  // namespace util_toml_helper

std::string TomlHelper::toml_text(const toml::node& value) {
  using ff = toml::format_flags;
  std::ostringstream os;
  // No literal or multi-line strings, no hex/octal/binary integers: strings come out in
  // double quotes, integers in decimal.
  os << toml::toml_formatter{value, ff::relaxed_float_precision | ff::allow_unicode_strings};
  return os.str();
}

quil_base::Result<std::string> TomlHelper::decode_string_field(const toml::table& table, std::string_view key) {
  // Looks only at the table's own keys: "a.b" means a key spelled that way, not b inside a.
  const toml::node* v = table.get(key);
  if (!v) return util_toml_helper::fail(quil_base::ErrorCode::NotFound, fmt::format("field not found: {}", key));
  return decode_to_string(*v);
}

quil_base::Result<std::string> TomlHelper::decode_to_string(const toml::node& value) {
  // Returns a copy, so the result does not depend on the table's lifetime.
  if (const auto* s = value.as_string()) return std::string(s->get());
  return util_toml_helper::fail(quil_base::ErrorCode::InvalidFormat,
              fmt::format("invalid toml field, except string: {}", toml_text(value)));
}

quil_base::Result<bool> TomlHelper::decode_to_bool(const toml::node& value) {
  // The string "true" is not accepted; it fails with its quotes shown in the message.
  if (const auto* b = value.as_boolean()) return b->get();
  return util_toml_helper::fail(quil_base::ErrorCode::InvalidFormat, fmt::format("invalid toml field, except bool: {}", toml_text(value)));
}

// Gives a plain Error because the template wraps it itself. The code becomes InvalidFormat
// whatever the parser reported; the parser's text stays in the message.
quil_base::Error TomlHelper::parse_failure(std::string_view text, const quil_base::Error& e) {
  std::string msg = fmt::format("parse toml string error: value={}, {}", text, e.to_string());
  QLOG_WARN("{}", msg);
  return quil_base::Error(quil_base::ErrorCode::InvalidFormat, std::move(msg));
}

namespace util_toml_helper {
namespace {

// The parse of an unsigned decimal text for a type of `bits` bits.
std::expected<uint64_t, quil_base::base::ParseIntErrorKind> parse_unsigned(std::string_view text, int bits) {
  // The width selects the parsed type, so "256" for 8 bits is refused by the parse itself and the
  // caller needs no range test for strings. Narrower results widen to uint64_t without loss.
  switch (bits) {
    case 8: return quil_base::base::parse_int<uint8_t>(text);
    case 16: return quil_base::base::parse_int<uint16_t>(text);
    case 32: return quil_base::base::parse_int<uint32_t>(text);
    default: return quil_base::base::parse_int<uint64_t>(text);
  }
}

// decode_to_int for an unsigned type of `bits` bits whose maximum is `max`.
quil_base::Result<uint64_t> decode_unsigned(const toml::node& value, int bits, uint64_t max) {
  // A string is tried before the integer; floats and booleans are never converted.
  if (const auto* s = value.as_string()) {
    const std::string& text = s->get();
    auto n = parse_unsigned(text, bits);
    if (!n)
      return fail(quil_base::ErrorCode::InvalidFormat,
                  fmt::format("parse toml string to int error: value={}, {}", text,
                              quil_base::base::parse_int_message(n.error())));
    return *n;
  }
  if (const auto* i = value.as_integer()) {
    int64_t n = i->get();
    // The sign is tested first: -1 cast to uint64_t is 18446744073709551615 and would pass as a
    // 64-bit value. TOML integers are signed 64-bit, so numbers above 9223372036854775807 can come
    // in only as strings.
    if (n < 0 || uint64_t(n) > max)
      return fail(quil_base::ErrorCode::InvalidFormat,
                  fmt::format("parse toml integer to int error: value={}, {}", n, kIntConversionError));
    return uint64_t(n);
  }
  return fail(quil_base::ErrorCode::InvalidFormat,
              fmt::format("invalid toml field, except string or integer: {}", TomlHelper::toml_text(value)));
}

}  // namespace
}  // namespace util_toml_helper

template <std::unsigned_integral T>
quil_base::Result<T> TomlHelper::decode_to_int(const toml::node& value) {
  // For uint16_t this passes 16 and 65535.
  auto r = util_toml_helper::decode_unsigned(value, int(sizeof(T) * 8), uint64_t(std::numeric_limits<T>::max()));
  // Already logged at its source, so it is handed on without a second record.
  if (!r) return std::unexpected(std::move(r.error()));
  // The cast cannot cut anything off, since the value was held to the range of T.
  return T(*r);
}

// The template's body is visible only in this file, so each supported type is instantiated here; a
// type without such a line fails at link time.
template quil_base::Result<uint8_t> TomlHelper::decode_to_int<uint8_t>(const toml::node&);
template quil_base::Result<uint16_t> TomlHelper::decode_to_int<uint16_t>(const toml::node&);
template quil_base::Result<uint32_t> TomlHelper::decode_to_int<uint32_t>(const toml::node&);
template quil_base::Result<uint64_t> TomlHelper::decode_to_int<uint64_t>(const toml::node&);

}  // namespace quil_util::util
