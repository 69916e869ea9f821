#pragma once
// The bind service's routes: GET /check, POST /bind and /activate, GET /system_info,
// each also with a trailing slash, behind the access-token check when the table has
// a token. Log target hox_control::http_server.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quil_base/base/error.h"
#include "quil_base/base/url.h"
#include "quil_http_server/http_server.h"

namespace hox_control {

class HoxController;

// Request bodies beyond this are answered like an unreadable body (400).
inline constexpr size_t kMaxRequestBody = 1 << 20;

// Success when the URL's first "access_token" query pair equals the token.
// InvalidParam "access token token query not found! url=<path>" without one;
// PermissionDenied "invalid access token: ***" for another value. Neither the URL's
// query nor the value sent is repeated in the message or the log.
quil_base::Result<void> check_access_token(const std::string& token, const quil_base::base::Url& url);

// The error reply to a request that check_access_token refuses; none when `token` is
// unset (the table has no check) or the URL carries it.
std::optional<quil_async_h1::Response> token_refusal(const std::optional<std::string>& token,
                                                     const quil_base::base::Url& url);

// Registers `handler` for `method` at `path` and at `path` with a trailing "/".
void at_with_slash(quil_http_server::HttpServer& server, quil_async_h1::Method method, std::string_view path,
                   const quil_http_server::RouteHandler& handler);

// The 400 reply (a text body) to a request body that cannot be read as its record:
// "<what> error: " and the reader's text with every piece of the input cut out
// (json_record::safe_error_text), logged at error level the same way.
quil_async_h1::Response body_error_reply(std::string_view what, std::string_view reader_text);

void register_routes(quil_http_server::HttpServer& server, const std::shared_ptr<HoxController>& controller,
                     const std::optional<std::string>& token);

}  // namespace hox_control
