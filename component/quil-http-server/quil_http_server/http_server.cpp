/*
 * Matches a request's method and path against a table of split routes, calls the winning handler
 * and turns its outcome into a response, with CORS headers added where they apply. The public
 * entry points all lead to answer_as, which picks preflight, 404 or a handler before it returns;
 * only finish waits for the handler. The routes and CORS options are shared by all requests
 * without a lock, so they must be set up before serving starts.
 */
#include "quil_http_server/http_server.h"

#include <exception>
#include <type_traits>

#include "quil_base/base/url.h"
#include "quil_base/log/log.h"

namespace quil_http_server {

namespace {

constexpr std::string_view kLogTarget = "quil_util::interface::http_server";

}  // namespace

namespace server_http_server {
namespace {


// Empty segments are kept, so "/a//b" gives "a", "" and "b", and an empty path gives the same
// single empty segment as "/".
std::vector<std::string> split_segments(std::string_view path) {
  // "/" gives one empty segment, "/a/" gives "a" and an empty one
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A lone ":" has no name and counts as a literal segment.
bool is_param(const std::string& segment) { return segment.size() > 1 && segment.front() == ':'; }

}  // namespace
}  // namespace server_http_server

// The view points into this object's own parameters and must not outlive it. Names are given
// without the colon.
std::optional<std::string_view> RouteRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

HttpServer HttpServer::new_server() {
  HttpServer s;
  // The values follow the field order of CorsOptions: methods, origin, credentials, allowed
  // headers, exposed headers, max age.
  s.set_cors(CorsOptions{"GET, POST, OPTIONS", "*", true, "*", "*", 86400});
  return s;
}

void HttpServer::at(Method method, std::string path, RouteHandler handler, RouteLog log) {
  routes_.push_back(Route{method, server_http_server::split_segments(path), std::move(handler), log});
}

size_t HttpServer::log_routine(Method method, std::string_view path) {
  const auto segments = server_http_server::split_segments(path);
  auto slashed = segments;
  // An extra empty segment is what a trailing slash splits into: "/poll" is {"poll"}, "/poll/" is
  // {"poll", ""}.
  slashed.emplace_back();
  size_t marked = 0;
  for (auto& route : routes_) {
    if (route.method != method || (route.segments != segments && route.segments != slashed)) continue;
    route.log = RouteLog::Routine;
    ++marked;
  }
  return marked;
}

namespace server_http_server {
namespace {

// The path's segments as views ("/" is one empty segment); false past `max` segments.
bool path_segments(std::string_view path, std::vector<std::string_view>& out, size_t max) {
  out.clear();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    // Tested before the push, so exactly `max` segments still pass and one more fails.
    if (out.size() == max) return false;
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace
}  // namespace server_http_server

const HttpServer::Route* HttpServer::find(Method method, std::string_view path,
                                          std::vector<std::pair<std::string, std::string>>& params) const {
  // Reused between calls to keep its capacity. The views refer to `path` and are used only within
  // this call, which never suspends, so coroutines sharing the thread cannot disturb each other.
  thread_local std::vector<std::string_view> segments;
  // The limit of 64 matches the bits of `shape`; a longer path matches no route.
  if (!server_http_server::path_segments(path, segments, 64)) return nullptr;
  const Route* best = nullptr;
  uint64_t best_shape = 0;
  for (const auto& route : routes_) {
    if (route.method != method || route.segments.size() != segments.size()) continue;
    // Bit i is set where segment i matched a parameter; the smallest value has its
    // literal segments earliest, and among equals the first registered wins.
    uint64_t shape = 0;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      if (server_http_server::is_param(route.segments[i])) {
        // A parameter needs text: "/restore/" does not match "/restore/:task_id".
        match = !segments[i].empty();
        // For "/a/b", the route "/a/:x" sets bit 62 and "/:x/b" sets bit 63, so "/a/:x" has the
        // smaller value and wins.
        shape |= uint64_t(1) << (63 - i);
      } else {
        match = route.segments[i] == segments[i];
      }
    }
    if (match && (!best || shape < best_shape)) {
      best = &route;
      best_shape = shape;
    }
  }
  if (best) {
    // Filled only on a match, so a miss leaves `params` as it was. Decoding follows splitting: a
    // slash that it yields stays inside the value.
    params.clear();
    for (size_t i = 0; i < segments.size(); ++i)
      if (server_http_server::is_param(best->segments[i]))
        params.emplace_back(best->segments[i].substr(1), quil_base::base::percent_decode(segments[i]));
  }
  return best;
}

// Needs `cors_` to be set, as does mark(); answer_as checks this before calling either.
Response HttpServer::preflight() const {
  Response res(200);
  auto& h = res.headers();
  h.insert("access-control-allow-origin", cors_->allow_origin);
  h.insert("access-control-allow-methods", cors_->allow_methods);
  h.insert("access-control-allow-headers", cors_->allow_headers);
  h.insert("access-control-max-age", std::to_string(cors_->max_age_secs));
  if (cors_->allow_credentials) h.insert("access-control-allow-credentials", "true");
  return res;
}

// Headers the handler has set itself are kept.
void HttpServer::mark(Response& res) const {
  auto& h = res.headers();
  if (!h.contains("access-control-allow-origin")) h.insert("access-control-allow-origin", cors_->allow_origin);
  if (cors_->allow_credentials && !h.contains("access-control-allow-credentials"))
    h.insert("access-control-allow-credentials", "true");
  if (!cors_->expose_headers.empty() && !h.contains("access-control-expose-headers"))
    h.insert("access-control-expose-headers", cors_->expose_headers);
}

namespace server_http_server {
namespace {

template <class Out>
asio::awaitable<Out> ready(Response res, AnswerObserver* observer) {
  // Runs when the awaitable is awaited, not when ready() is called, so the observer hears of the
  // answer at that point.
  if (observer) observer->answered(res);
  co_return Out(std::move(res));
}

}  // namespace
}  // namespace server_http_server

asio::awaitable<Response> HttpServer::respond(Request request, RouteLog* log) const {
  // Being a coroutine keeps `request` in this frame while answer() works on a reference to it.
  co_return co_await answer(request, log);
}

asio::awaitable<Response> HttpServer::answer(Request& request, RouteLog* log) const {
  return answer_as<Response>(request, log, nullptr);
}

asio::awaitable<HttpResult<Response>> HttpServer::answer_result(Request& request, RouteLog* log,
                                                                AnswerObserver* observer) const {
  return answer_as<HttpResult<Response>>(request, log, observer);
}

template <class Out>
asio::awaitable<Out> HttpServer::answer_as(Request& request, RouteLog* log, AnswerObserver* observer) const {
  bool has_origin = request.headers().contains("origin");
  // The default also covers a 404, which has no route to take a setting from.
  if (log) *log = RouteLog::Each;
  // Comes before the route lookup, so a preflight never reaches an OPTIONS route; an OPTIONS
  // request lacking either header does.
  if (cors_ && has_origin && request.method() == Method::Options &&
      request.headers().contains("access-control-request-method")) {
    if (log) *log = RouteLog::Routine;
    return server_http_server::ready<Out>(preflight(), observer);
  }

  std::vector<std::pair<std::string, std::string>> params;
  const Route* route = find(request.method(), request.url().path(), params);
  if (!route && request.method() == Method::Head) route = find(Method::Get, request.url().path(), params);

  if (route && log) *log = route->log;
  if (!route) {
    Response missing(404);
    if (cors_ && has_origin) mark(missing);
    return server_http_server::ready<Out>(std::move(missing), observer);
  }
  // The handler reads the request where the caller keeps it; the frame that waits for
  // it holds only its awaitable.
  try {
    // This catch covers a handler that throws while being called; one that throws while awaited is
    // caught in finish().
    return finish<Out>(route->handler(RouteRequest(request, std::move(params))), cors_ && has_origin, observer);
  } catch (const std::exception& e) {
    QLOG_ERROR("route handler failed: {}", e.what());
    Response failed(500);
    if (cors_ && has_origin) mark(failed);
    return server_http_server::ready<Out>(std::move(failed), observer);
  }
}

template <class Out>
asio::awaitable<Out> HttpServer::finish(asio::awaitable<HttpResult<Response>> answer, bool mark_cors,
                                        AnswerObserver* observer) const {
  std::optional<HttpResult<Response>> out;
  try {
    out.emplace(co_await std::move(answer));
  } catch (const std::exception& e) {
    QLOG_ERROR("route handler failed: {}", e.what());
    // Stored as a failure so that it takes the same path below as one the handler returned.
    out.emplace(quil_async_h1::http_fail(e.what(), 500));
  }
  if (!*out) {
    // A failure becomes its status with an empty body.
    const uint16_t status = out->error().status;
    // The status was copied first because emplace destroys the old result that holds the error.
    out.emplace(Response(status));
  }
  if (mark_cors) mark(**out);
  if (observer) observer->answered(**out);
  if constexpr (std::is_same_v<Out, Response>) co_return std::move(**out);
  else co_return std::move(*out);
}

}  // namespace quil_http_server
