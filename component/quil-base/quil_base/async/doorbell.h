#pragma once
// `Doorbell`: how one consumer task sleeps until a producer (any thread) has something
// for it, or a time-out passes, without losing a ring.
//
// A buffered channel that is rung with try_send and waited on with a receive raced
// against a time-out loses rings: once a time-out cancels the receive, Asio 1.22 leaves
// the channel refusing every try_send until the next receive starts, so a ring that
// falls between the two is dropped and the consumer sleeps a whole time-out with work
// queued (for ever on a manual clock that is not moved). Each wait here takes a channel
// of its own, which is cancelled at most once and then dropped, and a ring that comes
// while no wait is armed is kept as a flag that ends the next wait at once.
//
// The consumer re-checks its queue after every wait, so a ring carries no payload: the
// producer queues first, then rings.
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_base/async/timer.h"

namespace quil_base::async {

class Doorbell {
 public:
  explicit Doorbell(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Any thread: ends the wait in progress, or the next one.
  void ring() {
    std::shared_ptr<Channel> armed;
    {
      std::lock_guard l(mu_);
      rung_ = true;
      armed = armed_;
    }
    if (armed) (void)armed->try_send(std::error_code{}, true);
  }

  // The consumer: waits until a ring or `limit` (project clock). True when rung (a ring
  // since the last wait began counts).
  asio::awaitable<bool> wait(std::chrono::nanoseconds limit) {
    std::shared_ptr<Channel> ch;
    {
      std::lock_guard l(mu_);
      if (rung_) {
        rung_ = false;
        co_return true;
      }
      ch = std::make_shared<Channel>(ex_, 1);
      armed_ = ch;
    }
    auto receive = [](std::shared_ptr<Channel> c) -> asio::awaitable<void> {
      co_await c->async_receive(asio::use_awaitable);
    }(ch);
    auto waited = with_timeout(std::move(receive), limit);
    const bool woken = co_await std::move(waited);
    std::lock_guard l(mu_);
    if (armed_ == ch) armed_.reset();
    // The ring that ended this wait is spent; one that came after it ends the next.
    if (woken) rung_ = false;
    co_return woken;
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  asio::any_io_executor ex_;
  std::mutex mu_;
  bool rung_ = false;
  std::shared_ptr<Channel> armed_;
};

}  // namespace quil_base::async
