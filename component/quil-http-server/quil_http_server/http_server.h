#pragma once
// A small HTTP application: a route table (method and path, with ":name" path
// parameters) behind a CORS layer. The HTTP-over-TCP listener hands it every request.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_async_h1/http_types.h"

namespace quil_http_server {

using quil_async_h1::HttpResult;
using quil_async_h1::Method;
using quil_async_h1::Request;
using quil_async_h1::Response;

// A request as a route handler sees it: the request and its route's path parameters.
// The request is the caller's (the connection's): it lives until the handler's answer
// has been written, and a copy of this view refers to the same request.
class RouteRequest {
 public:
  RouteRequest(Request& request, std::vector<std::pair<std::string, std::string>> params)
      : request_(&request), params_(std::move(params)) {}

  Request& request() { return *request_; }
  const Request& request() const { return *request_; }
  // A path parameter, percent-decoded ("task_id" of "/restore/:task_id").
  std::optional<std::string_view> param(std::string_view name) const;
  // The query as form-encoded pairs, in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const { return request_->url().query_pairs(); }

 private:
  Request* request_;
  std::vector<std::pair<std::string, std::string>> params_;
};

// How the listener logs a request of a route. `Each`: a line of its own for every
// request. `Routine`: requests that clients repeat many times a minute and that change
// nothing (polls): a few lines of their own in each minute, the rest counted in the
// listener's summary line. CORS preflights are routine.
enum class RouteLog : uint8_t { Each, Routine };

// A handler's failure becomes a response with the failure's status and an empty body.
using RouteHandler = std::function<asio::awaitable<HttpResult<Response>>(RouteRequest)>;

struct CorsOptions {
  std::string allow_methods;
  std::string allow_origin;
  bool allow_credentials = false;
  std::string allow_headers;
  std::string expose_headers;
  uint32_t max_age_secs = 86400;
};

// Told of each answer of HttpServer::answer_result() just before it is handed back.
class AnswerObserver {
 public:
  virtual ~AnswerObserver() = default;
  virtual void answered(const Response& response) = 0;
};

class HttpServer {
 public:
  // An application without routes and without CORS layer.
  HttpServer() = default;
  // An application without routes, with the system's CORS defaults: methods
  // "GET, POST, OPTIONS", any origin, credentials allowed, all headers allowed and
  // exposed, preflight answers cached for 86400 seconds.
  static HttpServer new_server();

  void set_cors(std::optional<CorsOptions> cors) { cors_ = std::move(cors); }
  const std::optional<CorsOptions>& cors() const { return cors_; }

  // Registers a route. Paths match segment by segment: "/a/:id" matches "/a/x" but not
  // "/a/x/" (register both forms where both are wanted); a literal segment wins over a
  // parameter, so "/restore/tasks" is never taken for "/restore/:task_id". A HEAD
  // request without a HEAD route goes to the GET route. Routes are registered before
  // the application serves; serving does not change it.
  void at(Method method, std::string path, RouteHandler handler, RouteLog log = RouteLog::Each);
  void get(std::string path, RouteHandler h, RouteLog log = RouteLog::Each) {
    at(Method::Get, std::move(path), std::move(h), log);
  }
  // Makes the routes of `method` registered for `path` and for `path` with a trailing
  // slash routine; returns how many there were (0: none is registered yet).
  size_t log_routine(Method method, std::string_view path);
  void post(std::string path, RouteHandler h) { at(Method::Post, std::move(path), std::move(h)); }
  void put(std::string path, RouteHandler h) { at(Method::Put, std::move(path), std::move(h)); }
  void del(std::string path, RouteHandler h) { at(Method::Delete, std::move(path), std::move(h)); }

  // Answers one request; never fails. The CORS layer answers preflight requests and
  // marks the responses of requests that carry an Origin; a request that matches no
  // route gets 404 with an empty body. The awaitable holds the request until the
  // answer is there.
  asio::awaitable<Response> respond(Request request) const { return respond(std::move(request), nullptr); }
  // The same; `log`, when given, is set (before the answer comes) to how the request
  // is logged: Routine for a CORS preflight and a request of a routine route.
  asio::awaitable<Response> respond(Request request, RouteLog* log) const;
  // The same for a request the caller keeps where it is until the awaitable has
  // completed (a connection's). The route is found and its handler called here, and
  // `log` set before this returns; the awaitable only waits for the handler's answer
  // (its own frame stays small).
  asio::awaitable<Response> answer(Request& request, RouteLog* log = nullptr) const;
  // The same, yielding the answer as an endpoint of the HTTP/1 server does, and telling
  // `observer` (when given; it must outlive the awaitable) of it first, in the frame
  // that waits for the handler: a caller that sees each answer (a listener that logs
  // it) needs no frame of its own around the awaitable.
  asio::awaitable<HttpResult<Response>> answer_result(Request& request, RouteLog* log,
                                                      AnswerObserver* observer) const;

 private:
  struct Route {
    Method method;
    std::vector<std::string> segments;  // ":name" for a parameter
    RouteHandler handler;
    RouteLog log;
  };
  const Route* find(Method method, std::string_view path, std::vector<std::pair<std::string, std::string>>& params) const;
  Response preflight() const;
  void mark(Response& res) const;
  // answer() and answer_result(), yielding `Out` (Response or HttpResult<Response>).
  template <class Out>
  asio::awaitable<Out> answer_as(Request& request, RouteLog* log, AnswerObserver* observer) const;
  // The handler's answer (a failure becomes its status), marked for CORS when asked;
  // `observer`, when given, is told of it.
  template <class Out>
  asio::awaitable<Out> finish(asio::awaitable<HttpResult<Response>> answer, bool mark_cors,
                              AnswerObserver* observer) const;

  std::vector<Route> routes_;
  std::optional<CorsOptions> cors_;
};

}  // namespace quil_http_server
