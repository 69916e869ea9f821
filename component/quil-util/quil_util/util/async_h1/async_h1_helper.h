#pragma once
// The HTTP/1 client exchange under a time limit: the request written and the response
// head read within `limit`; the body is read later, outside the limit.
//
// Limits run on the project clock (quil_base::base::clock()). Under a ManualClock a
// limit registers its wait with the clock (a test sees it with `wait_deadline`) and
// sleeps until the clock is moved to its deadline.
//
// Log target: quil_util::util::async_h1::async_h1_helper.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_async_h1/http_types.h"
#include "quil_base/base/clock.h"
#include "quil_async_h1/io.h"

namespace quil_util::util::async_h1::async_h1_helper {

// quil_async_h1::client::connect over `stream`. When `limit` passes first it logs at
// error "http request timeout! dur=<limit>" (30 s prints as "30s") and fails with an
// HttpError of status 504 carrying that text; the stream is then closed, since its
// exchange was cut at an unknown point. Other failures pass through unchanged.
asio::awaitable<quil_async_h1::HttpResult<quil_async_h1::Response>> connect_timeout(quil_async_h1::StreamPtr stream,
                                                                                  quil_async_h1::Request request,
                                                                                  std::chrono::nanoseconds limit);

namespace detail {
// How long one wait of the limit sleeps under the real clock before it looks at the
// project clock again (a clock swapped in meanwhile is noticed).
inline constexpr std::chrono::milliseconds kRealRecheck{500};
std::chrono::steady_clock::time_point mono_now();

template <class T>
struct LimitedState {
  explicit LimitedState(asio::any_io_executor ex) : wake(std::move(ex)) {}
  // Cancelled (on the strand) when the operation ends or a manual clock reaches the
  // deadline.
  asio::steady_timer wake;
  std::optional<T> result;
};

// Ends a registration on the clock however the wait ends.
struct LimitRegistration {
  const quil_base::base::ManualClock* clock;
  uint64_t id;
  ~LimitRegistration();
};

template <class T>
asio::awaitable<void> run_into(std::shared_ptr<LimitedState<T>> state, asio::awaitable<T> op) {
  auto r = co_await std::move(op);
  state->result.emplace(std::move(r));
  state->wake.cancel();
}

template <class T>
asio::awaitable<std::optional<T>> limited_on_strand(asio::awaitable<T> op,
                                                    std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<LimitedState<T>>(ex);
  asio::co_spawn(ex, run_into<T>(state, std::move(op)), asio::detached);
  while (!state->result) {
    const auto& clock = quil_base::base::clock();
    const auto now = clock.mono_now();
    if (now >= deadline) break;
    if (const auto* manual = clock.manual()) {
      // Sleeps until the clock reaches the deadline (or is replaced) or the operation
      // ends. The wake runs on the clock's thread, maybe after this wait is over: it
      // holds the state weakly and cancels on the strand, where nothing runs between
      // the registration and the wait.
      const uint64_t id = manual->add_sleeper(deadline, [ex, weak = std::weak_ptr<LimitedState<T>>(state)] {
        if (auto s = weak.lock()) asio::post(ex, [s] { s->wake.cancel(); });
      });
      if (id == 0) continue;
      LimitRegistration registration{manual, id};
      state->wake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await state->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    } else {
      state->wake.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, kRealRecheck));
      co_await state->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  co_return std::move(state->result);
}
}  // namespace detail

// Runs `op` as a task of its own on a strand of the current executor and gives its
// result, or nothing when the project clock's monotonic time reached `deadline` first
// (a deadline already past gives nothing at once). The task is not cancelled: it goes
// on until it ends by itself, so `op` must own what it uses, and the caller ends it
// (by closing its stream) after a time-out.
template <class T>
asio::awaitable<std::optional<T>> run_until(asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto body = detail::limited_on_strand<T>(std::move(op), deadline);
  auto spawned = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

// run_until with the deadline `limit` after the returned awaitable is first resumed
// (awaited). A caller that shares one limit over several steps passes the deadline it
// computed once to run_until instead: a limit recomputed from a remainder would start
// late if the clock moved between the two readings.
template <class T>
asio::awaitable<std::optional<T>> run_limited(asio::awaitable<T> op, std::chrono::nanoseconds limit) {
  const auto deadline = detail::mono_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  co_return co_await run_until(std::move(op), deadline);
}

}  // namespace quil_util::util::async_h1::async_h1_helper
