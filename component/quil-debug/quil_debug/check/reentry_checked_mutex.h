#pragma once
// ReentryCheckedMutex<T>: the blocking lock around one value that guards shared state.
// Two checks are always on:
//  - re-entry: a thread that locks a mutex it holds already panics at once (it would
//    otherwise wait on itself for ever);
//  - hold time: every hold starts a Tracker of category "lock" with a 30 s limit, so a
//    hold that outlives it logs one error line.
// Holders keep holds short and never across a co_await. A guard is released on the
// thread that took it.
//
//   ReentryCheckedMutex<State> state{State{}};
//   { auto g = state.lock(); g->count++; }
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

// The thread that holds the inner lock, or none while the mutex is free.
struct OwnerRecord {
  std::mutex mu;
  std::optional<uint64_t> owner;
};

// Panics when the calling thread is the recorded owner (before any wait).
void check_not_owner(OwnerRecord& rec);
void set_owner(OwnerRecord& rec);
// Clears the owner; an empty record is an internal error (panic).
void clear_owner(OwnerRecord& rec);
// The hold's name: the local time of the acquisition in RFC 3339 form.
std::string hold_name();
// Panics with the poisoned-lock text.
[[noreturn]] void poisoned_panic();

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

  // Releases: owner cleared while the lock is still held, then the lock, then the
  // tracker is cancelled (a limit that runs out in between still logs its line).
  ~ReentryCheckedMutexGuard() {
    if (!lock_.owns_lock()) return;
    detail::clear_owner(*owner_);
    // Leaving the hold by an exception poisons the mutex, like a holder that failed.
    if (std::uncaught_exceptions() > uncaught_) *poisoned_ = true;
    lock_.unlock();
    owner_.reset();
    tracker_.reset();
  }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  T& get() const { return *value_; }

 private:
  friend class ReentryCheckedMutex<T>;
  ReentryCheckedMutexGuard(std::unique_lock<std::mutex> lock, T* value, std::shared_ptr<detail::OwnerRecord> owner,
                           bool* poisoned)
      : lock_(std::move(lock)), value_(value), owner_(std::move(owner)), poisoned_(poisoned),
        uncaught_(std::uncaught_exceptions()), tracker_(std::in_place, TrackerCategory::Lock, detail::hold_name(), kLockHoldLimit) {}

  std::unique_lock<std::mutex> lock_;
  T* value_;
  std::shared_ptr<detail::OwnerRecord> owner_;
  bool* poisoned_;
  int uncaught_;
  std::optional<Tracker> tracker_;
};

// The inner lock of a poisoned mutex, held until this is destroyed; no owner is recorded
// and no tracker runs for it.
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
  explicit ReentryCheckedMutex(T value = T{}) : value_(std::move(value)), owner_(std::make_shared<detail::OwnerRecord>()) {}
  ReentryCheckedMutex(const ReentryCheckedMutex&) = delete;
  ReentryCheckedMutex& operator=(const ReentryCheckedMutex&) = delete;

  // Waits while another thread holds the lock. Re-entry by the holding thread panics at
  // once; a poisoned mutex comes back as the error.
  std::expected<ReentryCheckedMutexGuard<T>, PoisonedLock<T>> lock_checked() {
    detail::check_not_owner(*owner_);
    std::unique_lock<std::mutex> lk(inner_);
    if (poisoned_) return std::unexpected(PoisonedLock<T>(std::move(lk), &value_));
    detail::set_owner(*owner_);
    return ReentryCheckedMutexGuard<T>(std::move(lk), &value_, owner_, &poisoned_);
  }

  // lock_checked for callers that treat a poisoned mutex as fatal (all of them).
  ReentryCheckedMutexGuard<T> lock() {
    auto r = lock_checked();
    if (!r) detail::poisoned_panic();
    return std::move(*r);
  }

  // The recorded owner's thread number (ThreadId), for diagnosis and tests.
  std::optional<uint64_t> owner() const {
    std::lock_guard lk(owner_->mu);
    return owner_->owner;
  }

 private:
  std::mutex inner_;
  T value_;
  // Written only while inner_ is held.
  bool poisoned_ = false;
  std::shared_ptr<detail::OwnerRecord> owner_;
};

}  // namespace quil_debug::check
