#include "quil_zav/types/waiter_list.h"
#include "quil_zav/types/inline_resume.h"

#include "quil_base/async/timer.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quil_zav::types {

namespace types_waiter_list {
namespace {
thread_local bool inline_resume = false;
}  // namespace
}  // namespace types_waiter_list

InlineResumeScope::InlineResumeScope() : previous_(std::exchange(types_waiter_list::inline_resume, true)) {}
InlineResumeScope::~InlineResumeScope() { types_waiter_list::inline_resume = previous_; }
bool InlineResumeScope::active() { return types_waiter_list::inline_resume; }

namespace detail {
namespace {
using Resume = std::move_only_function<void(std::error_code)>;
// The handler taken out of a cell resumes its task through its own executor (see
// `Waiter::wait`), never inline in the signalling thread.
void complete(Resume h, std::error_code ec) {
  if (h) h(ec);
}

class SuspendedWaits;

// The cells on which tasks are suspended, with the execution context of each task. A
// suspended task's frame lives in its cell's handler, out of its context's reach: a task
// that holds the owner of the list it waits on (directly or through what it holds) would
// keep itself alive for ever once nothing signals it any more. So the cells are held
// here, and a context that shuts down destroys the handlers of its own (the frames go,
// and with them what they hold), as it destroys the rest of its pending work.
//
// One registry for the process, split by cell address so that unrelated waits rarely
// meet on a lock. Entries are added and removed under their cell's lock.
class HeldCells {
 public:
  // False (nothing held) once `context` has shut down.
  bool hold(SuspendedWaits* context, const std::atomic<bool>& shut, std::shared_ptr<WaiterCell> cell) {
    Shard& s = shard(cell.get());
    std::lock_guard l(s.mu);
    if (shut.load()) return false;
    WaiterCell* key = cell.get();
    s.cells.emplace(key, Held{context, std::move(cell)});
    return true;
  }
  // The hold, for the caller to drop once the cell's lock is released.
  std::shared_ptr<WaiterCell> release(WaiterCell* cell) {
    Shard& s = shard(cell);
    std::lock_guard l(s.mu);
    auto it = s.cells.find(cell);
    if (it == s.cells.end()) return nullptr;
    auto hold = std::move(it->second.cell);
    s.cells.erase(it);
    return hold;
  }
  // Every cell held for `context`, taken out.
  std::vector<std::shared_ptr<WaiterCell>> take_all(const SuspendedWaits* context) {
    std::vector<std::shared_ptr<WaiterCell>> out;
    for (auto& s : shards_) {
      std::lock_guard l(s.mu);
      for (auto it = s.cells.begin(); it != s.cells.end();) {
        if (it->second.context != context) {
          ++it;
          continue;
        }
        out.push_back(std::move(it->second.cell));
        it = s.cells.erase(it);
      }
    }
    return out;
  }

 private:
  struct Held {
    const SuspendedWaits* context;
    std::shared_ptr<WaiterCell> cell;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<WaiterCell*, Held> cells;
  };
  static constexpr size_t kShards = 16;
  Shard& shard(const WaiterCell* cell) { return shards_[(reinterpret_cast<uintptr_t>(cell) >> 6) % kShards]; }
  std::array<Shard, kShards> shards_;
};

// Never destroyed: a cell still held at exit belongs to a context that was never shut
// down, whose tasks must not be destroyed after the context is gone.
HeldCells& held_cells() {
  static HeldCells* cells = new HeldCells;
  return *cells;
}

// The service of one execution context whose shutdown destroys the tasks suspended on
// waiters for that context.
class SuspendedWaits final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit SuspendedWaits(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Under the cell's lock, with its handler set.
  void hold(std::shared_ptr<WaiterCell> cell) { (void)held_cells().hold(this, shut_, std::move(cell)); }

 private:
  // Runs again when a context is destroyed after an explicit shutdown: idempotent.
  void shutdown() override {
    // Set first: a cell registered from now on is not held (its context runs no more).
    shut_.store(true);
    std::vector<Resume> frames;
    const auto cells = held_cells().take_all(this);
    for (const auto& cell : cells) {
      std::lock_guard l(cell->mu);
      frames.push_back(std::move(cell->handler));
    }
    // Destroyed outside every lock: a frame that goes may signal other waiters.
    frames.clear();
  }

  std::atomic<bool> shut_{false};
};

// Under the cell's lock: its handler, and the hold to drop once the lock is released.
Resume take_handler(WaiterCell& cell, std::shared_ptr<WaiterCell>& hold) {
  hold = held_cells().release(&cell);
  return std::move(cell.handler);
}
}  // namespace

void WaiterCell::signal() {
  Resume h;
  std::shared_ptr<WaiterCell> hold;
  {
    std::lock_guard l(mu);
    // The flag is written under the lock that a registration checks it under, so a
    // registering task either sees it or is found here.
    fired.store(true, std::memory_order_release);
    h = take_handler(*this, hold);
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
      if (!ec && types_waiter_list::inline_resume) {
        // Inline only when the executor runs here (dispatch posts otherwise); the task
        // runs outside the scope.
        struct Outside {
          Outside() { types_waiter_list::inline_resume = false; }
          ~Outside() { types_waiter_list::inline_resume = true; }
        } outside;
        asio::dispatch(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
        return;
      }
      asio::post(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    };
    // Looked up before the cell's lock: finding the service locks the context's registry.
    auto& waits = asio::use_service<detail::SuspendedWaits>(asio::query(ex, asio::execution::context));
    {
      std::lock_guard l(cell->mu);
      if (!cell->fired.load(std::memory_order_acquire)) {
        cell->handler = std::move(h);
        waits.hold(cell);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<detail::WaiterCell>(cell)](asio::cancellation_type) {
            auto c = weak.lock();
            if (!c) return;
            detail::Resume taken;
            std::shared_ptr<detail::WaiterCell> hold;
            {
              std::lock_guard l2(c->mu);
              taken = detail::take_handler(*c, hold);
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
  if (cells_.empty()) return;
  auto cells = std::exchange(cells_, {});
  for (auto& c : cells) c->signal();
}

asio::awaitable<quil_base::Result<void>> WaiterList::abort_wait(asio::awaitable<quil_base::Error> abort,
                                                                Waiter waiter) {
  if (waiter.fired()) co_return quil_base::Result<void>{};
  auto raced = quil_base::async::race(waiter.wait(), std::move(abort));
  auto r = co_await std::move(raced);
  if (r.index() == 0) co_return quil_base::Result<void>{};
  co_return std::unexpected(std::move(std::get<1>(r)));
}

}  // namespace quil_zav::types
