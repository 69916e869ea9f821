#pragma once
// The project's one timer: every sleep and time-out, the transport's and the
// services', waits on the project's monotonic clock (`quil_base::base::clock()`), never
// on the system clock directly.
//
// Under the real clock the wait is an Asio timer that re-reads the project clock each
// time it wakes: one wait to the deadline, re-checked at least every `kRealRecheck`, so
// a clock swapped in mid-wait is noticed. Under a ManualClock the wait registers with
// that clock and sleeps until the clock moves to its deadline (or is replaced), so
// tests run 60 s time-outs without sleeping and can see which tasks wait on the clock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quil_base::async {

using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kRealRecheck{500};

// The project's monotonic time; within a receive batch on this thread, the batch's
// (`RecvBatch::mono_now`: one clock read for all the datagrams of a batch).
MonoTime mono_now();
// The same in microseconds since the clock's epoch: for local instants kept in atomics
// (last activity, last use). Never goes on the wire and never meets a peer's time.
uint64_t mono_now_us();

// Waits on the current executor until the project clock reaches `deadline`. True when
// it did; false when the wait was cancelled first (e.g. the other side of an `||`).
asio::awaitable<bool> sleep_until(MonoTime deadline);
// The deadline of `sleep_for` is taken when it is called, not when it is awaited.
asio::awaitable<bool> sleep_for(std::chrono::nanoseconds d);

namespace detail {
// The spawned body hands back an optional: co_spawn needs a default-constructible
// result, and a variant of results need not be.
template <class R, class A, class B>
asio::awaitable<std::optional<R>> race_body(asio::awaitable<A> a, asio::awaitable<B> b) {
  using namespace asio::experimental::awaitable_operators;
  auto op = std::move(a) || std::move(b);
  co_return co_await std::move(op);
}
template <class R, class A, class B>
asio::awaitable<R> race_on_strand(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto body = race_body<R>(std::move(a), std::move(b));
  auto spawned = asio::co_spawn(asio::make_strand(ex), std::move(body), asio::use_awaitable);
  auto r = co_await std::move(spawned);
  co_return std::move(*r);
}
}  // namespace detail

// `a || b` (the first to finish wins, the other is cancelled), run on a strand of the
// current executor. An executor run by several threads would otherwise resume one
// branch while the other emits its cancellation, and cancellation slots are not
// thread-safe; on the strand the branches and the cancellation never overlap.
template <class A, class B>
auto race(asio::awaitable<A> a, asio::awaitable<B> b) {
  using namespace asio::experimental::awaitable_operators;
  using R = typename decltype(std::move(a) || std::move(b))::value_type;
  return detail::race_on_strand<R>(std::move(a), std::move(b));
}

// The operation's result, or nothing when the project clock reached `deadline` first
// (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, MonoTime deadline) {
  auto raced = race(std::move(op), sleep_until(deadline));
  auto r = co_await std::move(raced);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The same for an operation without a result: true when it finished in time.
inline asio::awaitable<bool> with_deadline(asio::awaitable<void> op, MonoTime deadline) {
  auto raced = race(std::move(op), sleep_until(deadline));
  auto r = co_await std::move(raced);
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

}  // namespace quil_base::async
