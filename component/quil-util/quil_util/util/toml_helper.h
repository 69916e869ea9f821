#pragma once
// Checked reads of single values from a parsed TOML document. Every failure is
// logged at warn (target quil_util::util::toml_helper) and returned as an Error whose
// message is exactly the logged text: NotFound for a missing key, InvalidFormat for a
// value of the wrong kind or one that does not parse. The table is never changed.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <toml++/toml.h>

#include "quil_base/base/error.h"

namespace quil_util::util {

class TomlHelper {
 public:
  // The string value of `key` (exact, case-sensitive match). A missing key is NotFound
  // "field not found: <key>"; a value that is not a string fails as decode_to_string.
  static quil_base::Result<std::string> decode_string_field(const toml::table& table, std::string_view key);

  // The string, or InvalidFormat "invalid toml field, except string: <value as TOML>".
  static quil_base::Result<std::string> decode_to_string(const toml::node& value);

  // The boolean, or InvalidFormat "invalid toml field, except bool: <value as TOML>".
  static quil_base::Result<bool> decode_to_bool(const toml::node& value);

  // A string value parsed by `parse` (text -> Result<T>). Not a string fails as
  // decode_to_string; a parse failure is InvalidFormat
  // "parse toml string error: value=<text>, <the parser's Error as text>".
  template <class Parse>
  static auto decode_from_str(const toml::node& value, Parse&& parse)
      -> std::invoke_result_t<Parse, std::string_view>;
  // The same with the type's own parser, T::from_str.
  template <class T>
  static quil_base::Result<T> decode_from_str(const toml::node& value) {
    return decode_from_str(value, [](std::string_view s) -> quil_base::Result<T> { return T::from_str(s); });
  }

  // An unsigned number from a decimal string ("42", "+42") or an integer in range.
  // Implemented for uint8_t, uint16_t, uint32_t and uint64_t.
  template <std::unsigned_integral T>
  static quil_base::Result<T> decode_to_int(const toml::node& value);

  // The value's TOML text form as the messages show it (strings in double quotes with
  // TOML escaping, integers in decimal).
  static std::string toml_text(const toml::node& value);

 private:
  static quil_base::Error parse_failure(std::string_view text, const quil_base::Error& e);
};

template <class Parse>
auto TomlHelper::decode_from_str(const toml::node& value, Parse&& parse)
    -> std::invoke_result_t<Parse, std::string_view> {
  auto text = decode_to_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parse(std::string_view(*text));
  if (!parsed) return std::unexpected(parse_failure(*text, parsed.error()));
  return parsed;
}

extern template quil_base::Result<uint8_t> TomlHelper::decode_to_int<uint8_t>(const toml::node&);
extern template quil_base::Result<uint16_t> TomlHelper::decode_to_int<uint16_t>(const toml::node&);
extern template quil_base::Result<uint32_t> TomlHelper::decode_to_int<uint32_t>(const toml::node&);
extern template quil_base::Result<uint64_t> TomlHelper::decode_to_int<uint64_t>(const toml::node&);

}  // namespace quil_util::util
