#pragma once
// ReentryCheckedMutex<T>: the blocking lock around one value that guards shared state.
// Two checks are always on:
//  - re-entry: a thread that locks a mutex it holds already panics at once (it would
//    otherwise wait on itself for ever);
//  - hold time: every hold is watched like a Tracker of category "lock" with a 30 s
//    limit, so a hold that outlives it logs one error line (named by the local time of
//    the acquisition); a hold costs two clock reads and a few atomic stores.
// Holders keep holds short and never across a co_await. A guard is released on the
// thread that took it.
//
//   ReentryCheckedMutex<State> state{State{}};
//   { auto g = state.lock(); g->count++; }
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quil_debug/check/tracker.h"

namespace quil_debug::check {

inline constexpr std::chrono::seconds kLockHoldLimit{30};

namespace detail {

// The re-entry failure: `thread` locked a mutex it holds (panic).
[[noreturn]] void reentry_panic(uint64_t thread);
// The internal error of a release without a recorded owner (panic).
[[noreturn]] void missing_owner_panic();
// The hold's name: the local time of the acquisition in RFC 3339 form.
std::string hold_name();
// Panics with the poisoned-lock text.
[[noreturn]] void poisoned_panic();
// This thread's number (ThreadId), never 0.
uint64_t this_thread_number();

}  // namespace detail

template <class T>
class ReentryCheckedMutex;

// One hold of a ReentryCheckedMutex<T>: access to the value for as long as it lives.
template <class T>
class ReentryCheckedMutexGuard {
 public:
  ReentryCheckedMutexGuard(ReentryCheckedMutexGuard&&) noexcept = default;
  ReentryCheckedMutexGuard& operator=(ReentryCheckedMutexGuard&&) = delete;
  ReentryCheckedMutexGuard(const ReentryCheckedMutexGuard&) = delete;
  ReentryCheckedMutexGuard& operator=(const ReentryCheckedMutexGuard&) = delete;

  // Releases: owner cleared and the hold's watch ended while the lock is still held,
  // then the lock.
  ~ReentryCheckedMutexGuard() {
    if (!lock_.owns_lock()) return;
    mutex_->release_hold();
    // Leaving the hold by an exception poisons the mutex, like a holder that failed.
    if (std::uncaught_exceptions() > uncaught_) mutex_->poisoned_ = true;
    lock_.unlock();
  }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }
  T& get() const { return mutex_->value_; }

 private:
  friend class ReentryCheckedMutex<T>;
  ReentryCheckedMutexGuard(std::unique_lock<std::mutex> lock, ReentryCheckedMutex<T>* mutex)
      : lock_(std::move(lock)), mutex_(mutex), uncaught_(std::uncaught_exceptions()) {}

  std::unique_lock<std::mutex> lock_;
  ReentryCheckedMutex<T>* mutex_;
  int uncaught_;
};

// The inner lock of a poisoned mutex, held until this is destroyed; no owner is recorded
// and no hold is watched for it.
template <class T>
class PoisonedLock {
 public:
  T& get() const { return *value_; }

 private:
  friend class ReentryCheckedMutex<T>;
  PoisonedLock(std::unique_lock<std::mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
  std::unique_lock<std::mutex> lock_;
  T* value_;
};

template <class T>
class ReentryCheckedMutex {
 public:
  explicit ReentryCheckedMutex(T value = T{})
      : value_(std::move(value)), holds_(RecurringSpan::create(TrackerCategory::Lock, kLockHoldLimit)) {}
  ReentryCheckedMutex(const ReentryCheckedMutex&) = delete;
  ReentryCheckedMutex& operator=(const ReentryCheckedMutex&) = delete;

  // Waits while another thread holds the lock. Re-entry by the holding thread panics at
  // once; a poisoned mutex comes back as the error.
  std::expected<ReentryCheckedMutexGuard<T>, PoisonedLock<T>> lock_checked() {
    const uint64_t me = detail::this_thread_number();
    // Only this thread ever stores its own number, so a relaxed read tells re-entry
    // (before any wait).
    if (owner_.load(std::memory_order_relaxed) == me) detail::reentry_panic(me);
    std::unique_lock<std::mutex> lk(inner_);
    if (poisoned_) return std::unexpected(PoisonedLock<T>(std::move(lk), &value_));
    owner_.store(me, std::memory_order_relaxed);
    holds_->begin();
    return ReentryCheckedMutexGuard<T>(std::move(lk), this);
  }

  // lock_checked for callers that treat a poisoned mutex as fatal (all of them).
  ReentryCheckedMutexGuard<T> lock() {
    auto r = lock_checked();
    if (!r) detail::poisoned_panic();
    return std::move(*r);
  }

  // The recorded owner's thread number (ThreadId), for diagnosis and tests.
  std::optional<uint64_t> owner() const {
    const uint64_t o = owner_.load(std::memory_order_acquire);
    if (o == 0) return std::nullopt;
    return o;
  }

 private:
  friend class ReentryCheckedMutexGuard<T>;
  // Under the inner lock, by the holder.
  void release_hold() {
    if (owner_.exchange(0, std::memory_order_release) == 0) detail::missing_owner_panic();
    holds_->end();
  }

  std::mutex inner_;
  T value_;
  // Written only while inner_ is held.
  bool poisoned_ = false;
  // The holding thread's number, 0 while free.
  std::atomic<uint64_t> owner_{0};
  // The holds, watched against the hold-time limit.
  std::shared_ptr<RecurringSpan> holds_;
};

}  // namespace quil_debug::check
