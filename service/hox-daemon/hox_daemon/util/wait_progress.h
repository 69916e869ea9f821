#pragma once
// Progress lines for long waits. A wait that may last minutes (a stalled repository, a
// pause before the next retry) says at least every 10 s what it waits for, since when,
// and what comes after it. The lines are info records, which the installer's console
// shows.
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "quil_zav/types/timer.h"

namespace hox_daemon::util {

inline constexpr std::chrono::seconds kProgressEvery{10};

// The local time of day `from_now` ahead of the wall clock, as "17:05:33".
std::string time_of_day_in(std::chrono::seconds from_now);

class WaitProgress {
 public:
  // `what` names what is awaited; `next` says what follows the wait ("next retry at
  // 17:05:33", "gives up at 19:00:00"). The wait starts now.
  WaitProgress(std::string what, std::string next);
  // Logs the line when kProgressEvery has passed since the start or the last line. Meant
  // to be called often, from the poll of a blocking call.
  void tick();
  // Logs the line now.
  void report();
  // "still waiting for {what}: {n}s since {time}, {next}".
  std::string line() const;

 private:
  std::string what_;
  std::string next_;
  std::string since_;
  quil_zav::types::MonoTime start_;
  quil_zav::types::MonoTime last_;
};

namespace detail {
asio::awaitable<void> report_every(std::shared_ptr<WaitProgress> progress);
}

// Runs `op` and logs the progress line every kProgressEvery until it finishes.
template <class T>
asio::awaitable<T> with_progress(asio::awaitable<T> op, std::string what, std::string next) {
  auto progress = std::make_shared<WaitProgress>(std::move(what), std::move(next));
  auto raced = quil_zav::types::race(std::move(op), detail::report_every(progress));
  auto r = co_await std::move(raced);
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(r));
}

}  // namespace hox_daemon::util
