// The HTTP/1 exchange under a time limit, over an in-memory pipe: a head in time is
// given back with its body still to read, a head that does not come within the limit
// is the 504 time-out (on the manual clock), and other failures pass through.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "quil_async_h1/memory_stream.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_util/util/async_h1/async_h1_helper.h"

namespace async_h1_helper_test {

namespace {

using namespace std::chrono_literals;
using quil_async_h1::HttpResult;
using quil_async_h1::Response;
namespace helper = quil_util::util::async_h1::async_h1_helper;

quil_async_h1::Request get_request() {
  return quil_async_h1::Request(quil_async_h1::Method::Get, quil_base::base::Url::parse("http://h.invalid/x").value());
}

// The exchange's outcome as a text: "status N body B" or "error S M".
asio::awaitable<std::string> outcome(quil_async_h1::StreamPtr conn, std::chrono::nanoseconds limit) {
  auto r = co_await helper::connect_timeout(conn, get_request(), limit);
  if (!r) co_return "error " + std::to_string(r.error().status) + " " + r.error().message;
  auto body = co_await r->body().read_to_string(1024);
  co_return "status " + std::to_string(r->status()) + " body " + (body ? *body : "?");
}

// The work guard is made before the thread: run() would return at once without it.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  Loop() : thread([this] { io.run(); }) {}
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

TEST(AsyncH1Helper, ConnectTimeoutOutcomes) {
  quil_base::log::ScopedCapture log(quil_base::log::Level::Trace);
  quil_base::base::ScopedManualClock clock;
  Loop loop;
  struct Case {
    const char* name;
    std::string answer;  // what the server end writes
    bool close_after;    // then ends the stream
    bool advance;        // move the clock past the limit
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"head in time", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", false, false, "status 200 body ok"},
      {"no head within 30 s", "", false, true, "error 504 http request timeout! dur=30s"},
      {"peer closes first", "", true, false, "error 500 connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.capture().clear();
    auto [client, server] = quil_async_h1::make_pipe();
    auto f = asio::co_spawn(loop.io, outcome(client, 30s), asio::use_future);
    // The request arrives before the answer is written.
    std::vector<uint8_t> buf(4096);
    auto got = asio::co_spawn(loop.io, server->read_some(buf), asio::use_future).get();
    ASSERT_TRUE(got.has_value());
    if (!c.answer.empty()) {
      auto w = asio::co_spawn(loop.io, server->write_all(std::span<const uint8_t>(
                                           reinterpret_cast<const uint8_t*>(c.answer.data()), c.answer.size())),
                              asio::use_future)
                   .get();
      ASSERT_TRUE(w.has_value());
    }
    if (c.close_after) server->close();
    if (c.advance) {
      // The limit waits on the clock for its whole 30 s before the clock moves, and only
      // the move to its deadline ends it.
      ASSERT_TRUE(clock->wait_deadline(30s));
      ASSERT_TRUE(clock->advance_and_wake(30s - 1ms));
      EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
      ASSERT_TRUE(clock->advance_and_wake(1ms));
    }
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), c.expect);
    // However the exchange ended, its limit no longer waits on the clock.
    EXPECT_EQ(clock->pending(), 0u);
    const size_t timeouts = log.capture().count("http request timeout! dur=30s", quil_base::log::Level::Error);
    EXPECT_EQ(timeouts, c.advance ? 1u : 0u);
    if (c.advance) {
      for (const auto& e : log.capture().entries()) {
        if (e.message == "http request timeout! dur=30s") {
          EXPECT_EQ(e.target, "quil_util::util::async_h1::async_h1_helper");
        }
      }
      // The cut exchange's stream is closed: the server end reads its end.
      auto end = asio::co_spawn(loop.io, server->read_some(buf), asio::use_future).get();
      EXPECT_TRUE(!end || *end == 0);
    }
  }
}

// A limit shared over several steps is a deadline taken once: awaited after the clock
// has moved, it waits only for what is left, and one already past ends at once.
TEST(AsyncH1Helper, RunUntilKeepsItsDeadlineWhenTheClockMovesFirst) {
  quil_base::base::ScopedManualClock clock;
  Loop loop;
  struct Case {
    const char* name;
    std::chrono::seconds moved_first;  // before the read is awaited
    std::chrono::seconds left;         // what the wait must then register
  };
  const std::vector<Case> cases = {{"some of the limit used", 4s, 6s}, {"the limit already past", 11s, 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = quil_async_h1::make_pipe();
    const auto deadline = helper::detail::mono_now() + 10s;
    ASSERT_TRUE(clock->advance_and_wake(c.moved_first));
    // A read that nothing answers: only the deadline ends the wait.
    auto read = [](quil_async_h1::StreamPtr conn) -> asio::awaitable<size_t> {
      std::vector<uint8_t> buf(16);
      auto n = co_await conn->read_some(buf);
      co_return n ? *n : 0;
    };
    auto f = asio::co_spawn(
        loop.io, [&]() -> asio::awaitable<bool> { co_return (co_await helper::run_until(read(client), deadline)).has_value(); },
        asio::use_future);
    if (c.left > 0s) {
      ASSERT_TRUE(clock->wait_deadline(c.left));
      ASSERT_TRUE(clock->advance_and_wake(c.left - 1s));
      EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
      ASSERT_TRUE(clock->advance_and_wake(1s));
    }
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(f.get());
    EXPECT_EQ(clock->pending(), 0u);
    // The read task is left running; closing its stream ends it.
    client->close();
  }
}

}  // namespace

}  // namespace async_h1_helper_test
