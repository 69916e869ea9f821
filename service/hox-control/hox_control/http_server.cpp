#include "hox_control/http_server.h"

#include <fmt/format.h>

#include "hox_control/access_token.h"
#include "hox_control/controller.h"
#include "hox_control/error_status.h"
#include "hox_control/json_record.h"
#include "hox_control/restore/routes.h"
#include "quil_base/base/url.h"
#include "quil_base/log/log.h"
#include "quil_http_server/http_listener.h"

namespace hox_control {
namespace {

constexpr std::string_view kLogTarget = "hox_control::http_server";
using quil_async_h1::Body;
using quil_async_h1::HttpResult;
using quil_async_h1::Response;
using quil_base::ErrorCode;
using quil_http_server::RouteRequest;

}  // namespace

namespace control_http_server {
namespace {

// A query pair's name or value as a form decoder reads it ('+' a space, then
// percent-decoded); the text itself when there is nothing to decode.
std::string_view form_decoded(std::string_view text, std::string& scratch) {
  if (text.find_first_of("%+") == std::string_view::npos) return text;
  std::string plus(text);
  for (char& c : plus)
    if (c == '+') c = ' ';
  scratch = quil_base::base::percent_decode(plus);
  return scratch;
}

enum class RouteTag : uint8_t { Check = 0, Bind = 1, SystemInfoQuery = 2 };

Response text_reply(uint16_t status, std::string text) {
  Response res(status);
  res.set_body(Body::from_string(std::move(text)));
  return res;
}

asio::awaitable<HttpResult<Response>> ready(Response res) { co_return res; }

asio::awaitable<HttpResult<Response>> bind_route(std::shared_ptr<HoxController> controller, RouteRequest rr) {
  auto body = co_await rr.request().body().read_to_string(kMaxRequestBody);
  quil_base::Result<ActivateInfo> info =
      body ? ActivateInfo::from_json(*body)
           : quil_base::Result<ActivateInfo>(quil_base::err(ErrorCode::InvalidData, body.error().text));
  if (!info) co_return body_error_reply("parse bind info", info.error().msg());
  auto r = controller->bind(std::move(*info));
  co_return text_reply(200, activate_result_json(r));
}

asio::awaitable<HttpResult<Response>> system_info_route(std::shared_ptr<HoxController> controller) {
  auto info = co_await controller->system_info()->get_system_info();
  co_return text_reply(200, info.to_json());
}

// The route's answer. /check answers at once; the others wait in frames of their own.
asio::awaitable<HttpResult<Response>> run_route(RouteTag tag, const std::shared_ptr<HoxController>& controller,
                                                RouteRequest rr) {
  switch (tag) {
    case RouteTag::Check: {
      auto caller = decode_header(rr.request(), quil_http_server::kRemoteDeviceHeader);
      if (!caller) return ready(error_response(std::move(caller.error())));
      return ready(text_reply(200, controller->check_reply(*caller)));
    }
    case RouteTag::Bind: return bind_route(controller, std::move(rr));
    case RouteTag::SystemInfoQuery: return system_info_route(controller);
  }
  return ready(text_reply(500, ""));
}

}  // namespace
}  // namespace control_http_server

Response body_error_reply(std::string_view what, std::string_view reader_text) {
  std::string text = fmt::format("{} error: {}", what, json_record::safe_error_text(reader_text));
  QLOG_ERROR("{}", text);
  return control_http_server::text_reply(400, std::move(text));
}

// A refused request is logged at debug only: anyone on the network can send them by the
// thousand (the listener sums them up at info).
quil_base::Result<void> check_access_token(const std::string& token, const quil_base::base::Url& url) {
  // The pairs as Url::query_pairs reads them, in order, without copying those that
  // need no decoding.
  std::string_view rest = url.query().value_or(std::string_view());
  std::string name_buf, value_buf;
  for (bool more = url.query().has_value(); more;) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    more = amp != std::string_view::npos;
    rest = more ? rest.substr(amp + 1) : std::string_view();
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (control_http_server::form_decoded(pair.substr(0, eq), name_buf) != "access_token") continue;
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : control_http_server::form_decoded(pair.substr(eq + 1), value_buf);
    if (access_token::secret_equals(value, token)) return {};
    std::string msg = "invalid access token: ***";
    QLOG_DEBUG("{}, url={}", msg, url.path());
    return quil_base::err(ErrorCode::PermissionDenied, std::move(msg));
  }
  std::string msg = fmt::format("access token token query not found! url={}", url.path());
  QLOG_DEBUG("{}", msg);
  return quil_base::err(ErrorCode::InvalidParam, std::move(msg));
}

std::optional<Response> token_refusal(const std::optional<std::string>& token, const quil_base::base::Url& url) {
  if (!token) return std::nullopt;
  auto ok = check_access_token(*token, url);
  if (ok) return std::nullopt;
  return error_response(std::move(ok.error()));
}

void at_with_slash(quil_http_server::HttpServer& server, quil_async_h1::Method method, std::string_view path,
                   const quil_http_server::RouteHandler& handler) {
  server.at(method, std::string(path), handler);
  server.at(method, std::string(path) + "/", handler);
}

void register_routes(quil_http_server::HttpServer& server, const std::shared_ptr<HoxController>& controller,
                     const std::optional<std::string>& token) {
  auto endpoint = [controller, token](control_http_server::RouteTag tag) -> quil_http_server::RouteHandler {
    // The check runs when the route is called; only a route that waits has a frame.
    return [controller, token, tag](RouteRequest rr) -> asio::awaitable<HttpResult<Response>> {
      QLOG_DEBUG("recv request: {} {}", quil_async_h1::method_name(rr.request().method()), rr.request().url().path());
      if (auto refused = token_refusal(token, rr.request().url())) return control_http_server::ready(std::move(*refused));
      return control_http_server::run_route(tag, controller, std::move(rr));
    };
  };
  using quil_async_h1::Method;
  at_with_slash(server, Method::Get, "/check", endpoint(control_http_server::RouteTag::Check));
  for (const char* path : {"/bind", "/activate"}) at_with_slash(server, Method::Post, path, endpoint(control_http_server::RouteTag::Bind));
  at_with_slash(server, Method::Get, "/system_info", endpoint(control_http_server::RouteTag::SystemInfoQuery));
  restore::register_restore_routes(server, controller, token);
  // The reads that apps repeat (polls) are logged as routine: a few lines a minute, the
  // rest counted in the listener's summary.
  for (const char* path : {"/check", "/system_info"}) server.log_routine(quil_async_h1::Method::Get, path);
}

}  // namespace hox_control
