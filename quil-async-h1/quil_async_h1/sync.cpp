/*
 * A waiting coroutine parks its handler in a slot, and wake() moves it out under the same mutex
 * and runs it after unlocking. Whatever `ready` reads must change under that mutex before wake()
 * is called.
 */
#include "quil_async_h1/sync.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quil_async_h1::detail {

asio::awaitable<void> wait_until(std::mutex& mu, std::function<bool()> ready, WakeFn& slot) {
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (ready()) co_return;
    }
    // The check and the registration happen under one lock, so a wake-up between
    // them cannot be missed.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&mu, &ready, &slot](auto handler) {
          // The lock was given up after the first check, so `ready` is asked again.
          std::unique_lock lk(mu);
          if (ready()) {
            lk.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          // The slot holds one waiter; a second would overwrite the first.
          slot = [h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          };
        },
        asio::use_awaitable);
  }
}

void wake(std::mutex& mu, WakeFn& slot) {
  WakeFn fn;
  {
    std::lock_guard lk(mu);
    fn = std::move(slot);
    slot = nullptr;
  }
  if (fn) fn();
}

}  // namespace quil_async_h1::detail
