/*
 * Sleeps by reading the project clock again after each short Asio wait, so that clock alone
 * decides when a deadline is reached.
 */
#include "quil_zav/utils/timer.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_base/base/clock.h"

namespace quil_zav::utils {

MonoTime mono_now() { return quil_base::base::clock().mono_now(); }

asio::awaitable<bool> sleep_until(MonoTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto& c = quil_base::base::clock();
    const auto now = c.mono_now();
    // Checked before the timer is armed, so a deadline already past returns true without a wait.
    if (now >= deadline) co_return true;
    const bool manual = dynamic_cast<const quil_base::base::ManualClock*>(&c) != nullptr;
    const std::chrono::steady_clock::duration cap = manual ? kManualTick : kRealRecheck;
    // Under the real clock a 1.2 s sleep becomes waits of about 500, 500 and 200 ms.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, cap));
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    // A timer that has already fired reports no error on a late cancel, so the coroutine's own
    // state is read too.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

asio::awaitable<bool> sleep_for(std::chrono::nanoseconds d) {
  return sleep_until(mono_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

}  // namespace quil_zav::utils
