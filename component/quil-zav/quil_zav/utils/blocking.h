#pragma once
// Awaiting a blocking call: `run_blocking(f)` runs `f` on the platform's blocking pool
// and resumes the awaiting task on its own executor with `f`'s result.
//
//   auto opened = co_await run_blocking([p] { return File::open_read_nofollow(p); });
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_platform/blocking.h"

namespace quil_zav::utils {

// `f` runs once, on a pool thread, so it must not touch the caller's non-thread-safe
// state; `f` and its result stay in this coroutine's frame while the call is away.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  std::optional<R> result;
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&f, &result](auto handler) {
        // The work guard keeps the handler's executor from running out of work while
        // the call is away.
        auto work = asio::make_work_guard(handler);
        quil_platform::blocking::post([&f, &result, handler = std::move(handler), work = std::move(work)]() mutable {
          result.emplace(f());
          auto ex = work.get_executor();
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  co_await std::move(op);
  co_return std::move(*result);
}

}  // namespace quil_zav::utils
