#pragma once
// The transport's one timer: every sleep and time-out waits on the project's
// monotonic clock (`quil_base::base::clock()`), never on the system clock directly.
//
// The wait is an Asio timer that re-reads the project clock each time it wakes. Under
// the real clock that is one wait to the deadline (re-checked at least every
// `kRealRecheck`, so a clock swapped in mid-wait is noticed); under a ManualClock it
// polls every `kManualTick` of real time, so advancing the manual clock wakes every
// waiter within a millisecond or two and tests run 60 s time-outs without sleeping.
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace quil_zav::utils {

using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kManualTick{1};
inline constexpr std::chrono::milliseconds kRealRecheck{500};

// The project's monotonic time.
MonoTime mono_now();

// Waits on the current executor until the project clock reaches `deadline`. True when
// it did; false when the wait was cancelled first (e.g. the other side of an `||`).
asio::awaitable<bool> sleep_until(MonoTime deadline);
// The deadline of `sleep_for` is taken when it is called, not when it is awaited.
asio::awaitable<bool> sleep_for(std::chrono::nanoseconds d);

// The operation's result, or nothing when the project clock reached `deadline` first
// (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, MonoTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep_until(deadline));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The same for an operation without a result: true when it finished in time.
inline asio::awaitable<bool> with_deadline(asio::awaitable<void> op, MonoTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep_until(deadline));
  co_return r.index() == 0;
}

// `limit` counts from the call, not from when the result is awaited.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::nanoseconds limit) {
  return with_deadline(std::move(op), mono_now() + std::chrono::duration_cast<MonoTime::duration>(limit));
}
inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::nanoseconds limit) {
  return with_deadline(std::move(op), mono_now() + std::chrono::duration_cast<MonoTime::duration>(limit));
}

}  // namespace quil_zav::utils
