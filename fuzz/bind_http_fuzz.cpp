// The bind service's HTTP layer. The first input byte picks the part:
// - the access-token check (`check_access_token`, with its form decoding) on a URL the
//   input writes, against the query pairs as the URL itself reads them: it passes
//   exactly when the first "access_token" pair holds the token, and its refusals are
//   the two fixed texts, never the value sent nor the query;
// - the restore body (`parse_restore_params`): what it accepts, nlohmann reads as the
//   same five values, and the object and the array form written from them read back
//   equal;
// - a whole connection of outside bytes through the server's connection loop and the
//   bind service's route table (a token, or none): every route behind the token answers
//   200 only to a request that passes the check, /check answers 200 to one that does,
//   /bind and /activate answer 200 or 400 and nothing else, and a body the input sizes
//   around the 1 MiB cap (a long request the target appends) is read whole below it and
//   refused above it. POST /restore and /system_info are answered by the target (the
//   token check, then the body read and parsed as the route does): a task would fetch
//   its archive from the network, and the system's details are no outside input.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bind_fuzz_support.h"
#include "h1_fuzz_support.h"
#include "hox_control/controller.h"
#include "hox_control/error_status.h"
#include "hox_control/http_server.h"
#include "hox_control/restore/routes.h"
#include "quil_async_h1/server/server.h"
#include "quil_base/base/url.h"
#include "quil_base/log/log.h"
#include "quil_http_server/http_listener.h"
#include "quil_http_server/http_server.h"

namespace {

using quil_async_h1::HttpResult;
using quil_async_h1::Method;
using quil_async_h1::Request;
using quil_async_h1::Response;
using quil_base::base::Url;

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

std::string_view text_of(std::span<const uint8_t> in) {
  return std::string_view(reinterpret_cast<const char*>(in.data()), in.size());
}

// ---- the access-token check ----

void token_check(std::string_view token, const Url& url) {
  const auto pairs = url.query_pairs();
  const std::pair<std::string, std::string>* first = nullptr;
  for (const auto& p : pairs)
    if (p.first == "access_token") {
      first = &p;
      break;
    }
  const auto r = hox_control::check_access_token(std::string(token), url);
  if (!first) {
    FUZZ_CHECK(!r && r.error().code() == quil_base::ErrorCode::InvalidParam);
    FUZZ_CHECK(r.error().msg() == "access token token query not found! url=" + std::string(url.path()));
  } else if (first->second == token) {
    FUZZ_CHECK(r.has_value());
  } else {
    FUZZ_CHECK(!r && r.error().code() == quil_base::ErrorCode::PermissionDenied);
    FUZZ_CHECK(r.error().msg() == "invalid access token: ***");
  }
}

// ---- the restore body ----

// A JSON string of `s`: quotes, backslashes and control bytes escaped, every other byte
// as it is.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_optional(const std::optional<std::string>& s) { return s ? json_string(*s) : "null"; }

bool same(const hox_control::restore::RemoteRestoreParams& a, const hox_control::restore::RemoteRestoreParams& b) {
  return a.id == b.id && a.remote_archive == b.remote_archive && a.isolate == b.isolate &&
         a.quil_root == b.quil_root && a.password == b.password;
}

// nlohmann's reading of one of the five values: a string, or null for the optional ones.
std::optional<std::string> nlohmann_value(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  FUZZ_CHECK(v.is_string());
  return v.get<std::string>();
}

void restore_body(std::string_view body) {
  const auto p = hox_control::restore::parse_restore_params(body);
  if (!p) return;
  const auto j = nlohmann::json::parse(body, nullptr, false);
  FUZZ_CHECK(!j.is_discarded());
  static constexpr const char* kFields[] = {"id", "quil_root", "isolate", "password", "remote_archive"};
  const std::optional<std::string> values[] = {p->id, p->quil_root, p->isolate, p->password, p->remote_archive};
  if (j.is_array()) {
    FUZZ_CHECK(j.size() == 5);
    for (size_t i = 0; i < 5; ++i) FUZZ_CHECK(nlohmann_value(j[i]) == values[i]);
  } else {
    FUZZ_CHECK(j.is_object());
    for (size_t i = 0; i < 5; ++i) {
      if (!j.contains(kFields[i])) {
        FUZZ_CHECK(!values[i]);
        continue;
      }
      FUZZ_CHECK(nlohmann_value(j[kFields[i]]) == values[i]);
    }
  }
  const std::string object = "{\"id\":" + json_string(p->id) + ",\"quil_root\":" + json_optional(p->quil_root) +
                             ",\"isolate\":" + json_optional(p->isolate) + ",\"password\":" +
                             json_optional(p->password) + ",\"remote_archive\":" + json_string(p->remote_archive) + "}";
  const std::string array = "[" + json_string(p->id) + "," + json_optional(p->quil_root) + "," +
                            json_optional(p->isolate) + "," + json_optional(p->password) + "," +
                            json_string(p->remote_archive) + "]";
  for (const auto& text : {object, array}) {
    const auto again = hox_control::restore::parse_restore_params(text);
    FUZZ_CHECK(again && same(*again, *p));
  }
}

// ---- the route table over a connection ----

const std::optional<std::string> kTokens[] = {std::nullopt, "tok", "a b+c", "%41&="};

struct App {
  bind_fuzz::Node node{"bind_http_fuzz_"};
  std::vector<std::shared_ptr<quil_http_server::HttpServer>> servers;
  App() {
    for (const auto& token : kTokens) {
      auto s = std::make_shared<quil_http_server::HttpServer>(quil_http_server::HttpServer::new_server());
      hox_control::register_routes(*s, node.controller, token);
      servers.push_back(std::move(s));
    }
  }
};

App& app() {
  static App a;
  return a;
}

// Every byte but letters and digits as %XX.
std::string percent_encoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

bool is_path(std::string_view path, std::string_view route) {
  return path == route || (path.size() == route.size() + 1 && path.starts_with(route) && path.back() == '/');
}

// The request as the bind service's listener hands it over, with the checks above; the
// two routes named at the top are answered here. `long_body`: the size of the long
// request's body, when this is it.
asio::awaitable<HttpResult<Response>> serve(const quil_http_server::HttpServer& server,
                                            const std::optional<std::string>& token, Request req,
                                            std::optional<size_t> long_body) {
  req.headers().insert(quil_http_server::kRemoteDeviceHeader, "127.0.0.1");
  const Method method = req.method();
  const Url url = req.url();
  const std::string path(url.path());
  const bool token_ok = !token || hox_control::check_access_token(*token, url).has_value();
  const bool preflight = method == Method::Options && req.headers().contains("origin") &&
                         req.headers().contains("access-control-request-method");
  const bool get = method == Method::Get || method == Method::Head;
  const bool restore_create = method == Method::Post && is_path(path, "/restore");
  if (restore_create || (get && is_path(path, "/system_info"))) {
    if (!token_ok) co_return hox_control::error_response(hox_control::check_access_token(*token, url).error());
    if (!restore_create) co_return Response(200);
    auto body = co_await req.body().read_to_string(hox_control::kMaxRequestBody);
    if (long_body) FUZZ_CHECK(body.has_value() == (*long_body <= hox_control::kMaxRequestBody));
    if (body && long_body) FUZZ_CHECK(body->size() == *long_body);
    if (!body) co_return hox_control::body_error_reply("parse restore params", body.error().text);
    restore_body(*body);
    auto params = hox_control::restore::parse_restore_params(*body);
    if (!params) co_return hox_control::body_error_reply("parse restore params", params.error().msg());
    co_return Response(200);
  }
  Response res = co_await server.respond(std::move(req));
  const uint16_t status = res.status();
  if (!preflight && !token_ok) FUZZ_CHECK(status != 200);
  if (!preflight && token_ok && get && is_path(path, "/check")) FUZZ_CHECK(status == 200);
  if (!preflight && token_ok && method == Method::Post && (is_path(path, "/bind") || is_path(path, "/activate")))
    FUZZ_CHECK(status == 200 || status == 400);
  if (!preflight && long_body && *long_body > hox_control::kMaxRequestBody && token_ok) FUZZ_CHECK(status == 400);
  co_return res;
}

void connection(std::span<const uint8_t> in, uint8_t shape, std::optional<size_t> long_body) {
  auto& a = app();
  const size_t which = shape % 4;
  const auto& token = kTokens[which];
  const auto& server = *a.servers[which];
  std::string bytes(text_of(in));
  // The long request goes last; the connection loop reaches it only when the input's own
  // requests kept the connection.
  if (long_body) {
    const std::string query = token ? "?access_token=" + percent_encoded(*token) : "";
    bytes += "POST /" + std::string(shape & 0x40 ? "bind" : "restore") + query +
             " HTTP/1.1\r\nhost: h\r\ncontent-length: " + std::to_string(*long_body) + "\r\n\r\n";
    bytes.append(*long_body, ' ');
  }
  const std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Reads of 1 to 4096 bytes; of 4 KiB at least with the long request (a megabyte in
  // small reads would take seconds an input).
  const size_t piece = std::max<size_t>(size_t(1) << (shape >> 4 & 3) * 4, long_body ? 4096 : 1);
  auto stream = std::make_shared<h1fuzz::InputStream>(all, piece, false);
  quil_async_h1::server::ServerOptions options;
  options.head_timeout = std::nullopt;
  options.body_idle_timeout = std::nullopt;
  options.write_timeout = std::nullopt;
  options.body_min_rate = 0;
  quil_async_h1::server::Endpoint endpoint = [&](Request& req) {
    const bool is_long = long_body && req.body().len() == std::optional<uint64_t>(*long_body) &&
                         req.url().path() == (shape & 0x40 ? "/bind" : "/restore");
    return serve(server, token, std::move(req), is_long ? long_body : std::nullopt);
  };
  (void)h1fuzz::run(quil_async_h1::server::accept(stream, std::move(endpoint), options));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  const uint8_t shape = data[1];
  std::span<const uint8_t> in(data + 2, size - 2);
  switch (pick & 3) {
    case 0: {  // token, a NUL, then the URL's path and query
      const std::string_view text = text_of(in);
      const size_t nul = text.find('\0');
      const std::string_view token = text.substr(0, std::min(nul, text.size()));
      const std::string_view rest = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
      auto url = Url::parse("http://127.0.0.1:1325" + std::string(rest));
      if (url) token_check(token, *url);
      break;
    }
    case 1:
      restore_body(text_of(in));
      break;
    default: {
      std::optional<size_t> long_body;
      if (pick & 0x80) long_body = hox_control::kMaxRequestBody - 2 + shape % 5;
      connection(in, shape, long_body);
      break;
    }
  }
  return 0;
}
