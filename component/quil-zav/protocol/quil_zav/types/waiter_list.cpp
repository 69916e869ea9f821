#include "quil_zav/types/waiter_list.h"
#include "quil_zav/types/inline_resume.h"

#include "quil_zav/types/timer.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quil_zav::types {

namespace {
thread_local bool inline_resume = false;
}  // namespace

InlineResumeScope::InlineResumeScope() : previous_(std::exchange(inline_resume, true)) {}
InlineResumeScope::~InlineResumeScope() { inline_resume = previous_; }
bool InlineResumeScope::active() { return inline_resume; }

namespace detail {
namespace {
using Resume = std::move_only_function<void(std::error_code)>;
// The handler taken out of a cell resumes its task through its own executor (see
// `Waiter::wait`), never inline in the signalling thread.
void complete(Resume h, std::error_code ec) {
  if (h) h(ec);
}
}  // namespace

void WaiterCell::signal() {
  Resume h;
  {
    std::lock_guard l(mu);
    // The flag is written under the lock that a registration checks it under, so a
    // registering task either sees it or is found here.
    fired.store(true, std::memory_order_release);
    h = std::move(handler);
  }
  complete(std::move(h), {});
}
}  // namespace detail

asio::awaitable<void> Waiter::wait() const {
  if (fired()) co_return;
  auto cell = cell_;
  // A cancelled wait ends with operation_aborted, thrown as the library's awaits do.
  // The initiation and the operation are named locals: this compiler destroys some
  // temporaries of a co_await expression twice.
  auto initiation = [cell](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    detail::Resume h = [ex, handler = std::move(handler)](std::error_code ec) mutable {
      if (!ec && inline_resume) {
        // Inline only when the executor runs here (dispatch posts otherwise); the task
        // runs outside the scope.
        struct Outside {
          Outside() { inline_resume = false; }
          ~Outside() { inline_resume = true; }
        } outside;
        asio::dispatch(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
        return;
      }
      asio::post(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    };
    {
      std::lock_guard l(cell->mu);
      if (!cell->fired.load(std::memory_order_acquire)) {
        cell->handler = std::move(h);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<detail::WaiterCell>(cell)](asio::cancellation_type) {
            auto c = weak.lock();
            if (!c) return;
            detail::Resume taken;
            {
              std::lock_guard l2(c->mu);
              taken = std::move(c->handler);
            }
            detail::complete(std::move(taken), asio::error::operation_aborted);
          });
        }
        return;
      }
    }
    detail::complete(std::move(h), {});
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(initiation, asio::use_awaitable);
  co_await std::move(op);
}

std::pair<WaiterSignal, Waiter> WaiterSignal::make() {
  auto cell = std::make_shared<detail::WaiterCell>();
  return {WaiterSignal(cell), Waiter(cell)};
}

WaiterSignal& WaiterSignal::operator=(WaiterSignal&& o) noexcept {
  if (this != &o) {
    signal();
    cell_ = std::move(o.cell_);
  }
  return *this;
}

WaiterSignal::~WaiterSignal() { signal(); }

void WaiterSignal::signal() {
  if (cell_) cell_->signal();
}

WaiterList& WaiterList::operator=(WaiterList&& o) noexcept {
  if (this != &o) {
    wake();
    cells_ = std::exchange(o.cells_, {});
  }
  return *this;
}

WaiterList::~WaiterList() { wake(); }

Waiter WaiterList::new_waiter() {
  auto cell = std::make_shared<detail::WaiterCell>();
  cells_.push_back(cell);
  return Waiter(std::move(cell));
}

void WaiterList::wake() {
  auto cells = std::exchange(cells_, {});
  for (auto& c : cells) c->signal();
}

asio::awaitable<quil_base::Result<void>> WaiterList::abort_wait(asio::awaitable<quil_base::Error> abort,
                                                                Waiter waiter) {
  if (waiter.fired()) co_return quil_base::Result<void>{};
  auto raced = types::race(waiter.wait(), std::move(abort));
  auto r = co_await std::move(raced);
  if (r.index() == 0) co_return quil_base::Result<void>{};
  co_return std::unexpected(std::move(std::get<1>(r)));
}

}  // namespace quil_zav::types
