#pragma once
// Small thread-safe waiting primitives for coroutines: a wake-up slot and the one-shot
// channel that carries a message's trailers or an upgraded connection.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace quil_async_h1 {

namespace detail {

using WakeFn = std::move_only_function<void()>;

// Suspends the calling coroutine until `ready()` holds. `ready` is evaluated with `mu`
// held; while it does not hold, a wake function is left in `slot` (under `mu`) and the
// coroutine sleeps until wake() runs it. The coroutine resumes on its own executor.
asio::awaitable<void> wait_until(std::mutex& mu, std::function<bool()> ready, WakeFn& slot);

// Takes the wake function out of `slot` under `mu` and runs it outside the lock.
void wake(std::mutex& mu, WakeFn& slot);

}  // namespace detail

template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  detail::WakeFn waiter;
};

// The sending half of a one-shot channel. Dropping it without sending lets the
// receiver see the end of the channel.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      finish();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { finish(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Delivers the value; false (and the value dropped) when the receiver is gone.
  // A sender sends once; later sends do nothing and return false.
  bool send(T value) {
    if (!s_) return false;
    bool delivered;
    {
      std::lock_guard lk(s_->mu);
      delivered = !s_->receiver_gone;
      if (delivered) s_->value = std::move(value);
      s_->sender_gone = true;
    }
    detail::wake(s_->mu, s_->waiter);
    s_.reset();
    return delivered;
  }

 private:
  void finish() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->sender_gone = true;
    }
    detail::wake(s_->mu, s_->waiter);
    s_.reset();
  }
  std::shared_ptr<OneShotState<T>> s_;
};

// The receiving half of a one-shot channel.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      finish();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { finish(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Waits for the value; nullopt when the sender went away without sending.
  asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    co_await detail::wait_until(s->mu, [&s] { return s->value.has_value() || s->sender_gone; }, s->waiter);
    std::lock_guard lk(s->mu);
    std::optional<T> v = std::move(s->value);
    s->value.reset();
    co_return v;
  }

  // The value when it has arrived, without waiting.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lk(s_->mu);
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }

 private:
  void finish() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->receiver_gone = true;
    s_->value.reset();
  }
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto s = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace quil_async_h1
