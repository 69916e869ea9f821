#pragma once
// Awaiting a blocking call: `run_blocking(f)` runs `f` on the platform's blocking pool
// and resumes the awaiting task on its own executor with `f`'s result.
//
//   auto opened = co_await run_blocking([p] { return File::open_read_nofollow(p); });
//
// The one implementation of this in the project: every component that awaits blocking
// work goes through it.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_platform/blocking.h"

namespace quil_base::async {

// The blocking calls that tasks of one execution context (an io_context) are awaiting.
// Destroying the context waits until each of them has come back, so a call never
// completes into a context that is gone; its completion then goes with the context's
// other pending work (the awaiting task's frame is destroyed, not resumed).
class BlockingCalls final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit BlockingCalls(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void begin() {
    std::lock_guard l(mu_);
    ++pending_;
  }
  // The last thing a call does: after it, the context may be destroyed at any moment.
  void end() {
    std::lock_guard l(mu_);
    // Notified under the lock: the waiter cannot return (and free this) before.
    if (--pending_ == 0) idle_.notify_all();
  }
  size_t pending() const {
    std::lock_guard l(mu_);
    return pending_;
  }
  // Waits until every call has come back: its completion has been handed to the
  // context (queued, or dropped by an executor that no longer takes work).
  void wait_idle() {
    std::unique_lock l(mu_);
    idle_.wait(l, [this] { return pending_ == 0; });
  }

 private:
  // Runs first when the context is destroyed (services shut down in reverse order of
  // creation, and the scheduler was made with the context): the scheduler still takes
  // the completions that arrive meanwhile and destroys them with its queue.
  void shutdown() override { wait_idle(); }

  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t pending_ = 0;
};

namespace detail {
template <class R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
  bool value = false;
  std::exception_ptr error;
};
}  // namespace detail

// `f` runs once, on a pool thread, so it must not touch the caller's non-thread-safe
// state. `f` and its result stay in this coroutine's frame while the call is away; the
// pool's job holds only the completion. The awaiting executor's context is kept
// running meanwhile and is not destroyed before the call has come back (BlockingCalls).
// The call cannot be cancelled: the task waits for it. An exception from `f` is thrown
// in the awaiting task.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  BlockingCalls& calls = asio::use_service<BlockingCalls>(asio::query(ex, asio::execution::context));
  detail::BlockingOutcome<R> out;
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&f, &out, &calls](auto handler) {
        calls.begin();
        quil_platform::blocking::post([&f, &out, &calls, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              out.value = true;
            } else {
              out.value.emplace(f());
            }
          } catch (...) {
            out.error = std::current_exception();
          }
          {
            // Everything that refers to the context goes before `end`.
            auto h = std::move(handler);
            auto hex = asio::get_associated_executor(h);
            asio::post(hex, std::move(h));
          }
          calls.end();
        });
      },
      asio::use_awaitable);
  // The work guard of the call: the context does not run out of work while it is away.
  auto guard = asio::make_work_guard(ex);
  co_await std::move(op);
  guard.reset();
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

}  // namespace quil_base::async
