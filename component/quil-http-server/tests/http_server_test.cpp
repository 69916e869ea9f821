/*
 * Drives an HttpServer in memory, with no socket: each test registers coroutine handlers, builds a
 * request from a URL, runs it to completion and checks the response. Most requests go through
 * answer(), which gives every call its own io_context, so calls share nothing but the const
 * server. Handlers from named() echo their name and path parameters, so the body shows which route
 * was chosen. Together the tests pin down route choice, log marking, failure statuses, CORS
 * headers, observer calls and query parsing.
 */
#include "quil_http_server/http_server.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace http_server_test {

using namespace quil_http_server;
using quil_async_h1::Body;
using quil_async_h1::Url;

namespace {

// Blocks until respond() has finished, so tests can treat the coroutine as a plain function call.
// When log is given, respond() writes the route's log class through it.
Response answer(const HttpServer& app, Method m, std::string_view url,
                std::vector<std::pair<std::string, std::string>> headers = {}, RouteLog* log = nullptr) {
  auto u = Url::parse(url);
  EXPECT_TRUE(u) << url;
  Request req(m, std::move(*u));
  for (const auto& [k, v] : headers) req.headers().append(k, v);
  asio::io_context io(1);
  std::optional<Response> out;
  // The lambda captures by reference, which holds because io.run() returns only once the coroutine
  // has no work left, while req, log and out are still in scope.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await app.respond(std::move(req), log)); },
      asio::detached);
  io.run();
  return std::move(*out);
}

// Copies the bytes the body still holds in memory, so no coroutine has to run to read them.
std::string body_text(Response& r) {
  auto span = r.body().memory_remaining();
  return {reinterpret_cast<const char*>(span.data()), span.size()};
}

// A handler that names itself and its parameters.
RouteHandler named(std::string name) {
  // The name is captured by copy because the handler is called after named() has returned.
  return [name](RouteRequest rr) -> asio::awaitable<HttpResult<Response>> {
    std::string text = name;
    // Only parameters the matched route defines are added, always in this order: GET /restore/abc
    // gives "get-task task_id=abc", while /check gives just "check".
    for (std::string_view p : {"task_id", "id"})
      if (auto v = rr.param(p)) text += " " + std::string(p) + "=" + std::string(*v);
    Response res(200);
    res.set_body(Body::from_string(text));
    co_return res;
  };
}

// Uses new_server(), which brings the CORS layer that a default-constructed HttpServer lacks. The
// /restore/:task_id route is registered before /restore/tasks on purpose: a router taking the
// first match would answer "get-task task_id=tasks" and fail the test.
HttpServer routes() {
  HttpServer app = HttpServer::new_server();
  app.get("/check", named("check"));
  app.get("/check/", named("check/"));
  app.post("/bind", named("bind"));
  app.get("/restore/:task_id", named("get-task"));
  app.del("/restore/:task_id", named("cancel-task"));
  app.get("/restore/tasks", named("list-tasks"));
  app.get("/a/:id/b", named("a-id-b"));
  return app;
}

}  // namespace

TEST(HttpServer, RoutesByMethodAndPath) {
  HttpServer app = routes();
  struct Case {
    Method method;
    std::string url;
    uint16_t status;
    std::string body;
  };
  // Further rules held here: the query plays no part in matching, and a trailing slash makes a
  // different route. A parameter takes exactly one non-empty segment, percent-decoded, so
  // /restore/, /restore/x/y and /a//b find nothing. DELETE /restore/tasks falls to the parameter
  // route because the literal one exists only for GET. HEAD is served by the GET handler, and a
  // known path with an unregistered method gives 404, not 405.
  const Case cases[] = {
      {Method::Get, "http://h/check", 200, "check"},
      {Method::Get, "http://h/check/", 200, "check/"},
      {Method::Get, "http://h/check?access_token=x", 200, "check"},
      {Method::Post, "http://h/bind", 200, "bind"},
      // the literal segment wins whatever the order of registration
      {Method::Get, "http://h/restore/tasks", 200, "list-tasks"},
      {Method::Get, "http://h/restore/abc", 200, "get-task task_id=abc"},
      {Method::Get, "http://h/restore/a%20b", 200, "get-task task_id=a b"},
      {Method::Delete, "http://h/restore/tasks", 200, "cancel-task task_id=tasks"},
      {Method::Get, "http://h/a/7/b", 200, "a-id-b id=7"},
      {Method::Head, "http://h/check", 200, "check"},
      {Method::Put, "http://h/check", 404, ""},
      {Method::Get, "http://h/restore/", 404, ""},
      {Method::Get, "http://h/restore/x/y", 404, ""},
      {Method::Get, "http://h/a//b", 404, ""},
      {Method::Get, "http://h/nothing", 404, ""},
  };
  for (const auto& c : cases) {
    Response r = answer(app, c.method, c.url);
    EXPECT_EQ(r.status(), c.status) << c.url;
    EXPECT_EQ(body_text(r), c.body) << c.url;
  }
}

// A service marks its polls routine after registering them (with and without the
// trailing slash): only that method and path are, and CORS preflights always are.
TEST(HttpServer, MarksRoutesRoutineByMethodAndPath) {
  HttpServer app = HttpServer::new_server();
  for (const char* path : {"/poll", "/poll/", "/poll/more", "/other"}) app.get(path, named(path));
  app.post("/poll", named("post"));
  for (const char* path : {"/task/:id", "/task/:id/"}) app.get(path, named("task"));
  // The argument is the pattern as registered, not a concrete URL, and the result counts the
  // routes marked. Here that is 2, /poll and /poll/; the longer /poll/more and the POST route stay
  // unmarked.
  EXPECT_EQ(app.log_routine(Method::Get, "/poll"), 2u);
  EXPECT_EQ(app.log_routine(Method::Get, "/task/:id"), 2u);
  EXPECT_EQ(app.log_routine(Method::Get, "/missing"), 0u);
  struct Case {
    Method method;
    const char* url;
    std::vector<std::pair<std::string, std::string>> headers;
    RouteLog want;
  };
  const std::vector<std::pair<std::string, std::string>> preflight = {{"Origin", "http://app.example"},
                                                                      {"Access-Control-Request-Method", "POST"}};
  for (const Case& c : {Case{Method::Get, "http://h/poll", {}, RouteLog::Routine},
                        Case{Method::Get, "http://h/poll/?x=1", {}, RouteLog::Routine},
                        Case{Method::Head, "http://h/poll", {}, RouteLog::Routine},
                        Case{Method::Get, "http://h/task/7", {}, RouteLog::Routine},
                        Case{Method::Get, "http://h/poll/more", {}, RouteLog::Each},
                        Case{Method::Get, "http://h/other", {}, RouteLog::Each},
                        Case{Method::Post, "http://h/poll", {}, RouteLog::Each},
                        Case{Method::Get, "http://h/nowhere", {}, RouteLog::Each},
                        Case{Method::Options, "http://h/other", preflight, RouteLog::Routine}}) {
    SCOPED_TRACE(c.url);
    // Starts from the opposite of the wanted value, so a case passes only if respond() really
    // writes to log. For /nowhere it starts as Routine and must come back as Each.
    RouteLog log = c.want == RouteLog::Each ? RouteLog::Routine : RouteLog::Each;
    answer(app, c.method, c.url, c.headers, &log);
    EXPECT_EQ(log, c.want);
  }
}

TEST(HttpServer, HandlerFailuresKeepTheirStatus) {
  HttpServer app;
  app.get("/fail", [](RouteRequest) -> asio::awaitable<HttpResult<Response>> {
    co_return quil_async_h1::http_fail("not allowed", 403);
  });
  app.get("/throw", [](RouteRequest) -> asio::awaitable<HttpResult<Response>> {
    throw std::runtime_error("bad json");
    // Never reached, but a co_return is what makes this lambda a coroutine, so the exception is
    // raised while the handler is awaited and not at the call itself.
    co_return Response(200);
  });
  Response fail = answer(app, Method::Get, "http://h/fail");
  EXPECT_EQ(fail.status(), 403);
  // The text given to http_fail() does not reach the client; only the status does.
  EXPECT_EQ(fail.body().len(), 0u);
  EXPECT_EQ(answer(app, Method::Get, "http://h/throw").status(), 500);
}

// answer_result() gives each request the answer that respond() gives it, and tells its
// observer of that answer once, before it is handed back: a handler's answer, its
// failure, its exception, a preflight and a request without a route.
TEST(HttpServer, AnswerResultTellsItsObserverOfEachAnswer) {
  HttpServer app = routes();
  app.get("/fail", [](RouteRequest) -> asio::awaitable<HttpResult<Response>> {
    co_return quil_async_h1::http_fail("not allowed", 403);
  });
  app.get("/throw", [](RouteRequest) -> asio::awaitable<HttpResult<Response>> {
    throw std::runtime_error("bad json");
    co_return Response(200);
  });
  // Stores text, not a reference, so it keeps the status and headers as they were at the moment of
  // the call. Headers added to the response afterwards would show up as a difference below.
  struct Seen : AnswerObserver {
    std::vector<std::string> answers;
    void answered(const Response& res) override {
      answers.push_back(std::to_string(res.status()) + " " + res.headers().debug_string());
    }
  };
  struct Case {
    Method method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    uint16_t status;
  };
  const std::vector<Case> cases = {
      {Method::Get, "http://h/check", {}, 200},
      {Method::Get, "http://h/restore/7", {{"Origin", "http://app.example"}}, 200},
      {Method::Get, "http://h/fail", {}, 403},
      {Method::Get, "http://h/throw", {}, 500},
      {Method::Options, "http://h/bind", {{"Origin", "http://a"}, {"Access-Control-Request-Method", "POST"}}, 200},
      {Method::Get, "http://h/nothing", {{"Origin", "http://a"}}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The reference answer comes from respond() with an equal request, since answer() consumes the
    // one it builds.
    Response expected = answer(app, c.method, c.url, c.headers);
    auto u = Url::parse(c.url);
    ASSERT_TRUE(u);
    Request req(c.method, std::move(*u));
    for (const auto& [k, v] : c.headers) req.headers().append(k, v);
    Seen seen;
    RouteLog log = RouteLog::Each;
    asio::io_context io(1);
    std::optional<HttpResult<Response>> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await app.answer_result(req, &log, &seen)); },
        asio::detached);
    io.run();
    // Two checks: the coroutine ran to its end, and its result holds a response. The second
    // matters for the 403, 500 and 404 cases, which must arrive as responses and not as errors.
    ASSERT_TRUE(out && *out);
    Response& got = **out;
    EXPECT_EQ(got.status(), c.status);
    EXPECT_EQ(got.status(), expected.status());
    EXPECT_EQ(got.headers().debug_string(), expected.headers().debug_string());
    EXPECT_EQ(body_text(got), body_text(expected));
    // Comparing with a one-element list also fails if the observer was called twice or not at all.
    EXPECT_EQ(seen.answers, (std::vector<std::string>{std::to_string(c.status) + " " + got.headers().debug_string()}));
  }
}

TEST(HttpServer, CorsLayerAnswersPreflightAndMarksResponses) {
  HttpServer app = routes();
  Response pre = answer(app, Method::Options, "http://h/bind",
                        {{"Origin", "http://app.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status(), 200);
  EXPECT_EQ(pre.headers().first("access-control-allow-origin"), "*");
  // The list does not depend on the path asked for: /bind is registered for POST alone, yet GET is
  // named too.
  EXPECT_EQ(pre.headers().first("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(pre.headers().first("access-control-allow-headers"), "*");
  EXPECT_EQ(pre.headers().first("access-control-allow-credentials"), "true");
  // In seconds, so a browser may reuse the preflight answer for up to a day.
  EXPECT_EQ(pre.headers().first("access-control-max-age"), "86400");

  // also before the framework finds no route
  Response none = answer(app, Method::Get, "http://h/nothing", {{"Origin", "http://app.example"}});
  // Without these headers on a 404, a browser would hide the status from the calling script.
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.headers().first("access-control-allow-origin"), "*");
  EXPECT_EQ(none.headers().first("access-control-expose-headers"), "*");
  EXPECT_EQ(none.headers().first("access-control-allow-credentials"), "true");

  // requests without Origin are no CORS requests
  Response plain = answer(app, Method::Get, "http://h/check");
  EXPECT_FALSE(plain.headers().contains("access-control-allow-origin"));
  // and an application without the layer leaves responses alone
  HttpServer bare;
  Response bare_pre = answer(bare, Method::Options, "http://h/x",
                             {{"Origin", "http://a"}, {"Access-Control-Request-Method", "GET"}});
  // Without the layer a preflight is an ordinary OPTIONS request, and no route matches it.
  EXPECT_EQ(bare_pre.status(), 404);
  EXPECT_FALSE(bare_pre.headers().contains("access-control-allow-origin"));
}

TEST(HttpServer, GivesHandlersTheQuery) {
  HttpServer app;
  app.get("/q", [](RouteRequest rr) -> asio::awaitable<HttpResult<Response>> {
    std::string text;
    // Pairs come decoded and in URL order. A repeated key is kept, so a appears twice; %2B becomes
    // "+"; and x, which has no "=", gets an empty value.
    for (const auto& [k, v] : rr.query_pairs()) text += k + "=" + v + ";";
    Response res(200);
    res.set_body(Body::from_string(text));
    co_return res;
  });
  Response r = answer(app, Method::Get, "http://h/q?a=1&access_token=Ab%2Bc&a=2&x");
  EXPECT_EQ(body_text(r), "a=1;access_token=Ab+c;a=2;x=;");
}

}  // namespace http_server_test
