#pragma once
// The one way the programs read a TOML or JSON text that comes from outside: a file a
// user edits (system-config.toml, debug.toml, app-manager.toml), a repository's
// device-config.toml, a package's package.cfg, a request body, a peer's reply. The
// nesting guard of text_nesting.h refuses a text deeper than its limit before the
// parser sees it, and a parser error comes back short enough for one log line.
#include <string_view>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "quil_base/base/error.h"
#include "quil_base/base/text_nesting.h"

namespace quil_base::base {

// The longest parser message kept in an error; a longer one (nlohmann quotes the token
// it read last, which can be the rest of the text) is cut as text_excerpt cuts.
inline constexpr size_t kMaxParseMessage = 300;

// The TOML document of `text`. `what` names the text in a refusal; `source` (a file
// path) goes into the table's source positions. Errors, all InvalidFormat:
// "{what} nests deeper than 64 levels, refused", or the parser's description followed by
// " (line L, column C)".
Result<toml::table> read_toml_text(std::string_view text, std::string_view what, std::string_view source = {});

// The JSON value of `text`, through nlohmann's parser (with `callback` when given).
// Errors, all InvalidFormat: the same refusal, or nlohmann's exception text.
Result<nlohmann::json> read_json_text(std::string_view text, std::string_view what,
                                      const nlohmann::json::parser_callback_t& callback = nullptr);

}  // namespace quil_base::base
