#include "quil_base/base/outside_text.h"

#include <fmt/format.h>

#include <string>

namespace quil_base::base {

Result<toml::table> read_toml_text(std::string_view text, std::string_view what, std::string_view source) {
  QUIL_TRY_VOID(check_toml_nesting(text, what));
  try {
    return toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return err(ErrorCode::InvalidFormat,
               fmt::format("{} (line {}, column {})", text_excerpt(e.description(), kMaxParseMessage),
                           e.source().begin.line, e.source().begin.column));
  }
}

Result<nlohmann::json> read_json_text(std::string_view text, std::string_view what,
                                      const nlohmann::json::parser_callback_t& callback) {
  QUIL_TRY_VOID(check_json_nesting(text, what));
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::exception& e) {
    return err(ErrorCode::InvalidFormat, text_excerpt(e.what(), kMaxParseMessage));
  }
}

}  // namespace quil_base::base
