#include "quil_base/async/timer.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/async/recv_batch.h"

namespace quil_base::async {
namespace async_timer {
namespace {

// (A second argument: Asio 1.22 cannot tell its traits apart for `void(error_code)`.)
using WakeChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

// One registration on a manual clock, ended however the wait ends (woken, cancelled,
// or its frame destroyed with its executor).
struct Registration {
  const quil_base::base::ManualClock* clock;
  uint64_t id;
  ~Registration() { clock->remove_sleeper(id); }
};

// The same for a real-timer wait that asked to hear when the clock is replaced.
struct ReplaceRegistration {
  uint64_t id;
  ~ReplaceRegistration() { quil_base::base::remove_replace_waker(id); }
};

// Whether a clock swap woke this wait and it has yet to say it looked at the new clock;
// said at the latest when the wait ends.
struct SwapWake {
  std::shared_ptr<std::atomic<bool>> woken = std::make_shared<std::atomic<bool>>(false);
  void taken() {
    if (woken->exchange(false)) quil_base::base::replace_wake_taken();
  }
  ~SwapWake() { taken(); }
};

}  // namespace
}  // namespace async_timer

// Within a receive batch the batch's time (read once for all its datagrams, which
// arrived together); elsewhere the clock's.
MonoTime mono_now() { return RecvBatch::mono_now(); }

uint64_t mono_now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(mono_now().time_since_epoch()).count());
}

asio::awaitable<bool> sleep_until(MonoTime deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  async_timer::SwapWake swap;
  for (;;) {
    const auto& c = quil_base::base::clock();
    const auto now = c.mono_now();
    if (now >= deadline) co_return true;
    if (const auto* manual = c.manual()) {
      // The wake may come from any thread, and after this frame is gone: it holds the
      // channel, which is safe to send on from anywhere.
      auto ch = std::make_shared<async_timer::WakeChannel>(ex, 1);
      const uint64_t id = manual->add_sleeper(deadline, [ch] { ch->try_send(std::error_code{}, true); });
      if (id == 0) continue;  // the clock passed the deadline meanwhile
      async_timer::Registration reg{manual, id};
      swap.taken();
      // Replaced between the read above and the registration: the replacement's wake-up
      // of this clock's waits came before this one, so look at the clock now in use.
      if (&quil_base::base::clock() != &c) continue;
      auto [ec, woken] = co_await ch->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec || !woken) co_return false;
    } else if (quil_base::base::clock_replaceable()) {
      // A test may install a hand-moved clock while this waits: hear of it at once, so
      // that the wait moves to that clock before the test moves it.
      auto ch = std::make_shared<async_timer::WakeChannel>(ex, 1);
      async_timer::ReplaceRegistration reg{quil_base::base::add_replace_waker([ch, woken = swap.woken] {
        woken->store(true);
        ch->try_send(std::error_code{}, true);
      })};
      if (&quil_base::base::clock() != &c) continue;  // replaced before the registration
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, kRealRecheck));
      using namespace asio::experimental::awaitable_operators;
      auto woke = co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                            ch->async_receive(asio::experimental::as_tuple(asio::use_awaitable)));
      if (woke.index() == 0 && std::get<0>(std::get<0>(woke))) co_return false;
    } else {
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, kRealRecheck));
      auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

asio::awaitable<bool> sleep_for(std::chrono::nanoseconds d) {
  return sleep_until(mono_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

}  // namespace quil_base::async
