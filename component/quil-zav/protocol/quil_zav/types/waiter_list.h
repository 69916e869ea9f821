#pragma once
// `WaiterList`: how tasks wait for a state change without a thread. The owner keeps the
// list inside the state it guards; a waiting task registers a `Waiter` under the owner's
// lock, releases it and awaits the waiter; the changing side moves the list out of the
// state (leaving an empty one) and wakes it. A waiter carries no value: the woken task
// reads the owner's state again.
//
// No waiter is ever lost: a list that is dropped without `wake` still wakes its
// waiters (its owner's state went away, which is a change too).
#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <functional>
#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"

namespace quil_zav::types {

namespace detail {
// The record shared by one waiter and its signalling side: set once, never cleared.
struct WaiterCell {
  std::atomic<bool> fired{false};
  std::mutex mu;
  // Resumes the suspended task on its executor, while one waits.
  std::move_only_function<void(std::error_code)> handler;
  void signal();
};
}  // namespace detail

// One task's handle on a cell. Awaiting it completes once the cell is signalled, at once
// if it already was. An await may be cancelled (e.g. the losing side of an `||`); the
// waiter stays usable.
class Waiter {
 public:
  bool fired() const { return cell_->fired.load(std::memory_order_acquire); }
  asio::awaitable<void> wait() const;

 private:
  friend class WaiterList;
  friend class WaiterSignal;
  explicit Waiter(std::shared_ptr<detail::WaiterCell> c) : cell_(std::move(c)) {}
  std::shared_ptr<detail::WaiterCell> cell_;
};

// The signalling side of a single waiter without a list. Dropping it signals too.
class WaiterSignal {
 public:
  // A new cell: its signalling handle and its waiter.
  static std::pair<WaiterSignal, Waiter> make();
  WaiterSignal(WaiterSignal&&) noexcept = default;
  WaiterSignal& operator=(WaiterSignal&& o) noexcept;
  WaiterSignal(const WaiterSignal&) = delete;
  WaiterSignal& operator=(const WaiterSignal&) = delete;
  ~WaiterSignal();
  void signal();

 private:
  explicit WaiterSignal(std::shared_ptr<detail::WaiterCell> c) : cell_(std::move(c)) {}
  std::shared_ptr<detail::WaiterCell> cell_;
};

// Lives inside its owner's state and is touched only under the owner's lock. Not
// copyable: waking consumes it.
class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(WaiterList&& o) noexcept : cells_(std::exchange(o.cells_, {})) {}
  // The list replaced is woken first.
  WaiterList& operator=(WaiterList&& o) noexcept;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;
  // Wakes whatever is still on the list.
  ~WaiterList();

  // Registers a new waiter at the tail.
  Waiter new_waiter();
  // Signals every waiter, in the order of registration; never blocks, so it may run
  // under the owner's lock. The list is empty afterwards.
  void wake();
  // Moves the list out for waking after the lock is released, leaving an empty one.
  WaiterList take() { return std::move(*this); }

  size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }

  // Awaits the waiter, then returns `state()` (which reads the owner's state under the
  // owner's lock).
  template <class F>
  static asio::awaitable<std::invoke_result_t<F>> wait(Waiter waiter, F state) {
    co_await waiter.wait();
    co_return state();
  }
  // Races the waiter against `abort`: success when the waiter fires, `abort`'s error
  // when that completes first. A waiter that already fired wins without starting the
  // abort.
  static asio::awaitable<quil_base::Result<void>> abort_wait(asio::awaitable<quil_base::Error> abort, Waiter waiter);

 private:
  // A vector: an empty one holds no memory, and lists are made, moved and woken empty
  // on every package a tunnel or stream takes.
  std::vector<std::shared_ptr<detail::WaiterCell>> cells_;
};

}  // namespace quil_zav::types
