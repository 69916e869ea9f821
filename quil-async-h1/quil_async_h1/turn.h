#pragma once
// One turn of an executor for a coroutine.
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quil_async_h1 {

// Awaited, resumes the coroutine on `ex`, its own executor, once the handlers queued
// there before it have run: it goes to the back of the queue. The same as awaiting
// asio::post(ex, use_awaitable), except that the queued handler resumes the coroutine
// at once, where a posted coroutine handler is dispatched once more through the
// coroutine's executor (a turn costs a server connection that much per request).
inline auto next_turn(const asio::any_io_executor& ex) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, const asio::any_io_executor& on) {
        asio::post(on, [h = std::move(handler)]() mutable { std::move(h)(); });
      },
      asio::use_awaitable, ex);
}

}  // namespace quil_async_h1
